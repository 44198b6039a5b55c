// Seamless refresh-rate switching on the simulated Kaby Lake laptop whose
// VBT grants it and whose eDP panel offers 60 and 48 Hz at the same
// timings: the pipe drops to the 48 Hz link M/N a second after the last
// flush and returns to 60 Hz at the next write; a panel with one rate
// never switches.
#include "ddi_outputs_rig.h"

#include "support/machine_variants.h"

#include "gpu/edid.h"

#include "drivers/gpu/drm/vyra/display/intel_fb.h"
#include "drivers/gpu/drm/vyra/display/intel_frontbuffer.h"

#include <vantu/delay.h>

#include <gtest/gtest.h>

namespace {

using namespace display_test;
using namespace vmod;

// The eDP transcoder's link M/N (set 1).
constexpr u32 edp_data_m1 = 0x6f030, edp_data_n1 = 0x6f034, edp_link_m1 = 0x6f040, edp_link_n1 = 0x6f044;

sim::machine_config drrs_laptop(bool two_rates)
{
    return named_machine_with_gpu("laptop-drrs", [two_rates](sim::gpu::gpu_config& gc) {
        for (sim::gpu::output_config& o : gc.outputs) {
            if (o.kind != sim::gpu::output_kind::edp || !two_rates)
                continue;
            // 1920x1080 at 60 Hz (138.65 MHz) and at 48 Hz (110.92 MHz).
            o.edid = sim::gpu::sample_laptop_panel_edid();
            if (o.sink)
                o.sink->edid = o.edid;
        }
    });
}

struct link_mn {
    u32 data_m, data_n, link_m, link_n;
    bool operator==(const link_mn&) const = default;
};

template <bool TwoRates>
class DrrsOn : public DdiOutputsOn<kbl_gpu, 0x9d58> {
protected:
    using Base = DdiOutputsOn<kbl_gpu, 0x9d58>;

    sim::machine_config config() override { return drrs_laptop(TwoRates); }
    // PSR would win over DRRS.
    void before_outputs(vyra_device* dev) override { dev->params.enable_psr = 0; }

    link_mn link() { return {reg(edp_data_m1) & 0xffffff, reg(edp_data_n1), reg(edp_link_m1), reg(edp_link_n1)}; }

    // Lights the panel at its fixed mode on pipe A, runs body,
    // and switches the pipe off again.
    void lit(const std::function<void(vyra_device*)>& body)
    {
        run_outputs([&](vyra_device* dev) {
            drm_kms_connector* c = ddo_connector(dev, "eDP-1");
            ASSERT_NE(c, nullptr);
            ASSERT_EQ(probe(dev, c), connector_status_connected);
            const drm_kms_mode* mode = ddo_preferred(c);
            ASSERT_NE(mode, nullptr);
            drm_kms_framebuffer* fb = surface_fb(dev, {0x01000000, 0x08000000, 1920, 1080, 1}, 0);
            ASSERT_EQ(light(dev, crtc_of(dev, PIPE_A), c, mode, fb), 0);
            ddo_flush();
            body(dev);
            ASSERT_EQ(darken(dev, crtc_of(dev, PIPE_A), c), 0);
            ddo_flush();
            drop_fbs(dev);
        });
    }
};

using DrrsKbl = DrrsOn<true>;
using DrrsKblOneRate = DrrsOn<false>;

TEST_F(DrrsKbl, DropsToTheLowRateWhenIdleAndReturnsOnAWrite)
{
    lit([&](vyra_device* dev) {
        const link_mn high = link();
        const u32 primary_a = intel_frontbuffer_bit(PLANE_PRIMARY, PIPE_A);
        ASSERT_NE(high.link_m, 0u);

        // The commit's flip flush started the second of idleness.
        msleep(1100);
        const link_mn low = link();
        EXPECT_EQ(low.link_n, high.link_n) << "the same link";
        EXPECT_EQ(low.data_n, high.data_n);
        // The pixel clock ratio of 48 to 60 Hz, in both ratios.
        EXPECT_NEAR(static_cast<double>(low.link_m) / high.link_m, 110920.0 / 138650.0, 1e-4);
        EXPECT_NEAR(static_cast<double>(low.data_m) / high.data_m, 110920.0 / 138650.0, 1e-4);

        // A CPU write (as frontbuffer tracking hands it on): back to 60 Hz at once, and no drop while it lasts.
        intel_drrs_frontbuffer_invalidate(dev, primary_a);
        EXPECT_EQ(link(), high);
        msleep(1500);
        EXPECT_EQ(link(), high) << "a write is still going on";

        // Its flush: a second later the low rate again.
        intel_drrs_frontbuffer_flush(dev, primary_a);
        msleep(500);
        EXPECT_EQ(link(), high);
        msleep(600);
        EXPECT_EQ(link(), low);

        // A flush of another pipe's planes returns nothing to the high rate
        // but restarts the second.
        intel_drrs_frontbuffer_flush(dev, intel_frontbuffer_bit(PLANE_PRIMARY, PIPE_B));
        EXPECT_EQ(link(), low);
        // A flush of the pipe while low: high, then low again after a second.
        intel_drrs_frontbuffer_flush(dev, primary_a);
        EXPECT_EQ(link(), high);
        msleep(1100);
        EXPECT_EQ(link(), low);
    });
}

TEST_F(DrrsKblOneRate, APanelWithOneRateNeverSwitches)
{
    lit([&](vyra_device* dev) {
        const link_mn high = link();
        msleep(1100);
        EXPECT_EQ(link(), high);
        intel_drrs_frontbuffer_invalidate(dev, intel_frontbuffer_bit(PLANE_PRIMARY, PIPE_A));
        intel_drrs_frontbuffer_flush(dev, intel_frontbuffer_bit(PLANE_PRIMARY, PIPE_A));
        msleep(1100);
        EXPECT_EQ(link(), high);
    });
}

}  // namespace
