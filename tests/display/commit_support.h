// What the commit tests and the commit benchmark share: the driver's check
// and commit on a KBL, TGL or ADL-P pipe A with a fake HDMI output whose
// hooks do what the DDI port will (DDI C on the Kaby Lake, combo PHY B from
// display version 12), and two 1920x1080 framebuffers bound by hand.
#pragma once

#include "pipe_support.h"

#include "gpu/gpu.h"
#include "host/memory.h"

#include "drivers/gpu/drm/vyra/display/intel_atomic_plane.h"
#include "drivers/gpu/drm/vyra/display/intel_crtc.h"
#include "drivers/gpu/drm/vyra/display/intel_display_commit.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"

#include <drm/drm_atomic.h>
#include <drm/drm_fourcc.h>
#include <drm/drm_modeset_helper_vtables.h>
#include <vantu/workqueue.h>

#include <new>
#include <string>
#include <vector>

namespace display_test {

// The driver's check and commit.
inline const vmod::drm_kms_config_funcs cmt_config_funcs = [] {
    vmod::drm_kms_config_funcs f = check_config_funcs;
    f.atomic_commit = vmod::intel_modeset_atomic_commit;
    return f;
}();

// The commit works (tails and cleanups) have run.
inline void cmt_flush() { display_commit_flush(); }

inline constexpr u32 cmt_w = 1920, cmt_h = 1080, cmt_pitch = cmt_w * 4;

// Two linear surfaces: GGTT address, RAM below the top, a pixel pattern.
struct cmt_surface {
    u32 ggtt;
    u64 below_top;
    u32 seed;
};
inline constexpr cmt_surface cmt_surfaces[2] = {{0x01000000, 0x01000000, 1}, {0x01800000, 0x01800000, 2}};

inline u32 cmt_pixel(const cmt_surface& s, u32 x, u32 y)
{
    return ((x * 7 + y * 13 * s.seed) & 0xff) | ((x ^ (y * s.seed)) & 0xff) << 8 | ((y + 40 * s.seed) & 0xff) << 16;
}

// The output's port: C on the Kaby Lake (DDI C), B (combo PHY B) from
// display version 12.
inline vmod::port cmt_port(vmod::vyra_device* dev) { return vmod::DISPLAY_VER(dev) >= 12 ? vmod::PORT_B : vmod::PORT_C; }

// The output's hooks do what the DDI port will: route the pipe's PLL and
// clock to the port, bring the port's function up with the transcoder and
// the pipe's vblanks, and take them down again. Display version 12 on:
// the PLL to combo PHY B in DPCLKA_CFGCR0 (select at bits 3:2, its clock
// off bit 11), the transcoder's clock from port B (bits 31:28 port + 1),
// the port in bits 30:27 of the function (port + 1).
inline void cmt_ddi_acts(vmod::vyra_device* dev, hook_recorder& rec)
{
    rec.act = [dev](const std::string& hook, vmod::intel_encoder*, const vmod::crtc_state* cs) {
        auto wr = [dev](u32 o, u32 v) { vmod::intel_de_write(dev, vmod::vyra_reg(o), v); };
        auto rd = [dev](u32 o) { return vmod::intel_de_read(dev, vmod::vyra_reg(o)); };
        u32 pipe = static_cast<u32>(vmod::crtc_of_state(cs)->pipe);
        bool tgl = vmod::DISPLAY_VER(dev) >= 12;
        if (hook == "prepare_enable") {
            u32 id = static_cast<u32>(vmod::intel_shared_dpll_id_of(dev, cs->shared_dpll));
            if (tgl) {
                wr(0x164280, (rd(0x164280) & ~(3u << 2 | 1u << 11)) | id << 2);  // DPCLKA_CFGCR0: PHY B
                wr(0x46140 + 4 * pipe, 2u << 28);                                 // TRANS_CLK_SEL: port B
            } else {
                wr(0x6c05c, (rd(0x6c05c) & ~(1u << 17 | 7u << 6)) | (1u | id << 1) << 6);  // DPLL_CTRL2: port C
                wr(0x46140 + 4 * pipe, 3u << 29);                                          // TRANS_CLK_SEL: port C
            }
        } else if (hook == "enable_output") {
            // TRANS_DDI_FUNC_CTL: HDMI, 8 bpc.
            wr(0x60400 + 0x1000 * pipe, tgl ? 0x80000000 | 2u << 27 : 0x80000000 | 2u << 28);
            vmod::intel_enable_pipe_transcoder(cs);
            vmod::intel_crtc_vblank_enable(cs);
        } else if (hook == "disable_output") {
            vmod::intel_crtc_vblank_disable(cs);
            vmod::intel_disable_pipe_transcoder(cs);
            wr(0x60400 + 0x1000 * pipe, 0);
        }
    };
}

// Port C's DDI function is on: the encoder runs, on pipe A.
inline bool cmt_encoder_hw_state(vmod::intel_encoder* encoder, vmod::pipe* pipe)
{
    vmod::vyra_device* dev = vmod::encoder_device(encoder);
    *pipe = vmod::PIPE_A;
    return vmod::intel_de_read(dev, vmod::vyra_reg(0x60400)) & 0x80000000;
}

inline bool cmt_connector_hw_state(vmod::driver_connector* connector)
{
    vmod::pipe pipe;
    return cmt_encoder_hw_state(connector->encoder, &pipe);
}

// The test's HDMI output as a driver connector bound to its encoder, with
// the hardware-state hooks the state checks use.
inline test_output cmt_output_new(vmod::vyra_device* dev)
{
    using namespace vmod;
    void* mem = kzalloc(sizeof(test_encoder), ALLOC_KERNEL);
    auto* e = new (mem) test_encoder();
    e->base.type = INTEL_OUTPUT_HDMI;
    e->base.port = cmt_port(dev);
    e->base.pipe_mask = 0xff;
    e->base.compute_state = test_encoder_compute;
    e->base.read_hw_state = cmt_encoder_hw_state;
    e->base.power_domain = cmt_port(dev) == PORT_B ? intel_display_power_domain::PORT_DDI_B_LANES
                                                   : intel_display_power_domain::PORT_DDI_C_LANES;
    e->compute = [](crtc_state* cs, drm_kms_connector_state*) {
        cs->port_clock = 148500;
        return 0;
    };
    EXPECT_EQ(drm_encoder_setup(&dev->drm, &e->base.base, &test_encoder_funcs, DRM_MODE_ENCODER_TMDS, "port %c",
                                port_name(e->base.port)),
              0);
    e->base.base.possible_crtcs = INTEL_INFO(dev)->pipe_mask;

    auto* c = static_cast<driver_connector*>(kzalloc(sizeof(driver_connector), ALLOC_KERNEL));
    EXPECT_EQ(drm_connector_setup(&dev->drm, &c->base, &test_connector_funcs, DRM_MODE_CONNECTOR_HDMIA), 0);
    c->encoder = &e->base;
    c->get_hw_state = cmt_connector_hw_state;
    auto* cs = static_cast<digital_connector_state*>(kzalloc(sizeof(digital_connector_state), ALLOC_KERNEL));
    drm_atomic_helper_connector_state_attach(&c->base, &cs->base);
    c->base.possible_encoders = drm_encoder_mask(&e->base.base);
    c->base.display_info.bits_per_colour = 8;
    return {e, &c->base};
}

// The scan-out bindings of the test's framebuffers.
struct cmt_scanout_record {
    const vmod::drm_kms_framebuffer* fb[2];
    vmod::vyra_vma* vma[2];
};
inline cmt_scanout_record cmt_scanout;

inline int cmt_prepare_fb(vmod::drm_kms_plane*, vmod::drm_kms_plane_state* state)
{
    for (int i = 0; i < 2; i++)
        if (state->fb && cmt_scanout.fb[i] == state->fb)
            vmod::to_plane_state(state)->ggtt_vma = cmt_scanout.vma[i];
    return 0;
}

inline void cmt_cleanup_fb(vmod::drm_kms_plane*, vmod::drm_kms_plane_state* state) { vmod::to_plane_state(state)->ggtt_vma = nullptr; }

inline const vmod::drm_kms_plane_helper_ops cmt_plane_helper_ops = [] {
    vmod::drm_kms_plane_helper_ops ops{};
    ops.prepare_fb = cmt_prepare_fb;
    ops.cleanup_fb = cmt_cleanup_fb;
    return ops;
}();


// The layout of a surface: linear, or X-tiled (tiles of 512 bytes by 8
// rows, row after row of tiles): the index of pixel (x, y).
inline size_t cmt_pixel_index(vmod::u64 modifier, u32 x, u32 y)
{
    if (modifier != vmod::MOD_X_TILED)
        return static_cast<size_t>(y) * cmt_w + x;
    size_t byte = static_cast<size_t>(y / 8) * cmt_pitch * 8 + (x * 4 / 512) * 4096 + (y % 8) * 512 + x * 4 % 512;
    return byte / 4;
}

// What a commit runs on: the output on the device's port, its hooks doing
// what the DDI port will, and two framebuffers over surfaces written into
// memory and mapped into the global GTT by hand; the planes' prepare and
// clean-up hand the bindings out and take them back.
struct cmt_rig {
    test_output out;
    vmod::drm_kms_framebuffer* fbs[2];
    vmod::vyra_vma bindings[2];
};

inline void cmt_rig_setup(vmod::vyra_device* dev, sim::gpu::intel_gpu& gpu, sim::memory& mem, hook_recorder& rec,
                          vmod::u64 modifier, cmt_rig* rig)
{
    dev->drm.mode_config.funcs = &cmt_config_funcs;
    // No GEM here for a state buffer's object: the colour writes go by
    // MMIO (the engine has tests of its own).
    dev->__info.display.has_dsb = false;
    rig->out = cmt_output_new(dev);
    cmt_ddi_acts(dev, rec);
    note_all_hooks(rig->out);
    cmt_scanout = {};
    for (int i = 0; i < 2; i++) {
        const cmt_surface& s = cmt_surfaces[i];
        u64 ram = mem.ram_bytes() - s.below_top;
        for (u32 pg = 0; pg < cmt_pitch * cmt_h / 4096; pg++)
            gpu.gtt().write((s.ggtt / 4096 + pg) * 8, 8, (ram + pg * 4096ull) | 1);
        std::vector<u32> pixels(static_cast<size_t>(cmt_w) * cmt_h);
        for (u32 y = 0; y < cmt_h; y++)
            for (u32 x = 0; x < cmt_w; x++)
                pixels[cmt_pixel_index(modifier, x, y)] = cmt_pixel(s, x, y);
        mem.write_ram(ram, pixels.data(), pixels.size() * 4);
        rig->fbs[i] = test_fb_new(dev, vmod::DRM_FORMAT_XRGB8888, cmt_w, cmt_h, modifier, cmt_pitch);
        rig->bindings[i] = {};
        rig->bindings[i].node.start = s.ggtt;
        cmt_scanout.vma[i] = &rig->bindings[i];
        cmt_scanout.fb[i] = rig->fbs[i];
    }
    for (vmod::drm_kms_plane* p : vmod::drm_list_entries(&dev->drm.mode_config.plane_list, &vmod::drm_kms_plane::head))
        p->helper_private = &cmt_plane_helper_ops;
}

// After the commits: their works done, the bindings and framebuffers gone.
inline void cmt_rig_release(vmod::vyra_device* dev, cmt_rig* rig)
{
    cmt_flush();
    for (vmod::drm_kms_plane* p : vmod::drm_list_entries(&dev->drm.mode_config.plane_list, &vmod::drm_kms_plane::head))
        vmod::to_plane_state(p->state)->ggtt_vma = nullptr;
    cmt_scanout = {};
    for (vmod::drm_kms_framebuffer* fb : rig->fbs)
        vmod::drm_framebuffer_unref(fb);
}

// One commit of the update edit builds, blocking or not.
inline int cmt_commit(vmod::vyra_device* dev, bool nonblock, const std::function<int(vmod::display_atomic_state*)>& edit)
{
    return vmod::drm_atomic_run_with_backoff(&dev->drm, 0, [&](vmod::drm_kms_atomic_state* base) {
        int err = edit(vmod::to_display_atomic_state(base));
        if (err)
            return err;
        return nonblock ? vmod::drm_atomic_commit_nonblocking(base) : vmod::drm_atomic_commit_blocking(base);
    });
}

}  // namespace display_test
