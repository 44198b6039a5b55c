// The register windows of every generation, the VALLEYVIEW/CHERRYVIEW
// forcewake pairs and claim register, the south fuse strap the firmware
// locks, and a device that fell off the bus.
#include "gpu_support.h"

#include <cstdio>

using namespace gpu_test;

namespace {

std::string hex4(u16 v)
{
    char text[8];
    std::snprintf(text, sizeof(text), "%04x", v);
    return text;
}

sim::gpu::gpu_config gpu_of(u16 device)
{
    sim::gpu::gpu_config g;
    g.device = device;
    return g;
}

class OnePart : public GpuTest, public testing::WithParamInterface<u16> {
protected:
    sim::machine_config config() override { return pc_with(gpu_of(GetParam())); }
};

struct window_case {
    u16 device;
    u32 register_bar;   // configuration register of the register window
    u32 aperture_bar;
    u32 register_type;  // low bits of the register window's BAR
};

constexpr u32 bar_reg(u32 n) { return 0x10 + 4 * n; }
constexpr u32 mem32 = 0x0, mem64 = 0x4, prefetch = 0x8;

// Gen 2: aperture in BAR 0, registers in BAR 1; gen 3: registers in BAR 0
// and the aperture in BAR 2, both 32-bit; later: a 64-bit BAR 0.
const window_case windows[] = {
    {0x3577, bar_reg(1), bar_reg(0), mem32},
    {0x2572, bar_reg(1), bar_reg(0), mem32},
    {0x2582, bar_reg(0), bar_reg(2), mem32},
    {0x29c2, bar_reg(0), bar_reg(2), mem32},
    {0xa011, bar_reg(0), bar_reg(2), mem32},
    {0x2e22, bar_reg(0), bar_reg(2), mem64},
    {0x0f31, bar_reg(0), bar_reg(2), mem64},
};

}  // namespace

class RegisterWindow : public GpuTest, public testing::WithParamInterface<window_case> {
protected:
    sim::machine_config config() override { return pc_with(gpu_of(GetParam().device)); }
};

TEST_P(RegisterWindow, RegistersAnswerInTheirGenerationsBar)
{
    const window_case& c = GetParam();
    run([&] {
        EXPECT_EQ(PciRead32(0, gpu_devfn, c.register_bar), static_cast<u32>(bar0) | c.register_type);
        EXPECT_EQ(PciRead32(0, gpu_devfn, c.aperture_bar), static_cast<u32>(aperture) | prefetch | (c.register_type & mem64));
        // The legacy page-table control the firmware enabled (gen 2 to 5),
        // or the masked forcewake request of VALLEYVIEW.
        if (c.device == 0x0f31) {
            map_registers();
            wr(0x1300b0, 0x00010001);
            EXPECT_EQ(rd(0x1300b0), 1u);
        } else {
            map_registers(512 << 10);
            EXPECT_EQ(rd(0x2020) & 1, 1u);
        }
    });
}

INSTANTIATE_TEST_SUITE_P(Generations, RegisterWindow, testing::ValuesIn(windows),
                         [](const auto& info) { return "dev_" + hex4(info.param.device); });

using VlvForcewake = OnePart;

// Render and media each acknowledge their own request after the delay.
TEST_P(VlvForcewake, EachDomainAcknowledgesItsRequest)
{
    run([&] {
        map_registers();
        for (auto [request, ack] : {std::pair<u32, u32>{0x1300b0, 0x1300b4}, {0x1300b8, 0x1300bc}}) {
            SCOPED_TRACE(testing::Message() << std::hex << request);
            wr(request, 0x00010001);
            EXPECT_EQ(rd(ack) & 1, 0u);
            wait_ns(20'000);
            EXPECT_EQ(rd(ack) & 1, 1u);
            wr(request, 0x00010000);
            wait_ns(20'000);
            EXPECT_EQ(rd(ack) & 1, 0u);
        }
    });
}

// The claim register keeps what the hardware flagged until bit 31 is
// written; other writes change nothing.
TEST_P(VlvForcewake, ClaimFlagsClearOnlyWithBit31)
{
    constexpr u32 claim = 0x182028;
    run([&] {
        map_registers();
        EXPECT_EQ(rd(claim), 0u);
        gpu().regs().set_bits(claim, 0x10001, true);
        wr(claim, 0x10001);
        EXPECT_EQ(rd(claim), 0x10001u);
        wr(claim, 0x80000000);
        EXPECT_EQ(rd(claim), 0u);
    });
}

INSTANTIATE_TEST_SUITE_P(Parts, VlvForcewake, testing::Values(0x0f30, 0x22b3),
                         [](const auto& info) { return "dev_" + hex4(info.param); });

using SouthStrap = OnePart;

// The south strap: a CPT PCH shows its display present (bit 13), DDI parts
// show which of ports B, C, D have an output; the default laptop has none.
TEST_P(SouthStrap, DisplayPresentOnCpt)
{
    run([&] {
        map_registers();
        bool cpt = GetParam() == 0x0166;
        EXPECT_EQ(rd(0xc2014) & (1u << 13), cpt ? 1u << 13 : 0u);
    });
}

INSTANTIATE_TEST_SUITE_P(Parts, SouthStrap, testing::Values(0x0166, 0x0412, 0x1616),
                         [](const auto& info) { return "dev_" + hex4(info.param); });

class OffTheBus : public GpuTest {
protected:
    sim::machine_config config() override { return pc_with(gpu_of(0x1912)); }
};

TEST_F(OffTheBus, EveryRegisterReadsAllOnes)
{
    run([&] {
        map_registers();
        EXPECT_EQ(rd(0x42300), 0u);
        gpu().set_off_bus(true);
        EXPECT_EQ(rd(0x42300), 0xffffffffu);
        EXPECT_EQ(rd(0x2358), 0xffffffffu);
        wr(0xa278, 0x00010001);
        gpu().set_off_bus(false);
        EXPECT_EQ(rd(0xa278), 0u) << "a write while off the bus went nowhere";
    });
}
