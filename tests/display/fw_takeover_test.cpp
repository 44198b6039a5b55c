// The display the firmware left lit, taken over at load: the framebuffer
// in stolen memory becomes the primary plane's, bound where the firmware
// scanned it out, so the picture stays; what cannot be taken over leaves the
// plane dark; the inherited watermarks are replaced by computed ones.
#include "pipe_support.h"
#include "support/machine_variants.h"
#include "gem/ggtt_support.h"

#include "drivers/gpu/drm/vyra/display/intel_atomic_plane.h"
#include "drivers/gpu/drm/vyra/display/intel_ddi.h"
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_dpll_mgr.h"
#include "drivers/gpu/drm/vyra/display/intel_link_m_n.h"
#include "drivers/gpu/drm/vyra/display/intel_mode_config.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_fb.h"
#include "drivers/gpu/drm/vyra/display/intel_fb_pin.h"
#include "drivers/gpu/drm/vyra/display/intel_frontbuffer.h"
#include "drivers/gpu/drm/vyra/display/intel_fw_takeover.h"
#include "drivers/gpu/drm/vyra/display/intel_modeset_setup.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_stolen.h"
#include "drivers/gpu/drm/vyra/intel_memory_region.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"
#include "vyra515/zuv_stolen.h"

#include "gpu/display.h"
#include "host/machines.h"
#include "host/pci.h"

#include <drm/drm_atomic.h>
#include <drm/drm_framebuffer.h>
#include <drm/drm_modeset_lock.h>
#include <vantu/delay.h>

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <string>

using namespace vmod;
using namespace display_test;

namespace {

// What the firmware shows (the machine's boot display): a light frame on a
// dark blue field, 1920 x 1080 XRGB8888 at a 7680-byte stride.
constexpr u32 fwto_frame = 0xd0d0d0, fwto_field = 0x203050;
constexpr u32 fwto_w = 1920, fwto_h = 1080, fwto_pitch = fwto_w * 4;
constexpr u32 fwto_edge = fwto_h / 20;

u32 fwto_new_pixel(u32 x, u32 y) { return (x * 3 & 0xff) | (y & 0xff) << 8 | 0x400000; }

// Registers of pipe A and its first plane.
constexpr u32 fwto_pipeconf_edp = 0x7f008;
constexpr u32 fwto_plane_ctl = 0x70180, fwto_plane_offset = 0x701a4, fwto_plane_surf = 0x7019c;

// The eDP panel's output as the firmware left it: on, on pipe A.
bool fwto_encoder_hw_state(intel_encoder*, vmod::pipe* p)
{
    *p = PIPE_A;
    return true;
}
// What the DDI readout finds of the port: its PLL (DPLL_CTRL2 port A:
// override bit 0, PLL in bits 2:1), the eDP transcoder's function (sync
// polarities in bits 16 and 17, width in bits 3:1) and the link M/N.
void fwto_encoder_read_config(intel_encoder* encoder, crtc_state* cs)
{
    vyra_device* dev = encoder_device(encoder);
    u32 ctrl2 = intel_de_read(dev, vyra_reg(0x6c05c));
    if (ctrl2 & 1)
        intel_ddi_read_pll_config(encoder, cs, intel_shared_dpll_from_id(dev, static_cast<int>((ctrl2 >> 1) & 3)));
    u32 func = intel_de_read(dev, vyra_reg(0x6f400));
    cs->output_types |= 1u << INTEL_OUTPUT_EDP;
    cs->hw.adjusted_mode.flags |= func & 1u << 16 ? DRM_MODE_FLAG_PHSYNC : DRM_MODE_FLAG_NHSYNC;
    cs->hw.adjusted_mode.flags |= func & 1u << 17 ? DRM_MODE_FLAG_PVSYNC : DRM_MODE_FLAG_NVSYNC;
    cs->pipe_bpp = 24;
    cs->lane_count = static_cast<u8>(((func >> 1) & 7) + 1);
    intel_dp_read_m_n(crtc_of_state(cs), cs);
    cs->hw.adjusted_mode.crtc_clock = intel_dotclock_from_m_n(cs->port_clock, &cs->dp_m_n);
}
// The link the firmware trained, kept.
int fwto_encoder_compute(crtc_state* cs, drm_kms_connector_state*)
{
    const crtc_state* now = crtc_of_state(cs)->current_state;
    cs->cpu_transcoder = TRANSCODER_EDP;
    cs->port_clock = now->port_clock;
    cs->lane_count = now->lane_count;
    cs->dp_m_n = now->dp_m_n;
    return 0;
}
bool fwto_connector_hw_state(driver_connector*) { return true; }

void fwto_output_new(vyra_device* dev)
{
    void* mem = kzalloc(sizeof(test_encoder), ALLOC_KERNEL);
    auto* e = new (mem) test_encoder();
    e->base.type = INTEL_OUTPUT_EDP;
    e->base.port = PORT_A;
    e->base.pipe_mask = 0xff;
    e->base.read_hw_state = fwto_encoder_hw_state;
    e->base.read_config = fwto_encoder_read_config;
    e->base.compute_state = test_encoder_compute;
    e->compute = fwto_encoder_compute;
    e->base.power_domain = intel_display_power_domain::PORT_DDI_A_LANES;
    EXPECT_EQ(drm_encoder_setup(&dev->drm, &e->base.base, &test_encoder_funcs, DRM_MODE_ENCODER_TMDS, "port A"), 0);
    e->base.base.possible_crtcs = INTEL_INFO(dev)->pipe_mask;

    auto* c = static_cast<driver_connector*>(kzalloc(sizeof(driver_connector), ALLOC_KERNEL));
    EXPECT_EQ(drm_connector_setup(&dev->drm, &c->base, &test_connector_funcs, DRM_MODE_CONNECTOR_eDP), 0);
    auto* cs = static_cast<digital_connector_state*>(kzalloc(sizeof(digital_connector_state), ALLOC_KERNEL));
    drm_atomic_helper_connector_state_attach(&c->base, &cs->base);
    c->base.possible_encoders = drm_encoder_mask(&e->base.base);
    c->encoder = &e->base;
    c->get_hw_state = fwto_connector_hw_state;
}

// How a test changes what the firmware's plane reads back as.
std::function<void(initial_plane_config*)> fwto_tweak;
void (*fwto_real_read)(intel_crtc*, initial_plane_config*);

void fwto_read_boot_plane(intel_crtc* crtc, initial_plane_config* config)
{
    fwto_real_read(crtc, config);
    if (config->fb && fwto_tweak)
        fwto_tweak(config);
}

// Calls of the final-watermark hook, by pipe.
u32 fwto_final_wm_pipes;
void fwto_final_wm(display_atomic_state*, intel_crtc* crtc) { fwto_final_wm_pipes |= 1u << crtc->pipe; }

class FirmwareTakeover : public PipeTestOn<kbl_gpu> {
protected:
    sim::machine_config config() override
    {
        if (!fb_offset)
            return *sim::named_machine("laptop-fwlit");
        return named_machine_with_gpu("laptop-fwlit", [&](sim::gpu::gpu_config& gc) { gc.boot_fb_offset = fb_offset; });
    }

    // body runs after the load's steps up to the takeover: the global GTT
    // and stolen memory found, the hardware read back, the takeover done,
    // then the GTT's holes cleared; the trace from the readout on.
    void run_takeover(const std::function<void(vyra_device*)>& body, pipe_env env = pipe_env::power)
    {
        run_pipes([&](vyra_device* dev) {
            intel_wakeref_t init = intel_display_power_acquire(dev, power_domain::INIT);
            ASSERT_TRUE(gem_test::gem_state_setup(dev));
            ASSERT_EQ(intel_ggtt_detect(dev), 0);
            ASSERT_EQ(intel_ggtt_hw_setup(dev), 0);
            zuv_stolen_scan();
            gpu_memory_region* stolen = vyra_gem_stolen_smem_setup(dev, INTEL_MEMORY_STOLEN_SYSTEM, 0);
            ASSERT_FALSE(IS_ERR(stolen));
            dev->mm.regions[INTEL_REGION_STOLEN_SMEM] = stolen;
            fwto_output_new(dev);
            fwto_real_read = dev->display.read_boot_plane_config;
            dev->display.read_boot_plane_config = fwto_read_boot_plane;

            trace_from = start_recording();
            drm_kms_acquire_ctx ctx;
            drm_modeset_acquire_ctx_init(&ctx, 0);
            ASSERT_EQ(drm_modeset_lock_every_object(&dev->drm, &ctx), 0);
            intel_modeset_setup_hw_state(dev, &ctx);
            drm_modeset_unlock_ctx_locks(&ctx);
            drm_modeset_acquire_ctx_fini(&ctx);
            intel_firmware_fb_takeover(dev);
            ASSERT_EQ(intel_ggtt_reserve_and_clear(dev), 0);

            body(dev);

            // The primary plane lets the framebuffer go as a commit would.
            plane_state* ps = primary_state(dev);
            if (ps->hw.fb)
                intel_frontbuffer_move_bits(to_intel_display_fb(ps->hw.fb)->frontbuffer_ref, nullptr,
                                            to_intel_plane(ps->uapi.plane)->frontbuffer_mask);
            if (ps->ggtt_vma)
                intel_plane_unpin_framebuffer(ps);
            drm_atomic_plane_state_set_fb(&ps->uapi, nullptr);
            plane_state_hw_clear(ps);
            fwto_tweak = nullptr;
            gem_test::gem_state_drain(dev);
            dev->mm.regions[INTEL_REGION_STOLEN_SMEM] = nullptr;
            intel_ggtt_teardown(dev);
            intel_ggtt_late_teardown(dev);
            gem_test::gem_state_teardown(dev);
            intel_display_power_release(dev, power_domain::INIT, init);
        }, {}, env);
    }

    plane_state* primary_state(vyra_device* dev) { return to_plane_state(crtc_of(dev, PIPE_A)->base.primary->state); }

    // Pixels of the pipe's picture that differ from the firmware's, shown
    // from `skip` bytes into the framebuffer (0: as the firmware shows it).
    u32 wrong_pixels()
    {
        msleep(40);
        sim::image img = gpu().display()->capture(0);
        if (img.width != fwto_w || img.height != fwto_h)
            return fwto_w * fwto_h;
        u32 wrong = 0;
        for (u32 y = 0; y < fwto_h; y += 7)
            for (u32 x = 0; x < fwto_w; x += 5) {
                bool frame = x < fwto_edge || y < fwto_edge || x >= fwto_w - fwto_edge || y >= fwto_h - fwto_edge;
                if (img.at(x, y) != (frame ? fwto_frame : fwto_field))
                    wrong++;
            }
        return wrong;
    }

    // Register writes since the readout that would darken the pipe or move
    // the plane off the firmware's surface; with rewrites allowed, the plane
    // may be written again as it was (a commit does).
    std::vector<std::string> darkening_writes(bool rewrites_allowed = false)
    {
        std::vector<std::string> seen;
        const auto& t = gpu().regs().trace();
        for (size_t i = trace_from; i < t.size(); i++) {
            if (!t[i].write)
                continue;
            if (t[i].offset == fwto_pipeconf_edp && !(t[i].value & 0x80000000u))
                seen.push_back("PIPECONF off");
            if (t[i].offset == fwto_plane_ctl && !(t[i].value & 0x80000000u))
                seen.push_back("plane off");
            if (t[i].offset == fwto_plane_surf && (!rewrites_allowed || (t[i].value & ~0xfffu) != 0))
                seen.push_back("surface written");
        }
        return seen;
    }

    u32 fb_offset = 0;
    size_t trace_from = 0;
    gem_test::store_log log;
};

}  // namespace

TEST_F(FirmwareTakeover, TheFirmwaresFramebufferBecomesThePrimaryPlanesAndThePictureStays)
{
    run_takeover([&](vyra_device* dev) {
        intel_crtc* crtc = crtc_of(dev, PIPE_A);
        EXPECT_TRUE(crtc->current_state->from_firmware);
        EXPECT_TRUE(crtc->current_state->hw.active);

        plane_state* ps = primary_state(dev);
        ASSERT_TRUE(ps->uapi.visible);
        drm_kms_framebuffer* fb = ps->hw.fb;
        ASSERT_NE(fb, nullptr);
        EXPECT_EQ(ps->uapi.fb, fb);
        EXPECT_NE(fb->base.id, 0u) << "a registered framebuffer";
        EXPECT_EQ(fb->width, fwto_w);
        EXPECT_EQ(fb->height, fwto_h);
        EXPECT_EQ(fb->pitches[0], fwto_pitch);
        EXPECT_EQ(fb->modifier, MOD_LINEAR);
        EXPECT_EQ(fb->format->fourcc, DRM_FORMAT_XRGB8888);
        EXPECT_EQ(ps->uapi.src_w, fwto_w << 16);
        EXPECT_EQ(ps->uapi.crtc_h, fwto_h);
        EXPECT_FALSE(dev->preserve_bios_swizzle) << "a linear framebuffer";

        // The stolen pages the firmware scanned out, bound where it did.
        ASSERT_NE(ps->ggtt_vma, nullptr);
        EXPECT_EQ(vyra_vma_offset(ps->ggtt_vma), 0u);
        drm_vyra_gem_object* obj = ps->ggtt_vma->obj;
        EXPECT_TRUE(vyra_gem_object_is_stolen(obj));
        EXPECT_EQ(obj->base.size, u64{fwto_pitch} * fwto_h);
        EXPECT_EQ(&obj->base, fb->obj[0]);

        const frontbuffer_tracker* front = to_intel_display_fb(fb)->frontbuffer_ref;
        intel_plane* primary = to_intel_plane(crtc->base.primary);
        EXPECT_TRUE(static_cast<u32>(atomic_read(&front->bits)) & primary->frontbuffer_mask);

        EXPECT_EQ(darkening_writes(), std::vector<std::string>{});
        EXPECT_EQ(wrong_pixels(), 0u);
    });
}

namespace {

// The firmware's framebuffer starts 0x1800 bytes into stolen memory.
class FirmwareTakeoverOffPage : public FirmwareTakeover {
protected:
    FirmwareTakeoverOffPage() { fb_offset = 0x1800; }
};

}  // namespace

TEST_F(FirmwareTakeoverOffPage, ABaseOffAPageIsWrappedFromThePageBelowToThePageAfterItsEnd)
{
    // The base is the address the plane scans out from (surface and offset),
    // as a firmware's address register gives it.
    fwto_tweak = [this](initial_plane_config* config) {
        u32 off = gpu().regs().get(fwto_plane_offset);
        config->base += (off >> 16) * fwto_pitch + (off & 0xffff) * 4;
    };
    run_takeover([&](vyra_device* dev) {
        plane_state* ps = primary_state(dev);
        ASSERT_NE(ps->ggtt_vma, nullptr);
        EXPECT_EQ(vyra_vma_offset(ps->ggtt_vma), 0x1000u);
        // [0x1000, round up(0x1800 + size)): one page more than the size.
        u64 end = (0x1800ull + u64{fwto_pitch} * fwto_h + 4095) / 4096 * 4096;
        EXPECT_EQ(ps->ggtt_vma->obj->base.size, end - 0x1000);
        EXPECT_EQ(darkening_writes(), std::vector<std::string>{});
        EXPECT_EQ(wrong_pixels(), 0u) << "every page of the picture stays mapped";
    });
}

namespace {

// Each on a machine of its own: the firmware lights the plane once.
struct fwto_refusal {
    const char* what;
    void (*tweak)(initial_plane_config*);
};
const fwto_refusal fwto_refusals[] = {
    {"yf_tiled", [](initial_plane_config* c) { c->fb->modifier = MOD_YF_TILED; }},
    {"no_size", [](initial_plane_config* c) { c->size = 0; }},
    {"unknown_tiling", [](initial_plane_config* c) { c->tiling = 3; }},
};

class FirmwareTakeoverRefused : public FirmwareTakeover, public testing::WithParamInterface<fwto_refusal> {};

}  // namespace

TEST_P(FirmwareTakeoverRefused, LeavesThePlaneDarkAndThePipeOn)
{
    warnings_expected = true;  // the unknown tiling is a missing case
    fwto_tweak = GetParam().tweak;
    run_takeover([&](vyra_device* dev) {
        plane_state* ps = primary_state(dev);
        EXPECT_FALSE(ps->uapi.visible);
        EXPECT_EQ(ps->hw.fb, nullptr);
        EXPECT_EQ(ps->ggtt_vma, nullptr);
        EXPECT_FALSE(reg(fwto_plane_ctl) & 0x80000000u) << "the plane is off";
        EXPECT_TRUE(reg(fwto_pipeconf_edp) & 0x80000000u) << "the pipe runs on";
        EXPECT_TRUE(crtc_of(dev, PIPE_A)->current_state->hw.active);
        EXPECT_EQ(dev->drm.mode_config.num_fb, 0) << "the record was freed";
    });
}

INSTANTIATE_TEST_SUITE_P(Cases, FirmwareTakeoverRefused, testing::ValuesIn(fwto_refusals),
                         [](const auto& info) { return std::string(info.param.what); });

TEST_F(FirmwareTakeover, InheritedWatermarksAreReplacedByTheFinalOnes)
{
    run_takeover([&](vyra_device* dev) {
        // Without the final-watermark hook there is nothing to replace.
        fwto_final_wm_pipes = 0;
        intel_watermarks_sanitise(dev);
        EXPECT_EQ(fwto_final_wm_pipes, 0u);

        dev->display.program_final_wm = fwto_final_wm;
        intel_watermarks_sanitise(dev);
        EXPECT_EQ(fwto_final_wm_pipes, INTEL_INFO(dev)->pipe_mask) << "every CRTC of the checked state";
        EXPECT_TRUE(crtc_of(dev, PIPE_A)->current_state->wm.post_vblank_update);
        EXPECT_TRUE(crtc_of(dev, PIPE_A)->current_state->hw.active);
        EXPECT_FALSE(board_has("Could not determine valid watermarks")) << board();
        dev->display.program_final_wm = nullptr;
    });
}

TEST_F(FirmwareTakeover, TheFirstCommitOfTheInheritedStateIsAFastset)
{
    run_takeover(
        [&](vyra_device* dev) {
            dev->drm.mode_config.funcs = &intel_mode_config_funcs;
            intel_crtc* crtc = crtc_of(dev, PIPE_A);
            size_t from = gpu().regs().trace().size();
            bool fastset = false;
            int err = drm_atomic_run_with_backoff(&dev->drm, 0, [&](drm_kms_atomic_state* s) {
                drm_kms_crtc_state* cs = drm_atomic_fetch_crtc_state(s, &crtc->base);
                if (IS_ERR(cs))
                    return static_cast<int>(PTR_ERR(cs));
                cs->changed |= DRM_CRTC_COLOR_MGMT_CHANGED;
                if (int e = drm_atomic_add_crtc_connectors(s, &crtc->base))
                    return e;
                drm_kms_plane_state* ps = drm_atomic_fetch_plane_state(s, crtc->base.primary);
                if (IS_ERR(ps))
                    return static_cast<int>(PTR_ERR(ps));
                if (int e = drm_atomic_state_check(s))
                    return e;
                fastset = !drm_crtc_state_needs_modeset(cs) && to_crtc_state(cs)->fastset_update;
                return drm_atomic_commit_blocking(s);
            });
            ASSERT_EQ(err, 0);
            EXPECT_TRUE(fastset);
            EXPECT_FALSE(crtc->current_state->from_firmware);
            trace_from = from;
            EXPECT_EQ(darkening_writes(true), std::vector<std::string>{});
            EXPECT_EQ(wrong_pixels(), 0u);

            // A framebuffer of the driver's own replaces the picture.
            constexpr u32 pages = fwto_pitch * fwto_h / 4096;
            drm_vyra_gem_object* obj = ggtt_test::store_object(dev, pages, &gem_test::real_store, &log);
            auto* px = static_cast<u32*>(vyra_gem_object_lock_and_map(obj, MAP_WB));
            ASSERT_FALSE(IS_ERR(px));
            for (u32 i = 0; i < fwto_w * fwto_h; i++)
                px[i] = fwto_new_pixel(i % fwto_w, i / fwto_w);
            vyra_gem_object_flush_mapping(obj, 0, pages * 4096);
            vyra_gem_object_unpin_map(obj);
            drm_kms_fb_cmd cmd{};
            cmd.width = fwto_w;
            cmd.height = fwto_h;
            cmd.pixel_format = DRM_FORMAT_XRGB8888;
            cmd.flags = DRM_MODE_FB_MODIFIERS;
            cmd.pitches[0] = fwto_pitch;
            drm_kms_framebuffer* fb = intel_display_fb_create(obj, &cmd);
            ASSERT_FALSE(IS_ERR(fb));
            err = drm_atomic_run_with_backoff(&dev->drm, 0, [&](drm_kms_atomic_state* s) {
                drm_kms_plane_state* ps = drm_atomic_fetch_plane_state(s, crtc->base.primary);
                if (IS_ERR(ps))
                    return static_cast<int>(PTR_ERR(ps));
                drm_atomic_plane_state_set_fb(ps, fb);
                return drm_atomic_commit_blocking(s);
            });
            ASSERT_EQ(err, 0);
            msleep(40);
            sim::image img = gpu().display()->capture(0);
            ASSERT_EQ(img.width, fwto_w);
            u32 wrong = 0;
            for (u32 y = 0; y < fwto_h; y += 7)
                for (u32 x = 0; x < fwto_w; x += 5)
                    wrong += img.at(x, y) != fwto_new_pixel(x, y);
            EXPECT_EQ(wrong, 0u) << "the new framebuffer shows";
            drm_framebuffer_unref(fb);
            vyra_gem_object_put(obj);
        },
        pipe_env::irqs);
}
