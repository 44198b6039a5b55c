// The watermark set-up at display initialisation on the older families:
// memory latencies and frequencies as the memory controller reports them,
// SANDYBRIDGE's raised latencies with LP3 off, HASWELL's 64-bit scratch
// pad, IRONLAKE's frequencies and its missing latencies (no hooks then),
// PINEVIEW without a known self-refresh latency, and the fixed latencies
// and hooks of G4X and CHERRYVIEW.
#include "older_wm_support.h"

#include "drivers/gpu/drm/vyra/display/intel_pm.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <vector>

using namespace vmod;
using namespace display_test;

namespace {

template <u16 Device>
class WmInitOn : public OlderWmTest<Device> {
protected:
    // body after intel_init_pm on the device with the PCH beside it.
    void with_pm(intel_pch pch, const std::function<void(vyra_device*)>& body)
    {
        this->with_device(pch, [&](vyra_device* dev) {
            intel_init_pm(dev);
            body(dev);
        });
    }
};

std::vector<u16> wmi_levels(const u16* wm, int n) { return std::vector<u16>(wm, wm + n); }

constexpr u32 wmi_sskpd = 0x145d10;

// Levels 0 to 3 of 1.0, 0.5, 2.0 and 3.0 us (6-bit fields a byte apart).
class SnbWmInit : public WmInitOn<0x0126> {
    std::map<u32, u32> registers() override { return {{wmi_sskpd, 10 | 1u << 8 | 4u << 16 | 6u << 24}}; }
};

TEST_F(SnbWmInit, ShortLatenciesAreRaisedAndLp3IsSwitchedOff)
{
    with_pm(PCH_COUGARPOINT, [&](vyra_device* dev) {
        const std::vector<u16> want = {12, 3, 4, 0, 0};
        EXPECT_EQ(wmi_levels(dev->primary_latency, 5), want);
        EXPECT_EQ(wmi_levels(dev->sprite_latency, 5), want);
        EXPECT_EQ(wmi_levels(dev->cursor_latency, 5), want);
        EXPECT_TRUE(board_has("Primary WM0 latency 10 (1.0 usec)")) << board();
        EXPECT_TRUE(board_has("WM latency values increased to avoid potential underruns")) << board();
        EXPECT_TRUE(board_has("Primary WM0 latency 12 (1.2 usec)")) << board();
        EXPECT_TRUE(board_has("LP3 watermarks disabled due to potential for lost interrupts")) << board();
        EXPECT_TRUE(board_has("Cursor WM3 latency not provided")) << board();
        const intel_display_hook_table& t = dev->display;
        EXPECT_EQ(t.compute_pipe_wm, ilk_wm_pipe_compute);
        EXPECT_EQ(t.compute_transition_wm, ilk_wm_intermediate_compute);
        EXPECT_EQ(t.program_initial_wm, ilk_wm_initial_program);
        EXPECT_EQ(t.program_final_wm, ilk_wm_optimize_program);
        EXPECT_EQ(t.update_wm_in_commit, nullptr);
        EXPECT_EQ(t.compute_device_wm, nullptr);
        EXPECT_EQ(t.update_wm_legacy, nullptr);
    });
}

// The upper byte (level 0) is 0, so level 0 comes from bits 3:0; level 4
// is in the upper half.
class HswWmInit : public WmInitOn<0x0416> {
    std::map<u32, u32> registers() override
    {
        return {{wmi_sskpd, 2 | 8u << 4 | 16u << 12 | 300u << 20}, {wmi_sskpd + 4, 64}};
    }
};

TEST_F(HswWmInit, TheScratchPadIsReadWholeWithTheLevel0Fallback)
{
    with_pm(PCH_LYNXPOINT, [&](vyra_device* dev) {
        EXPECT_EQ(wmi_levels(dev->primary_latency, 5), (std::vector<u16>{2, 8, 16, 300, 64}));
        EXPECT_EQ(wmi_levels(dev->cursor_latency, 5), (std::vector<u16>{2, 8, 16, 300, 64}));
        EXPECT_TRUE(board_has("Sprite WM4 latency 64 (32.0 usec)")) << board();
        EXPECT_EQ(dev->display.compute_pipe_wm, ilk_wm_pipe_compute);
    });
}

// Memory PLL code 0x10 (1066 MHz); an unknown CSI PLL code; nothing in
// the latency register, so level 1 is missing.
class IlkWmInit : public WmInitOn<0x0046> {
    std::map<u32, u32> registers() override { return {{0x12c20, 0x10}, {0x12c10, 0x13}}; }
};

TEST_F(IlkWmInit, FrequenciesAreDecodedAndMissingLatenciesInstallNoHooks)
{
    with_pm(PCH_IBEXPEAK, [&](vyra_device* dev) {
        EXPECT_EQ(dev->mem_mhz, 1066u);
        EXPECT_EQ(dev->fsb_mhz, 0u);
        EXPECT_TRUE(board_has("unknown fsb frequency 0x0013")) << board();
        EXPECT_EQ(wmi_levels(dev->primary_latency, 3), (std::vector<u16>{7, 0, 0}));
        EXPECT_EQ(wmi_levels(dev->sprite_latency, 3), (std::vector<u16>{13, 0, 0}));
        EXPECT_TRUE(board_has("Failed to read display plane latency. Disable CxSR")) << board();
        EXPECT_EQ(dev->display.compute_pipe_wm, nullptr);
        EXPECT_EQ(dev->display.program_final_wm, nullptr);
    });
}

// Levels 1 and 2 of the latency register (a 16-bit register in the upper
// half of its dword) make the latencies valid.
class IlkWmInitValid : public WmInitOn<0x0046> {
    std::map<u32, u32> registers() override { return {{0x12c20, 0x0c}, {0x12c10, 0x10}, {0x11220, (5 | 9u << 8) << 16}}; }
};

TEST_F(IlkWmInitValid, Level1LatenciesFromTheLatencyRegisterInstallTheHooks)
{
    with_pm(PCH_IBEXPEAK, [&](vyra_device* dev) {
        EXPECT_EQ(dev->mem_mhz, 800u);
        EXPECT_EQ(dev->fsb_mhz, 4266u);
        EXPECT_EQ(wmi_levels(dev->cursor_latency, 3), (std::vector<u16>{13, 5, 9}));
        EXPECT_EQ(dev->display.compute_pipe_wm, ilk_wm_pipe_compute);
    });
}

// Bus code 3 (667 MHz), memory code 0 (unknown), DDR2.
class PnvWmInit : public WmInitOn<0xa011> {
    std::map<u32, u32> registers() override { return {{0x10c00, 0x3}}; }
};

TEST_F(PnvWmInit, WithoutAKnownMemoryFrequencySelfRefreshStaysOffAndNoHookIsSet)
{
    with_pm(PCH_NONE, [&](vyra_device* dev) {
        EXPECT_EQ(dev->fsb_mhz, 667u);
        EXPECT_EQ(dev->mem_mhz, 0u);
        EXPECT_EQ(dev->ddr3_memory, 0u);
        EXPECT_TRUE(board_has("[drm] failed to find known CxSR latency (found ddr2 fsb freq 667, mem freq 0), "
                              "disabling CxSR"))
            << board();
        EXPECT_EQ(dev->display.update_wm_legacy, nullptr);
    });
}

class G45WmInit : public WmInitOn<0x2e22> {};

TEST_F(G45WmInit, FixedLatenciesAndTheG4xHooks)
{
    with_pm(PCH_NONE, [&](vyra_device* dev) {
        EXPECT_EQ(wmi_levels(dev->primary_latency, 3), (std::vector<u16>{5, 12, 35}));
        EXPECT_EQ(dev->vlv_g4x_max_level, 2);
        EXPECT_EQ(dev->display.compute_pipe_wm, g4x_wm_pipe_compute);
        EXPECT_EQ(dev->display.program_final_wm, g4x_wm_optimize_program);
        EXPECT_EQ(dev->display.update_wm_in_commit, nullptr);
    });
}

class ChvWmInit : public WmInitOn<0x22b0> {};

TEST_F(ChvWmInit, FixedLatenciesAndTheVlvHooksWithTheFifoSplit)
{
    with_pm(PCH_NONE, [&](vyra_device* dev) {
        EXPECT_EQ(wmi_levels(dev->primary_latency, 3), (std::vector<u16>{3, 12, 33}));
        EXPECT_EQ(dev->vlv_g4x_max_level, 2);
        EXPECT_EQ(dev->display.compute_pipe_wm, vlv_wm_pipe_compute);
        EXPECT_EQ(dev->display.update_wm_in_commit, vlv_fifo_split_program);
        EXPECT_EQ(dev->display.program_final_wm, vlv_wm_optimize_program);
    });
}

}  // namespace
