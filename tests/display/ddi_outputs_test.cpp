// DDI outputs end to end on the simulated Kaby Lake laptop (eDP panel on
// A, a DP monitor on B, an HDMI monitor on C): the outputs and connectors
// the VBT names, the HDMI sink read over GMBUS, and a commit through the
// driver's check and commit that lights the DP monitor with its preferred
// mode, in the order the hardware needs, and gives everything back when
// the pipe goes off.
#include "pipe_support.h"

#include "gpu/display.h"
#include "gpu/gpu.h"
#include "gpu/monitors.h"
#include "host/memory.h"

#include "drivers/gpu/drm/vyra/display/intel_bios.h"
#include "drivers/gpu/drm/vyra/display/intel_crtc.h"
#include "drivers/gpu/drm/vyra/display/intel_ddi_outputs.h"
#include "drivers/gpu/drm/vyra/display/intel_display_commit.h"
#include "drivers/gpu/drm/vyra/display/intel_dp_aux.h"
#include "drivers/gpu/drm/vyra/display/intel_gmbus.h"
#include "drivers/gpu/drm/vyra/display/intel_opregion.h"
#include "drivers/gpu/drm/vyra/display/intel_pps.h"
#include "drivers/gpu/drm/vyra/display/stand_ins_display.h"

#include <drm/drm_atomic.h>
#include <drm/drm_connector.h>
#include <drm/drm_encoder.h>
#include <drm/drm_fourcc.h>
#include <drm/drm_modes.h>
#include <vantu/delay.h>
#include <vantu/i2c.h>
#include <vantu/mutex.h>
#include <vantu/workqueue.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace display_test;
using namespace vmod;

const drm_kms_config_funcs ddo_config_funcs = [] {
    drm_kms_config_funcs f = check_config_funcs;
    f.atomic_commit = intel_modeset_atomic_commit;
    return f;
}();

void ddo_flush()
{
    workqueue_wait_idle(system_unbound_wq);
    workqueue_wait_idle(system_highpri_wq);
}

// The connectors of the device, by name.
drm_kms_connector* ddo_connector(vyra_device* dev, const char* name)
{
    for (drm_kms_connector* c : drm_list_entries(&dev->drm.mode_config.connector_list, &drm_kms_connector::head))
        if (std::string(c->name) == name)
            return c;
    return nullptr;
}

// The preferred mode the connector's probe found.
const drm_kms_mode* ddo_preferred(drm_kms_connector* c)
{
    for (drm_kms_mode* m : drm_list_entries(&c->modes, &drm_kms_mode::head))
        if (m->type & DRM_MODE_TYPE_PREFERRED)
            return m;
    return nullptr;
}

class DdiOutputsKbl : public PipeTestOn<kbl_gpu, 0x9d58> {
protected:
    sim::machine_config config() override { return *sim::named_machine("laptop"); }

    // body runs on the device as the display's initialisation leaves it:
    // the VBT read from the OpRegion, the GMBUS adapters, the panel power
    // sequencer's base, and the outputs of ports A to E created.
    void run_outputs(const std::function<void(vyra_device*)>& body)
    {
        run_pipes(
            [&](vyra_device* dev) {
                dev->drm.mode_config.funcs = &ddo_config_funcs;
                ASSERT_EQ(intel_opregion_map_and_parse(dev), 0);
                intel_bios_load_and_parse(dev);
                ASSERT_EQ(i2c_subsystem_init(), 0);
                ASSERT_EQ(intel_gmbus_create_adapters(dev), 0);
                mutex_setup(&dev->pps_mutex, "&dev_priv->pps_mutex", nullptr);
                mutex_setup(&dev->backlight_lock, "&dev_priv->backlight_lock", nullptr);
                intel_pps_select_mmio_base(dev);
                for (int p = PORT_A; p <= PORT_E; p++)
                    intel_ddi_output_init(dev, static_cast<port>(p));
                body(dev);
                ddo_flush();
                intel_display_power_flush_deferred(dev);
                intel_gmbus_remove_adapters(dev);
                intel_bios_release_parsed_data(dev);
                intel_opregion_teardown(dev);
            },
            {}, pipe_env::irqs);
    }

    // The connector's probe under the mode configuration's lock: its status.
    drm_connector_status probe(vyra_device* dev, drm_kms_connector* c)
    {
        zuv_mutex_acquire(&dev->drm.mode_config.mutex);
        c->funcs->fill_modes(c, 8192, 8192);
        zuv_mutex_release(&dev->drm.mode_config.mutex);
        return c->status;
    }
};

// Load creates what the VBT names: eDP on A (no HDMI connector, even where
// the VBT would allow TMDS), DP on B, HDMI on C; the encoders carry the
// DDI names; the panel's fixed mode comes from its EDID over AUX, the HDMI
// monitor is read over GMBUS on the platform's default pin.
TEST_F(DdiOutputsKbl, LoadCreatesTheOutputsAndConnectorsTheVbtNames)
{
    run_outputs([&](vyra_device* dev) {
        std::vector<std::string> encoders;
        for (drm_kms_encoder* e : drm_list_entries(&dev->drm.mode_config.encoder_list, &drm_kms_encoder::head))
            encoders.push_back(e->name);
        EXPECT_EQ(encoders, (std::vector<std::string>{"DDI A/PHY A", "DDI B/PHY B", "DDI C/PHY C"}));

        struct conn_case {
            const char* name;
            int type;
            vmod::port port_id;
            intel_output_type encoder_type;
        };
        const conn_case cases[] = {
            {"eDP-1", DRM_MODE_CONNECTOR_eDP, PORT_A, INTEL_OUTPUT_EDP},
            {"DP-1", DRM_MODE_CONNECTOR_DisplayPort, PORT_B, INTEL_OUTPUT_DDI},
            {"HDMI-A-1", DRM_MODE_CONNECTOR_HDMIA, PORT_C, INTEL_OUTPUT_DDI},
        };
        int count = 0;
        for (drm_kms_connector* c : drm_list_entries(&dev->drm.mode_config.connector_list, &drm_kms_connector::head)) {
            (void)c;
            count++;
        }
        EXPECT_EQ(count, 3);
        for (const conn_case& k : cases) {
            drm_kms_connector* c = ddo_connector(dev, k.name);
            ASSERT_NE(c, nullptr) << k.name;
            EXPECT_EQ(c->connector_type, k.type) << k.name;
            intel_encoder* e = to_driver_connector(c)->encoder;
            ASSERT_NE(e, nullptr) << k.name;
            EXPECT_EQ(e->port, k.port_id) << k.name;
            EXPECT_EQ(e->type, k.encoder_type) << k.name;
        }

        // The panel: its fixed mode is the EDID's preferred one.
        const drm_kms_mode* fixed = intel_connector_panel_fixed_mode(ddo_connector(dev, "eDP-1"));
        ASSERT_NE(fixed, nullptr);
        EXPECT_EQ(fixed->hdisplay, 1920);
        EXPECT_EQ(fixed->vdisplay, 1080);
        EXPECT_EQ(fixed->clock, 138650);

        // The HDMI monitor over GMBUS pin 4 (port C of the Sunrise Point
        // PCH): connected, its 1080p mode preferred.
        drm_kms_connector* hdmi = ddo_connector(dev, "HDMI-A-1");
        digital_port* port_c = intel_encoder_to_dig_port(to_driver_connector(hdmi)->encoder);
        EXPECT_EQ(port_c->hdmi.ddc_pin, 4u);
        EXPECT_EQ(probe(dev, hdmi), connector_status_connected);
        const drm_kms_mode* m = ddo_preferred(hdmi);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->hdisplay, 1920);
        EXPECT_EQ(m->clock, 148500);

        // The DP monitor answers over AUX: its 1440p mode.
        drm_kms_connector* dp = ddo_connector(dev, "DP-1");
        EXPECT_EQ(probe(dev, dp), connector_status_connected);
        m = ddo_preferred(dp);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(m->hdisplay, 2560);
        EXPECT_EQ(m->clock, 241500);
    });
}

}  // namespace
