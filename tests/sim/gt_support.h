// A GPU of each family and what a driver does to run commands on it: pages
// placed in the global GTT, rings and batches written, context images and
// descriptors, interrupts enabled, submissions made through the registers.
#pragma once

#include "gpu_support.h"

#include "gpu/gt.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

namespace gt_test {

using namespace gpu_test;

// Engine register blocks.
constexpr u32 rcs = 0x2000;
constexpr u32 bcs = 0x22000;

// MI commands as the driver writes them.
constexpr u32 mi_noop = 0;
constexpr u32 mi_user_interrupt = 0x01000000;
constexpr u32 mi_arb_check = 0x02800000;
constexpr u32 mi_arb_on = 0x04000001;
constexpr u32 mi_batch_end = 0x05000000;
constexpr u32 mi_store_index = 0x10800001;  // index (bytes), value
constexpr u32 mi_lri = 0x11000000;          // | (2n - 1)

// An interrupt handler that counts its calls.
inline u32 HOSTCALL gt_count_irq(void* data)
{
    ++*static_cast<int*>(data);
    return 1;
}

struct gt_family {
    const char* name;
    sim::machine_config (*machine)();
    u8 gen;
    u32 gtt_offset;  // of the page table in BAR 0
    u32 pte_bytes;
    bool physical_hws = false;  // the render status page register takes a physical address
};

inline const gt_family gen4{"gen4", [] { return *sim::named_machine("g45"); }, 4, 2u << 20, 4};
inline const gt_family gen7{"gen7", [] { return pc_with_device(0x0166); }, 7, 2u << 20, 4};
inline const gt_family gen9{"gen9", [] { return *sim::named_machine("laptop"); }, 9, 8u << 20, 8};
inline const gt_family gen12{"gen12", [] { return *sim::named_machine("laptop-tgl"); }, 12, 8u << 20, 8};

inline std::string family_name(const testing::TestParamInfo<const gt_family*>& info) { return info.param->name; }

// A context image of graphics version 8 on: the per-process status page,
// then the register state the hardware loads (ring registers, batch state,
// timestamp, page-directory pointers), on two pages of the global GTT.
struct context {
    u32 lrca = 0;        // GGTT address of the image
    u32 hwsp_phys = 0;   // its first page
    u32 state_phys = 0;  // the register state
    u32 ring = 0;        // GGTT address of its 4 KiB ring
    u32 ring_phys = 0;
    u32 id = 0;          // the context ID (upper descriptor dword)
    u32 mode = 1;        // addressing mode: 1 three levels, 3 four
    u64 desc(bool force_restore = false) const
    {
        return lrca | 0x100u | mode << 3 | (force_restore ? 4u : 0u) | 1u | static_cast<u64>(id) << 32;
    }
};

class GtTest : public GpuTest, public testing::WithParamInterface<const gt_family*> {
protected:
    const gt_family& fam() const { return *GetParam(); }
    sim::machine_config config() override { return fam().machine(); }
    sim::gpu::gt_model& gt() { return gpu().gt(); }

    // Inside run(): the registers and the start of the page table.
    void map_gt()
    {
        map_registers();
        gtt_ = static_cast<volatile u8*>(MapIoMem(bar0 + fam().gtt_offset, 64 * host_page_size, host_pg_kernel_rw));
        ASSERT_NE(gtt_, nullptr);
    }
    u8* ram(u32 phys) { return machine().mem().ram(phys); }
    u32 page()
    {
        u32 p = AllocPage();
        std::memset(ram(p), 0, host_page_size);
        return p;
    }
    void bind(u32 gtt_addr, u32 phys)
    {
        u32 n = gtt_addr / host_page_size;
        if (fam().pte_bytes == 8)
            cpu_mmio_write64(gtt_ + 8 * n, static_cast<u64>(phys) | 1);
        else
            cpu_mmio_write32(gtt_ + 4 * n, phys | 1);
    }
    // A fresh page bound at a GGTT address; its physical address.
    u32 place(u32 gtt_addr)
    {
        u32 p = page();
        bind(gtt_addr, p);
        return p;
    }
    void put(u32 phys, u32 byte, std::initializer_list<u32> dwords)
    {
        for (u32 v : dwords) {
            std::memcpy(ram(phys) + byte, &v, 4);
            byte += 4;
        }
    }
    void put(u32 phys, u32 byte, const std::vector<u32>& dwords)
    {
        std::memcpy(ram(phys) + byte, dwords.data(), 4 * dwords.size());
    }
    u32 peek(u32 phys, u32 byte)
    {
        u32 v;
        std::memcpy(&v, ram(phys) + byte, 4);
        return v;
    }
    bool wait_for(const std::function<bool()>& done, u64 limit_ns = 10'000'000)
    {
        u64 end = GetClockNs() + limit_ns;
        while (!done()) {
            if (GetClockNs() >= end)
                return false;
            cpu_pause();
        }
        return true;
    }

    // MI_STORE_DWORD_IMM to a GGTT address, in the generation's form.
    std::vector<u32> store_dword(u32 addr, u32 value) const
    {
        if (fam().gen >= 8)
            return {0x10400002, addr, 0, value};
        return {0x10400002, 0, addr, value};
    }
    // A privileged batch in the global GTT started from a ring.
    std::vector<u32> batch_start(u32 addr) const
    {
        switch (fam().gen) {
        case 2:
        case 3:
            return {0x18800080, addr};
        case 4:
        case 5:
            return {0x18800080, addr};
        case 6:
        case 7:
            return {0x18800000, addr};
        default:
            return {0x18800001, addr, 0};
        }
    }

    // Legacy rings: where the status page register is, and starting a ring.
    u32 hws_register(u32 base) const
    {
        if (fam().gen == 7)
            return base == 0x2000 ? 0x4080 : base == 0x22000 ? 0x4280 : base == 0x12000 ? 0x4180 : 0x4380;
        if (fam().gen == 6)
            return base + 0x2080;
        return base + 0x80;
    }
    void start_ring(u32 base, u32 ring, u32 bytes = host_page_size)
    {
        wr(base + 0x3c, 0);
        wr(base + 0x34, 0);
        wr(base + 0x30, 0);
        wr(base + 0x38, ring);
        wr(base + 0x3c, (bytes - host_page_size) | 1);
    }

    // Interrupts of the engine at `base`: its user interrupt and, from
    // version 8, its context-switch, error and semaphore bits, unmasked
    // through every gate; `enable` false leaves the enables (IER, the
    // class enables of version 11 on) off.
    void enable_interrupts(u32 base, bool enable = true)
    {
        switch (fam().gen) {
        case 4:
            wr(0x20a8, ~0x2u);
            wr(0x20a0, enable ? 0x2 : 0);
            break;
        case 7:
            wr(base + 0xa8, ~0x1u);
            wr(0x44014, ~0x1u);
            wr(0x4401c, enable ? 0x1 : 0);
            wr(0x4400c, 0x80000000);
            break;
        case 9:
            wr(base + 0xa8, ~0x909u);
            wr(0x44304, ~0x909u);
            wr(0x4430c, enable ? 0x909 : 0);
            wr(0x44200, 0x80000000);
            break;
        default:
            wr(0x190030, enable ? 0x0909u << 16 : 0);
            wr(0x190090, ~(0x0909u << 16));
            wr(0x190010, 0x80000000);
            break;
        }
    }
    // The bank bit the render engine's user interrupt latches in.
    std::pair<u32, u32> user_iir() const
    {
        switch (fam().gen) {
        case 4:
            return {0x20a4, 0x2};
        case 7:
            return {0x44018, 0x1};
        case 9:
            return {0x44308, 0x1};
        default:
            return {0x190018, 0x1};  // bank 0, render's bit
        }
    }

    // Resets the render engine the generation's way; true once done.
    bool reset_render()
    {
        switch (fam().gen) {
        case 4: {
            PciWrite8(0, gpu_devfn, 0xc0, 5);  // render domain, go
            bool done = wait_for([] { return !(PciRead8(0, gpu_devfn, 0xc0) & 1); });
            PciWrite8(0, gpu_devfn, 0xc0, 0);
            return done;
        }
        case 5:
        case 6:
        case 7:
            wr(0x941c, 0x2);
            return wait_for([&] { return !(rd(0x941c) & 0x2); });
        default: {
            wr(0x20d0, 0x00010001);
            bool ready = wait_for([&] { return rd(0x20d0) & 0x2; });
            wr(0x941c, 0x2);
            bool done = wait_for([&] { return !(rd(0x941c) & 0x2); });
            wr(0x20d0, 0x00010000);
            return ready && done;
        }
        }
    }

    // Execlists (version 8 on).
    void enable_execlists(u32 base)
    {
        wr(base + 0x29c, fam().gen >= 11 ? 0x00080008 : 0x80008000);
        wr(base + 0x9c, 0x01000000);
    }
    context make_context(u32 base, u32 lrca, u32 ring, u32 id)
    {
        context c;
        c.lrca = lrca;
        c.hwsp_phys = place(lrca);
        c.state_phys = place(lrca + host_page_size);
        c.ring = ring;
        c.ring_phys = place(ring);
        c.id = id;
        u32 lri = mi_lri | 0x1000 | (fam().gen >= 11 ? 0x80000u : 0u);
        put(c.state_phys, 4,
            {lri | (2 * 11 - 1), base + 0x244, 0x00090008, base + 0x34, 0, base + 0x30, 0, base + 0x38, ring,
             base + 0x3c, 1, base + 0x168, 0, base + 0x140, 0, base + 0x110, 0, base + 0x11c, 0, base + 0x114, 0,
             base + 0x118, 0});
        put(c.state_phys, 4 * 24,
            {lri | (2 * 9 - 1), base + 0x3a8, 0, base + 0x28c, 0, base + 0x288, 0, base + 0x284, 0, base + 0x280, 0,
             base + 0x27c, 0, base + 0x278, 0, base + 0x274, 0, base + 0x270, 0, mi_batch_end});
        return c;
    }
    // Image dwords: 5 the ring head, 7 the ring tail; 43/45 PDP1, 49/51 PDP0.
    void set_image(const context& c, u32 index, u32 value) { put(c.state_phys, 4 * index, {value}); }
    u32 image(const context& c, u32 index) { return peek(c.state_phys, 4 * index); }
    void submit(u32 base, u64 d0, u64 d1 = 0)
    {
        if (fam().gen >= 11) {
            wr(base + 0x510, static_cast<u32>(d0));
            wr(base + 0x514, static_cast<u32>(d0 >> 32));
            wr(base + 0x518, static_cast<u32>(d1));
            wr(base + 0x51c, static_cast<u32>(d1 >> 32));
            wr(base + 0x550, 1);
            return;
        }
        wr(base + 0x230, static_cast<u32>(d1 >> 32));
        wr(base + 0x230, static_cast<u32>(d1));
        wr(base + 0x230, static_cast<u32>(d0 >> 32));
        wr(base + 0x230, static_cast<u32>(d0));
    }
    // The context status buffer in the engine's status page.
    u32 csb_size() const { return fam().gen >= 11 ? 12 : 6; }
    u32 csb_write_index(u32 hwsp_phys) { return peek(hwsp_phys, 4 * (fam().gen >= 11 ? 0x2f : 0x1f)); }
    std::pair<u32, u32> csb_entry(u32 hwsp_phys, u32 i)
    {
        return {peek(hwsp_phys, 0x40 + 8 * i), peek(hwsp_phys, 0x44 + 8 * i)};
    }
    // The driver's rewind: the next event goes to entry 0.
    void rewind_csb(u32 base, u32 hwsp_phys)
    {
        u32 last = csb_size() - 1;
        wr(base + 0x3a0, 0xffff0000 | last << 8 | last);
        put(hwsp_phys, 4 * (fam().gen >= 11 ? 0x2f : 0x1f), {last});
        for (u32 i = 0; i < csb_size(); i++)
            put(hwsp_phys, 0x40 + 8 * i, {~0u, ~0u});
    }
    // Whether an event moves the pending ports to the active ones, as the
    // driver decodes it for the generation.
    bool promotes(std::pair<u32, u32> e) const
    {
        if (fam().gen >= 12)
            return (e.first & 1) || (e.second >> 15 & 0x7ff) == 0x7ff;
        return e.first & 0x3;
    }

    // Runs commands on the engine at `base` as a driver would: they sit in a
    // privileged batch in the global GTT that a ring calls (the ring of a
    // context from version 8); true once the engine has come back to the
    // ring's end. The status page of the engine is at `hws` afterwards.
    bool run_commands(u32 base, const std::vector<u32>& cmds, u64 limit_ns = 10'000'000)
    {
        u32 batch = next_gtt_;
        u32 pages = static_cast<u32>((4 * cmds.size() + 8 + host_page_size - 1) / host_page_size);
        next_gtt_ += pages * host_page_size;
        std::vector<u32> b = cmds;
        b.push_back(mi_batch_end);
        for (u32 i = 0; i < pages; i++) {
            u32 p = place(batch + i * host_page_size);
            u32 from = i * host_page_size / 4;
            std::vector<u32> part(b.begin() + std::min<size_t>(from, b.size()),
                                  b.begin() + std::min<size_t>(from + host_page_size / 4, b.size()));
            put(p, 0, part);
        }
        std::vector<u32> ring = batch_start(batch);
        ring.push_back(mi_user_interrupt);
        if (ring.size() % 2)
            ring.push_back(mi_noop);
        u32 tail = static_cast<u32>(4 * ring.size());
        if (hws_base_ != base)
            hws_ = 0;
        if (fam().gen < 8) {
            u32 r = next_gtt_;
            next_gtt_ += host_page_size;
            put(place(r), 0, ring);
            if (!hws_) {
                hws_ = next_gtt_;
                hws_base_ = base;
                next_gtt_ += host_page_size;
                hws_phys_ = place(hws_);
                wr(hws_register(base), hws_);
            }
            start_ring(base, r);
            wr(base + 0x30, tail);
            return wait_for([&] { return (rd(base + 0x34) & 0x1ffffc) == tail && (rd(base + 0x9c) & 0x200); },
                            limit_ns);
        }
        if (!hws_) {
            hws_ = next_gtt_;
            hws_base_ = base;
            next_gtt_ += host_page_size;
            hws_phys_ = place(hws_);
            wr(base + 0x80, hws_);
            enable_execlists(base);
            rewind_csb(base, hws_phys_);
        }
        context c = make_context(base, next_gtt_, next_gtt_ + 2 * host_page_size, 0x20);
        next_gtt_ += 3 * host_page_size;
        put(c.ring_phys, 0, ring);
        set_image(c, 7, tail);
        u32 before = csb_write_index(hws_phys_);
        submit(base, c.desc());
        // Two events: the promotion and the completion.
        return wait_for([&] { return (csb_write_index(hws_phys_) + csb_size() - before) % csb_size() == 2 &&
                                     image(c, 5) == tail; },
                        limit_ns);
    }

    volatile u8* gtt_ = nullptr;
    u32 next_gtt_ = 0x100000;
    u32 hws_ = 0;        // the status page run_commands set up, of the engine at hws_base_
    u32 hws_phys_ = 0;
    u32 hws_base_ = 0;
};

}  // namespace gt_test
