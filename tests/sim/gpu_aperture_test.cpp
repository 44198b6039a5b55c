// The aperture's detiling view: a CPU access inside a range an enabled fence
// register covers reaches the byte the tiled layout keeps there, with bit 6
// swizzled as the memory configuration says.
#include "gpu_support.h"

#include "gpu/aperture.h"

#include <cstring>
#include <vector>

using namespace gpu_test;

namespace {

// Where the hardware keeps linear byte L of a tiled surface: the tile of
// its row and column, then row-major (X) or 16-byte columns (Y) inside.
struct layout {
    u32 tile_w, tile_h;
    bool y_major;
};

u64 tiled_at(const layout& t, u32 stride, u64 linear)
{
    u64 x = linear % stride, y = linear / stride;
    u64 tile = (y / t.tile_h) * (stride / t.tile_w) + x / t.tile_w;
    u64 in_x = x % t.tile_w, in_y = y % t.tile_h;
    u64 inside = t.y_major ? (in_x / 16) * 16 * t.tile_h + in_y * 16 + in_x % 16 : in_y * t.tile_w + in_x;
    return tile * t.tile_w * t.tile_h + inside;
}

// The address bits whose XOR flips bit 6.
u64 swizzle_bits(u64 phys, const std::vector<unsigned>& bits)
{
    unsigned flip = 0;
    for (unsigned b : bits)
        flip ^= (phys >> b) & 1;
    return flip ? phys ^ 0x40 : phys;
}

struct tiling_case {
    const char* name;
    u16 device;
    layout tile;
    u32 stride, size;
    bool y;
    std::vector<std::pair<u32, u32>> registers;  // memory configuration, swizzle enables
    std::vector<unsigned> swizzle;                // bits XORed into bit 6
};

// The fence register value(s) of fence 0 covering [0, size) on a platform.
void write_fence0(sim::gpu::regfile& r, u32 gen, const tiling_case& c)
{
    u32 y = c.y ? 1 : 0;
    auto log2 = [](u32 v) {
        u32 n = 0;
        while (v > 1)
            v >>= 1, n++;
        return n;
    };
    if (gen >= 6) {
        r.write(0x100000, 4, 0);
        r.write(0x100004, 4, (c.size - 4096) | (c.stride / 128 - 1));
        r.write(0x100000, 4, (y << 1) | 1);
    } else if (gen >= 4) {
        r.write(0x3000, 4, 0);
        r.write(0x3004, 4, c.size - 4096);
        r.write(0x3000, 4, ((c.stride / 128 - 1) << 2) | (y << 1) | 1);
    } else {
        u32 unit = gen == 2 ? 512u << 10 : 1u << 20;
        r.write(0x2000, 4, (y << 12) | (log2(c.size / unit) << 8) | (log2(c.stride / c.tile.tile_w) << 4) | 1);
    }
}

}  // namespace

// Every generation's fence layout and tile shapes, with the swizzle modes of
// the memory configurations that have one: a linear pattern written through
// the view lands where the tiled layout and the swizzle put it, in the RAM
// pages the GTT entries point at (in reverse order, so that the page of
// each tiled address matters).
TEST(ApertureDetiling, LinearWritesLandTiledAndSwizzledPerGeneration)
{
    const tiling_case cases[] = {
        {"gen2 X", 0x3577, {128, 16, false}, 1024, 512u << 10, false, {}, {}},
        {"gen2 Y", 0x3577, {128, 16, true}, 512, 512u << 10, true, {}, {}},
        {"gen3 X", 0x2772, {512, 8, false}, 2048, 1u << 20, false, {}, {}},
        {"gen3 Y", 0x2772, {128, 32, true}, 512, 1u << 20, true, {}, {}},
        {"vyrag Y", 0x2582, {512, 8, true}, 1024, 1u << 20, true, {}, {}},
        {"gen3 X dual channel, XOR on bit 17", 0x2772, {512, 8, false}, 2048, 1u << 20, false,
         {{0x10200, 0x202}}, {9, 10, 17}},
        {"gen3 Y dual channel, XOR on bit 17", 0x2772, {128, 32, true}, 512, 1u << 20, true,
         {{0x10200, 0x202}}, {9, 17}},
        {"gen3 X dual channel, XOR on bit 11", 0x2772, {512, 8, false}, 2048, 1u << 20, false,
         {{0x10200, 0x002}}, {9, 10, 11}},
        {"gen3 X dual channel, no XOR", 0x2772, {512, 8, false}, 2048, 1u << 20, false, {{0x10200, 0x402}}, {9, 10}},
        {"gen4 flex, symmetric", 0x2e02, {128, 32, true}, 1024, 64u << 10, true, {}, {9}},
        {"gen4 flex, asymmetric", 0x2e02, {512, 8, false}, 1024, 64u << 10, false, {{0x10204, 0x10000}}, {}},
        {"gen5 X, swizzling on", 0x0042, {512, 8, false}, 1536, 48u << 10, false, {{0x45000, 0x2000}}, {9, 10}},
        {"gen5 X, swizzling off", 0x0042, {512, 8, false}, 1536, 48u << 10, false, {}, {}},
        {"gen6 X, channels equal", 0x0102, {512, 8, false}, 1024, 64u << 10, false, {{0x101000, 1}}, {9, 10}},
        {"gen7 Y, channels equal", 0x0162, {128, 32, true}, 1024, 128u << 10, true, {{0x101000, 1}}, {9}},
        {"gen7 X, channels differ", 0x0162, {512, 8, false}, 1024, 64u << 10, false,
         {{0x101000, 1}, {0x145004, 0x10}}, {}},
        {"gen9 X", 0x1912, {512, 8, false}, 4096, 64u << 10, false, {{0x101000, 1}}, {}},
        {"gen9 Y", 0x1912, {128, 32, true}, 640, 80u << 10, true, {}, {}},
    };
    constexpr u64 ram_bytes = 4u << 20;
    for (const tiling_case& c : cases) {
        SCOPED_TRACE(c.name);
        const sim::gpu::platform* p = sim::gpu::find_platform(c.device);
        ASSERT_NE(p, nullptr);
        u32 pages = c.size / 4096;
        std::vector<u8> ram(ram_bytes, 0);
        sim::gpu::regfile regs([] { return u64{0}; });
        sim::gpu::ggtt gtt(sim::gpu::pte_format::legacy, pages, ram_bytes, 0, nullptr);
        sim::gpu::aperture_view view(*p, regs, gtt, nullptr);
        view.set_ram(ram.data(), ram_bytes);
        // Entry n points at RAM page (pages - n), from 4 KiB up: RAM above
        // 128 KiB has address bit 17 set in some pages and not in others.
        for (u32 n = 0; n < pages; n++)
            gtt.write(4 * n, 4, static_cast<u64>(pages - n) * 4096 | 1);
        for (auto [offset, value] : c.registers)
            regs.set(offset, value);
        write_fence0(regs, p->gen, c);
        ASSERT_EQ(view.fences().size(), 1u);
        EXPECT_FALSE(view.linear_page(0)) << "a fenced page must not alias RAM";

        for (u32 l = 0; l < c.size; l += 4)
            view.write(l, 4, l);
        u32 wrong = 0;
        for (u32 l = 0; l < c.size && wrong < 3; l += 4) {
            u64 tiled = tiled_at(c.tile, c.stride, l);
            u64 phys = swizzle_bits(static_cast<u64>(pages - tiled / 4096) * 4096 + tiled % 4096, c.swizzle);
            u32 got;
            std::memcpy(&got, ram.data() + phys, 4);
            if (got != l) {
                ADD_FAILURE() << "linear " << l << " expected at RAM " << std::hex << phys << ", which holds " << got;
                wrong++;
            }
            EXPECT_EQ(view.read(l, 4), l);
        }
    }
}

// Fence registers of one generation: only the valid bit enables a fence;
// the range, pitch and tiling come back from the written fields.
TEST(ApertureDetiling, FenceRegistersDecodeTheirFields)
{
    struct {
        u16 device;
        std::vector<std::pair<u32, u32>> writes;
        bool enabled;
        u32 start, size, stride;
        sim::gpu::tiling_kind tiling;
    } cases[] = {
        // Version 9: fence 3 at 0x100018, end in the high dword with the pitch.
        {0x1912, {{0x10001c, 0x0050f000 | 4}, {0x100018, 0x00400000 | 2 | 1}}, true, 0x400000, 0x110000, 640,
         sim::gpu::tiling_kind::y},
        {0x1912, {{0x10001c, 0x0050f000 | 4}, {0x100018, 0x00400000 | 2}}, false, 0, 0, 0, sim::gpu::tiling_kind::none},
        // Version 4: fence 1 at 0x3008, pitch in the low dword.
        {0x2e02, {{0x300c, 0x00203000}, {0x3008, 0x00200000 | (7 << 2) | 1}}, true, 0x200000, 0x4000, 1024,
         sim::gpu::tiling_kind::x},
        // Version 3: fence 9 sits in the second bank (0x3004); 2 MiB at 2 MiB.
        {0x2772, {{0x3004, 0x00200000 | (1 << 12) | (1 << 8) | (3 << 4) | 1}}, true, 0x200000, 2u << 20, 1024,
         sim::gpu::tiling_kind::y},
        // Version 2: 512 KiB units, pitch in 128-byte tiles.
        {0x3577, {{0x2004, 0x00080000 | (0 << 8) | (2 << 4) | 1}}, true, 0x80000, 512u << 10, 512,
         sim::gpu::tiling_kind::x},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.device);
        const sim::gpu::platform* p = sim::gpu::find_platform(c.device);
        ASSERT_NE(p, nullptr);
        sim::gpu::regfile regs([] { return u64{0}; });
        sim::gpu::ggtt gtt(sim::gpu::pte_format::legacy, 16, 1u << 20, 0, nullptr);
        std::vector<std::pair<u32, u32>> remapped;
        sim::gpu::aperture_view view(*p, regs, gtt, [&](u32 first, u32 n) { remapped.emplace_back(first, n); });
        for (auto [offset, value] : c.writes)
            regs.write(offset, 4, value);
        if (!c.enabled) {
            EXPECT_TRUE(view.fences().empty());
            EXPECT_TRUE(remapped.empty());
            continue;
        }
        ASSERT_EQ(view.fences().size(), 1u);
        const auto& f = view.fences().front();
        EXPECT_EQ(f.start, c.start);
        EXPECT_EQ(f.size, c.size);
        EXPECT_EQ(f.stride, c.stride);
        EXPECT_EQ(f.tiling, c.tiling);
        ASSERT_FALSE(remapped.empty()) << "the covered pages must be remapped";
        EXPECT_EQ(remapped.back(), std::make_pair(c.start / 4096, c.size / 4096));
    }
}

struct machine_case {
    const char* machine;
    u32 gtt_offset;
    u32 entry_bytes;
    u32 fence_lo;  // fence 0's low dword
    bool swizzle_9_10;  // the machine's memory interleaves its two channels
};

class ApertureFence : public GpuTest, public testing::WithParamInterface<machine_case> {
protected:
    sim::machine_config config() override { return *sim::named_machine(GetParam().machine); }
};

// Through the host's mapping of the aperture, as a driver makes it: a
// pattern written linearly into an X-tiled fenced range lies tiled in the
// bound pages; the range reads back linear; clearing the fence gives the
// pages their plain alias again, and plain loads reach RAM.
TEST_P(ApertureFence, MappedAccessesAreDetiledUntilTheFenceGoes)
{
    const machine_case& c = GetParam();
    constexpr u32 pages = 8, stride = 2048;
    run([&] {
        map_registers(4u << 20);
        auto* gtt = static_cast<volatile u8*>(MapIoMem(bar0 + c.gtt_offset, host_page_size, host_pg_kernel_rw));
        auto* ap = static_cast<volatile u8*>(MapIoMem(aperture, pages * host_page_size, host_pg_kernel_rw));
        ASSERT_NE(gtt, nullptr);
        ASSERT_NE(ap, nullptr);
        u32 phys[pages];
        for (u32 n = 0; n < pages; n++) {
            phys[n] = AllocPage();
            std::memset(machine().mem().ram(phys[n]), 0, host_page_size);
            if (c.entry_bytes == 8)
                cpu_mmio_write64(gtt + 8 * n, static_cast<u64>(phys[n]) | 1);
            else
                cpu_mmio_write32(gtt + 4 * n, phys[n] | 1);
        }
        u32 size = pages * host_page_size;
        if (c.fence_lo == 0x100000) {
            wr(0x100000, 0);
            wr(0x100004, (size - 4096) | (stride / 128 - 1));
            wr(0x100000, 1);
        } else {
            wr(c.fence_lo, 0);
            wr(c.fence_lo + 4, size - 4096);
            wr(c.fence_lo, ((stride / 128 - 1) << 2) | 1);
        }
        for (u32 l = 0; l < size; l += 4)
            cpu_mmio_write32(ap + l, l);
        const layout x{512, 8, false};
        u32 wrong = 0;
        for (u32 l = 0; l < size && wrong < 3; l += 4) {
            u64 t = tiled_at(x, stride, l);
            if (c.swizzle_9_10)
                t = swizzle_bits(t, {9, 10});
            u32 got;
            std::memcpy(&got, machine().mem().ram(phys[t / 4096]) + t % 4096, 4);
            if (got != l) {
                ADD_FAILURE() << "linear " << l << " is not at tiled " << t;
                wrong++;
            }
        }
        std::vector<u32> back(size / 4);
        ASSERT_TRUE(machine().mem().read_bytes(sim::memory::addr(const_cast<u8*>(ap)), back.data(), size));
        for (u32 i = 0; i < back.size(); i += 97)
            EXPECT_EQ(back[i], 4 * i);

        // A process's mapping of a fenced page: copies to and from it are
        // detiled too.
        sim::machine& m = machine();
        u32 user = m.mem().user_reserve(*m.current_thread()->proc, host_page_size, false);
        ASSERT_NE(user, 0u);
        m.mem().map(user, aperture + host_page_size, sim::pg_present | sim::pg_write | sim::pg_user);
        u32 row[4] = {};
        ASSERT_EQ(cpu_copy_from_user(row, sim::memory::ptr(user + 16), sizeof row), 0u);
        for (u32 i = 0; i < 4; i++)
            EXPECT_EQ(row[i], host_page_size + 16 + 4 * i);
        u32 mark = 0x600df00d;
        ASSERT_EQ(cpu_copy_to_user(sim::memory::ptr(user + 16), &mark, sizeof mark), 0u);
        EXPECT_EQ(cpu_mmio_read32(ap + host_page_size + 16), mark);
        m.mem().unmap(user);

        // The fence goes: the view is linear again, plain loads included.
        wr(c.fence_lo, 0);
        EXPECT_TRUE(gpu().aperture().linear_page(0));
        u32 first;
        std::memcpy(&first, machine().mem().ram(phys[0]) + 512, 4);
        EXPECT_EQ(*reinterpret_cast<const volatile u32*>(ap + 512), first);
    });
}

INSTANTIATE_TEST_SUITE_P(Machines, ApertureFence,
                         testing::Values(machine_case{"laptop", 8u << 20, 8, 0x100000, false},
                                         machine_case{"g45", 2u << 20, 4, 0x3000, true}),
                         [](const auto& info) { return std::string(info.param.machine); });
