// Display tests drive the registers as a driver would: a mode set of a
// 1920x1080 60 Hz HDMI pipe per display family, framebuffers in pages bound
// through the GGTT, and a look at what the pipe scans out.
#pragma once

#include "gpu_support.h"

#include "gpu/display.h"
#include "gpu/display_clocks.h"
#include "gpu/display_hotplug.h"

#include <cstring>
#include <vector>

namespace gpu_test {

// CEA 1920x1080 at 60 Hz: 148.5 MHz over 2200 x 1125.
constexpr u32 mode_w = 1920, mode_h = 1080, mode_htotal = 2200, mode_vtotal = 1125;
constexpr u64 frame_ns = 1'000'000'000 / 60;

// A framebuffer: pages bound at consecutive GGTT entries from `first`.
struct framebuffer {
    u32 first = 0;           // GGTT page of the surface
    std::vector<u32> pages;  // physical pages
    u32 width = 0, height = 0, stride = 0, cpp = 4;
    bool tiled = false;      // X-tiled: 512-byte by 8-row tiles
    u32 address() const { return first * 4096; }
};

class DisplayTest : public GpuTest {
protected:
    // Inside run(): maps the registers and the page table.
    void map_all()
    {
        map_registers();
        const auto& hw = gpu().hw();
        entry_bytes_ = hw.pte == sim::gpu::pte_format::gen8 ? 8 : 4;
        gtt_ = static_cast<volatile u8*>(MapIoMem(bar0 + hw.gtt_offset, 8 * 4096 * entry_bytes_, host_pg_kernel_rw));
        ASSERT_NE(gtt_, nullptr);
    }

    // Fresh pages bound at GGTT pages first, first + 1, ...
    framebuffer make_fb(u32 first, u32 width, u32 height, bool tiled, u32 cpp = 4)
    {
        framebuffer fb;
        fb.first = first;
        fb.width = width;
        fb.height = height;
        fb.cpp = cpp;
        fb.tiled = tiled;
        fb.stride = tiled ? (width * cpp + 511) / 512 * 512 : (width * cpp + 63) / 64 * 64;
        u32 rows = tiled ? (height + 7) / 8 * 8 : height;
        u32 count = (fb.stride * rows + 4095) / 4096;
        for (u32 i = 0; i < count; i++) {
            u32 phys = AllocPage();
            fb.pages.push_back(phys);
            std::memset(machine().mem().ram(phys), 0, 4096);
            bind(first + i, phys);
        }
        return fb;
    }

    void bind(u32 entry, u32 phys)
    {
        if (entry_bytes_ == 8)
            cpu_mmio_write64(gtt_ + 8 * entry, static_cast<u64>(phys) | 1);
        else
            cpu_mmio_write32(gtt_ + 4 * entry, phys | 1);
    }

    u8* at(const framebuffer& fb, u32 x, u32 y)
    {
        u32 xb = x * fb.cpp, off;
        if (fb.tiled)
            off = (y / 8 * (fb.stride / 512) + xb / 512) * 4096 + y % 8 * 512 + xb % 512;
        else
            off = y * fb.stride + xb;
        return machine().mem().ram(fb.pages[off / 4096]) + off % 4096;
    }
    void put(const framebuffer& fb, u32 x, u32 y, u32 v) { std::memcpy(at(fb, x, y), &v, fb.cpp); }

    // The test picture: every pixel distinct enough to catch a shifted row
    // or column, a wrong tile walk or swapped channels.
    static u32 pattern(u32 x, u32 y) { return ((x * 7 + y * 3) & 0xff) << 16 | (x & 0xff) << 8 | (y & 0xff); }
    void fill(const framebuffer& fb)
    {
        for (u32 y = 0; y < fb.height; y++)
            for (u32 x = 0; x < fb.width; x++)
                put(fb, x, y, pattern(x, y));
    }

    // Polls a register until (value & mask) == want, for at most limit_ns.
    bool wait_for(u32 offset, u32 mask, u32 want, u64 limit_ns = 10'000'000)
    {
        u64 end = GetClockNs() + limit_ns;
        while (GetClockNs() < end)
            if ((rd(offset) & mask) == want)
                return true;
        return false;
    }

    // Every power well the driver requests on (power well 2 and beyond, the
    // DDI IO and AUX wells), waited for: what the units of a test need.
    void power_wells_on()
    {
        using sim::gpu::well_layout;
        well_layout w = gpu().hw().wells;
        if (w == well_layout::none)
            return;
        u32 all = w == well_layout::hsw ? 0x80000000 : 0xaaaaaaaa;
        wr(0x45404, all);
        if (w == well_layout::gen11) {
            wr(0x45444, all);  // AUX
            wr(0x45454, all);  // DDI IO
        }
        wait_ns(100'000);
    }

    // Transcoder A's timings for the 1080p mode and the pipe's source size.
    void program_timings()
    {
        wr(0x60000, (mode_htotal - 1) << 16 | (mode_w - 1));   // HTOTAL
        wr(0x60004, (mode_htotal - 1) << 16 | (mode_w - 1));   // HBLANK
        wr(0x60008, (2052 - 1) << 16 | (2008 - 1));            // HSYNC
        wr(0x6000c, (mode_vtotal - 1) << 16 | (mode_h - 1));   // VTOTAL
        wr(0x60010, (mode_vtotal - 1) << 16 | (mode_h - 1));   // VBLANK
        wr(0x60014, (1089 - 1) << 16 | (1084 - 1));            // VSYNC
        wr(0x6001c, (mode_w - 1) << 16 | (mode_h - 1));        // PIPESRC
    }

    // The 148.5 MHz clock, its route to the HDMI port and pipe A's
    // transcoder, as each family's driver programs them.
    void modeset_1080p(const std::string& machine_name)
    {
        if (machine_name == "laptop" || machine_name == "desktop-skl") {
            // SKYLAKE family: DPLL 1 in HDMI mode, DCO 8.91 GHz / (P 2 x Q 3 x K 2 x 5), to port C.
            wr(0x6c058, rd(0x6c058) | 0x21 << 6);
            wr(0x6c040, 0x80000000 | 0x2000 << 9 | 371);
            wr(0x6c044, 3 << 8 | 0x80 | 1 << 5 | 1 << 2 | 1);
            wr(0x46014, 0x80000000);
            ASSERT_TRUE(wait_for(0x6c060, 1 << 8, 1 << 8)) << "DPLL 1 locked";
            u32 ctrl2 = rd(0x6c05c) & ~(1u << 17 | 7u << 6);
            wr(0x6c05c, ctrl2 | 1 << 6 | 1 << 7);  // port C: DPLL 1, clock on
            wr(0x46140, 3u << 29);                 // transcoder A clocked by port C
            program_timings();
            wr(0x60400, 0x80000000 | 2u << 28);    // DDI function: port C, HDMI, 8 bpc
        } else if (machine_name == "laptop-tgl") {
            // TIGERLAKE: combo DPLL 0, DCO 8.91 GHz from 19.2 MHz, to combo PHY B.
            wr(0x46010, 1u << 27);
            ASSERT_TRUE(wait_for(0x46010, 1u << 26, 1u << 26)) << "DPLL 0 powered";
            wr(0x164284, 464 | 0x400 << 10);  // the fraction halved for the 38.4 MHz reference
            wr(0x164288, 3 << 10 | 1 << 9 | 2 << 6 | 1 << 2);
            wr(0x46010, rd(0x46010) | 0x80000000);
            ASSERT_TRUE(wait_for(0x46010, 1u << 30, 1u << 30)) << "DPLL 0 locked";
            u32 cfg = rd(0x164280) & ~(3u << 2);
            wr(0x164280, cfg);
            wr(0x164280, cfg & ~(1u << 11));  // PHY B's clock on
            wr(0x46140, 2u << 28);            // transcoder A clocked by port B
            program_timings();
            wr(0x60400, 0x80000000 | 2u << 27);
        } else if (machine_name == "g45") {
            // G45: pipe A's DPLL from 96 MHz, m 124 n 4 p 2 x 10 (148.8 MHz);
            // the post dividers go in with VGA mode on, then it settles.
            constexpr u32 dpll = 0x80000000 | 1 << 28 | 1 << 26 | 1 << 17;
            wr(0x6040, 2 << 16 | 20 << 8 | 12);
            wr(0x6014, dpll & ~(1u << 28));
            wr(0x6014, dpll);
            wait_ns(150'000);
            program_timings();
        }
        wr(0x70008, 0x80000000);  // PIPECONF / TRANSCONF A
    }

    // Pipe A's first plane scanning out the framebuffer.
    void show(const framebuffer& fb, bool universal)
    {
        if (universal) {
            wr(0x70188, fb.stride / (fb.tiled ? 512 : 64));
            wr(0x7018c, 0);
            wr(0x70190, (fb.height - 1) << 16 | (fb.width - 1));
            wr(0x701a4, 0);
            wr(0x70180, 0x80000000 | 0x04000000 | (fb.tiled ? 1u << 10 : 0));
            wr(0x7019c, fb.address());
        } else {
            wr(0x70188, fb.stride);
            wr(0x70184, 0);
            wr(0x701a4, 0);
            wr(0x70180, 0x80000000 | 6u << 26 | (fb.tiled ? 1u << 10 : 0));
            wr(0x7019c, fb.address());
        }
    }

    sim::gpu::display_engine& engine() { return *gpu().display(); }

    volatile u8* gtt_ = nullptr;
    u32 entry_bytes_ = 8;
};

}  // namespace gpu_test
