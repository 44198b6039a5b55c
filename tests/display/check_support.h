// What the atomic check tests share: a device whose mode configuration
// runs the driver's check, framebuffers without a buffer object behind them
// (the check only reads their layout), outputs made of a driver encoder
// with test hooks and a digital connector, and one update run through the
// core's and the driver's check under the modeset locks.
#pragma once

#include "display_support.h"

#include "drivers/gpu/drm/vyra/display/intel_atomic.h"
#include "drivers/gpu/drm/vyra/display/skl_watermark.h"
#include "drivers/gpu/drm/vyra/display/intel_atomic_plane.h"
#include "drivers/gpu/drm/vyra/display/intel_cdclk.h"
#include "drivers/gpu/drm/vyra/display/intel_display.h"
#include "drivers/gpu/drm/vyra/display/intel_display_hooks.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_dpll_mgr.h"
#include "drivers/gpu/drm/vyra/display/intel_fb.h"
#include "drivers/gpu/drm/vyra/display/intel_global_state.h"
#include "drivers/gpu/drm/vyra/display/intel_pm.h"

#include <drm/drm_atomic.h>
#include <drm/drm_atomic_helper.h>
#include <drm/drm_atomic_state_helper.h>
#include <drm/drm_connector.h>
#include <drm/drm_encoder.h>
#include <drm/drm_fourcc.h>
#include <drm/drm_framebuffer.h>
#include <drm/drm_mode_object.h>
#include <drm/drm_modes.h>
#include <drm/drm_plane.h>
#include <vantu/slab.h>

#include <gtest/gtest.h>

#include <functional>
#include <new>

namespace display_test {

// The driver's configuration hooks with its atomic check.
inline const vmod::drm_kms_config_funcs check_config_funcs = [] {
    vmod::drm_kms_config_funcs f = display_config_funcs;
    f.atomic_check = vmod::intel_modeset_atomic_check;
    return f;
}();

// ---------------------------------------------------------------------------
// Framebuffers.

inline void test_fb_destroy(vmod::drm_kms_framebuffer* fb)
{
    vmod::drm_framebuffer_unlink(fb);
    vmod::kfree(fb);
}

inline const vmod::drm_kms_framebuffer_funcs test_fb_funcs = {test_fb_destroy, nullptr, nullptr};

// A registered framebuffer with the caller's reference, without an object:
// a display framebuffer record whose views show each colour plane from its
// start; the pitch defaults to the width's bytes.
inline vmod::drm_kms_framebuffer* test_fb_new(vmod::vyra_device* dev, u32 fourcc, u32 width, u32 height,
                                              u64 modifier = 0, u32 pitch = 0)
{
    auto* ifb = static_cast<vmod::intel_display_fb*>(vmod::kzalloc(sizeof(vmod::intel_display_fb), vmod::ALLOC_KERNEL));
    vmod::drm_kms_framebuffer* fb = &ifb->base;
    fb->dev = &dev->drm;
    fb->format = vmod::drm_fourcc_lookup(fourcc);
    fb->width = width;
    fb->height = height;
    fb->modifier = modifier;
    fb->flags = vmod::DRM_MODE_FB_MODIFIERS;
    fb->pitches[0] = pitch ? pitch : width * fb->format->block_bytes[0];
    if (fb->format->plane_count > 1)
        fb->pitches[1] = fb->pitches[0];
    for (int i = 0; i < 4; i++)
        ifb->view_normal.color_plane[i].stride = fb->pitches[i];
    ifb->view_alt = ifb->view_normal;
    EXPECT_EQ(vmod::drm_framebuffer_setup(&dev->drm, fb, &test_fb_funcs), 0);
    return fb;
}

// ---------------------------------------------------------------------------
// Outputs: a driver encoder whose compute hook the test gives, and a
// digital connector routed to it.

struct test_output;
using compute_fn = std::function<int(vmod::crtc_state*, vmod::drm_kms_connector_state*)>;

// Laid out as a digital port (the encoder first), since the driver takes
// every DP, eDP and HDMI encoder for one.
struct test_encoder {
    union {
        vmod::intel_encoder base;
        vmod::digital_port dig;
    };
    compute_fn compute;
    test_encoder() : dig{} {}
    ~test_encoder() {}
};
static_assert(offsetof(vmod::digital_port, encoder) == 0);

inline void test_encoder_destroy(vmod::drm_kms_encoder* encoder)
{
    vmod::drm_encoder_teardown(encoder);
    auto* e = reinterpret_cast<test_encoder*>(vmod::to_intel_encoder(encoder));
    e->~test_encoder();
    vmod::kfree(e);
}

inline const vmod::drm_kms_encoder_funcs test_encoder_funcs = {nullptr, test_encoder_destroy, nullptr, nullptr};

inline int test_encoder_compute(vmod::intel_encoder* encoder, vmod::crtc_state* cs,
                                vmod::drm_kms_connector_state* conn)
{
    auto* e = reinterpret_cast<test_encoder*>(encoder);
    return e->compute ? e->compute(cs, conn) : 0;
}

inline void test_connector_destroy(vmod::drm_kms_connector* connector)
{
    vmod::drm_connector_teardown(connector);
    vmod::kfree(connector);
}

inline void test_connector_state_destroy(vmod::drm_kms_connector*, vmod::drm_kms_connector_state* state)
{
    vmod::drm_atomic_helper_connector_state_teardown(state);
    vmod::kfree(vmod::to_digital_connector_state(state));
}

inline const vmod::drm_kms_connector_funcs test_connector_funcs = [] {
    vmod::drm_kms_connector_funcs f{};
    f.destroy = test_connector_destroy;
    f.atomic_duplicate_state = vmod::intel_digital_connector_dup_state;
    f.atomic_destroy_state = test_connector_state_destroy;
    return f;
}();

struct test_output {
    test_encoder* encoder;
    vmod::drm_kms_connector* connector;
};

// A DisplayPort output (or another type) on a port, for any pipe; the
// sink reports bpc bits per colour.
inline test_output test_output_new(vmod::vyra_device* dev, int type, int port, u32 bpc = 8)
{
    using namespace vmod;
    void* mem = kzalloc(sizeof(test_encoder), ALLOC_KERNEL);
    auto* e = new (mem) test_encoder();
    e->base.type = static_cast<intel_output_type>(type);
    e->base.port = static_cast<vmod::port>(port);
    e->base.pipe_mask = 0xff;
    e->base.compute_state = test_encoder_compute;
    // No panel power sequencer is bound yet.
    e->dig.dp.pps.pps_pipe = INVALID_PIPE;
    e->dig.dp.pps.active_pipe = INVALID_PIPE;
    EXPECT_EQ(drm_encoder_setup(&dev->drm, &e->base.base, &test_encoder_funcs, DRM_MODE_ENCODER_TMDS, "port %c",
                                'A' + port),
              0);
    e->base.base.possible_crtcs = INTEL_INFO(dev)->pipe_mask;

    // A driver connector as every output makes (the hot-plug code reads
    // its driver fields), left unbound.
    auto* dc = static_cast<driver_connector*>(kzalloc(sizeof(driver_connector), ALLOC_KERNEL));
    drm_kms_connector* c = &dc->base;
    EXPECT_EQ(drm_connector_setup(&dev->drm, c, &test_connector_funcs, DRM_MODE_CONNECTOR_DisplayPort), 0);
    auto* cs = static_cast<digital_connector_state*>(kzalloc(sizeof(digital_connector_state), ALLOC_KERNEL));
    drm_atomic_helper_connector_state_attach(c, &cs->base);
    c->possible_encoders = drm_encoder_mask(&e->base.base);
    c->display_info.bits_per_colour = bpc;
    return {e, c};
}

// Current connector states routed to a CRTC hold their connector; the
// device's teardown frees only unrouted ones.
inline void test_outputs_unroute(vmod::vyra_device* dev)
{
    using namespace vmod;
    for (drm_kms_connector* c : drm_list_entries(&dev->drm.mode_config.connector_list, &drm_kms_connector::head)) {
        if (c->state && c->state->crtc) {
            c->state->crtc = nullptr;
            drm_mode_object_unref(&c->base);
        }
    }
}

// ---------------------------------------------------------------------------
// Modes and requests.

// A mode from its timings, named after its size (no type: the tests'
// modes are nobody's probed ones).
inline vmod::drm_kms_mode timing_mode(int clock, vmod::u16 hdisplay, vmod::u16 hsync_start, vmod::u16 hsync_end,
                                      vmod::u16 htotal, vmod::u16 vdisplay, vmod::u16 vsync_start,
                                      vmod::u16 vsync_end, vmod::u16 vtotal, vmod::u32 flags)
{
    vmod::drm_kms_mode m = vmod::drm_mode_table_entry(clock, hdisplay, hsync_start, hsync_end, htotal, vdisplay,
                                                      vsync_start, vsync_end, vtotal, flags);
    m.type = 0;
    vmod::drm_mode_make_name(&m);
    return m;
}

// CEA 1920x1080@60 (positive syncs).
inline vmod::drm_kms_mode mode_1080p()
{
    return timing_mode(148500, 1920, 2008, 2052, 2200, 1080, 1084, 1089, 1125,
                       vmod::DRM_MODE_FLAG_PHSYNC | vmod::DRM_MODE_FLAG_PVSYNC);
}

// VESA 1024x768@60: 65 MHz over 1344 x 806, negative syncs.
inline vmod::drm_kms_mode mode_xga()
{
    return timing_mode(65000, 1024, 1048, 1184, 1344, 768, 771, 777, 806,
                       vmod::DRM_MODE_FLAG_NHSYNC | vmod::DRM_MODE_FLAG_NVSYNC);
}

// The CRTC on with a mode and the connector on it.
inline int request_pipe(vmod::display_atomic_state* state, vmod::intel_crtc* crtc, vmod::drm_kms_connector* connector,
                        const vmod::drm_kms_mode& mode)
{
    using namespace vmod;
    drm_kms_crtc_state* cs = drm_atomic_fetch_crtc_state(&state->base, &crtc->base);
    if (IS_ERR(cs))
        return static_cast<int>(PTR_ERR(cs));
    int err = drm_atomic_set_mode_for_crtc(cs, &mode);
    if (err)
        return err;
    cs->enable = cs->active = 1;
    drm_kms_connector_state* conn = drm_atomic_fetch_connector_state(&state->base, connector);
    if (IS_ERR(conn))
        return static_cast<int>(PTR_ERR(conn));
    return drm_atomic_connector_state_link_crtc(conn, &crtc->base);
}

// The plane shows the whole framebuffer at (x, y) of the pipe, or nothing.
inline int request_plane(vmod::display_atomic_state* state, vmod::drm_kms_plane* plane, vmod::intel_crtc* crtc,
                         vmod::drm_kms_framebuffer* fb, int x = 0, int y = 0)
{
    using namespace vmod;
    drm_kms_plane_state* ps = drm_atomic_fetch_plane_state(&state->base, plane);
    if (IS_ERR(ps))
        return static_cast<int>(PTR_ERR(ps));
    if (!fb)
        return drm_atomic_plane_state_disable(ps);
    int err = drm_atomic_plane_state_link_crtc(ps, &crtc->base);
    if (err)
        return err;
    drm_atomic_plane_state_set_fb(ps, fb);
    ps->crtc_x = x;
    ps->crtc_y = y;
    ps->crtc_w = fb->width;
    ps->crtc_h = fb->height;
    ps->src_x = ps->src_y = 0;
    ps->src_w = fb->width << 16;
    ps->src_h = fb->height << 16;
    return 0;
}

// One update: edit sets up the request, then the core's and the driver's
// check run; inspect sees the checked update, and with install its new
// states become current as a commit would leave them. The check's result.
inline int check_update(vmod::vyra_device* dev, const std::function<int(vmod::display_atomic_state*)>& edit,
                        const std::function<void(vmod::display_atomic_state*)>& inspect = {}, bool install = false)
{
    using namespace vmod;
    int result = 0;
    int ret = drm_atomic_run_with_backoff(&dev->drm, 0, [&](drm_kms_atomic_state* base) {
        display_atomic_state* state = to_display_atomic_state(base);
        int err = edit(state);
        if (!err)
            err = drm_atomic_state_check(base);
        if (err == -EDEADLK)
            return err;
        result = err;
        if (err)
            return 0;
        if (inspect)
            inspect(state);
        if (install) {
            EXPECT_EQ(drm_atomic_helper_install_state(base, false), 0);
            // The global objects' new states become current as well.
            intel_global_states_swap(state);
            for (drm_kms_crtc_entry* e : drm_atomic_crtc_entries(base))
                to_intel_crtc(e->ptr)->current_state = to_crtc_state(e->ptr->state);
        }
        return 0;
    });
    EXPECT_EQ(ret, 0);
    return result;
}

// The display check runs with the platform's hooks (the areas not built
// yet stand in), the device's clock limits, which the CD clock code sets at
// load, and the CD clock's global state.
inline void check_device_setup(vmod::vyra_device* dev, u32 max_cdclk = 675000, u32 max_dotclock = 675000)
{
    dev->drm.mode_config.funcs = &check_config_funcs;
    dev->max_cdclk_khz = max_cdclk;
    dev->max_dotclock_khz = max_dotclock;
    vmod::intel_display_hooks_select(dev);
    vmod::intel_init_pm(dev);
    // The CD clock's global state holds what the hardware runs, as the
    // readout at load leaves it; the shared PLLs as the display's
    // initialisation sets them up, on the CD clock's reference (24 MHz where
    // the readout does not tell).
    dev->cdclk.hw.ref = 24000;
    EXPECT_EQ(vmod::intel_cdclk_state_init(dev), 0);
    EXPECT_EQ(vmod::intel_bw_state_init(dev), 0);
    EXPECT_EQ(vmod::intel_dbuf_state_register(dev), 0);
    vmod::intel_cdclk_read_hw(dev);
    vmod::intel_cdclk_global_state* cdclk = vmod::to_intel_cdclk_state(dev->cdclk.obj.state);
    cdclk->logical = cdclk->actual = dev->cdclk.hw;
    vmod::intel_dpll_mgr_init(dev);
    vmod::intel_dpll_update_ref_clocks(dev);
}

inline vmod::intel_plane* plane_of(vmod::vyra_device* dev, int pipe, vmod::plane_id id)
{
    using namespace vmod;
    for (drm_kms_plane* p : drm_list_entries(&dev->drm.mode_config.plane_list, &drm_kms_plane::head)) {
        intel_plane* plane = to_intel_plane(p);
        if (plane->pipe == pipe && plane->id == id)
            return plane;
    }
    return nullptr;
}

}  // namespace display_test
