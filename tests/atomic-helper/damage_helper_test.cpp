// Plane damage: what the iterator yields for a plane update (the whole
// source when it moved or carries no clips, clips cut to the source,
// nothing for an invisible plane), the merged box, and the dirty hook that
// turns a client's clip list into the damage of the planes showing the
// framebuffer.
#include "atomic_helper_support.h"

#include <drm/drm_damage_helper.h>
#include <drm/drm_framebuffer.h>

#include <algorithm>
#include <array>

using namespace vmod;

namespace {

// The mask 0x3 lets this encoder drive either of two CRTCs, so the same list serves the one-CRTC
// test and the two-CRTC test below.
const std::vector<ah_encoder_spec> dmg_encoders = {{DRM_MODE_ENCODER_TMDS, 0x3, 0x1}};
const std::vector<ah_connector_spec> dmg_connectors = {{DRM_MODE_CONNECTOR_HDMIA, 0x1}};

using dmg_rects = std::vector<std::array<int, 4>>;

// The two sources are in 16.16 fixed point, while clips and wanted rectangles are whole pixels as
// x1, y1, x2, y2. An empty want means that the iterator yields nothing and that the merge reports
// no damage.
struct dmg_case {
    const char* name;
    drm_kms_rect old_src;  // 16.16
    drm_kms_rect new_src;
    bool visible;
    dmg_rects clips;
    dmg_rects want;
};

// Turns whole pixels into 16.16, so fx(10) is 655360. The pixel count has to stay below 32768 for
// the result to fit a signed int.
constexpr int fx(int px) { return px << 16; }

// In the first row the source covers 10,10 to 110,60: clip 0,0,20,20 shrinks to 10,10,20,20, the
// clip at 200,200 lies outside and drops out, and 100,55,140,80 ends at 110,60. In the fractional
// row the starts 3.5 and 4.25 go down to 3 and 4, while the ends 100.5 and just over 50 go up to
// 101 and 51.
const dmg_case dmg_cases[] = {
    {"clips cut to the source, empty ones skipped",
     {fx(10), fx(10), fx(110), fx(60)},
     {fx(10), fx(10), fx(110), fx(60)},
     true,
     {{0, 0, 20, 20}, {200, 200, 300, 300}, {50, 40, 60, 50}, {100, 55, 140, 80}},
     {{10, 10, 20, 20}, {50, 40, 60, 50}, {100, 55, 110, 60}}},
    {"a moved source is one full update whatever the clips",
     {fx(0), fx(0), fx(100), fx(50)},
     {fx(10), fx(10), fx(110), fx(60)},
     true,
     {{0, 0, 2, 2}},
     {{10, 10, 110, 60}}},
    {"no clips: the whole source",
     {fx(0), fx(0), fx(100), fx(50)},
     {fx(0), fx(0), fx(100), fx(50)},
     true,
     {},
     {{0, 0, 100, 50}}},
    {"fractional ends round outwards",
     {0, 0, 0, 0},
     {fx(3) + 0x8000, fx(4) + 0x4000, fx(100) + 0x8000, fx(50) + 1},
     true,
     {},
     {{3, 4, 101, 51}}},
    {"an invisible plane has no damage",
     {fx(0), fx(0), fx(100), fx(50)},
     {fx(0), fx(0), fx(100), fx(50)},
     false,
     {{0, 0, 20, 20}},
     {}},
};

class Damage : public AtomicHelperTest {};

}  // namespace

TEST_F(Damage, IteratorYieldsClippedDamageOrTheWholeSource)
{
    run_display(1, dmg_encoders, dmg_connectors, [&](drm_dev* dev, drm_file_priv* file) {
        drm_kms_framebuffer* f = fb(dev, file, 200, 100);
        drm_kms_plane* primary = crtc(0)->primary;
        drm_plane_enable_fb_damage_clips(primary);
        for (const dmg_case& c : dmg_cases) {
            SCOPED_TRACE(c.name);
            std::vector<drm_mode_rect> raw;
            for (auto& r : c.clips)
                raw.push_back({r[0], r[1], r[2], r[3]});
            // The blob lives on the stack and borrows the rectangles from raw, so both must
            // outlast the iterator and the merge. Its length counts bytes, not clips.
            drm_kms_blob blob{};
            blob.length = static_cast<u32>(raw.size() * sizeof(drm_mode_rect));
            blob.data = raw.data();

            // These states are built by hand and not installed on the plane. They share plane,
            // CRTC and framebuffer, which leaves the source, the visible flag and the clips as the
            // differences a row sets up.
            drm_kms_plane_state old_state{}, new_state{};
            old_state.plane = new_state.plane = primary;
            old_state.crtc = new_state.crtc = crtc(0);
            old_state.fb = new_state.fb = f;
            old_state.src = c.old_src;
            new_state.src = c.new_src;
            new_state.visible = c.visible;
            // A row without clips gets no blob at all rather than one of length zero, as a plane
            // state looks when the client gave no damage.
            new_state.damage_clips_blob = raw.empty() ? nullptr : &blob;

            drm_damage_iter iter;
            drm_damage_iter_setup(&iter, &old_state, &new_state);
            dmg_rects got;
            drm_kms_rect r;
            while (drm_damage_iter_next_rect(&iter, &r))
                got.push_back({r.x1, r.y1, r.x2, r.y2});
            // The vectors compare element by element, so the rectangles must also come out in the
            // order of the clips.
            EXPECT_EQ(got, c.want);

            drm_kms_rect box;
            bool any = drm_damage_merge(&old_state, &new_state, &box);
            EXPECT_EQ(any, !c.want.empty());
            if (any) {
                // The expected box is the smallest one holding every wanted rectangle. For the
                // first row that is 10,10 to 110,60.
                std::array<int, 4> bounds = c.want[0];
                for (auto& w : c.want) {
                    bounds[0] = std::min(bounds[0], w[0]);
                    bounds[1] = std::min(bounds[1], w[1]);
                    bounds[2] = std::max(bounds[2], w[2]);
                    bounds[3] = std::max(bounds[3], w[3]);
                }
                EXPECT_EQ((std::array<int, 4>{box.x1, box.y1, box.x2, box.y2}), bounds);
            }
        }
        // No new state, or one without framebuffer: nothing.
        drm_damage_iter iter;
        drm_kms_rect r;
        drm_damage_iter_setup(&iter, nullptr, nullptr);
        EXPECT_FALSE(drm_damage_iter_next_rect(&iter, &r));
        drm_framebuffer_unref(f);
    });
}

TEST_F(Damage, DirtyHookDamagesThePlanesShowingTheFramebuffer)
{
    // The second CRTC stays off; its primary plane is there to show that the hook leaves unrelated
    // planes alone.
    run_display(2, dmg_encoders, {{DRM_MODE_CONNECTOR_HDMIA, 0x1}, {DRM_MODE_CONNECTOR_HDMIA, 0x1}},
                [&](drm_dev* dev, drm_file_priv* file) {
        drm_kms_framebuffer* shown = fb(dev, file, 1024, 768);
        drm_kms_framebuffer* other = fb(dev, file, 1024, 768);
        drm_kms_mode xga = ah_mode_xga();
        // The dirty hook picks planes by the framebuffer they show, so this one has to be on the
        // primary plane first. The other framebuffer is not put on a plane.
        ASSERT_EQ(set_config(crtc(0), shown, &xga, {connector(0)}), 0) << board();
        drm_kms_plane* primary = crtc(0)->primary;
        drm_plane_enable_fb_damage_clips(primary);

        // Annotate-copy pairs: only the 1st and 3rd of four clips count.
        drm_clip_rect clips[4] = {{1, 2, 3, 4}, {9, 9, 10, 10}, {5, 6, 7, 8}, {9, 9, 10, 10}};
        // Without this the count below would include the commit of the mode set.
        ah_trace.clear();
        ASSERT_EQ(drm_atomic_helper_fb_dirty(shown, file, DRM_MODE_FB_DIRTY_ANNOTATE_COPY, 0, clips, 4), 0);
        EXPECT_EQ(std::count(ah_trace.begin(), ah_trace.end(), "commit"), 1);
        // The blob belongs to the plane's current state, so the later checks read it through
        // primary->state again instead of keeping this pointer.
        drm_kms_blob* blob = primary->state->damage_clips_blob;
        ASSERT_NE(blob, nullptr);
        ASSERT_EQ(blob->length, 2 * sizeof(drm_mode_rect));
        auto* r = static_cast<drm_mode_rect*>(blob->data);
        EXPECT_EQ((std::array<int, 8>{r[0].x1, r[0].y1, r[0].x2, r[0].y2, r[1].x1, r[1].y1, r[1].x2, r[1].y2}),
                  (std::array<int, 8>{1, 2, 3, 4, 5, 6, 7, 8}));

        // Plain clips: all of them; none at all: the damage is dropped.
        ASSERT_EQ(drm_atomic_helper_fb_dirty(shown, nullptr, 0, 0, clips, 3), 0);
        // Without the annotate flag the filler clip at 9,9 counts too, so three clips give three
        // rectangles.
        EXPECT_EQ(primary->state->damage_clips_blob->length, 3 * sizeof(drm_mode_rect));
        ASSERT_EQ(drm_atomic_helper_fb_dirty(shown, nullptr, 0, 0, nullptr, 0), 0);
        EXPECT_EQ(primary->state->damage_clips_blob, nullptr);

        // A framebuffer no plane shows touches no plane.
        ASSERT_EQ(drm_atomic_helper_fb_dirty(other, file, 0, 0, clips, 2), 0);
        EXPECT_EQ(primary->state->damage_clips_blob, nullptr);
        EXPECT_EQ(crtc(1)->primary->state->damage_clips_blob, nullptr);

        drm_framebuffer_unref(shown);
        drm_framebuffer_unref(other);
    });
}
