// Global state objects: one duplicate per commit, the read-lock check, the
// write lock and serialisation, the swap of changed states only, and the
// release at teardown.
#include "display_support.h"

#include "drivers/gpu/drm/vyra/display/intel_global_state.h"

#include <drm/drm_atomic.h>
#include <drm/drm_modeset_lock.h>
#include <vantu/errno.h>
#include <vantu/kref.h>
#include <vantu/slab.h>

#include <gtest/gtest.h>

using namespace vmod;
using namespace display_test;

namespace {

// The state under test: the common head plus a payload. The functions below are handed only a
// pointer to the head and get back to the whole struct with container_of, so a state passed to
// them has to be embedded in one of these. The value shows which copy is current after a swap.
struct counted_global_state {
    intel_global_state_head base;
    int value;
};

// Tallies kept by the two hooks below. They are globals because the hooks get no test fixture, and
// SetUp zeroes them so that each test counts from nothing.
int global_duplicates;
int global_destroys;

// Copies the object's current state byte for byte, so the new one starts with the same value and
// with the head's fields as they stood. A failed allocation gives null and is not counted.
intel_global_state_head* counted_global_dup(intel_global_object* obj)
{
    auto* copy = static_cast<counted_global_state*>(kmalloc_memdup(obj->state, sizeof(counted_global_state), ALLOC_KERNEL));
    if (copy)
        global_duplicates++;
    return copy ? &copy->base : nullptr;
}

// Runs when a state's last reference goes. It frees the whole allocation, not just the head, and
// leaves the object alone, which is why each test frees its objects itself.
void counted_global_destroy(intel_global_object*, intel_global_state_head* state)
{
    global_destroys++;
    kfree(container_of(state, &counted_global_state::base));
}

const intel_global_object_funcs counted_global_funcs = {counted_global_dup, counted_global_destroy};

int value_of(intel_global_state_head* state) { return container_of(state, &counted_global_state::base)->value; }

class GlobalState : public DisplayTest {
protected:
    void SetUp() override
    {
        DisplayTest::SetUp();
        global_duplicates = 0;
        global_destroys = 0;
    }

    // An object whose first state holds value, registered on the device.
    static intel_global_object* register_object(vyra_device* dev, int value)
    {
        // Two separate allocations with different owners: the state is let go through the destroy
        // hook when the object is released, while the object stays the caller's to kfree
        // afterwards.
        auto* obj = static_cast<intel_global_object*>(kzalloc(sizeof(intel_global_object), ALLOC_KERNEL));
        auto* state = static_cast<counted_global_state*>(kzalloc(sizeof(counted_global_state), ALLOC_KERNEL));
        state->value = value;
        intel_global_obj_register(dev, obj, &state->base, &counted_global_funcs);
        return obj;
    }

    // body runs on a fresh update under a context that holds pipe A's lock
    // when read_locked.
    static void in_commit(vyra_device* dev, bool read_locked, const std::function<void(display_atomic_state*)>& body)
    {
        drm_modeset_run_with_backoff(0, [&](drm_kms_acquire_ctx* ctx) {
            // A lock error returns before the atomic state exists, so that path has nothing to
            // put.
            if (read_locked)
                if (int err = drm_modeset_take_lock(&crtc_of(dev, PIPE_A)->base.mutex, ctx))
                    return err;
            drm_kms_atomic_state* base = drm_atomic_state_create(&dev->drm);
            EXPECT_NE(base, nullptr);
            if (!base)
                return 0;
            // Has to be set before body runs, because locks taken on behalf of the atomic state go
            // through this context.
            base->acquire_ctx = ctx;
            // A failed ASSERT inside body returns from body alone, so the put below still runs.
            body(to_display_atomic_state(base));
            // Drops the update and with it the references to global states it still holds. Destroy
            // counts therefore change here, and tests check them after in_commit returns.
            drm_atomic_state_put(base);
            return 0;
        });
    }
};

TEST_F(GlobalState, ACommitGetsOneDuplicateAndAnUnchangedOneIsNotSwappedIn)
{
    run_with_crtcs(
        [&](vyra_device* dev) {
            intel_global_object* obj = register_object(dev, 1);
            intel_global_state_head* first = obj->state;
            in_commit(dev, true, [&](display_atomic_state* state) {
                intel_global_state_head* s = intel_global_state_get_for_commit(state, obj);
                ASSERT_FALSE(IS_ERR(s));
                EXPECT_NE(s, first);
                // The second request finds the entry the first one made, so the item and duplicate
                // counts stay at 1.
                EXPECT_EQ(intel_global_state_get_for_commit(state, obj), s);
                EXPECT_EQ(state->num_global_items, 1);
                EXPECT_EQ(global_duplicates, 1);
                EXPECT_EQ(s->state, state);
                EXPECT_FALSE(s->changed);
                EXPECT_EQ(intel_global_state_old_in_commit(state, obj), first);
                EXPECT_EQ(intel_global_state_new_in_commit(state, obj), s);
                // One reference is the object's, the other the commit's, held for the old state.
                EXPECT_EQ(kref_read(&first->ref), 2u);

                // Read, edited in place, never locked for writing: stays
                // with the commit.
                container_of(s, &counted_global_state::base)->value = 5;
                intel_global_states_swap(state);
                EXPECT_EQ(obj->state, first);
            });
            // The duplicate went with the commit, and the edit to 5 with it; first drops from two
            // references to one and still holds 1.
            EXPECT_EQ(global_destroys, 1);
            EXPECT_EQ(kref_read(&first->ref), 1u);
            EXPECT_EQ(value_of(obj->state), 1);
            EXPECT_TRUE(board_has("Added new global object")) << board();
            intel_global_objects_release(dev);
            EXPECT_EQ(global_destroys, 2);
            kfree(obj);
        },
        {}, DRM_DBG_CAT_ATOMIC);
}

TEST_F(GlobalState, AStateChangedUnderEveryPipeLockBecomesCurrentAndTheOldOneLeavesWithTheCommit)
{
    run_with_crtcs([&](vyra_device* dev) {
        intel_global_object* obj = register_object(dev, 1);
        intel_global_object* untouched = register_object(dev, 7);
        intel_global_state_head* first = obj->state;
        // Declared outside the commit because it is inspected after it; by then the object's
        // reference keeps it alive.
        intel_global_state_head* next = nullptr;
        in_commit(dev, true, [&](display_atomic_state* state) {
            next = intel_global_state_get_for_commit(state, obj);
            ASSERT_FALSE(IS_ERR(next));
            // in_commit locked pipe A only; this call takes the remaining CRTC locks and marks the
            // state as changed, which is what lets the swap pick it up.
            ASSERT_EQ(intel_global_state_lock_all_pipes(next), 0);
            EXPECT_TRUE(next->changed);
            for (int p = 0; p < VYRA_MAX_PIPES; p++)
                if (intel_crtc* crtc = crtc_of(dev, p))
                    EXPECT_TRUE(drm_modeset_is_locked(&crtc->base.mutex)) << p;
            container_of(next, &counted_global_state::base)->value = 2;

            intel_global_states_swap(state);
            EXPECT_EQ(obj->state, next);
            // The swap exchanges roles: the new state no longer belongs to a commit, and the old
            // one takes its slot in the commit, to be released when that is cleared.
            EXPECT_EQ(next->state, nullptr);
            EXPECT_EQ(first->state, state);
            EXPECT_EQ(state->global_items[0].state, first);
            EXPECT_EQ(global_destroys, 0);
        });
        // The commit's clear let go of the old state; the new one is held
        // by its object alone.
        EXPECT_EQ(global_destroys, 1);
        EXPECT_EQ(kref_read(&next->ref), 1u);
        EXPECT_EQ(value_of(obj->state), 2);
        EXPECT_EQ(value_of(untouched->state), 7);

        intel_global_objects_release(dev);
        // One from the commit plus the two current states, 2 and 7, released here.
        EXPECT_EQ(global_destroys, 3);
        // Release has to unlink the objects before the kfree calls, or the device's list would
        // point into freed memory.
        EXPECT_TRUE(list_empty(&dev->display_core.global_obj_list));
        kfree(obj);
        kfree(untouched);
    });
}

TEST_F(GlobalState, SerialisingPullsEveryCrtcIntoTheCommit)
{
    run_with_crtcs([&](vyra_device* dev) {
        intel_global_object* obj = register_object(dev, 1);
        in_commit(dev, true, [&](display_atomic_state* state) {
            intel_global_state_head* s = intel_global_state_get_for_commit(state, obj);
            ASSERT_FALSE(IS_ERR(s));
            // Fetching the global state alone brings in no CRTC, so pipe B's presence later is the
            // work of the serialising call.
            EXPECT_EQ(intel_atomic_new_crtc_state(state, crtc_of(dev, PIPE_B)), nullptr);
            ASSERT_EQ(intel_global_state_serialize_all_pipes(s), 0);
            EXPECT_TRUE(s->changed);
            for (int p = 0; p < VYRA_MAX_PIPES; p++)
                if (intel_crtc* crtc = crtc_of(dev, p))
                    EXPECT_NE(intel_atomic_new_crtc_state(state, crtc), nullptr) << p;
        });
        intel_global_objects_release(dev);
        kfree(obj);
    });
}

TEST_F(GlobalState, AFirstAccessWithoutACrtcLockIsReportedAndStillDuplicates)
{
    warnings_expected = true;
    run_with_crtcs([&](vyra_device* dev) {
        intel_global_object* obj = register_object(dev, 1);
        // With false no CRTC lock is taken, so the first fetch meets the read-lock check with
        // nothing held.
        in_commit(dev, false, [&](display_atomic_state* state) {
            intel_global_state_head* s = intel_global_state_get_for_commit(state, obj);
            EXPECT_FALSE(IS_ERR(s));
            EXPECT_EQ(count_of(board(), "Global state not read locked\n"), 1u) << board();
            // Only the first access checks.
            EXPECT_EQ(intel_global_state_get_for_commit(state, obj), s);
            // Still one report: the repeated fetch returns the existing duplicate without checking
            // again.
            EXPECT_EQ(count_of(board(), "Global state not read locked\n"), 1u);
        });
        EXPECT_EQ(global_duplicates, 1);
        intel_global_objects_release(dev);
        kfree(obj);
    });
}

TEST_F(GlobalState, ReleaseWarnsForAStateSomeoneStillHolds)
{
    warnings_expected = true;
    run_with_crtcs([&](vyra_device* dev) {
        intel_global_object* obj = register_object(dev, 1);
        // An extra reference, making two, so that release finds a count other than 1.
        intel_global_state_head* held = intel_global_state_get(obj->state);
        intel_global_objects_release(dev);
        EXPECT_TRUE(board_has("drm_WARN_ON(kref_read(&obj->state->ref) != 1)")) << board();
        // Release gave up only the object's reference; the state lives on until the put below
        // takes the count from 1 to 0.
        EXPECT_EQ(global_destroys, 0);
        intel_global_state_put(held);
        EXPECT_EQ(global_destroys, 1);
        // Freed last, since the destroy hook takes the object as an argument and runs as late as
        // the put above.
        kfree(obj);
    });
}

}  // namespace
