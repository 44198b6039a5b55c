// Object locks and the wound-wait acquire context: one entry per object,
// the younger of two colliding contexts backing off, and the warnings of a
// context used wrongly.
#include "gem_support.h"

#include "support/host_threads.h"

#include "drivers/gpu/drm/vyra/vyra_gem_ww.h"

using namespace vmod;
using namespace gem_test;

using GemWw = GemTest;

namespace {

u32 refs_of(drm_vyra_gem_object* obj) { return refcount_get_value(&obj->base.refcount); }

// The list is circular, so the walk ends on coming back to the head and an empty context gives 0.
// Nothing guards it: call it from the thread that uses the context.
u32 listed(vyra_gem_ww_ctx* ww)
{
    u32 n = 0;
    for (list_head* l = ww->obj_list.next; l != &ww->obj_list; l = l->next)
        n++;
    return n;
}

// File-scope variables carry the hook's findings, since a hook is handed just the object. The flag
// holds what the latest call saw, while the counter adds up until a test resets it.
bool lru_hook_saw_lock;
int lru_hook_calls;

void check_lock_in_lru_hook(drm_vyra_gem_object* obj)
{
    lru_hook_calls++;
    lru_hook_saw_lock = vyra_gem_object_is_locked(obj);
}

// The page hooks are needed as well as adjust_lru, because the test also pins pages of an object
// on this store.
const vyra_gem_backing_ops lru_store = {
    .get_pages = frames_get_pages,
    .put_pages = frames_put_pages,
    .adjust_lru = check_lock_in_lru_hook,
    .release = store_release,
    .name = "test_lru",
};

// Two threads: the older context holds x; the younger holds y and then
// asks for x. younger_step runs in the younger thread from there.
void collide(sim::machine& m, drm_vyra_gem_object* x, drm_vyra_gem_object* y,
             const std::function<void(vyra_gem_ww_ctx*)>& younger_step)
{
    // Both threads capture these flags by reference, so they must outlive both lambdas.
    bool x_locked = false, younger_asked = false, done_older = false, done_younger = false;
    spawn(m, "older", [&] {
        vyra_gem_ww_ctx ww;
        vyra_gem_ww_begin(&ww, true);
        EXPECT_EQ(vyra_gem_object_lock(x, &ww), 0);
        x_locked = true;
        wait_until(younger_asked);
        // younger_asked is raised just before the younger thread asks for x, so the delay gives it
        // time to reach that request while x is still held.
        Delay(2);
        // The younger one let go of y by now, or is about to end.
        EXPECT_EQ(vyra_gem_object_lock(y, &ww), 0);
        // Ending lets go of x, which a younger thread that backed off is waiting for.
        vyra_gem_ww_end(&ww);
        done_older = true;
    });
    spawn(m, "younger", [&] {
        // Waiting before the context begins is what makes it the younger one. Were it begun first,
        // the other context would be the one told to back off.
        wait_until(x_locked);
        vyra_gem_ww_ctx ww;
        vyra_gem_ww_begin(&ww, true);
        EXPECT_EQ(vyra_gem_object_lock(y, &ww), 0);
        younger_asked = true;
        // The step has to end the context itself, since nothing after it does so, and the older
        // thread could otherwise wait for y for good.
        younger_step(&ww);
        done_younger = true;
    });
    // Returning earlier would leave the threads with dangling references to the flags and to
    // younger_step.
    wait_until(done_older);
    wait_until(done_younger);
}

}  // namespace

TEST_F(GemWw, LockingAnObjectTwiceInOneContextListsItOnce)
{
    run_gem([](gem_device& g) {
        store_log& log = g.new_log();
        drm_vyra_gem_object* obj = g.object(PAGE_SIZE, &frames_store, &log, 0);
        u32 refs = refs_of(obj);
        vyra_gem_ww_ctx ww;
        vyra_gem_ww_begin(&ww, false);
        EXPECT_EQ(vyra_gem_object_lock(obj, &ww), 0);
        // The repeat succeeds but adds neither a list entry nor a reference, so a single end
        // balances both calls.
        EXPECT_EQ(vyra_gem_object_lock(obj, &ww), 0);
        EXPECT_EQ(listed(&ww), 1u);
        EXPECT_EQ(refs_of(obj), refs + 1);
        // The trylock names no context, so it fails even in the thread that holds the lock.
        EXPECT_FALSE(vyra_gem_object_trylock(obj));
        vyra_gem_ww_end(&ww);
        EXPECT_FALSE(vyra_gem_object_is_locked(obj));
        EXPECT_EQ(refs_of(obj), refs);

        EXPECT_TRUE(vyra_gem_object_trylock(obj));
        vyra_gem_object_unlock(obj);
        vyra_gem_object_put(obj);
    });
    EXPECT_FALSE(board_has("WARNING"));
}

TEST_F(GemWw, TheYoungerContextBacksOffAndEndsHoldingTheContendedObject)
{
    run_gem([this](gem_device& g) {
        store_log& log = g.new_log();
        drm_vyra_gem_object* x = g.object(PAGE_SIZE, &frames_store, &log, 0);
        drm_vyra_gem_object* y = g.object(PAGE_SIZE, &frames_store, &log, 0);
        u32 x_refs = refs_of(x);
        bool retried = false;
        collide(machine(), x, y, [&](vyra_gem_ww_ctx* ww) {
            // This thread holds y and the older one holds x. Waiting here would deadlock as soon
            // as the older asks for y, so the lock call refuses and notes x as contended.
            EXPECT_EQ(vyra_gem_object_lock(x, ww), -EDEADLK);
            EXPECT_EQ(ww->contended, x);
            // The relock gives up y before it sleeps on x: the older context needs y to finish and
            // release x.
            EXPECT_EQ(vyra_gem_ww_relock_contended(ww), 0);
            // Only x, taken after the older context let it go.
            EXPECT_EQ(listed(ww), 1u);
            EXPECT_EQ(list_first_entry(&ww->obj_list, &drm_vyra_gem_object::ww_link), x);
            EXPECT_EQ(ww->contended, nullptr);
            // One above the baseline, not two: the older context's reference is gone, and this
            // context holds a single one for its list entry.
            EXPECT_EQ(refs_of(x), x_refs + 1);
            EXPECT_EQ(x->base.resv->lock.ctx, &ww->ctx);
            // The sequence again from its first lock.
            EXPECT_EQ(vyra_gem_object_lock(y, ww), 0);
            // x is already held from the relock, so this repeat leaves the list at two entries, x
            // and y.
            EXPECT_EQ(vyra_gem_object_lock(x, ww), 0);
            EXPECT_EQ(listed(ww), 2u);
            retried = true;
            vyra_gem_ww_end(ww);
        });
        // The flag proves that the step ran to its last lines, which its own expectations can't
        // show.
        EXPECT_TRUE(retried);
        EXPECT_FALSE(vyra_gem_object_is_locked(x));
        EXPECT_FALSE(vyra_gem_object_is_locked(y));
        EXPECT_EQ(refs_of(x), x_refs);
        vyra_gem_object_put(x);
        vyra_gem_object_put(y);
    });
    EXPECT_FALSE(board_has("WARNING"));
}

TEST_F(GemWw, AContextUsedWronglyWarnsAndStillLetsGo)
{
    run_gem([this](gem_device& g) {
        store_log& log = g.new_log();
        drm_vyra_gem_object* x = g.object(PAGE_SIZE, &frames_store, &log, 0);
        drm_vyra_gem_object* y = g.object(PAGE_SIZE, &frames_store, &log, 0);
        u32 x_refs = refs_of(x), y_refs = refs_of(y);

        // A back-off with nothing contended unlocks nothing.
        vyra_gem_ww_ctx ww;
        vyra_gem_ww_begin(&ww, false);
        // Holding y gives the refused back-off something it could wrongly release.
        ASSERT_EQ(vyra_gem_object_lock(y, &ww), 0);
        EXPECT_EQ(vyra_gem_ww_relock_contended(&ww), -EINVAL);
        EXPECT_TRUE(vyra_gem_object_is_locked(y));
        vyra_gem_ww_end(&ww);
        EXPECT_TRUE(contains(board(), "WARNING: at drivers/gpu/drm/vyra/vyra_gem_ww:46\nWARN_ON(!ww->contended)\n"));

        // The back-off abandoned: the end warns once and unlocks all.
        collide(machine(), x, y, [&](vyra_gem_ww_ctx* w) {
            EXPECT_EQ(vyra_gem_object_lock(x, w), -EDEADLK);
            vyra_gem_ww_end(w);
        });
        // Counting rather than searching also catches a second warning, for instance one from the
        // older context's end.
        EXPECT_EQ(count_of(board(), "WARNING: at drivers/gpu/drm/vyra/vyra_gem_ww:38\nWARN_ON(ww->contended)\n"), 1u);
        EXPECT_FALSE(vyra_gem_object_is_locked(x));
        EXPECT_FALSE(vyra_gem_object_is_locked(y));
        EXPECT_EQ(refs_of(x), x_refs) << "the contended object's reference went too";
        EXPECT_EQ(refs_of(y), y_refs);
        vyra_gem_object_put(x);
        vyra_gem_object_put(y);
    });
}

TEST_F(GemWw, UnlockingRunsTheStoresLruHookWhileStillLocked)
{
    run_gem([](gem_device& g) {
        store_log& log = g.new_log();
        drm_vyra_gem_object* obj = g.object(PAGE_SIZE, &lru_store, &log, 0);
        // The counter outlives a single run, so it is reset before the first unlock.
        lru_hook_calls = 0;
        // With a null context the lock goes on no list, and the explicit unlock below has to
        // release it.
        ASSERT_EQ(vyra_gem_object_lock_interruptible(obj, nullptr), 0);
        vyra_gem_object_unlock(obj);
        EXPECT_EQ(lru_hook_calls, 1);
        EXPECT_TRUE(lru_hook_saw_lock);
        // The call takes and drops the lock internally, which brings the hook's count from 1 to 2
        // with no unlock here.
        EXPECT_EQ(vyra_gem_object_lock_and_pin_pages(obj), 0);
        EXPECT_EQ(lru_hook_calls, 2) << "the pin's own context unlocks through it too";
        vyra_gem_object_unpin_pages(obj);
        vyra_gem_object_put(obj);
    });
}
