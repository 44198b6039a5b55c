// State checks of the pipe sequences on the simulated machines: a full
// warning or an error line by the parameter, transcoders whose power is off,
// the I830's pipes, the panel power sequencer's lock, the PCH ports, the
// FDI bits, and the one encoder of a PCH DisplayPort's pipe.
#include "pipe_support.h"

#include "drivers/gpu/drm/vyra/display/intel_output_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_pipe_asserts.h"

#include <gtest/gtest.h>

#include <string>

using namespace vmod;
using namespace display_test;

namespace {

void ast_write(vyra_device* dev, u32 offset, u32 value) { intel_de_write(dev, vyra_reg(offset), value); }

using StateChecksKbl = PipeTestOn<kbl_gpu>;

TEST_F(StateChecksKbl, AFailedCheckIsAWarningWithItsPlaceOrWithoutVerboseChecksAnErrorLine)
{
    warnings_expected = true;
    run_pipes(
        [&](vyra_device* dev) {
            ast_write(dev, 0xf0008, 1u << 31);  // the PCH transcoder runs
            intel_assert_pch_transcoder_off(dev, PIPE_A);
            EXPECT_TRUE(board_has("WARNING: at drivers/gpu/drm/vyra/display/")) << board();
            EXPECT_TRUE(board_has("transcoder assertion failed, should be off on pipe A but is still active\n"));

            dev->params.verbose_state_checks = false;
            size_t mark = board().size();
            intel_assert_pch_transcoder_off(dev, PIPE_A);
            std::string after = board().substr(mark);
            EXPECT_NE(after.find("*ERROR* transcoder assertion failed, should be off on pipe A but is still active\n"),
                      std::string::npos)
                << after;
            EXPECT_EQ(after.find("WARNING"), std::string::npos) << after;

            // A check that holds says nothing.
            mark = board().size();
            ast_write(dev, 0xf0008, 0);
            intel_assert_pch_transcoder_off(dev, PIPE_A);
            EXPECT_EQ(board().size(), mark);
        },
        {}, pipe_env::bare);
}

TEST_F(StateChecksKbl, ATranscoderWhosePowerIsOffReadsAsOffWithoutBeingTouched)
{
    warnings_expected = true;
    run_pipes([&](vyra_device* dev) {
        intel_display_power_flush_deferred(dev);
        ASSERT_FALSE(intel_display_power_domain_is_on(dev, power_domain::TRANSCODER_B));
        gpu().regs().record_trace(true, false);
        size_t from = gpu().regs().trace().size();
        intel_assert_transcoder_state(dev, TRANSCODER_B, false);
        EXPECT_FALSE(board_has("transcoder B assertion failure")) << board();
        intel_assert_transcoder_state(dev, TRANSCODER_B, true);
        EXPECT_TRUE(board_has("transcoder B assertion failure (expected on, current off)\n")) << board();
        EXPECT_FALSE(touched_since(gpu().regs(), 0x71008, from));
        EXPECT_TRUE(gpu().faults().entries().empty());
        // The check powers nothing up.
        EXPECT_FALSE(intel_display_power_domain_is_on(dev, power_domain::TRANSCODER_B));

        // Powered and running, it is read.
        intel_wakeref_t wakeref = intel_display_power_acquire(dev, power_domain::TRANSCODER_B);
        ast_write(dev, 0x71008, 1u << 31);
        intel_assert_transcoder_state(dev, TRANSCODER_B, false);
        EXPECT_TRUE(board_has("transcoder B assertion failure (expected off, current on)\n")) << board();
        ast_write(dev, 0x71008, 0);
        intel_display_power_release(dev, power_domain::TRANSCODER_B, wakeref);
    });
}

TEST_F(StateChecksKbl, TheOneEncoderOfAPipeIsFoundAndAnyOtherCountWarns)
{
    warnings_expected = true;
    run_pipes(
        [&](vyra_device* dev) {
            intel_crtc* a = crtc_of(dev, PIPE_A);
            intel_crtc* b = crtc_of(dev, PIPE_B);
            test_output out = test_output_new(dev, INTEL_OUTPUT_DP, PORT_B);
            int err = check_update(
                dev,
                [&](display_atomic_state* s) {
                    int e = request_pipe(s, a, out.connector, mode_1080p());
                    if (e)
                        return e;
                    drm_kms_crtc_state* cs = drm_atomic_fetch_crtc_state(&s->base, &b->base);
                    return IS_ERR(cs) ? static_cast<int>(PTR_ERR(cs)) : 0;
                },
                [&](display_atomic_state* s) {
                    EXPECT_EQ(intel_crtc_sole_encoder(s, intel_atomic_new_crtc_state(s, a)), &out.encoder->base);
                    EXPECT_FALSE(board_has("encoders for pipe")) << board();
                    EXPECT_EQ(intel_crtc_sole_encoder(s, intel_atomic_new_crtc_state(s, b)), nullptr);
                    EXPECT_TRUE(board_has(": 0 encoders for pipe B\n")) << board();
                });
            EXPECT_EQ(err, 0);
            // Pre-DDI only: the panel registers are not looked at here.
            intel_assert_panel_regs_unlocked(dev, PIPE_A);
            EXPECT_TRUE(board_has("drm_WARN_ON(((&(dev_priv)->__info)->display.has_ddi))")) << board();
        },
        {}, pipe_env::bare);
}

// ---------------------------------------------------------------------------
// The I830.

constexpr u16 ast_i830_gpu = 0x3577;
using StateChecksI830 = PipeTestOn<ast_i830_gpu>;

TEST_F(StateChecksI830, ATranscoderFoundOffFailsEvenWhenOffIsAskedFor)
{
    warnings_expected = true;
    run_pipes([&](vyra_device* dev) {
        intel_assert_transcoder_state(dev, TRANSCODER_A, false);
        EXPECT_TRUE(board_has("transcoder A assertion failure (expected on, current off)\n")) << board();
    });
}

// ---------------------------------------------------------------------------
// Ivy Bridge: the panel power sequencer and the FDI bits.

constexpr u16 ast_ivb_gpu = 0x0166;
using StateChecksIvb = PipeTestOn<ast_ivb_gpu>;

struct ast_panel_case {
    const char* name;
    u32 pp_control;
    u32 lvds;  // PCH_LVDS: on, and its transcoder in bits 30:29
    vmod::pipe asked;
    const char* warning;  // null: none
};

TEST_F(StateChecksIvb, PanelRegistersCountAsLockedOnlyWhileThePanelIsOnWithoutTheKey)
{
    warnings_expected = true;
    const ast_panel_case cases[] = {
        {"panel off, whatever the upper bits", 0x12340000, 1u << 31, PIPE_A, nullptr},
        {"panel on without the key", 0x00000001, 1u << 31, PIPE_A, "panel assertion failure, pipe A regs locked\n"},
        {"locked, but the panel is on another pipe", 0x00000001, 1u << 31, PIPE_B, nullptr},
        {"panel on with the key", 0xabcd0001, 1u << 31, PIPE_A, nullptr},
        {"locked on pipe B", 0x00000001, 1u << 31 | 1u << 29, PIPE_B, "panel assertion failure, pipe B regs locked\n"},
    };
    device_setup setup;
    setup.pch = PCH_COUGARPOINT;
    run_pipes(
        [&](vyra_device* dev) {
            ast_write(dev, 0xc7208, 0);  // PP_ON_DELAYS: the panel is on LVDS
            for (const ast_panel_case& c : cases) {
                SCOPED_TRACE(c.name);
                ast_write(dev, 0xc7204, c.pp_control);
                ast_write(dev, 0xe1180, c.lvds);
                size_t mark = board().size();
                intel_assert_panel_regs_unlocked(dev, c.asked);
                std::string after = board().substr(mark);
                if (c.warning)
                    EXPECT_NE(after.find(c.warning), std::string::npos) << after;
                else
                    EXPECT_EQ(after.find("panel assertion failure"), std::string::npos) << after;
            }
        },
        setup, pipe_env::bare);
}

struct ast_bit_case {
    const char* name;
    u32 offset;
    u32 value;
    void (*check)(vyra_device*, vmod::pipe, bool);
    bool expected;
    const char* warning;  // null: none
};

TEST_F(StateChecksIvb, EachFdiCheckReadsItsOwnBit)
{
    warnings_expected = true;
    const ast_bit_case cases[] = {
        {"TX on, expected off", 0x60100, 1u << 31, intel_assert_fdi_tx_state, false,
         "FDI TX state assertion failure (expected off, current on)\n"},
        {"TX PLL alone is not TX", 0x60100, 1u << 14, intel_assert_fdi_tx_state, false, nullptr},
        {"RX off, expected on", 0xf000c, 0, intel_assert_fdi_rx_state, true,
         "FDI RX state assertion failure (expected on, current off)\n"},
        {"RX PLL off while RX on", 0xf000c, 1u << 31, intel_assert_fdi_rx_pll_state, true,
         "FDI RX PLL assertion failure (expected on, current off)\n"},
        {"RX PLL on", 0xf000c, 1u << 13, intel_assert_fdi_rx_pll_state, true, nullptr},
    };
    run_pipes(
        [&](vyra_device* dev) {
            for (const ast_bit_case& c : cases) {
                SCOPED_TRACE(c.name);
                ast_write(dev, c.offset, c.value);
                size_t mark = board().size();
                c.check(dev, PIPE_A, c.expected);
                std::string after = board().substr(mark);
                if (c.warning)
                    EXPECT_NE(after.find(c.warning), std::string::npos) << after;
                else
                    EXPECT_EQ(after.find("assertion failure"), std::string::npos) << after;
                ast_write(dev, c.offset, 0);
            }
        },
        {}, pipe_env::bare);
}

// ---------------------------------------------------------------------------
// Ironlake: IbexPeak's ports.

constexpr u16 ast_ilk_gpu = 0x0046;
using StateChecksIbx = PipeTestOn<ast_ilk_gpu>;

struct ast_port_case {
    const char* name;
    bool dp;
    u32 value;
    vmod::pipe transcoder;
    const char* warning;  // null: none
};

TEST_F(StateChecksIbx, PchPortsMustNotFeedTheTranscoderNorIdleOnTranscoderB)
{
    warnings_expected = true;
    const ast_port_case cases[] = {
        {"DP idle on B", true, 1u << 30, PIPE_A, "IBX PCH DP B still using transcoder B\n"},
        {"DP on transcoder A", true, 1u << 31, PIPE_A, "PCH DP B enabled on transcoder A, should be disabled\n"},
        {"DP on the other transcoder", true, 1u << 31 | 1u << 30, PIPE_A, nullptr},
        {"HDMI idle on B", false, 1u << 30, PIPE_A, "IBX PCH HDMI B still using transcoder B\n"},
        {"HDMI on transcoder B", false, 1u << 31 | 1u << 30, PIPE_B,
         "PCH HDMI B enabled on transcoder B, should be disabled\n"},
        {"HDMI off on A", false, 0, PIPE_A, nullptr},
    };
    device_setup setup;
    setup.pch = PCH_IBEXPEAK;
    run_pipes(
        [&](vyra_device* dev) {
            for (const ast_port_case& c : cases) {
                SCOPED_TRACE(c.name);
                ast_write(dev, c.dp ? 0xe4100 : 0xe1140, c.value);
                size_t mark = board().size();
                if (c.dp)
                    intel_assert_pch_dp_off(dev, c.transcoder, PCH_DP_B, PORT_B);
                else
                    intel_assert_pch_hdmi_off(dev, c.transcoder, PCH_HDMIB, PORT_B);
                std::string after = board().substr(mark);
                if (c.warning)
                    EXPECT_NE(after.find(c.warning), std::string::npos) << after;
                else
                    EXPECT_EQ(after.find("PCH"), std::string::npos) << after;
                ast_write(dev, c.dp ? 0xe4100 : 0xe1140, 0);
            }
        },
        setup, pipe_env::bare);
}

}  // namespace
