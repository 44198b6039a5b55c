// What the AUX channel and panel power tests share: the Kaby Lake and Tiger
// Lake laptops with the driver's device up (interrupts installed, display
// power enabled, the PPS base chosen) and digital ports made the way the
// output set-up makes them.
#pragma once

#include "display_support.h"
#include "irq_support.h"

#include "gpu/aux.h"
#include "gpu/display_regs.h"
#include "gpu/gpu.h"

#include "drivers/gpu/drm/vyra/display/intel_display_power.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_dp_aux.h"
#include "drivers/gpu/drm/vyra/display/intel_pps.h"

#include <drm/drm_dp_helper.h>
#include <drm/drm_connector.h>
#include <drm/drm_encoder.h>
#include <drm/drm_mode_config.h>
#include <vantu/ktime.h>
#include <vantu/mutex.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>

namespace sink_test {

using vmod::u32;
using vmod::u64;
using vmod::u8;

// The delays the laptops' VBT gives their eDP panel (100 us units).
inline constexpr vmod::vbt_panel_pps laptop_panel_delays = {2000, 50, 500, 5000, 5000};

inline vmod::digital_port* new_port(vmod::vyra_device* dev, vmod::intel_output_type type, vmod::port port, int aux_ch)
{
    vmod::digital_port* dig_port = display_test::port_record(dev, type, port, "DDI");
    if (!dig_port)
        return nullptr;
    dig_port->aux_channel = aux_ch;
    dig_port->tc_mode = vmod::TC_PORT_LEGACY;
    EXPECT_EQ(vmod::intel_dp_aux_channel_setup(&dig_port->dp), 0);
    if (type == vmod::INTEL_OUTPUT_EDP)
        vmod::intel_pps_setup_for_encoder(&dig_port->dp);
    return dig_port;
}

inline void release_port(vmod::digital_port* dig_port)
{
    vmod::intel_pps_vdd_off_sync_now(&dig_port->dp);
    vmod::intel_dp_aux_channel_release(&dig_port->dp);
}

class SinkTest : public display_test::DisplayTest {
protected:
    sim::machine_config config() override { return irq_test::named("laptop"); }

    sim::gpu::intel_gpu& gpu() { return *sim::gpu::find_gpu(machine()); }
    u32 reg(u32 offset) { return gpu().regs().get(offset); }

    // body runs on the device as the display's initialisation leaves it;
    // the VBT's eDP delays are the panel's.
    void run_sinks(std::function<void(vmod::vyra_device*)> body, u32 debug = vmod::DRM_DBG_CAT_KMS)
    {
        run_display(
            [&] {
                vmod::vyra_device* dev = irq_test::irq_device_up();
                ASSERT_NE(dev, nullptr);
                with_intel_rpm(&dev->runtime_pm)
                {
                    vmod::intel_power_domains_enable(dev);
                    vmod::mutex_setup(&dev->pps_mutex, "&dev_priv->pps_mutex", nullptr);
                    vmod::intel_pps_select_mmio_base(dev);
                    dev->vbt.edp.pps = laptop_panel_delays;
                    body(dev);
                    vmod::intel_display_power_flush_deferred(dev);
                    irq_test::irq_uninstall(dev);
                }
                display_test::release_display_device();
            },
            debug);
    }

    // One native DPCD read through the helpers: the bytes or the error.
    static int dpcd_read(vmod::digital_port* port, u32 address, u8* buf, vmod::usize len)
    {
        return vmod::drm_dp_aux_read_dpcd(&port->dp.aux, address, buf, len);
    }

    // The control-register writes that started a transfer on a channel.
    size_t starts(u32 ctl, size_t from = 0)
    {
        size_t n = 0;
        const auto& t = gpu().regs().trace();
        for (size_t i = from; i < t.size(); i++)
            if (t[i].write && t[i].offset == ctl && (t[i].value & sim::gpu::aux_reg::busy))
                n++;
        return n;
    }
};

// Frees the connectors and encoders the outputs made, as the display's
// teardown does (each destroy takes its entry off the list).
inline void outputs_teardown(vmod::vyra_device* dev)
{
    vmod::mode_config* mc = &dev->drm.mode_config;
    auto first_of = [](vmod::list_head* head) { return head->next == head ? nullptr : head->next; };
    while (vmod::list_head* n = first_of(&mc->connector_list)) {
        vmod::drm_kms_connector* c = vmod::container_of(n, &vmod::drm_kms_connector::head);
        c->funcs->destroy(c);
    }
    while (vmod::list_head* n = first_of(&mc->encoder_list)) {
        vmod::drm_kms_encoder* e = vmod::container_of(n, &vmod::drm_kms_encoder::head);
        e->funcs->destroy(e);
    }
}

}  // namespace sink_test
