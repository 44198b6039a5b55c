// The legacy entry points as one-shot atomic updates: set-config with the
// encoders it takes from other CRTCs, the page-flip request with its event,
// async flag and target, and the cursor request as legacy cursor updates
// that go asynchronously once the cursor is up; each with its refusals.
#include "atomic_helper_support.h"

#include <drm/drm_file.h>
#include <drm/drm_framebuffer.h>
#include <drm/drm_vblank.h>
#include <vantu/workqueue.h>

#include <algorithm>

using namespace vmod;

using LegacyEntryPoints = AtomicHelperTest;

namespace {

// Encoder 0 drives either CRTC, encoder 1 only crtc-1; connectors 0 and 1
// share encoder 0.
const std::vector<ah_encoder_spec> leg_encoders = {{DRM_MODE_ENCODER_TMDS, 0x3, 0x1},
                                                   {DRM_MODE_ENCODER_TMDS, 0x2, 0x2}};
// Connector 2 reaches only encoder 1, which cannot drive crtc-0. The refusal test relies on that
// pairing.
const std::vector<ah_connector_spec> leg_connectors = {{DRM_MODE_CONNECTOR_HDMIA, 0x1},
                                                       {DRM_MODE_CONNECTOR_DisplayPort, 0x1},
                                                       {DRM_MODE_CONNECTOR_DVID, 0x2}};

// Compares whole entries, so "commit" does not match a recorded "commit nonblock".
bool leg_traced(const std::string& what) { return std::find(ah_trace.begin(), ah_trace.end(), what) != ah_trace.end(); }

// Builds the form in which log lines name an object, such as [CRTC:31:crtc-0] for id 31. The id is
// read from the object because it is handed out at run time.
std::string leg_obj(const char* kind, const drm_kms_object* base, const char* name)
{
    return std::string("[") + kind + ":" + std::to_string(base->id) + ":" + name + "]";
}

// The events delivered to the file, oldest first.
std::vector<drm_event_vblank> leg_events(drm_file_priv* file)
{
    // Copies the events and leaves them queued, so a second call would return the earlier ones
    // again. Each entry is read as a vblank event whatever its type, so the file must hold no
    // other kind when this is called.
    std::vector<drm_event_vblank> out;
    for (list_head* l = file->event_list.next; l != &file->event_list; l = l->next) {
        drm_pending_evt* e = list_entry(l, &drm_pending_evt::link);
        out.push_back(*reinterpret_cast<drm_event_vblank*>(e->event));
    }
    return out;
}

}  // namespace

TEST_F(LegacyEntryPoints, SetConfigTurnsACrtcOnAndOff)
{
    run_display(2, leg_encoders, leg_connectors, [&](drm_dev* dev, drm_file_priv* file) {
        drm_kms_framebuffer* f = fb(dev, file, 1024, 768);
        drm_kms_mode xga = ah_mode_xga();
        ASSERT_EQ(set_config(crtc(0), f, &xga, {connector(0)}), 0) << board();
        EXPECT_TRUE(leg_traced("check"));
        EXPECT_TRUE(leg_traced("commit"));

        // The new state is checked from all sides: the CRTC's masks must agree with the links that
        // the plane and the connector hold back to it.
        const drm_kms_crtc_state* cs = crtc(0)->state;
        EXPECT_TRUE(cs->enable);
        EXPECT_TRUE(cs->active);
        EXPECT_TRUE(drm_mode_identical(&cs->mode, &xga));
        EXPECT_EQ(cs->connector_mask, drm_connector_mask(connector(0)));
        EXPECT_EQ(cs->encoder_mask, drm_encoder_mask(encoder(0)));
        EXPECT_EQ(cs->plane_mask, drm_plane_mask(crtc(0)->primary));
        const drm_kms_plane_state* ps = crtc(0)->primary->state;
        EXPECT_EQ(ps->crtc, crtc(0));
        EXPECT_EQ(ps->fb, f);
        EXPECT_EQ(ps->crtc_w, 1024u);
        // Source sizes are 16.16 while CRTC sizes are whole pixels, so 768 lines appear here as
        // 50331648.
        EXPECT_EQ(ps->src_h, 768u << 16);
        EXPECT_EQ(connector(0)->state->crtc, crtc(0));
        EXPECT_EQ(connector(0)->state->routed_encoder, encoder(0));
        // One reference is the test's own and the other belongs to the plane state. Switching off
        // must drop the second, which brings the count back to 1.
        EXPECT_EQ(drm_framebuffer_refcount(f), 2u);

        // No framebuffer, no mode and no connectors together form the legacy request to switch a
        // CRTC off.
        ASSERT_EQ(set_config(crtc(0), nullptr, nullptr, {}), 0) << board();
        EXPECT_FALSE(crtc(0)->state->enable);
        EXPECT_FALSE(crtc(0)->state->active);
        EXPECT_EQ(crtc(0)->primary->state->fb, nullptr);
        EXPECT_EQ(connector(0)->state->crtc, nullptr);
        EXPECT_EQ(connector(0)->state->routed_encoder, nullptr);
        EXPECT_EQ(drm_framebuffer_refcount(f), 1u);
        drm_framebuffer_unref(f);
    });
}

// A legacy mode set takes the encoder it needs from the connector that
// holds it on another CRTC, which then goes off.
TEST_F(LegacyEntryPoints, SetConfigTakesTheEncoderFromAnotherCrtc)
{
    run_display(2, leg_encoders, leg_connectors, [&](drm_dev* dev, drm_file_priv* file) {
        drm_kms_framebuffer* f = fb(dev, file, 1024, 768);
        drm_kms_mode xga = ah_mode_xga();
        ASSERT_EQ(set_config(crtc(0), f, &xga, {connector(0)}), 0) << board();
        // Cleared so that the message looked for below can only come from the second mode set.
        machine().debug_board().clear();
        // Connector 1 has encoder 0 as its sole choice, and connector 0 is holding it on crtc-0.
        // The request can succeed only by taking the encoder away.
        ASSERT_EQ(set_config(crtc(1), f, &xga, {connector(1)}), 0) << board();

        EXPECT_TRUE(board_has(leg_obj("ENCODER", &encoder(0)->base, encoder(0)->name) + " in use on " +
                              leg_obj("CRTC", &crtc(0)->base, "crtc-0") + ", disabling " +
                              leg_obj("CONNECTOR", &connector(0)->base, connector(0)->name) + "\n"))
            << board();
        // With its one connector gone, crtc-0 must end up disabled as a whole, not left enabled
        // without an output.
        EXPECT_FALSE(crtc(0)->state->enable);
        EXPECT_FALSE(crtc(0)->state->active);
        EXPECT_EQ(connector(0)->state->crtc, nullptr);
        EXPECT_EQ(connector(1)->state->crtc, crtc(1));
        EXPECT_EQ(connector(1)->state->routed_encoder, encoder(0));
        EXPECT_EQ(crtc(1)->state->encoder_mask, drm_encoder_mask(encoder(0)));
        drm_framebuffer_unref(f);
    });
}

// A refused set-config leaves every state as it was.
TEST_F(LegacyEntryPoints, SetConfigRefusalsChangeNothing)
{
    // Each row gives a connector index, a framebuffer size, the widest mode the encoder accepts,
    // and the error and part of the log message expected from the refusal.
    struct row {
        const char* name;
        int connector;
        u32 fb_w, fb_h;
        int max_hdisplay;
        int err;
        std::string message;
    };
    // The mode is 1024x768 in each row. Row one asks for crtc-0 through encoder 1, whose mask 0x2
    // allows just crtc-1; row two caps the encoder at 800, below 1024; row three offers 640x480
    // pixels for a larger source and so fails with -ENOSPC.
    const row rows[] = {
        {"encoder cannot drive the CRTC", 2, 1024, 768, 4096, -EINVAL, "incompatible with"},
        {"encoder refuses the mode", 0, 1024, 768, 800, -EINVAL, "mode_valid() failed"},
        {"framebuffer smaller than the mode", 0, 640, 480, 4096, -ENOSPC, "invalid source coordinates"},
    };
    run_display(2, leg_encoders, leg_connectors, [&](drm_dev* dev, drm_file_priv* file) {
        drm_kms_mode xga = ah_mode_xga();
        for (const row& r : rows) {
            SCOPED_TRACE(r.name);
            drm_kms_framebuffer* f = fb(dev, file, r.fb_w, r.fb_h);
            // A global that the encoder's check reads, so every row sets it, and it is put back to
            // 4096 after the loop for the tests that follow.
            ah_encoder_max_hdisplay = r.max_hdisplay;
            machine().debug_board().clear();
            EXPECT_EQ(set_config(crtc(0), f, &xga, {connector(r.connector)}), r.err) << board();
            EXPECT_TRUE(board_has(r.message)) << board();
            EXPECT_FALSE(crtc(0)->state->enable);
            EXPECT_EQ(crtc(0)->primary->state->fb, nullptr);
            EXPECT_EQ(connector(r.connector)->state->crtc, nullptr);
            // A count of 1 shows that the refused update also let go of the reference it took for
            // its new plane state.
            EXPECT_EQ(drm_framebuffer_refcount(f), 1u);
            drm_framebuffer_unref(f);
        }
        ah_encoder_max_hdisplay = 4096;
    });
}

// The page-flip request on an atomic driver: a nonblocking update that may
// not become a modeset, whose event reaches the client.
TEST_F(LegacyEntryPoints, PageFlipSendsItsEventWithoutAModeset)
{
    run_display(2, leg_encoders, leg_connectors, [&](drm_dev* dev, drm_file_priv* file) {
        drm_kms_framebuffer* front = fb(dev, file, 1024, 768);
        drm_kms_framebuffer* back = fb(dev, file, 1024, 768);
        drm_kms_mode xga = ah_mode_xga();
        ASSERT_EQ(set_config(crtc(0), front, &xga, {connector(0)}), 0) << board();
        // Drops the entries of the mode set, so that what is found below comes from the flip.
        ah_trace.clear();

        // The fields are CRTC id, framebuffer id, flags, a sequence left at zero, and the user
        // data. The value 77 must come back unchanged in the event.
        drm_mode_crtc_page_flip_target_arg flip = {crtc(0)->base.id, back->base.id, DRM_MODE_PAGE_FLIP_EVENT, 0, 77};
        ASSERT_EQ(drm_ioctl_mode_page_flip(dev, &flip, file), 0) << board();
        // The flip returns before its commit has finished, so the test waits for the queued work
        // before it looks at the plane or the event list.
        workqueue_wait_idle(system_unbound_wq);
        EXPECT_TRUE(leg_traced("commit nonblock"));
        EXPECT_FALSE(ah_checked_flags & DRM_ATOMIC_MODESET_ALLOWED);
        EXPECT_TRUE(ah_checked_event[0]);
        EXPECT_FALSE(ah_checked_flip_async[0]);
        EXPECT_EQ(crtc(0)->primary->state->fb, back);
        std::vector<drm_event_vblank> events = leg_events(file);
        // Exactly one event: the mode set before the flip must not have queued one of its own.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].base.type, DRM_EVENT_FLIP_COMPLETE);
        EXPECT_EQ(events[0].user_data, 77u);
        EXPECT_EQ(events[0].crtc_id, crtc(0)->base.id);

        // An asynchronous flip where the device allows one.
        dev->mode_config.async_page_flip = true;
        // Flips back to the first buffer, so the framebuffer check below would fail if the request
        // had no effect.
        flip = {crtc(0)->base.id, front->base.id, DRM_MODE_PAGE_FLIP_EVENT | DRM_MODE_PAGE_FLIP_ASYNC, 0, 78};
        ASSERT_EQ(drm_ioctl_mode_page_flip(dev, &flip, file), 0) << board();
        workqueue_wait_idle(system_unbound_wq);
        EXPECT_TRUE(ah_checked_flip_async[0]);
        EXPECT_EQ(crtc(0)->primary->state->fb, front);

        // A target count travels in the CRTC state.
        ASSERT_EQ(locked([&](drm_kms_acquire_ctx* ctx) {
                      // Calls the helper directly, with the locks held through the context. It
                      // passes no event, and the target of 42 must reach the check in the CRTC
                      // state.
                      return drm_atomic_helper_legacy_page_flip_target(crtc(0), back, nullptr, 0, 42, ctx);
                  }),
                  0)
            << board();
        workqueue_wait_idle(system_unbound_wq);
        EXPECT_EQ(ah_checked_target[0], 42u);
        EXPECT_EQ(crtc(0)->primary->state->fb, back);

        // An inactive CRTC refuses the flip before anything is committed.
        ah_trace.clear();
        machine().debug_board().clear();
        // The second CRTC was not switched on in this test.
        EXPECT_EQ(locked([&](drm_kms_acquire_ctx* ctx) {
                      return drm_atomic_helper_legacy_page_flip(crtc(1), back, nullptr, 0, ctx);
                  }),
                  -EINVAL);
        EXPECT_TRUE(board_has(leg_obj("CRTC", &crtc(1)->base, "crtc-1") + " disabled, rejecting legacy flip\n"))
            << board();
        // An empty trace means that not even the driver's check ran, so the refusal came while the
        // update was still being built.
        EXPECT_TRUE(ah_trace.empty());
        EXPECT_EQ(crtc(1)->primary->state->fb, nullptr);

        drm_framebuffer_unref(front);
        drm_framebuffer_unref(back);
    });
}

// The cursor request: updates of the cursor plane are legacy cursor
// updates; once the cursor is up, moves go asynchronously.
TEST_F(LegacyEntryPoints, CursorUpdatesGoAsyncOnceTheCursorIsUp)
{
    run_display(2, leg_encoders, leg_connectors, [&](drm_dev* dev, drm_file_priv* file) {
        drm_kms_framebuffer* screen = fb(dev, file, 1024, 768);
        drm_kms_mode xga = ah_mode_xga();
        ASSERT_EQ(set_config(crtc(0), screen, &xga, {connector(0)}), 0) << board();
        // The baseline for the flag checks below: a mode set is not marked as a cursor update.
        EXPECT_FALSE(ah_checked_flags & DRM_ATOMIC_LEGACY_CURSOR);
        drm_kms_plane* cursor = crtc(0)->cursor;
        // The cursor request names its image by buffer handle and not by framebuffer id, so a
        // 64x64 buffer is made for this file.
        u32 handle = dumb(dev, file, 64, 64);

        // Showing it moves the plane onto the CRTC: a synchronous commit.
        ah_trace.clear();
        // After the flags and the CRTC id come x, y, width, height, the handle and the hot spot.
        // Both flags are set, so this one request gives the cursor its image and its position.
        drm_mode_cursor2_arg show = {DRM_MODE_CURSOR_BO | DRM_MODE_CURSOR_MOVE, crtc(0)->base.id, 100, 50, 64, 64,
                                     handle, 0, 0};
        ASSERT_EQ(drm_ioctl_mode_cursor2(dev, &show, file), 0) << board();
        EXPECT_TRUE(ah_checked_flags & DRM_ATOMIC_LEGACY_CURSOR);
        // The plane goes from no CRTC to crtc-0 here, a change that the asynchronous path does not
        // take.
        EXPECT_FALSE(ah_checked_flags & DRM_ATOMIC_ASYNC_PLANE_UPDATE);
        EXPECT_TRUE(leg_traced("commit"));
        EXPECT_EQ(cursor->state->crtc, crtc(0));
        EXPECT_EQ(cursor->state->crtc_x, 100);
        ASSERT_NE(cursor->state->fb, nullptr);

        // A move goes through the plane's async update.
        ah_trace.clear();
        // Without the BO flag the zero size and zero handle are not a request to hide; the cursor
        // keeps its image and takes just the new position.
        drm_mode_cursor2_arg move = {DRM_MODE_CURSOR_MOVE, crtc(0)->base.id, 200, 80, 0, 0, 0, 0, 0};
        ASSERT_EQ(drm_ioctl_mode_cursor2(dev, &move, file), 0) << board();
        EXPECT_TRUE(ah_checked_flags & DRM_ATOMIC_LEGACY_CURSOR);
        EXPECT_TRUE(ah_checked_flags & DRM_ATOMIC_ASYNC_PLANE_UPDATE);
        // This entry shows that the plane's own async hook did the work; the flag alone would show
        // no more than that the check allowed it.
        EXPECT_TRUE(leg_traced("async update " + std::string(cursor->name)));
        EXPECT_EQ(cursor->state->crtc_x, 200);
        EXPECT_EQ(cursor->state->crtc_y, 80);

        // Hiding it disables the plane, still as a cursor update.
        drm_mode_cursor2_arg hide = {DRM_MODE_CURSOR_BO, crtc(0)->base.id, 0, 0, 0, 0, 0, 0, 0};
        // The BO flag with handle 0 means no image, which takes the cursor off the CRTC.
        ASSERT_EQ(drm_ioctl_mode_cursor2(dev, &hide, file), 0) << board();
        EXPECT_TRUE(ah_checked_flags & DRM_ATOMIC_LEGACY_CURSOR);
        EXPECT_EQ(cursor->state->fb, nullptr);
        EXPECT_EQ(cursor->state->crtc, nullptr);

        // A plane update on the primary plane is an ordinary commit.
        ASSERT_EQ(locked([&](drm_kms_acquire_ctx* ctx) {
                      // The same helper as for the cursor, but on the primary plane. The previous
                      // update was a cursor one, so the flag seen below must have been cleared by
                      // this update's own check.
                      return drm_atomic_helper_legacy_update_plane(crtc(0)->primary, crtc(0), screen, 0, 0, 1024, 768,
                                                                   0, 0, 1024 << 16, 768 << 16, ctx);
                  }),
                  0)
            << board();
        EXPECT_FALSE(ah_checked_flags & DRM_ATOMIC_LEGACY_CURSOR);

        // Refusals: a CRTC the plane cannot be on, a source outside the image.
        struct refusal {
            // The source width is in 16.16 and goes with a 64x64 area on the CRTC; the height
            // stays valid, so each row breaks a single rule.
            const char* name;
            // This cursor plane belongs to crtc-0, so crtc-1 must be refused. The other row keeps
            // crtc-0 but asks for 2048 pixels from an image 1024 wide.
            drm_kms_crtc* on;
            u32 src_w;
            int err;
            std::string message;
        } refusals[] = {
            {"other CRTC", crtc(1), 1024u << 16, -EINVAL,
             "Invalid " + leg_obj("CRTC", &crtc(1)->base, "crtc-1") + " for " +
                 leg_obj("PLANE", &cursor->base, cursor->name)},
            {"source outside the image", crtc(0), 2048u << 16, -ENOSPC, "invalid source coordinates"},
        };
        for (const refusal& r : refusals) {
            SCOPED_TRACE(r.name);
            machine().debug_board().clear();
            EXPECT_EQ(locked([&](drm_kms_acquire_ctx* ctx) {
                          return drm_atomic_helper_legacy_update_plane(cursor, r.on, screen, 0, 0, 64, 64, 0, 0,
                                                                       r.src_w, 64 << 16, ctx);
                      }),
                      r.err);
            EXPECT_TRUE(board_has(r.message)) << board();
            // The cursor was hidden before these calls, so a framebuffer here would mean that a
            // refused update had still reached the plane.
            EXPECT_EQ(cursor->state->fb, nullptr);
        }
        drm_framebuffer_unref(screen);
    });
}
