// The DDI outputs of a simulated laptop as the display's initialisation
// creates them (the VBT from the OpRegion, GMBUS, the panel power
// sequencer, the outputs of ports A to E), with commits through the
// driver's own check and commit, framebuffers on linear surfaces, and the
// register trace.
#pragma once

#include "output_rig.h"
#include "pipe_support.h"

#include "gpu/gpu.h"
#include "gpu/monitors.h"

#include "drivers/gpu/drm/vyra/display/intel_bios.h"
#include "drivers/gpu/drm/vyra/display/intel_ddi_outputs.h"
#include "drivers/gpu/drm/vyra/display/intel_display_commit.h"
#include "drivers/gpu/drm/vyra/display/intel_gmbus.h"
#include "drivers/gpu/drm/vyra/display/intel_opregion.h"
#include "drivers/gpu/drm/vyra/display/intel_pps.h"

#include <drm/drm_atomic.h>
#include <drm/drm_connector.h>
#include <drm/drm_modes.h>
#include <vantu/i2c.h>
#include <vantu/mutex.h>

#include <functional>
#include <string>
#include <vector>

namespace display_test {

using namespace vmod;

inline const drm_kms_config_funcs& ddo_config_funcs = output_rig_config_funcs;

inline void ddo_flush() { output_rig_flush(); }

// The connectors of the device, by name.
inline drm_kms_connector* ddo_connector(vyra_device* dev, const char* name)
{
    for (drm_kms_connector* c : drm_list_entries(&dev->drm.mode_config.connector_list, &drm_kms_connector::head))
        if (std::string(c->name) == name)
            return c;
    return nullptr;
}

// The preferred mode the connector's probe found.
inline const drm_kms_mode* ddo_preferred(drm_kms_connector* c)
{
    for (drm_kms_mode* m : drm_list_entries(&c->modes, &drm_kms_mode::head))
        if (m->type & DRM_MODE_TYPE_PREFERRED)
            return m;
    return nullptr;
}


using ddo_surface = output_rig_surface;

inline u32 ddo_pixel(const ddo_surface& s, u32 x, u32 y)
{
    return ((x * 7 + y * 13 * s.seed) & 0xff) | ((x ^ (y * s.seed)) & 0xff) << 8 | ((y + 40 * s.seed) & 0xff) << 16;
}

template <u16 Device, u16 IsaBridge>
class DdiOutputsOn : public PipeTestOn<Device, IsaBridge> {
protected:
    using PipeTestOn<Device, IsaBridge>::gpu;
    using PipeTestOn<Device, IsaBridge>::machine;
    using PipeTestOn<Device, IsaBridge>::board;
    using PipeTestOn<Device, IsaBridge>::run_pipes;
    using PipeTestOn<Device, IsaBridge>::start_recording;

    // body runs on the device as the display's initialisation leaves it:
    // the VBT read from the OpRegion, the GMBUS adapters, the panel power
    // sequencer's base, and the outputs of ports A to E created.
    void run_outputs(const std::function<void(vyra_device*)>& body)
    {
        run_pipes(
            [&](vyra_device* dev) {
                dev->drm.mode_config.funcs = &ddo_config_funcs;
                // No GEM objects here for a DSB buffer: the commits program
                // the registers directly.
                dev->__info.display.has_dsb = false;
                ASSERT_EQ(intel_opregion_map_and_parse(dev), 0);
                intel_bios_load_and_parse(dev);
                ASSERT_EQ(i2c_subsystem_init(), 0);
                ASSERT_EQ(intel_gmbus_create_adapters(dev), 0);
                mutex_setup(&dev->pps_mutex, "&dev_priv->pps_mutex", nullptr);
                mutex_setup(&dev->backlight_lock, "&dev_priv->backlight_lock", nullptr);
                mutex_setup(&dev->audio.av_mutex, "&dev_priv->av_mutex", nullptr);
                intel_pps_select_mmio_base(dev);
                before_outputs(dev);
                // The load creates the outputs with every well on.
                intel_wakeref_t init = intel_display_power_acquire(dev, power_domain::INIT);
                for (int p = PORT_A; p < VYRA_MAX_PORTS; p++)
                    intel_ddi_output_init(dev, static_cast<port>(p));
                intel_display_power_release(dev, power_domain::INIT, init);
                body(dev);
                ddo_flush();
                intel_display_power_flush_deferred(dev);
                intel_gmbus_remove_adapters(dev);
                intel_bios_release_parsed_data(dev);
                intel_opregion_teardown(dev);
            },
            {}, pipe_env::irqs);
    }

    // Runs before the outputs are created (parameters they read).
    virtual void before_outputs(vyra_device*) {}

    drm_kms_framebuffer* surface_fb(vyra_device* dev, const ddo_surface& s, int slot)
    {
        drm_kms_framebuffer* fb = output_rig_surface_fb(machine(), gpu(), dev, s, slot, ddo_pixel);
        fbs_.push_back(fb);
        return fb;
    }

    void drop_fbs(vyra_device* dev) { output_rig_drop_fbs(dev, fbs_); }

    int commit(vyra_device* dev, const std::function<int(display_atomic_state*)>& edit)
    {
        return drm_atomic_run_with_backoff(&dev->drm, 0, [&](drm_kms_atomic_state* base) {
            int err = edit(to_display_atomic_state(base));
            return err ? err : drm_atomic_commit_blocking(base);
        });
    }

    // How many pixels of what the monitor shows differ from the surface.
    u32 wrong_pixels(const char* output, const ddo_surface& s)
    {
        sim::image img = gpu().monitors()->capture(output);
        if (img.width != s.width || img.height != s.height)
            return s.width * s.height;
        u32 wrong = 0;
        for (u32 y = 0; y < s.height; y++)
            for (u32 x = 0; x < s.width; x++)
                wrong += img.at(x, y) != ddo_pixel(s, x, y);
        return wrong;
    }

    // The index of the first write in the trace from `from` on that
    // `match` accepts, or npos.
    size_t first_write(size_t from, const std::function<bool(u32, u32)>& match)
    {
        const auto& t = gpu().regs().trace();
        for (size_t i = from; i < t.size(); i++)
            if (t[i].write && match(t[i].offset, static_cast<u32>(t[i].value)))
                return i;
        return std::string::npos;
    }

    std::vector<drm_kms_framebuffer*> fbs_;

    // The post-commit verification found nothing: no state warning and no
    // error line at all (a mismatch of the pipe's readout is an error line).
    void expect_quiet_verification()
    {
        const std::string& text = board();
        for (const char* what : {"WARNING: at ", "*ERROR* "}) {
            size_t at = text.find(what);
            if (at == std::string::npos)
                continue;
            size_t end = text.find('\n', text.find('\n', at) + 1);
            ADD_FAILURE() << text.substr(at, end - at);
        }
    }

    // A commit that lights the pipe with the connector's mode and the
    // framebuffer; 0 or the commit's error.
    int light(vyra_device* dev, intel_crtc* crtc, drm_kms_connector* c, const drm_kms_mode* mode,
              drm_kms_framebuffer* fb)
    {
        return commit(dev, [&](display_atomic_state* s) {
            int e = request_pipe(s, crtc, c, *mode);
            return e ? e : request_plane(s, crtc->base.primary, crtc, fb);
        });
    }

    int darken(vyra_device* dev, intel_crtc* crtc, drm_kms_connector* c)
    {
        return commit(dev, [&](display_atomic_state* s) {
            drm_kms_crtc_state* cs = drm_atomic_fetch_crtc_state(&s->base, &crtc->base);
            if (IS_ERR(cs))
                return static_cast<int>(PTR_ERR(cs));
            int e = drm_atomic_set_mode_for_crtc(cs, nullptr);
            if (e)
                return e;
            cs->enable = cs->active = 0;
            drm_kms_connector_state* conn = drm_atomic_fetch_connector_state(&s->base, c);
            if (IS_ERR(conn))
                return static_cast<int>(PTR_ERR(conn));
            e = drm_atomic_connector_state_link_crtc(conn, nullptr);
            return e ? e : request_plane(s, crtc->base.primary, crtc, nullptr);
        });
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


}  // namespace display_test
