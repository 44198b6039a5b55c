// Panel self-refresh end to end on the simulated Kaby Lake laptop whose eDP
// panel reports PSR: the panel lights with PSR1 or PSR2 configured in its
// DPCD and in the eDP transcoder's PSR registers, enters self-refresh once
// idle, leaves it when the screen is written and comes back through the
// re-activation work; sink and AUX errors end PSR for good; the shipped
// parameters never grant it.
#include "ddi_outputs_rig.h"

#include "support/machine_variants.h"

#include "devices/edp_panel.h"
#include "gpu/display_psr.h"
#include "gpu/outputs.h"

#include "drivers/gpu/drm/vyra/display/intel_frontbuffer.h"
#include "drivers/gpu/drm/vyra/display/intel_psr.h"

#include <drm/drm_property.h>
#include <vantu/delay.h>
#include <vantu/errno.h>
#include <vantu/workqueue.h>

#include <gtest/gtest.h>

namespace {

using namespace display_test;
using namespace vmod;

// The panel's PSR capabilities.
struct panel_psr {
    u8 version;       // 0: none, 1: PSR1, 3: PSR2 with Y coordinates
    u8 caps;          // DPCD 0x071
    bool alpm;
    u8 sync_latency;  // frames
};

constexpr panel_psr psr1_panel{1, 0x00, false, 0};
constexpr panel_psr psr2_panel{3, 0x10, true, 2};

sim::machine_config laptop_with(const char* name, panel_psr p)
{
    return named_machine_with_gpu(name, [p](sim::gpu::gpu_config& gc) {
        for (sim::gpu::output_config& o : gc.outputs) {
            if (o.kind != sim::gpu::output_kind::edp)
                continue;
            sim::dp_sink_config sc = o.sink ? *o.sink : sim::dp_sink_config{};
            sc.psr_version = p.version;
            sc.psr_caps = p.caps;
            sc.alpm = p.alpm;
            sc.sync_latency = p.sync_latency;
            o.sink = sc;
        }
    });
}

// Registers of the eDP transcoder (display version 9).
constexpr u32 edp_psr_ctl = 0x6f800;
constexpr u32 edp_psr_status = 0x6f840;
constexpr u32 edp_psr_debug = 0x6f860;
constexpr u32 edp_psr2_ctl = 0x6f900;
constexpr u32 edp_psr2_status = 0x6f940;
constexpr u32 edp_psr_imr = 0x64834;
constexpr u32 chicken_trans_edp = 0x420cc;
constexpr u32 cursurflive_a = 0x700ac;
constexpr u32 trans_edp = 4;

template <u16 Device, u16 IsaBridge>
class PsrOn : public DdiOutputsOn<Device, IsaBridge> {
protected:
    using Base = DdiOutputsOn<Device, IsaBridge>;
    using Base::board;
    using Base::darken;
    using Base::drop_fbs;
    using Base::expect_quiet_verification;
    using Base::gpu;
    using Base::light;
    using Base::machine;
    using Base::probe;
    using Base::reg;
    using Base::run_outputs;
    using Base::start_recording;
    using Base::surface_fb;

    virtual const char* machine_name() const { return "laptop"; }
    sim::machine_config config() override { return laptop_with(machine_name(), panel_); }
    void before_outputs(vyra_device* dev) override
    {
        dev->params.enable_psr = enable_psr_;
        dev->params.enable_psr2_sel_fetch = sel_fetch_;
    }

    sim::edp_panel* panel() { return gpu().outputs().panel(0); }
    sim::gpu::display_psr* sim_psr() { return gpu().psr(); }
    u32 live(u32 offset) { return static_cast<u32>(gpu().regs().read(offset, 4)); }

    intel_dp* edp(vyra_device* dev)
    {
        drm_kms_connector* c = ddo_connector(dev, "eDP-1");
        return c ? intel_encoder_dp_output(&to_driver_connector(c)->encoder->base) : nullptr;
    }

    // Lights the panel at its fixed mode on pipe A, runs body, and switches
    // the pipe off again.
    void lit(const std::function<void(vyra_device*, intel_dp*, size_t from)>& body)
    {
        run_outputs([&](vyra_device* dev) {
            drm_kms_connector* c = ddo_connector(dev, "eDP-1");
            ASSERT_NE(c, nullptr);
            ASSERT_EQ(probe(dev, c), connector_status_connected);
            const drm_kms_mode* mode = ddo_preferred(c);
            ASSERT_NE(mode, nullptr);
            drm_kms_framebuffer* fb = surface_fb(dev, {0x01000000, 0x08000000, 1920, 1080, 1}, 0);
            const size_t from = start_recording();
            ASSERT_EQ(light(dev, crtc_of(dev, PIPE_A), c, mode, fb), 0);
            ddo_flush();
            body(dev, edp(dev), from);
            ASSERT_EQ(darken(dev, crtc_of(dev, PIPE_A), c), 0);
            ddo_flush();
            drop_fbs(dev);
        });
    }

    panel_psr panel_ = psr1_panel;
    s32 enable_psr_ = 1;
    bool sel_fetch_ = false;
};

using PsrKblBase = PsrOn<kbl_gpu, 0x9d58>;

// The enable trace of both versions: what the panel is told and what the
// eDP transcoder's registers get.
struct enable_case {
    const char* name;
    panel_psr panel;
    u8 sink_cfg;       // DPCD 0x170
    u8 alpm_cfg;       // DPCD 0x116
    u32 ctl_reg;       // the control register that is enabled
    u32 ctl_value;     // its value
    u32 status_reg;
    bool chicken;      // CHICKEN_TRANS bits 15 and 12
};

const enable_case enable_cases[] = {
    // PSR1: enable and CRC verification; idle frames max(6, latency + 1),
    // maximum sleep time, TP1 and TP2/TP3 0 us (the VBT names none), CRC,
    // TP1/TP3 selection (HBR2 source, TPS3 sink).
    {"Psr1", psr1_panel, 0x05, 0x00, edp_psr_ctl, 0x81f00f36, edp_psr_status, false},
    // PSR2: enable, PSR2 and IRQ_HPD on CRC errors; idle frames 6, SU
    // tracking, frames before SU = latency + 1, IO and fast wake of 7
    // lines coded 8 - 7, TP2 0 us as the VBT's 0 maps to 50 us.
    {"Psr2", psr2_panel, 0x61, 0x03, edp_psr2_ctl, 0xc0002b36, edp_psr2_status, true},
};

class PsrEnable : public PsrKblBase, public testing::WithParamInterface<enable_case> {
protected:
    void SetUp() override
    {
        panel_ = GetParam().panel;
        PsrKblBase::SetUp();
    }
};

// Enable, self-refresh once idle, exit on a CPU write, re-entry through
// the work after the flush.
TEST_P(PsrEnable, EntersLeavesOnAWriteAndComesBackThroughTheWork)
{
    const enable_case& c = GetParam();
    lit([&](vyra_device* dev, intel_dp* dp, size_t from) {
        ASSERT_NE(dp, nullptr);
        ASSERT_TRUE(dp->psr.enabled) << board();
        EXPECT_EQ(panel()->psr_config(), c.sink_cfg);
        EXPECT_EQ(panel()->alpm_config(), c.alpm_cfg);
        EXPECT_EQ(panel()->power_state(), 1);
        std::vector<u32> ctl = writes_of(gpu().regs(), c.ctl_reg, from);
        ASSERT_FALSE(ctl.empty());
        EXPECT_EQ(ctl.back(), c.ctl_value) << std::hex << ctl.back();
        EXPECT_EQ(reg(edp_psr_debug), 0x1e010000u);
        EXPECT_EQ(reg(edp_psr_imr) & 7, 3u) << "entry and exit masked, errors not";
        EXPECT_EQ((reg(chicken_trans_edp) & 0x9000) == 0x9000, c.chicken);
        if (c.ctl_reg == edp_psr2_ctl) {
            std::vector<u32> psr1 = writes_of(gpu().regs(), edp_psr_ctl, from);
            ASSERT_FALSE(psr1.empty());
            EXPECT_EQ(psr1.back(), 0u) << "PSR1 off while PSR2 runs";
        }

        // Idle: the link sleeps and the panel refreshes itself.
        msleep(150);
        EXPECT_TRUE(sim_psr()->self_refresh(trans_edp, machine().now_ns()));
        EXPECT_NE(live(c.status_reg), 0u);
        u8 sink_status = panel()->dpcd_read(0x2008, machine().now_ns());
        EXPECT_EQ(sink_status, 2) << "active from the panel's frame buffer";

        // A CPU write to the pipe's primary plane: PSR leaves.
        const u32 primary_a = intel_frontbuffer_bit(0, PIPE_A);
        intel_psr_frontbuffer_invalidate(dev, primary_a, FB_ORIGIN_CPU_WRITE);
        EXPECT_FALSE(dp->psr.active);
        EXPECT_EQ(reg(c.ctl_reg) & 0x80000000, 0u);
        EXPECT_EQ(dp->psr.write_busy_bits, primary_a);
        EXPECT_FALSE(sim_psr()->self_refresh(trans_edp, machine().now_ns()));

        // The flush: the hardware tracking is told, the work re-arms once
        // the status is idle.
        const size_t flushed = start_recording();
        intel_psr_frontbuffer_flush(dev, primary_a, FB_ORIGIN_CPU_WRITE);
        EXPECT_EQ(dp->psr.write_busy_bits, 0u);
        EXPECT_EQ(writes_of(gpu().regs(), cursurflive_a, flushed), std::vector<u32>{0});
        flush_work(&dp->psr.work);
        EXPECT_TRUE(dp->psr.active);
        EXPECT_EQ(reg(c.ctl_reg), c.ctl_value);
        msleep(150);
        EXPECT_EQ(sim_psr()->entries(trans_edp), 2u);

        // A flip's flush leaves the busy bits alone.
        dp->psr.write_busy_bits = primary_a;
        intel_psr_frontbuffer_flush(dev, primary_a, FB_ORIGIN_FLIP);
        EXPECT_EQ(dp->psr.write_busy_bits, primary_a);
        dp->psr.write_busy_bits = 0;
        expect_quiet_verification();
    });
    EXPECT_EQ(panel()->psr_config(), 0) << "disabled with the pipe";
    EXPECT_EQ(panel()->alpm_config(), 0);
}

INSTANTIATE_TEST_SUITE_P(Kbl, PsrEnable, testing::ValuesIn(enable_cases),
                         [](const testing::TestParamInfo<enable_case>& i) { return std::string(i.param.name); });

// A PSR2 panel (the machine is built before a test's body runs).
class PsrKbl : public PsrKblBase {
protected:
    PsrKbl() { panel_ = psr2_panel; }
};

// The start-up sets the parameter to 0: PSR is never granted, and the log
// says why.
TEST_F(PsrKbl, TheShippedParameterNeverGrantsPsr)
{
    enable_psr_ = 0;
    lit([&](vyra_device*, intel_dp* dp, size_t from) {
        ASSERT_NE(dp, nullptr);
        EXPECT_TRUE(dp->psr.sink_support);
        EXPECT_FALSE(dp->psr.enabled);
        EXPECT_NE(board().find("PSR disabled by flag"), std::string::npos);
        EXPECT_EQ(panel()->psr_config(), 0);
        for (u32 r : {edp_psr_ctl, edp_psr2_ctl})
            for (u32 v : writes_of(gpu().regs(), r, from))
                EXPECT_EQ(v & 0x80000000, 0u);
    });
}

// Sink errors seen on a short pulse, and the AUX error interrupt: PSR
// goes off and is not configured again.
TEST_F(PsrKbl, SinkAndAuxErrorsEndPsrForGood)
{
    lit([&](vyra_device* dev, intel_dp* dp, size_t) {
        ASSERT_TRUE(dp->psr.enabled);
        panel()->psr_error(0x02, machine().now_ns());
        intel_psr_short_pulse(dp);
        EXPECT_FALSE(dp->psr.enabled);
        EXPECT_TRUE(dp->psr.sink_unreliable);
        EXPECT_NE(board().find("PSR RFB storage error, disabling PSR"), std::string::npos);
        EXPECT_EQ(panel()->psr_config(), 0);
        EXPECT_EQ(panel()->dpcd_read(0x2006, machine().now_ns()), 0) << "the error was written back";

        // The next configuration refuses.
        crtc_state* cs = to_crtc_state(crtc_of(dev, PIPE_A)->base.state);
        crtc_state probe_state = *cs;
        probe_state.has_psr = false;
        intel_psr_compute_config(dp, &probe_state);
        EXPECT_FALSE(probe_state.has_psr);
        EXPECT_NE(board().find("PSR sink implementation is not reliable"), std::string::npos);
    });
}

TEST_F(PsrKbl, AnAuxErrorMasksItselfAndTheWorkDisablesPsr)
{
    lit([&](vyra_device*, intel_dp* dp, size_t) {
        ASSERT_TRUE(dp->psr.enabled);
        sim_psr()->aux_error(trans_edp);
        msleep(5);
        flush_work(&dp->psr.work);
        EXPECT_TRUE(dp->psr.aux_error_seen);
        EXPECT_FALSE(dp->psr.enabled);
        EXPECT_TRUE(dp->psr.sink_unreliable);
        EXPECT_EQ(reg(edp_psr_imr) & 4, 4u) << "the error stays masked";
        EXPECT_EQ(panel()->psr_config(), 0);
        EXPECT_EQ(panel()->power_state(), 1) << "the sink was woken";
        EXPECT_NE(board().find("[transcoder EDP] PSR aux error"), std::string::npos);
    });
}

// The debug setting: invalid values are refused; the interrupt bit
// unmasks entry and exit at once; a new mode takes effect through a
// modeset of the eDP pipe.
TEST_F(PsrKbl, TheDebugSettingUnmasksInterruptsAndAppliesANewModeByModeset)
{
    lit([&](vyra_device*, intel_dp* dp, size_t) {
        ASSERT_TRUE(dp->psr.enabled);
        EXPECT_EQ(intel_psr_set_debug(dp, 0x20), -EINVAL);
        EXPECT_EQ(intel_psr_set_debug(dp, 5), -EINVAL);
        EXPECT_NE(board().find("Invalid debug mask 20"), std::string::npos);

        EXPECT_EQ(intel_psr_set_debug(dp, 0x10), 0);
        EXPECT_EQ(reg(edp_psr_imr) & 7, 0u) << "entry, exit and error unmasked";
        EXPECT_TRUE(dp->psr.enabled) << "the same mode needs no modeset";

        EXPECT_EQ(intel_psr_set_debug(dp, 1), 0);
        ddo_flush();
        EXPECT_FALSE(dp->psr.enabled);
        EXPECT_EQ(panel()->psr_config(), 0);
        EXPECT_EQ(intel_psr_set_debug(dp, 3), 0);
        ddo_flush();
        EXPECT_TRUE(dp->psr.enabled);
        EXPECT_FALSE(dp->psr.psr2_enabled) << "PSR1 only";
        EXPECT_EQ(reg(edp_psr_ctl) & 0x80000000, 0x80000000u);
    });
}

// Enabling PSR while refresh-rate switching owns the device warns (the
// state computation gives PSR the priority) and goes on.
TEST_F(PsrKbl, EnablingWhileRefreshRateSwitchingIsInUseWarns)
{
    warnings_expected = true;
    lit([&](vyra_device* dev, intel_dp* dp, size_t) {
        ASSERT_TRUE(dp->psr.enabled);
        const crtc_state* cs = to_crtc_state(crtc_of(dev, PIPE_A)->base.state);
        const drm_kms_connector_state* conn = ddo_connector(dev, "eDP-1")->state;
        const char* warning = "drm_WARN_ON(dev_priv->drrs.dp)";
        intel_psr_disable(dp, cs);
        ASSERT_FALSE(dp->psr.enabled);
        intel_psr_enable(dp, cs, conn);
        EXPECT_EQ(board().find(warning), std::string::npos) << "no owner, no warning";
        intel_psr_disable(dp, cs);
        dev->drrs.dp = dp;
        intel_psr_enable(dp, cs, conn);
        dev->drrs.dp = nullptr;
        EXPECT_NE(board().find(warning), std::string::npos);
        EXPECT_TRUE(dp->psr.enabled) << "the enable went on";
        EXPECT_TRUE(dp->psr.active);
    });
}

// The PSR1 and PSR2 rules of a mode, each case a change of the lit
// state or of the port: whether PSR and PSR2 are granted, and the debug
// line that says why not.
struct rule_case {
    const char* name;
    std::function<void(intel_dp*, crtc_state*)> change;
    bool psr, psr2;
    const char* message;  // null: none expected
};

const rule_case kbl_rules[] = {
    {"Granted", [](intel_dp*, crtc_state*) {}, true, true, nullptr},
    {"VariableRefresh", [](intel_dp*, crtc_state* cs) { cs->vrr.enable = true; }, false, false, nullptr},
    {"DebugOff", [](intel_dp* dp, crtc_state*) { dp->psr.debug_flags = 1; }, false, false, "PSR disabled by flag"},
    {"DebugPsr1Only", [](intel_dp* dp, crtc_state*) { dp->psr.debug_flags = 3; }, true, false,
     "PSR2 disabled by flag"},
    {"Interlaced", [](intel_dp*, crtc_state* cs) { cs->hw.adjusted_mode.flags |= DRM_MODE_FLAG_INTERLACE; }, false,
     false, "PSR condition failed: Interlaced mode enabled"},
    {"InvalidSetupTime", [](intel_dp* dp, crtc_state*) { dp->psr_caps[1] |= 0x0e; }, false, false,
     "Invalid PSR setup time (0x1e)"},
    {"SetupTimeAboveTheBlank",
     [](intel_dp*, crtc_state* cs) { cs->hw.adjusted_mode.crtc_vtotal = cs->hw.adjusted_mode.crtc_vdisplay + 10; },
     false, false, "PSR setup time (330 us) too long"},
    {"TranscoderWithoutPsr2", [](intel_dp*, crtc_state* cs) { cs->cpu_transcoder = TRANSCODER_A; }, true, false,
     "PSR2 not supported in transcoder A"},
    {"Compressed", [](intel_dp*, crtc_state* cs) { cs->dsc.compression_enable = true; }, true, false,
     "PSR2 cannot be enabled since DSC is enabled"},
    {"CrcCapture", [](intel_dp*, crtc_state* cs) { cs->crc_capture = true; }, true, false,
     "would inhibit pipe CRC calculation"},
    {"Bpp30", [](intel_dp*, crtc_state* cs) { cs->pipe_bpp = 30; }, true, false, "pipe bpp 30 > max supported 24"},
    {"WakeTimesTooLong",
     [](intel_dp* dp, crtc_state* cs) {
         dp->psr_caps[1] |= 0x0c;  // no setup time
         cs->hw.adjusted_mode.crtc_htotal = 500;
     },
     true, false, "Unable to use long enough wake times"},
    {"HardwareTrackingNeedsYGranularity4", [](intel_dp* dp, crtc_state*) { dp->psr.su_y_granularity = 8; }, true,
     false, "SU granularity not compatible"},
    {"AboveTheHardwareTrackingSize",
     [](intel_dp*, crtc_state* cs) {
         cs->hw.adjusted_mode.crtc_hdisplay = 3840;
         cs->hw.adjusted_mode.crtc_vdisplay = 2160;
         cs->hw.adjusted_mode.crtc_vtotal = 2222;
     },
     true, false, "resolution 3840x2160 > max supported 3640x2304"},
};

TEST_F(PsrKbl, TheRulesOfAModeGrantPsrAndPsr2OrSayWhyNot)
{
    lit([&](vyra_device* dev, intel_dp* dp, size_t) {
        ASSERT_NE(dp, nullptr);
        const crtc_state* lit_state = to_crtc_state(crtc_of(dev, PIPE_A)->base.state);
        ASSERT_TRUE(lit_state->has_psr2) << board();
        const intel_psr saved_psr = dp->psr;
        u8 saved_caps[2] = {dp->psr_caps[0], dp->psr_caps[1]};
        for (const rule_case& r : kbl_rules) {
            crtc_state cs = *lit_state;
            cs.has_psr = cs.has_psr2 = cs.enable_psr2_sel_fetch = false;
            r.change(dp, &cs);
            const size_t log_from = board().size();
            intel_psr_compute_config(dp, &cs);
            EXPECT_EQ(cs.has_psr, r.psr) << r.name;
            EXPECT_EQ(cs.has_psr2, r.psr2) << r.name;
            if (r.message)
                EXPECT_NE(board().find(r.message, log_from), std::string::npos) << r.name;
            dp->psr.debug_flags = saved_psr.debug_flags;
            dp->psr.su_y_granularity = saved_psr.su_y_granularity;
            dp->psr_caps[0] = saved_caps[0];
            dp->psr_caps[1] = saved_caps[1];
        }
    });
}

// Display version 12 with selective fetch: the lit pipe tracks manually;
// damage on lines 5 to 9 is fetched as lines 4 to 12 (granularity 4), a
// commit without plane changes updates nothing.
class PsrTgl : public PsrOn<0x9a49, 0xa082> {
protected:
    PsrTgl() { panel_ = psr2_panel; }
    const char* machine_name() const override { return "laptop-tgl"; }
};

// An update that marks one damaged rectangle on the CRTC's primary plane.
int damage_primary(display_atomic_state* s, intel_crtc* crtc, drm_mode_rect clip)
{
    drm_kms_plane_state* ps = drm_atomic_fetch_plane_state(&s->base, crtc->base.primary);
    if (IS_ERR(ps))
        return static_cast<int>(PTR_ERR(ps));
    drm_kms_blob* blob = drm_property_blob_new(crtc->base.dev, sizeof clip, &clip);
    if (IS_ERR(blob))
        return static_cast<int>(PTR_ERR(blob));
    drm_property_blob_unref(ps->damage_clips_blob);
    ps->damage_clips_blob = blob;
    return 0;
}

constexpr u32 psr2_man_trk_ctl_a = 0x60910;
constexpr u32 plane_sel_fetch_a0 = 0x70890;
constexpr u32 chicken_par1_1 = 0x42080;

TEST_F(PsrTgl, SelectiveFetchTracksTheDamagedLines)
{
    sel_fetch_ = true;
    lit([&](vyra_device* dev, intel_dp* dp, size_t from) {
        ASSERT_NE(dp, nullptr);
        ASSERT_TRUE(dp->psr.enabled) << board();
        ASSERT_TRUE(dp->psr.psr2_enabled);
        ASSERT_TRUE(dp->psr.sel_fetch_enabled);
        std::vector<u32> trk = writes_of(gpu().regs(), psr2_man_trk_ctl_a, from);
        ASSERT_FALSE(trk.empty());
        EXPECT_EQ(reg(chicken_par1_1) & 2, 2u) << "the hardware tracking is ignored";
        intel_crtc* crtc = crtc_of(dev, PIPE_A);

        // Damage on lines 5 to 9 of the primary plane.
        size_t at = start_recording();
        const drm_mode_rect damage{0, 5, 1920, 9};
        ASSERT_EQ(this->commit(dev, [&](display_atomic_state* s) { return damage_primary(s, crtc, damage); }), 0);
        ddo_flush();
        trk = writes_of(gpu().regs(), psr2_man_trk_ctl_a, at);
        ASSERT_FALSE(trk.empty());
        EXPECT_EQ(trk.back(), 0x80000000u | 2u | 2u << 21 | 4u << 11) << std::hex << trk.back();
        std::vector<u32> pos = writes_of(gpu().regs(), plane_sel_fetch_a0 + 4, at);
        std::vector<u32> size = writes_of(gpu().regs(), plane_sel_fetch_a0 + 8, at);
        ASSERT_FALSE(pos.empty());
        ASSERT_FALSE(size.empty());
        EXPECT_EQ(pos.back(), 4u << 16);
        EXPECT_EQ(size.back(), 7u << 16 | 1919u);
        EXPECT_EQ(writes_of(gpu().regs(), plane_sel_fetch_a0, at).back(), 0x80000000u);

        // A sprite moves from line 20 to line 100: its old and new lines,
        // 20 to 164; the primary plane under it fetches that band.
        drm_kms_framebuffer* sprite_fb = surface_fb(dev, {0x04000000, 0x0c000000, 64, 64, 2}, 1);
        drm_kms_plane* sprite = nullptr;
        for (drm_kms_plane* p : drm_list_entries(&dev->drm.mode_config.plane_list, &drm_kms_plane::head))
            if (to_intel_plane(p)->pipe == PIPE_A && to_intel_plane(p)->id == PLANE_SPRITE0)
                sprite = p;
        ASSERT_NE(sprite, nullptr);
        ASSERT_EQ(this->commit(dev, [&](display_atomic_state* s) { return request_plane(s, sprite, crtc, sprite_fb, 100, 20); }),
                  0);
        ddo_flush();
        at = start_recording();
        ASSERT_EQ(this->commit(dev, [&](display_atomic_state* s) { return request_plane(s, sprite, crtc, sprite_fb, 100, 100); }),
                  0);
        ddo_flush();
        trk = writes_of(gpu().regs(), psr2_man_trk_ctl_a, at);
        ASSERT_FALSE(trk.empty());
        EXPECT_EQ(trk.back(), 0x80000000u | 2u | 6u << 21 | 42u << 11) << std::hex << trk.back();
        pos = writes_of(gpu().regs(), plane_sel_fetch_a0 + 4, at);
        size = writes_of(gpu().regs(), plane_sel_fetch_a0 + 8, at);
        ASSERT_FALSE(pos.empty());
        ASSERT_FALSE(size.empty());
        EXPECT_EQ(pos.back(), 20u << 16) << "the primary plane's part of the band";
        EXPECT_EQ(size.back(), 143u << 16 | 1919u);
        std::vector<u32> sprite_pos = writes_of(gpu().regs(), plane_sel_fetch_a0 + 0x20 + 4, at);
        ASSERT_FALSE(sprite_pos.empty());
        EXPECT_EQ(sprite_pos.back(), 100u << 16 | 100u) << "the sprite's whole new place";
        ASSERT_EQ(this->commit(dev, [&](display_atomic_state* s) { return request_plane(s, sprite, crtc, nullptr); }), 0);
        ddo_flush();

        // A rotated plane cannot be fetched in part: the full frame.
        at = start_recording();
        ASSERT_EQ(this->commit(dev,
                               [&](display_atomic_state* s) {
                                   drm_kms_plane_state* ps = drm_atomic_fetch_plane_state(&s->base, crtc->base.primary);
                                   if (IS_ERR(ps))
                                       return static_cast<int>(PTR_ERR(ps));
                                   ps->rotation = DRM_MODE_ROTATE_180;
                                   return 0;
                               }),
                  0);
        ddo_flush();
        trk = writes_of(gpu().regs(), psr2_man_trk_ctl_a, at);
        ASSERT_FALSE(trk.empty());
        EXPECT_EQ(trk.back(), 0x80000008u);

        // No plane in the commit: nothing to fetch.
        at = start_recording();
        ASSERT_EQ(this->commit(dev,
                               [&](display_atomic_state* s) {
                                   drm_kms_crtc_state* cs = drm_atomic_fetch_crtc_state(&s->base, &crtc->base);
                                   return IS_ERR(cs) ? static_cast<int>(PTR_ERR(cs)) : 0;
                               }),
                  0);
        ddo_flush();
        trk = writes_of(gpu().regs(), psr2_man_trk_ctl_a, at);
        ASSERT_FALSE(trk.empty());
        EXPECT_EQ(trk.back(), 0x80000000u);
    });
}

// The position in the register trace of the first write to offset from
// index `from` on; the trace's size when there is none.
size_t first_write_at(sim::gpu::regfile& regs, u32 offset, size_t from)
{
    const auto& trace = regs.trace();
    for (size_t i = from; i < trace.size(); i++)
        if (trace[i].write && trace[i].offset == offset)
            return i;
    return trace.size();
}

// The modeset that lights the pipe leaves the primary plane's fetch window
// alone; a plain update writes it after the plane's offsets and before
// its control and surface.
TEST_F(PsrTgl, TheFetchWindowIsWrittenOnlyByAPlainUpdateAfterThePlaneOffsets)
{
    constexpr u32 plane_offset_a0 = 0x701a4;
    constexpr u32 plane_ctl_a0 = 0x70180;
    sel_fetch_ = true;
    lit([&](vyra_device* dev, intel_dp* dp, size_t from) {
        ASSERT_NE(dp, nullptr);
        ASSERT_TRUE(dp->psr.sel_fetch_enabled) << board();
        EXPECT_FALSE(writes_of(gpu().regs(), plane_offset_a0, from).empty()) << "the plane was programmed";
        for (u32 r : {4u, 8u, 0xcu})
            EXPECT_TRUE(writes_of(gpu().regs(), plane_sel_fetch_a0 + r, from).empty()) << std::hex << r;
        for (u32 v : writes_of(gpu().regs(), plane_sel_fetch_a0, from))
            EXPECT_EQ(v, 0u) << "the modeset enabled the fetch window";

        intel_crtc* crtc = crtc_of(dev, PIPE_A);
        const size_t at = start_recording();
        const drm_mode_rect damage{0, 100, 1920, 140};
        ASSERT_EQ(this->commit(dev, [&](display_atomic_state* s) { return damage_primary(s, crtc, damage); }), 0);
        ddo_flush();
        const size_t end = gpu().regs().trace().size();
        const size_t offset_at = first_write_at(gpu().regs(), plane_offset_a0, at);
        const size_t window_at = first_write_at(gpu().regs(), plane_sel_fetch_a0, at);
        const size_t ctl_at = first_write_at(gpu().regs(), plane_ctl_a0, at);
        ASSERT_LT(offset_at, end);
        ASSERT_LT(window_at, end) << "the update writes the fetch window";
        ASSERT_LT(ctl_at, end);
        EXPECT_LT(offset_at, window_at);
        EXPECT_LT(window_at, ctl_at);
        EXPECT_EQ(writes_of(gpu().regs(), plane_sel_fetch_a0 + 4, at).back(), 100u << 16);
    });
}

// DG2's Synopsys PHYs learn when PSR starts (lane power state 2 in bits
// 31:30 of the transmitter request) and stops (3); combo PHYs are left
// alone. The Tiger Lake laptop stands in for a DG2 (no machine carries
// one): the PHY is chosen by platform, the writes land in the register
// file.
TEST_F(PsrTgl, ASynopsysPhyIsToldWhenPsrStartsAndStops)
{
    constexpr u32 snps_tx_req_phy_a = 0x168200;
    lit([&](vyra_device* dev, intel_dp* dp, size_t from) {
        ASSERT_TRUE(dp->psr.enabled);
        EXPECT_TRUE(writes_of(gpu().regs(), snps_tx_req_phy_a, from).empty()) << "a combo PHY";
        const crtc_state* cs = to_crtc_state(crtc_of(dev, PIPE_A)->base.state);
        const drm_kms_connector_state* conn = ddo_connector(dev, "eDP-1")->state;
        intel_psr_disable(dp, cs);
        const runtime_info_record runtime = dev->__runtime;
        for (auto& word : dev->__runtime.platform_mask)
            word = 0;
        dev->__runtime.platform_mask[intel_platform_mask_word(INTEL_DG2)] = intel_platform_mask_bit(INTEL_DG2);

        size_t at = start_recording();
        intel_psr_enable(dp, cs, conn);
        EXPECT_TRUE(dp->psr.enabled);
        std::vector<u32> req = writes_of(gpu().regs(), snps_tx_req_phy_a, at);
        ASSERT_EQ(req.size(), 1u);
        EXPECT_EQ(req[0] >> 30, 2u);
        at = start_recording();
        intel_psr_disable(dp, cs);
        EXPECT_FALSE(dp->psr.enabled);
        req = writes_of(gpu().regs(), snps_tx_req_phy_a, at);
        ASSERT_EQ(req.size(), 1u);
        EXPECT_EQ(req[0] >> 30, 3u);

        dev->__runtime = runtime;
        intel_psr_enable(dp, cs, conn);
        EXPECT_TRUE(dp->psr.enabled);
    });
}

}  // namespace
