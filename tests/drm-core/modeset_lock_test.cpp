// Modeset locks under acquire contexts: taking, back-off and retry between
// two threads, and whole-device locking.
#include "kms_support.h"

#include "support/host_threads.h"

#include <drm/drm_modeset_lock.h>

using namespace vmod;

using ModesetLocks = KmsTest;

namespace {

// Each lock taken under a context is linked into its list, so the length of that list is the
// number of locks held. The walk ends when it is back at the list head.
int held_count(drm_kms_acquire_ctx* ctx)
{
    int n = 0;
    for (list_head* p = ctx->locked.next; p != &ctx->locked; p = p->next)
        n++;
    return n;
}

}  // namespace

// Taking a lock again under the same context succeeds without a second entry, so takes and
// releases are not paired: one release frees the lock however often it was taken.
TEST_F(ModesetLocks, ALockTakenTwiceIsHeldOnceAndOneDropReleasesIt)
{
    run_kms([&](drm_dev*) {
        drm_kms_lock lock;
        drm_kms_lock_setup(&lock);
        drm_kms_acquire_ctx ctx;
        drm_modeset_acquire_ctx_init(&ctx, DRM_MODESET_ACQUIRE_INTERRUPTIBLE);
        EXPECT_EQ(ctx.interruptible, 1);
        EXPECT_EQ(drm_modeset_take_lock(&lock, &ctx), 0);
        EXPECT_EQ(drm_modeset_take_lock(&lock, &ctx), 0);
        EXPECT_EQ(held_count(&ctx), 1);
        drm_modeset_release_lock(&lock);
        EXPECT_FALSE(drm_modeset_is_locked(&lock));
        EXPECT_TRUE(list_empty(&ctx.locked));
        // The count kept by the wait/wound context has to return to 0 too, or the context would
        // look as if it still held a lock.
        EXPECT_EQ(ctx.ww_ctx.acquired, 0u);

        // Back-off with nothing contended: a warning, nothing dropped.
        EXPECT_EQ(drm_modeset_take_lock(&lock, &ctx), 0);
        // Back-off belongs after -EDEADLK, which records the contended lock. Here none is
        // recorded, so the call warns, returns 0 and leaves the held lock alone.
        EXPECT_EQ(drm_modeset_acquire_backoff(&ctx), 0);
        EXPECT_TRUE(board_has("WARNING: at drivers/gpu/drm/drm_modeset_lock:"));
        EXPECT_TRUE(drm_modeset_is_locked(&lock));
        // Locks are dropped before the context is finished; the order matters because the locks
        // are linked into the context.
        drm_modeset_unlock_ctx_locks(&ctx);
        drm_modeset_acquire_ctx_fini(&ctx);
        EXPECT_FALSE(drm_modeset_is_locked(&lock));
    });
}

// The older context holds a and wants b, the younger holds b and wants a. Age breaks the tie: the
// younger gets -EDEADLK and gives up b, while the older just waits for it.
TEST_F(ModesetLocks, TwoContextsInOppositeOrderTheYoungerBacksOffAndBothFinish)
{
    run_kms([&](drm_dev*) {
        drm_kms_lock a, b;
        drm_kms_lock_setup(&a);
        drm_kms_lock_setup(&b);
        std::vector<std::string> trace;
        bool younger_done = false;
        int younger_backoffs = 0;

        drm_kms_acquire_ctx older;
        // Set up before the thread starts, so this context gets the lower stamp and counts as the
        // older one.
        drm_modeset_acquire_ctx_init(&older, 0);
        ASSERT_EQ(drm_modeset_take_lock(&a, &older), 0);

        spawn(machine(), "younger", [&] {
            drm_kms_acquire_ctx ctx;
            drm_modeset_acquire_ctx_init(&ctx, 0);
            EXPECT_GT(ctx.ww_ctx.stamp, older.ww_ctx.stamp);
            drm_kms_lock* order[] = {&b, &a};
            // The usual retry loop: take the locks in order, and on -EDEADLK back off and start
            // again from the first. Any other result, success included, ends it.
            for (;;) {
                int ret = 0;
                for (drm_kms_lock* l : order) {
                    ret = drm_modeset_take_lock(l, &ctx);
                    if (ret)
                        break;
                    if (l == &b)
                        Delay(2);  // the older context comes for b meanwhile
                }
                if (ret != -EDEADLK)
                    break;
                trace.push_back("younger backs off");
                younger_backoffs++;
                // The failed take remembers the lock it could not get, and back-off needs that to
                // know which lock to wait for.
                EXPECT_EQ(ctx.contended, &a);
                // Drops b, then sleeps until a is free and takes it. That is why one lock is held
                // afterwards, and why the second pass takes b anew and finds a already its own.
                EXPECT_EQ(drm_modeset_acquire_backoff(&ctx), 0);
                trace.push_back("younger holds a");
                EXPECT_EQ(held_count(&ctx), 1);
            }
            trace.push_back("younger done");
            drm_modeset_unlock_ctx_locks(&ctx);
            drm_modeset_acquire_ctx_fini(&ctx);
            younger_done = true;
        });

        // Shorter than the thread's Delay(2), so the thread holds b by the time this context asks
        // for it but has not yet asked for a.
        Delay(1);
        EXPECT_EQ(drm_modeset_take_lock(&b, &older), 0) << "the older context waits, it is never told to back off";
        trace.push_back("older holds both");
        // Keeps both locks for a while, so the younger context is really made to wait for a during
        // its back-off.
        Delay(2);
        drm_modeset_unlock_ctx_locks(&older);
        drm_modeset_acquire_ctx_fini(&older);
        // The thread uses locks and variables of this scope by reference, so the scope must not
        // end before it is done.
        wait_until(younger_done);

        EXPECT_EQ(younger_backoffs, 1);
        EXPECT_EQ(trace, (std::vector<std::string>{"younger backs off", "older holds both", "younger holds a",
                                                   "younger done"}));
        EXPECT_FALSE(drm_modeset_is_locked(&a));
        EXPECT_FALSE(drm_modeset_is_locked(&b));
        EXPECT_FALSE(board_has("WARNING")) << board();
    });
}

// Locking everything stores its context in the mode configuration, and the undo takes it from
// there. Without a stored context the undo only warns.
TEST_F(ModesetLocks, LockingEverythingTakesEveryLockAndItsUndoNeedsIt)
{
    kms_objects objs;
    run_kms([&](drm_dev* dev) {
        mode_config* c = &dev->mode_config;
        drm_kms_plane* p0 = objs.plane(dev, DRM_PLANE_TYPE_PRIMARY, 1);
        drm_kms_plane* p1 = objs.plane(dev, DRM_PLANE_TYPE_PRIMARY, 2);
        drm_kms_crtc* c0 = objs.crtc(dev, p0);
        drm_kms_crtc* c1 = objs.crtc(dev, p1);
        // Private objects have locks of their own and are found through privobj_list, so this one
        // shows that the list is covered as well. It is a local and is unlinked at the end.
        drm_kms_private_obj priv;
        drm_kms_lock_setup(&priv.lock);
        list_add_tail(&priv.head, &c->privobj_list);

        drm_modeset_unlock_everything(dev);
        EXPECT_EQ(count_of(board(), "WARNING"), 1u) << "an undo without a lock-everything";

        drm_modeset_lock_everything(dev);
        ASSERT_NE(c->acquire_ctx, nullptr);
        for (drm_kms_lock* l : {&c->connection_mutex, &c0->mutex, &c1->mutex, &p0->mutex, &p1->mutex, &priv.lock})
            EXPECT_TRUE(drm_modeset_is_locked(l));
        EXPECT_TRUE(mutex_is_locked(&c->mutex));
        // Six modeset locks: connection_mutex, two CRTCs, two planes and the private object. The
        // configuration's mutex is an ordinary one and does not appear in the context's list.
        EXPECT_EQ(held_count(c->acquire_ctx), 6);
        // The board was not cleared, so the 1 is still the warning from the early undo.
        EXPECT_EQ(count_of(board(), "WARNING"), 1u) << "all locked: no further warning";

        drm_modeset_unlock_everything(dev);
        EXPECT_EQ(c->acquire_ctx, nullptr);
        for (drm_kms_lock* l : {&c->connection_mutex, &c0->mutex, &c1->mutex, &p0->mutex, &p1->mutex, &priv.lock})
            EXPECT_FALSE(drm_modeset_is_locked(l));
        EXPECT_FALSE(mutex_is_locked(&c->mutex));

        // Nothing held: a warning per CRTC, then connection_mutex and mode_config.mutex.
        machine().debug_board().clear();
        drm_modeset_assert_all_locked(dev);
        // Two CRTCs plus the two device locks make 4. Planes and the private object add no
        // warnings of their own.
        EXPECT_EQ(count_of(board(), "WARNING"), 4u) << board();
        list_del(&priv.head);
    });
}

// Without CRTCs only connection_mutex and the configuration's mutex are left to check: two
// warnings with neither held, none with both.
TEST_F(ModesetLocks, TheAllLockedCheckWithoutCrtcsLooksAtTheTwoDeviceLocks)
{
    run_kms([&](drm_dev* dev) {
        drm_modeset_assert_all_locked(dev);
        EXPECT_EQ(count_of(board(), "WARNING"), 2u);
        machine().debug_board().clear();
        zuv_mutex_acquire(&dev->mode_config.mutex);
        // A null context takes the lock on its own, outside any context, so it is released singly
        // below and there is nothing to back off from.
        ASSERT_EQ(drm_modeset_take_lock(&dev->mode_config.connection_mutex, nullptr), 0);
        drm_modeset_assert_all_locked(dev);
        EXPECT_FALSE(board_has("WARNING"));
        drm_modeset_release_lock(&dev->mode_config.connection_mutex);
        zuv_mutex_release(&dev->mode_config.mutex);
    });
}
