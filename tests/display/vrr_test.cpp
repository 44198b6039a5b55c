// Variable refresh: which sinks are capable, and the VRR timings a CRTC
// state gets from its mode and the sink's refresh range.
#include "display_support.h"

#include "drivers/gpu/drm/vyra/display/intel_vrr.h"

#include <drm/drm_connector.h>
#include <drm/drm_modes.h>

#include <gtest/gtest.h>

#include <memory>

using namespace vmod;
using namespace display_test;

namespace {

constexpr u16 vrr_tgl_gpu = 0x9a49;

class Vrr : public DisplayTest {
protected:
    sim::machine_config config() override { return vyra_test::pc_with(vyra_test::gpu_of(vrr_tgl_gpu), 0x9a14); }

    // A DisplayPort connector on its port, the sink's refresh range and
    // whether its DPCD says it ignores the MSA timings.
    void sink(vyra_device* dev, int type, u16 min_hz, u16 max_hz, bool msa_ignored)
    {
        port_ = std::make_unique<digital_port>();
        port_->encoder.type = INTEL_OUTPUT_DP;
        port_->dp.dpcd[0x007] = msa_ignored ? 0x40 : 0;
        conn_ = std::make_unique<driver_connector>();
        conn_->encoder = &port_->encoder;
        conn_->base.dev = &dev->drm;
        conn_->base.connector_type = type;
        conn_->base.display_info.min_refresh_hz = min_hz;
        conn_->base.display_info.max_refresh_hz = max_hz;
        conn_state_.connector = &conn_->base;
    }

    std::unique_ptr<digital_port> port_;
    std::unique_ptr<driver_connector> conn_;
    drm_kms_connector_state conn_state_{};
};

constexpr int dp = 10, edp = 14, hdmi = 11;

struct capable_case {
    const char* what;
    int type;
    u16 min_hz, max_hz;
    bool msa_ignored;
    u32 graphics_ver;
    bool capable;
};

const capable_case capable_cases[] = {
    {"a 10 Hz range", dp, 40, 50, true, 12, false},
    {"an 11 Hz range", dp, 40, 51, true, 12, true},
    {"eDP", edp, 40, 60, true, 12, true},
    {"no minimum", dp, 0, 60, true, 12, false},
    {"minimum above maximum", dp, 60, 40, true, 12, false},
    {"HDMI", hdmi, 40, 60, true, 12, false},
    {"MSA timings needed", dp, 40, 60, false, 12, false},
    {"graphics version 11", dp, 40, 60, true, 11, false},
};

TEST_F(Vrr, CapableSinks)
{
    run_with_crtcs([&](vyra_device* dev) {
        const u32 ver = dev->__info.graphics_ver;
        for (const capable_case& c : capable_cases) {
            sink(dev, c.type, c.min_hz, c.max_hz, c.msa_ignored);
            dev->__info.graphics_ver = static_cast<u8>(c.graphics_ver);
            EXPECT_EQ(intel_vrr_capable(&conn_->base), c.capable) << c.what;
        }
        dev->__info.graphics_ver = static_cast<u8>(ver);
    });
}

struct compute_case {
    const char* what;
    int clock_khz;
    u16 htotal, vtotal, vdisplay;
    u16 min_hz, max_hz;
    bool interlaced, requested;
    bool enable;
    u16 vmin, vmax, flipline;
    u8 pipeline_full;
};

// 1080p at 148.5 MHz, 40 to 60 Hz: vmin = ceil(148500000 / (2200 x 60)) =
// 1125 (the state keeps it minus one), vmax = 148500000 / (2200 x 40) =
// 1687, pipeline full 1124 - 1080 - 5. A vertical total already at vmax
// leaves nothing to stretch. A 4.4 GHz clock in Hz needs 64 bits: vmin =
// ceil(4.4e9 / (8000 x 120)) = 4584, vmax = 4.4e9 / (8000 x 30) = 18333,
// pipeline full capped at 255.
const compute_case compute_cases[] = {
    {"1080p", 148500, 2200, 1125, 1080, 40, 60, false, true, true, 1124, 1687, 1125, 39},
    {"vtotal at vmax", 148500, 2200, 1687, 1080, 40, 60, false, true, false, 0, 0, 0, 0},
    {"interlaced", 148500, 2200, 1125, 1080, 40, 60, true, true, false, 0, 0, 0, 0},
    {"not requested", 148500, 2200, 1125, 1080, 40, 60, false, false, false, 0, 0, 0, 0},
    {"4.4 GHz", 4400000, 8000, 4000, 3900, 30, 120, false, true, true, 4583, 18333, 4584, 255},
};

TEST_F(Vrr, TimingsFromTheModeAndTheRange)
{
    run_with_crtcs([&](vyra_device* dev) {
        for (const compute_case& c : compute_cases) {
            sink(dev, dp, c.min_hz, c.max_hz, true);
            auto state = std::make_unique<crtc_state>();
            state->uapi.crtc = &crtc_of(dev, 0)->base;
            state->uapi.vrr_requested = c.requested;
            drm_kms_mode* m = &state->hw.adjusted_mode;
            m->crtc_clock = c.clock_khz;
            m->crtc_htotal = c.htotal;
            m->crtc_vtotal = c.vtotal;
            m->crtc_vdisplay = c.vdisplay;
            m->flags = c.interlaced ? DRM_MODE_FLAG_INTERLACE : 0;
            intel_vrr_compute(state.get(), &conn_state_);
            EXPECT_EQ(state->vrr.enable, c.enable) << c.what;
            EXPECT_EQ((state->pipe_mode_flags & INTEL_MODE_FLAG_VRR) != 0, c.enable) << c.what;
            if (!c.enable)
                continue;
            EXPECT_EQ(state->vrr.vmin, c.vmin) << c.what;
            EXPECT_EQ(state->vrr.vmax, c.vmax) << c.what;
            EXPECT_EQ(state->vrr.flipline, c.flipline) << c.what;
            EXPECT_EQ(state->vrr.pipeline_full, c.pipeline_full) << c.what;
        }
    });
}

}  // namespace
