// An update's life: creation through the driver's hooks or the default
// record, clearing for a retry (states destroyed, references dropped, the
// arrays kept), the last reference, and the commit records it holds.
#include "atomic_state_fixture.h"

#include <vantu/completion.h>
#include <vantu/jiffies.h>

using namespace vmod;

using AtomicStateLifetime = AtomicStateTest;

namespace {

// A driver's update record that embeds the default one.
struct atst_life_update {
    // Placed before the embedded record, so the address of base differs from the start of the
    // allocation. The free hook has to step back to the outer record, and this value tells whether
    // it landed on the right one.
    int canary;
    drm_kms_atomic_state base;
};

std::vector<std::string> atst_life_hooks;

// Hands out the embedded record, so the rest of the code sees only the default type. If the
// default setup fails, the outer record is freed here and null reports the failure.
drm_kms_atomic_state* atst_life_alloc(drm_dev* dev)
{
    atst_life_hooks.push_back("alloc");
    auto* u = static_cast<atst_life_update*>(kzalloc(sizeof(atst_life_update), ALLOC_KERNEL));
    u->canary = 0x5a;
    if (drm_atomic_state_setup_default(dev, &u->base)) {
        kfree(u);
        return nullptr;
    }
    return &u->base;
}

void atst_life_clear(drm_kms_atomic_state* state)
{
    atst_life_hooks.push_back("clear");
    drm_atomic_state_clear_default(state);
}

// The order matters: the arrays hang off the embedded record, so they are released while it still
// exists, and then the outer record is freed as a whole. Freeing state itself would pass an
// address from the middle of the allocation.
void atst_life_free(drm_kms_atomic_state* state)
{
    atst_life_update* u = container_of(state, &atst_life_update::base);
    atst_life_hooks.push_back(u->canary == 0x5a ? "free" : "free of a stranger");
    drm_atomic_state_release_arrays(state);
    kfree(u);
}

const drm_kms_config_funcs atst_life_hooked_funcs = [] {
    drm_kms_config_funcs f = atst_config_funcs;
    f.atomic_state_alloc = atst_life_alloc;
    f.atomic_state_clear = atst_life_clear;
    f.atomic_state_free = atst_life_free;
    return f;
}();

// The caller owns the single reference and gives it up with a put or by handing it to an update.
// The CRTC may be null, as it is for the fake commit. The completions start out unsignalled.
drm_kms_crtc_commit* atst_life_commit(drm_kms_crtc* crtc)
{
    auto* c = static_cast<drm_kms_crtc_commit*>(kzalloc(sizeof(drm_kms_crtc_commit), ALLOC_KERNEL));
    c->crtc = crtc;
    c->ref = 1;
    completion_setup(&c->flip_done);
    completion_setup(&c->hw_done);
    completion_setup(&c->cleanup_done);
    return c;
}

}  // namespace

TEST_F(AtomicStateLifetime, DriverHooksOrTheDefaultRecordCarryTheUpdate)
{
    struct atst_life_case {
        const char* what;
        bool hooked;
        std::vector<std::string> hooks;
    };
    // The driver's record logs two clears: one from the explicit emptying in the test and one from
    // the last put. The default record logs nothing, because the hooks are not installed.
    const atst_life_case cases[] = {
        {"default record", false, {}},
        // The last put clears (through the hook), then frees through the hook.
        {"driver record", true, {"alloc", "clear", "clear", "free"}},
    };
    for (const atst_life_case& c : cases) {
        atst_life_hooks.clear();
        // Runs on the plain framebuffer harness and builds the display itself, because creating
        // and putting the update is what is under test here.
        run_fb([&](drm_dev* dev, drm_file_priv*, drm_file_priv*) {
            display.build(dev);
            if (c.hooked)
                dev->mode_config.funcs = &atst_life_hooked_funcs;
            u32 dev_refs = refcount_get_value(&dev->ref);
            drm_kms_atomic_state* state = drm_atomic_state_create(dev);
            ASSERT_NE(state, nullptr) << c.what;
            EXPECT_EQ(state->ref, 1u);
            EXPECT_EQ(state->dev, dev);
            EXPECT_TRUE(state->flags & DRM_ATOMIC_MODESET_ALLOWED);
            // The update keeps the device alive: the reference taken here must survive both the
            // emptying and the first put, and go with the last.
            EXPECT_EQ(refcount_get_value(&dev->ref), dev_refs + 1) << c.what;
            // Zeroed entries for every CRTC and plane.
            for (int i = 0; i < 2; i++)
                EXPECT_EQ(state->crtcs[i].ptr, nullptr);
            for (int i = 0; i < 4; i++)
                EXPECT_EQ(state->planes[i].new_state, nullptr);

            drm_kms_acquire_ctx ctx;
            drm_modeset_acquire_ctx_init(&ctx, 0);
            // Fetching a state takes locks through this context. It lives on this stack frame, so
            // the update is gone before the context is.
            state->acquire_ctx = &ctx;
            ASSERT_FALSE(IS_ERR(drm_atomic_fetch_crtc_state(state, &display.crtcs[0])));
            drm_atomic_state_empty(state);
            EXPECT_EQ(drm_atomic_state_get(state), state);
            EXPECT_EQ(state->ref, 2u);
            // Lowers the count from 2 to 1 and frees nothing, as the unchanged device count shows.
            // The next put brings it to 0.
            drm_atomic_state_put(state);
            EXPECT_EQ(refcount_get_value(&dev->ref), dev_refs + 1);
            drm_atomic_state_put(state);
            EXPECT_EQ(refcount_get_value(&dev->ref), dev_refs) << c.what;
            // The locks belong to the context and outlive the update, so they are released
            // separately, and before the context is finished.
            drm_modeset_unlock_ctx_locks(&ctx);
            drm_modeset_acquire_ctx_fini(&ctx);
        }, DRM_DBG_CAT_ATOMIC);
        EXPECT_EQ(atst_life_hooks, c.hooks) << c.what;
        EXPECT_TRUE(board_has("Allocated atomic state ")) << c.what;
        EXPECT_TRUE(board_has("Freeing atomic state ")) << c.what;
        // The messages are looked for per case, so the first case's lines must not be left to
        // satisfy the second.
        machine().debug_board().clear();
    }
}

TEST_F(AtomicStateLifetime, ClearDestroysStatesAndDropsReferencesButKeepsTheArrays)
{
    run_update([&](drm_dev*, drm_file_priv*, drm_kms_atomic_state* state) {
        drm_kms_connector* connector = display.connectors[1];
        u32 connector_refs = refcount_get_value(&connector->base.refcount);
        drm_kms_crtc* crtc = &display.crtcs[0];
        ASSERT_FALSE(IS_ERR(drm_atomic_fetch_connector_state(state, connector)));
        EXPECT_EQ(refcount_get_value(&connector->base.refcount), connector_refs + 1);
        // The cursor is not on a CRTC yet, so the CRTC is fetched by its own call. Together with
        // the connector this makes the three states counted as freed below.
        ASSERT_FALSE(IS_ERR(drm_atomic_fetch_plane_state(state, crtc->cursor)));
        ASSERT_FALSE(IS_ERR(drm_atomic_fetch_crtc_state(state, crtc)));
        drm_kms_crtc_commit* commit = atst_life_commit(crtc);
        // Raises the count to 2, one for the test and one for the entry. Emptying drops the
        // entry's and leaves the record readable. The fake commit has just its first reference, so
        // emptying frees it.
        drm_crtc_commit_get(commit);  // the entry's reference
        state->crtcs[0].commit = commit;
        state->fake_commit = atst_life_commit(nullptr);
        // Plain markers that the test only compares, to show which fields of an entry survive
        // emptying.
        state->crtcs[0].out_fence_ptr = 0x1000;
        state->connectors[1].out_fence_ptr = 0x2000;
        drm_kms_connector_entry* connectors = state->connectors;
        drm_kms_crtc_entry* crtcs = state->crtcs;

        drm_atomic_state_empty(state);
        EXPECT_EQ(fake_states_freed, 3);
        EXPECT_EQ(refcount_get_value(&connector->base.refcount), connector_refs);
        EXPECT_EQ(commit->ref, 1u);  // ours is left
        EXPECT_EQ(state->crtcs[0].commit, nullptr);
        EXPECT_EQ(state->fake_commit, nullptr);  // freed: ASan would see a leak otherwise
        EXPECT_EQ(state->crtcs, crtcs);
        EXPECT_EQ(state->connectors, connectors);
        // The length stays with the array. The connector sits at index 1, so its slot is emptied
        // in place and not removed.
        EXPECT_EQ(state->num_connector, 2);
        EXPECT_EQ(state->connectors[1].ptr, nullptr);
        EXPECT_EQ(state->connectors[1].new_state, nullptr);
        // The out-fence pointers are the request's, not the states'.
        EXPECT_EQ(state->connectors[1].out_fence_ptr, 0x2000u);
        EXPECT_EQ(state->crtcs[0].out_fence_ptr, 0x1000u);
        EXPECT_EQ(state->crtcs[0].ptr, nullptr);
        EXPECT_EQ(drm_atomic_get_new_plane_state(state, crtc->cursor), nullptr);
        EXPECT_TRUE(board_has("Clearing atomic state ")) << board();

        // The objects can be added again, and are then cleared once more.
        ASSERT_FALSE(IS_ERR(drm_atomic_fetch_crtc_state(state, crtc)));
        drm_atomic_state_empty(state);
        // Three from the first round and one for the CRTC state just fetched.
        EXPECT_EQ(fake_states_freed, 4);
        drm_crtc_commit_put(commit);
    });
}

// Starts from a count that is already 0 while the entry still points to the record, so the drop
// made by emptying goes below zero.
TEST_F(AtomicStateLifetime, ACommitRecordDroppedPastZeroIsReportedAndKept)
{
    run_update([&](drm_dev*, drm_file_priv*, drm_kms_atomic_state* state) {
        drm_kms_crtc_commit* commit = atst_life_commit(&display.crtcs[1]);
        ASSERT_FALSE(IS_ERR(drm_atomic_fetch_crtc_state(state, &display.crtcs[1])));
        commit->ref = 0;
        state->crtcs[1].commit = commit;
        drm_atomic_state_empty(state);
        EXPECT_TRUE(board_has("refcount_t: underflow; use-after-free.")) << board();
        EXPECT_EQ(state->crtcs[1].commit, nullptr);
        // Not freed: still ours to read and free.
        EXPECT_EQ(commit->crtc, &display.crtcs[1]);
        // Freed directly, since a put would find the count at or below zero again.
        kfree(commit);
    });
}

TEST_F(AtomicStateLifetime, WaitingForACommitRecordTimesOutPerCompletion)
{
    struct atst_life_wait_case {
        const char* what;
        bool hw_done;
        bool flip_done;
        int result;
        u32 ticks;  // virtual time the wait took
        const char* error;
    };
    // 1000 ticks is what one completion's wait may take. With both signalled the wait returns at
    // once, hence 0.
    const atst_life_wait_case cases[] = {
        {"both done", true, true, 0, 0, nullptr},
        {"hardware never done", false, true, -ETIMEDOUT, 1000, "*ERROR* hw_done timed out"},
        {"flip never done", true, false, -ETIMEDOUT, 1000, "*ERROR* flip_done timed out"},
    };
    run_update([&](drm_dev*, drm_file_priv*, drm_kms_atomic_state*) {
        // No record means there is nothing to wait for, which counts as success.
        EXPECT_EQ(drm_crtc_commit_wait_done(nullptr), 0);
        for (const atst_life_wait_case& c : cases) {
            machine().debug_board().clear();
            // A fresh record for each case, because a completion signalled for everyone stays
            // signalled.
            drm_kms_crtc_commit* commit = atst_life_commit(&display.crtcs[0]);
            if (c.hw_done)
                completion_signal_all(&commit->hw_done);
            if (c.flip_done)
                completion_signal_all(&commit->flip_done);
            u64 start = zuv_jiffies64_read();
            EXPECT_EQ(drm_crtc_commit_wait_done(commit), c.result) << c.what;
            u64 took = zuv_jiffies64_read() - start;
            // The tick boundary may add one.
            EXPECT_GE(took, c.ticks) << c.what;
            // The upper bound matters as much as the lower: it shows that only one wait ran out,
            // since two in a row would take about 2000 ticks.
            EXPECT_LE(took, c.ticks + 1) << c.what;
            if (c.error)
                EXPECT_TRUE(board_has(c.error)) << c.what << "\n" << board();
            else
                EXPECT_FALSE(board_has("timed out")) << c.what;
            drm_crtc_commit_put(commit);
        }
    });
}
