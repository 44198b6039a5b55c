// Simple display pipes through the atomic helpers: the objects the set-up
// wires together, the pipe hooks a mode set, a plane update and switching
// off reach, the CRTC check that ties the primary plane to the CRTC, and a
// pipe whose plane keeps shadow (kernel-mapped) buffers.
#include "atomic_helper_support.h"

#include <drm/drm_gem.h>
#include <drm/drm_simple_kms_helper.h>

#include <map>

using namespace vmod;

namespace {

// The hooks are plain function pointers without a test context, so they report through these
// file-level variables.
std::vector<std::string> sp_trace;
int sp_check_result;
// Borrowed pointers to the states the enable hook was given; they are good to read while those
// states are still the current ones.
drm_kms_crtc_state* sp_enabled_crtc_state;
drm_kms_plane_state* sp_enabled_plane_state;

drm_mode_status sp_mode_valid(drm_kms_simple_pipe*, const drm_kms_mode* mode)
{
    // The limit is inclusive: a width of 1280 passes and 1600 is refused.
    return mode->hdisplay > 1280 ? MODE_BAD_HVALUE : MODE_OK;
}
void sp_enable(drm_kms_simple_pipe*, drm_kms_crtc_state* crtc_state, drm_kms_plane_state* plane_state)
{
    sp_trace.push_back("enable");
    sp_enabled_crtc_state = crtc_state;
    sp_enabled_plane_state = plane_state;
}
void sp_disable(drm_kms_simple_pipe*) { sp_trace.push_back("disable"); }
int sp_check(drm_kms_simple_pipe*, drm_kms_plane_state*, drm_kms_crtc_state*)
{
    // Recorded before the result is returned, so that a refused update still leaves its "check" in
    // the trace.
    sp_trace.push_back("check");
    return sp_check_result;
}
void sp_update(drm_kms_simple_pipe* pipe, drm_kms_plane_state* old)
{
    // The old state comes as the argument and the new one is read from the plane, so this relies
    // on the states being swapped before the hook runs. Going from a framebuffer to none also
    // counts as "new fb".
    sp_trace.push_back(std::string("update") + (old->fb == pipe->plane.state->fb ? " same fb" : " new fb"));
}

const drm_kms_simple_pipe_funcs sp_funcs = [] {
    // Value-initialised, so the hooks not named here stay null.
    drm_kms_simple_pipe_funcs f{};
    f.mode_valid = sp_mode_valid;
    f.enable = sp_enable;
    f.disable = sp_disable;
    f.check = sp_check;
    f.update = sp_update;
    return f;
}();

// Shadow-buffer pipe: the shadow forms of the plane hooks.
const drm_kms_simple_pipe_funcs sp_shadow_funcs = [] {
    // Starts from the plain table, which must therefore be defined earlier in this file to be
    // initialised first.
    drm_kms_simple_pipe_funcs f = sp_funcs;
    f.prepare_fb = drm_gem_simple_shadow_fb_prepare;
    f.cleanup_fb = drm_gem_simple_shadow_fb_cleanup;
    // Reset, duplicate and destroy have to be replaced together: the maps live in the shadow state
    // around the plane state, so each state must be allocated and freed in that larger form.
    f.reset_plane = drm_gem_simple_shadow_plane_reset;
    f.duplicate_plane_state = drm_gem_simple_shadow_plane_duplicate;
    f.destroy_plane_state = drm_gem_simple_shadow_plane_destroy;
    return f;
}();

// Kernel maps of the test's buffer objects.
std::map<drm_gem_obj*, std::vector<u8>> sp_buffers;
int sp_vmap(drm_gem_obj* obj, drm_kernel_map* map)
{
    // Each object gets one buffer of its own size. Mapping it again returns the same address,
    // because the size is unchanged and map entries do not move when others are added.
    auto& b = sp_buffers[obj];
    b.resize(obj->size);
    *map = {b.data(), false};
    return 0;
}
int sp_unmaps;
// Only counts the call; the memory stays in sp_buffers until the next SetUp clears it.
void sp_vunmap(drm_gem_obj*, drm_kernel_map*) { sp_unmaps++; }

const u32 sp_formats[] = {DRM_FORMAT_XRGB8888};
// The modifier list ends at DRM_FORMAT_MOD_INVALID, whereas the format list is passed with an
// explicit count.
const u64 sp_modifiers[] = {DRM_FORMAT_MOD_LINEAR, DRM_FORMAT_MOD_INVALID};

class SimplePipe : public AtomicHelperTest {
protected:
    void SetUp() override
    {
        // The variables reset below outlive a test, so one test's trace or refusal would otherwise
        // leak into the next.
        AtomicHelperTest::SetUp();
        sp_trace.clear();
        sp_check_result = 0;
        sp_unmaps = 0;
        sp_buffers.clear();
    }

    // A device whose only display is one pipe with one connector.
    void run_pipe(const drm_kms_simple_pipe_funcs* funcs, std::function<void(drm_dev*, drm_file_priv*)> body)
    {
        run_fb([&](drm_dev* dev, drm_file_priv* file, drm_file_priv*) {
            dev->mode_config.funcs = &ah_config_funcs;
            pipe = static_cast<drm_kms_simple_pipe*>(kzalloc(sizeof(drm_kms_simple_pipe), ALLOC_KERNEL));
            drm_kms_connector* c = display.connector(dev, DRM_MODE_CONNECTOR_VGA);
            c->helper_private = &ah_connector_helpers;
            conn = c;
            // A failed ASSERT leaves just this lambda, so the body and the switch-off after it are
            // skipped when the set-up fails.
            ASSERT_EQ(drm_simple_pipe_setup(dev, pipe, funcs, sp_formats, 1, sp_modifiers, c), 0);
            // Gives the CRTC, plane and connector their first states, so it has to follow the
            // set-up that creates them and precede the body that updates them.
            drm_mode_config_reset_all(dev);
            body(dev, file);
            // Switches off whatever the body left on before the warnings are counted.
            drm_atomic_helper_disable_all_on_unload(dev);
            EXPECT_EQ(count_of(board(), "WARNING"), warnings_expected) << board();
        });
    }

    drm_kms_simple_pipe* pipe = nullptr;
    drm_kms_connector* conn = nullptr;
};

}  // namespace

TEST_F(SimplePipe, SetupWiresOneCrtcPlaneEncoderAndConnector)
{
    run_pipe(&sp_funcs, [&](drm_dev* dev, drm_file_priv*) {
        EXPECT_EQ(pipe->crtc.primary, &pipe->plane);
        EXPECT_EQ(pipe->plane.type, DRM_PLANE_TYPE_PRIMARY);
        EXPECT_EQ(pipe->encoder.possible_crtcs, drm_crtc_mask(&pipe->crtc));
        EXPECT_EQ(pipe->encoder.encoder_type, DRM_MODE_ENCODER_NONE);
        EXPECT_EQ(conn->possible_encoders, drm_encoder_mask(&pipe->encoder));
        // Modifier 0 is the linear layout, which the list names; the tiled one is not in the list
        // and is refused.
        EXPECT_TRUE(pipe->plane.funcs->format_mod_supported(&pipe->plane, DRM_FORMAT_XRGB8888, 0));
        EXPECT_FALSE(pipe->plane.funcs->format_mod_supported(&pipe->plane, DRM_FORMAT_XRGB8888, kmsfb_x_tiled));
        drm_kms_mode big = ah_mode_sxga(), wide = drm_mode_table_entry(100000, 1600, 1648, 1680, 1760, 900, 903,
                                                                       908, 926, 0);
        // The call goes through the CRTC's helper hook, which must hand the mode on to
        // sp_mode_valid.
        EXPECT_EQ(pipe->crtc.helper_private->mode_valid(&pipe->crtc, &big), MODE_OK);
        EXPECT_EQ(pipe->crtc.helper_private->mode_valid(&pipe->crtc, &wide), MODE_BAD_HVALUE);

        // A second pipe for a connector that is linked already.
        auto* other = static_cast<drm_kms_simple_pipe*>(kzalloc(sizeof(drm_kms_simple_pipe), ALLOC_KERNEL));
        // Linked by hand to provoke the refusal, and unlinked again afterwards so that the
        // switch-off in run_pipe finds the connector as it was.
        conn->encoder = &pipe->encoder;
        warnings_expected = 1;
        EXPECT_EQ(drm_simple_pipe_setup(dev, other, &sp_funcs, sp_formats, 1, sp_modifiers, conn), -EINVAL);
        EXPECT_TRUE(board_has("drm_WARN_ON(connector->encoder)"));
        conn->encoder = nullptr;
    });
}

TEST_F(SimplePipe, HooksFollowModeSetPlaneUpdateAndSwitchOff)
{
    run_pipe(&sp_funcs, [&](drm_dev* dev, drm_file_priv* file) {
        drm_kms_framebuffer* a = fb(dev, file, 1024, 768);
        drm_kms_framebuffer* b = fb(dev, file, 1024, 768);
        drm_kms_mode xga = ah_mode_xga();
        ASSERT_EQ(set_config(&pipe->crtc, a, &xga, {conn}), 0) << board();
        // The commit's order: planes before enabling.
        EXPECT_EQ(sp_trace, (std::vector<std::string>{"check", "update new fb", "enable"}));
        ASSERT_NE(sp_enabled_crtc_state, nullptr);
        EXPECT_EQ(sp_enabled_plane_state->fb, a) << "enable sees the new plane state";

        // A flip to another buffer: check and update only.
        sp_trace.clear();
        ASSERT_EQ(set_config(&pipe->crtc, b, &xga, {conn}), 0);
        EXPECT_EQ(sp_trace, (std::vector<std::string>{"check", "update new fb"}));

        // The pipe's check refuses: nothing else runs.
        sp_trace.clear();
        sp_check_result = -ERANGE;
        EXPECT_EQ(set_config(&pipe->crtc, a, &xga, {conn}), -ERANGE);
        EXPECT_EQ(sp_trace, std::vector<std::string>{"check"});
        // With the pipe's own check passing again, the -EINVAL below has to come from the CRTC
        // check and not from the hook.
        sp_check_result = 0;

        // The primary plane goes with the CRTC: not without it.
        EXPECT_EQ(update(dev,
                         [&](drm_kms_atomic_state* state) {
                             drm_kms_plane_state* ps = drm_atomic_fetch_plane_state(state, &pipe->plane);
                             if (IS_ERR(ps))
                                 return static_cast<int>(PTR_ERR(ps));
                             // Takes the plane off while the CRTC stays enabled, the combination
                             // the CRTC check must refuse.
                             return drm_atomic_plane_state_disable(ps);
                         }),
                  -EINVAL);

        sp_trace.clear();
        // The expected trace has no "check": the pipe's check is not called for a plane that is
        // going away.
        ASSERT_EQ(set_config(&pipe->crtc, nullptr, nullptr, {}), 0);
        // Off: the CRTC goes, then the plane's update sees it leave.
        EXPECT_EQ(sp_trace, (std::vector<std::string>{"disable", "update new fb"}));
        drm_framebuffer_unref(a);
        drm_framebuffer_unref(b);
    });
}

TEST_F(SimplePipe, ShadowPlaneMapsTheBuffersWhileShown)
{
    run_pipe(&sp_shadow_funcs, [&](drm_dev* dev, drm_file_priv* file) {
        drm_kms_framebuffer* a = fb(dev, file, 1024, 768);
        // The object's table is const, so a copy gets the two map hooks and is swapped in. The
        // copy lives on this lambda's stack, which is why the saved table goes back before the
        // framebuffer is released.
        drm_gem_obj_funcs mappable = *a->obj[0]->funcs;
        mappable.vmap = sp_vmap;
        mappable.vunmap = sp_vunmap;
        const drm_gem_obj_funcs* saved = a->obj[0]->funcs;
        a->obj[0]->funcs = &mappable;

        drm_kms_mode xga = ah_mode_xga();
        ASSERT_EQ(set_config(&pipe->crtc, a, &xga, {conn}), 0) << board();
        auto* shadow = to_drm_shadow_plane_state(pipe->plane.state);
        EXPECT_EQ(shadow->map[0].vaddr, sp_buffers[a->obj[0]].data());
        EXPECT_EQ(shadow->data[0].vaddr, shadow->map[0].vaddr);
        // XRGB8888 keeps its pixels in a single plane, so the second map stays empty.
        EXPECT_EQ(shadow->map[1].vaddr, nullptr);

        // A duplicate does not carry the maps along.
        drm_kms_plane_state* dup = pipe->plane.funcs->atomic_duplicate_state(&pipe->plane);
        ASSERT_NE(dup, nullptr);
        EXPECT_EQ(to_drm_shadow_plane_state(dup)->map[0].vaddr, nullptr);
        EXPECT_EQ(dup->fb, a);
        // Must free the duplicate without unmapping; otherwise the count of one at the end would
        // be two.
        pipe->plane.funcs->atomic_destroy_state(&pipe->plane, dup);

        ASSERT_EQ(set_config(&pipe->crtc, nullptr, nullptr, {}), 0);
        EXPECT_EQ(sp_unmaps, 1) << "unmapped when the plane let go of it";
        a->obj[0]->funcs = saved;
        drm_framebuffer_unref(a);
    });
}
