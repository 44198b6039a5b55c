// What the display-mode tests share: a device and a connector set up inside
// the simulated machine, modes built from their timings, and mode lists
// read back as names or records.
#pragma once

#include "support/sim_test.h"

#include <drm/drm_connector.h>
#include <drm/drm_device.h>
#include <drm/drm_modes.h>
#include <vantu/mutex.h>
#include <vantu/radix-tree.h>

#include <string>
#include <vector>

struct timings {
    int clock;
    int hdisplay, hsync_start, hsync_end, htotal;
    int vdisplay, vsync_start, vsync_end, vtotal;
    vmod::u32 flags;

    bool operator==(const timings&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const timings& t)
{
    return os << t.clock << " kHz  " << t.hdisplay << ' ' << t.hsync_start << ' ' << t.hsync_end << ' ' << t.htotal
              << "  " << t.vdisplay << ' ' << t.vsync_start << ' ' << t.vsync_end << ' ' << t.vtotal << "  flags 0x"
              << std::hex << t.flags << std::dec;
}

inline timings timings_of(const vmod::drm_kms_mode* m)
{
    return {m->clock,   m->hdisplay,    m->hsync_start, m->hsync_end, m->htotal,
            m->vdisplay, m->vsync_start, m->vsync_end,   m->vtotal,    m->flags};
}

inline void set_timings(vmod::drm_kms_mode* m, const timings& t)
{
    m->clock = t.clock;
    m->hdisplay = static_cast<vmod::u16>(t.hdisplay);
    m->hsync_start = static_cast<vmod::u16>(t.hsync_start);
    m->hsync_end = static_cast<vmod::u16>(t.hsync_end);
    m->htotal = static_cast<vmod::u16>(t.htotal);
    m->vdisplay = static_cast<vmod::u16>(t.vdisplay);
    m->vsync_start = static_cast<vmod::u16>(t.vsync_start);
    m->vsync_end = static_cast<vmod::u16>(t.vsync_end);
    m->vtotal = static_cast<vmod::u16>(t.vtotal);
    m->flags = t.flags;
}

// 1920x1080 at 60 Hz, the CEA timing.
inline constexpr timings t1080p = {148500, 1920, 2008, 2052, 2200, 1080, 1084, 1089, 1125,
                                   vmod::DRM_MODE_FLAG_PHSYNC | vmod::DRM_MODE_FLAG_PVSYNC};

// A copy of a record with one change made to it.
template <typename T, typename F>
T changed(T record, F change)
{
    change(record);
    return record;
}

// A mode on the stack, never linked.
inline vmod::drm_kms_mode mode_with(const timings& t)
{
    vmod::drm_kms_mode m = {};
    set_timings(&m, t);
    vmod::drm_mode_make_name(&m);
    return m;
}

// Bodies run with a device and one connector whose lists are empty.
class ModesTest : public SimTest {
protected:
    void run_modes(std::function<void()> body)
    {
        run([&] {
            dev = {};
            vmod::mutex_setup(&dev.mode_config.mutex, "mode_config", nullptr);
            // Tile groups live in the device's tile map.
            vmod::radix_tree_setup();
            vmod::mutex_setup(&dev.mode_config.idr_mutex, "idr_mutex", nullptr);
            dev.mode_config.tile_idr = vmod::idr_map_initial(1);
            connector = {};
            connector.dev = &dev;
            connector.connector_type = vmod::DRM_MODE_CONNECTOR_HDMIA;
            vmod::list_init(&connector.modes);
            vmod::list_init(&connector.probed_modes);
            body();
            free_list(&connector.modes);
            free_list(&connector.probed_modes);
            vmod::idr_teardown(&dev.mode_config.tile_idr);
        });
    }

    // A heap mode, as the lists own them.
    vmod::drm_kms_mode* new_mode(const timings& t, vmod::u8 type = 0)
    {
        vmod::drm_kms_mode* m = vmod::drm_mode_alloc(&dev);
        set_timings(m, t);
        m->type = type;
        vmod::drm_mode_make_name(m);
        return m;
    }

    static std::vector<vmod::drm_kms_mode*> modes_in(vmod::list_head* list)
    {
        std::vector<vmod::drm_kms_mode*> out;
        for (vmod::list_head* l = list->next; l != list; l = l->next)
            out.push_back(vmod::container_of(l, &vmod::drm_kms_mode::head));
        return out;
    }

    void free_list(vmod::list_head* list)
    {
        for (vmod::drm_kms_mode* m : modes_in(list)) {
            vmod::list_del(&m->head);
            vmod::drm_mode_free(&dev, m);
        }
    }

    vmod::drm_dev dev;
    vmod::drm_kms_connector connector;
};
