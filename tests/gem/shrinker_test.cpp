// The shrinker: which objects a shrink releases under which flags, its
// target, the hold count that keeps objects off its lists, locking through
// an acquire context, and the callbacks the host would call.
#include "gem_support.h"

#include "support/host_threads.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_shrinker.h"
#include "drivers/gpu/drm/vyra/vyra_gem.h"
#include "drivers/gpu/drm/vyra/vyra_gem_ww.h"

#include <vantu/mm.h>

#include <string>
#include <vector>

using namespace vmod;
using namespace gem_test;

namespace {

using Shrinker = GemTest;

// Pages the shrinker's lists hold, as its count callback reports them.
u32 shk_listed_pages(vyra_device* dev)
{
    shrink_control sc = {};
    return vyra_gem_shrinker_count(&dev->mm.shrinker, &sc);
}

}  // namespace

TEST_F(Shrinker, OnlyPurgeableObjectsGoAndFramebuffersOnlyWithTheActiveFlag)
{
    // The objects of every case (pages are distinct powers of two, so the
    // sums say which ones were looked at and released).
    struct shk_object {
        const char* name;
        u32 pages;
        bool purgeable;
        bool framebuffer;
        bool pinned;
        bool kernel_mapped;
    };
    const shk_object objects[] = {
        {"needed", 1, false, false, false, false},
        {"purgeable", 2, true, false, false, false},
        {"framebuffer", 4, true, true, false, false},
        {"pinned", 8, true, false, true, false},
        {"mapped", 16, true, false, false, true},
    };
    const struct {
        u32 flags;
        std::vector<std::string> released;
        u32 scanned;  // pages of the objects that passed the checks
    } cases[] = {
        // The purge list is walked whatever the flags.
        {0, {"purgeable", "mapped"}, 2 + 8 + 16},
        {VYRA_SHRINK_UNBOUND, {"purgeable", "mapped"}, 2 + 8 + 16},
        {VYRA_SHRINK_BOUND | VYRA_SHRINK_UNBOUND, {"purgeable", "mapped"}, 2 + 8 + 16},
        {VYRA_SHRINK_ACTIVE | VYRA_SHRINK_BOUND | VYRA_SHRINK_UNBOUND | VYRA_SHRINK_WRITEBACK,
         {"purgeable", "framebuffer", "mapped"}, 2 + 4 + 8 + 16},
        // Only objects with a mapping in the kernel's mapping area.
        {VYRA_SHRINK_VMAPS | VYRA_SHRINK_UNBOUND, {"mapped"}, 16},
    };
    run_gem([&](gem_device& g) {
        vyra_device* dev = g.dev.get();
        int tracker;  // stands for the display's record: only its presence counts
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << "flags 0x" << std::hex << c.flags);
            std::vector<drm_vyra_gem_object*> objs;
            for (const shk_object& o : objects) {
                drm_vyra_gem_object* obj = g.object_with_pages(o.pages * PAGE_SIZE, o.purgeable);
                ASSERT_NE(obj, nullptr);
                if (o.framebuffer)
                    obj->frontbuffer = reinterpret_cast<frontbuffer_tracker*>(&tracker);
                if (o.pinned)
                    ASSERT_EQ(vyra_gem_object_lock_and_pin_pages(obj), 0);
                if (o.kernel_mapped) {
                    ASSERT_FALSE(IS_ERR(vyra_gem_object_lock_and_map(obj, MAP_WB)));
                    vyra_gem_object_unpin_map(obj);
                }
                objs.push_back(obj);
            }
            ASSERT_EQ(shk_listed_pages(dev), 31u);

            u32 scanned = 0;
            long freed = vyra_gem_shrink(nullptr, dev, ~0u, &scanned, c.flags);

            std::vector<std::string> released;
            u32 released_pages = 0;
            for (size_t i = 0; i < objs.size(); i++) {
                if (log_of(objs[i])->puts) {
                    released.push_back(objects[i].name);
                    released_pages += objects[i].pages;
                    EXPECT_FALSE(vyra_gem_object_has_pages(objs[i]));
                }
            }
            EXPECT_EQ(released, c.released);
            EXPECT_EQ(freed, static_cast<long>(released_pages));
            EXPECT_EQ(scanned, c.scanned);
            EXPECT_EQ(shk_listed_pages(dev), 31u - released_pages) << "the others stay listed";

            for (size_t i = 0; i < objs.size(); i++) {
                if (objects[i].pinned)
                    vyra_gem_object_unpin_pages(objs[i]);
                objs[i]->frontbuffer = nullptr;
                vyra_gem_object_put(objs[i]);
            }
            g.drain();
            EXPECT_EQ(shk_listed_pages(dev), 0u);
        }
    });
}

TEST_F(Shrinker, TheWalkStopsOnceTheTargetIsFreedAndKeepsTheListOrder)
{
    run_gem([&](gem_device& g) {
        vyra_device* dev = g.dev.get();
        std::vector<drm_vyra_gem_object*> objs;
        for (int i = 0; i < 3; i++) {
            objs.push_back(g.object_with_pages(2 * PAGE_SIZE, true));
            ASSERT_NE(objs.back(), nullptr);
        }
        for (int round = 0; round < 3; round++) {
            u32 scanned = 0;
            EXPECT_EQ(vyra_gem_shrink(nullptr, dev, 1, &scanned, 0), 2) << round;
            EXPECT_EQ(scanned, 2u);
            for (int i = 0; i < 3; i++)
                EXPECT_EQ(log_of(objs[i])->puts, i <= round ? 1 : 0) << "round " << round << " object " << i;
        }
        EXPECT_EQ(vyra_gem_shrink(nullptr, dev, 1, nullptr, 0), 0) << "nothing left";
        for (drm_vyra_gem_object* obj : objs)
            vyra_gem_object_put(obj);
    });
}

TEST_F(Shrinker, HoldsOffTheListsCountAndTheLastReleaseRelistsTheObject)
{
    run_gem([&](gem_device& g) {
        vyra_device* dev = g.dev.get();
        drm_vyra_gem_object* obj = g.object_with_pages(4 * PAGE_SIZE, true);
        ASSERT_NE(obj, nullptr);
        ASSERT_EQ(shk_listed_pages(dev), 4u);
        vyra_gem_object_make_unshrinkable(obj);
        vyra_gem_object_make_unshrinkable(obj);
        EXPECT_EQ(shk_listed_pages(dev), 0u);
        vyra_gem_object_make_purgeable(obj);
        EXPECT_EQ(shk_listed_pages(dev), 0u) << "one hold is left";
        EXPECT_EQ(vyra_gem_shrink(nullptr, dev, ~0u, nullptr, VYRA_SHRINK_UNBOUND), 0) << "held: not found";
        vyra_gem_object_make_purgeable(obj);
        EXPECT_EQ(shk_listed_pages(dev), 4u);
        EXPECT_EQ(vyra_gem_shrink(nullptr, dev, ~0u, nullptr, VYRA_SHRINK_UNBOUND), 4);

        // A store the shrinker cannot take pages from is never listed.
        store_log log;
        drm_vyra_gem_object* frames = g.object(4 * PAGE_SIZE, &frames_store, &log);
        ASSERT_EQ(vyra_gem_object_lock_and_pin_pages(frames), 0);
        vyra_gem_object_unpin_pages(frames);
        vyra_gem_object_make_unshrinkable(frames);
        vyra_gem_object_make_shrinkable(frames);
        EXPECT_EQ(shk_listed_pages(dev), 0u);
        vyra_gem_object_put(frames);
        vyra_gem_object_put(obj);
        g.drain();
    });
}

TEST_F(Shrinker, AContextLocksThroughItselfAndOthersOnlyTryTheLock)
{
    run_gem([&](gem_device& g) {
        vyra_device* dev = g.dev.get();
        drm_vyra_gem_object* obj = g.object_with_pages(2 * PAGE_SIZE, true);
        ASSERT_NE(obj, nullptr);

        vyra_gem_ww_ctx ww;
        vyra_gem_ww_begin(&ww, true);
        ASSERT_EQ(vyra_gem_object_lock(obj, &ww), 0);
        // Without a context the shrink only tries the lock: a held object
        // is skipped and stays listed.
        EXPECT_EQ(vyra_gem_shrink(nullptr, dev, ~0u, nullptr, VYRA_SHRINK_UNBOUND), 0);
        EXPECT_TRUE(vyra_gem_object_has_pages(obj));
        EXPECT_EQ(shk_listed_pages(dev), 2u);
        // The holder's own shrink counts it as locked.
        EXPECT_EQ(vyra_gem_shrink(&ww, dev, ~0u, nullptr, VYRA_SHRINK_UNBOUND), 2);
        EXPECT_FALSE(vyra_gem_object_has_pages(obj));
        EXPECT_TRUE(vyra_gem_object_is_locked(obj)) << "the context keeps it";
        vyra_gem_ww_end(&ww);
        EXPECT_FALSE(vyra_gem_object_is_locked(obj));
        vyra_gem_object_put(obj);
    });
    EXPECT_FALSE(board_has("WARNING"));
}

// A younger context meeting an object an older one holds: the shrink ends
// with the back-off error, the object contended, nothing released and both
// objects still listed; after the back-off the same shrink releases them.
TEST_F(Shrinker, AContendedLockEndsTheShrinkWithTheBackOff)
{
    run_gem([&](gem_device& g) {
        vyra_device* dev = g.dev.get();
        drm_vyra_gem_object* held = g.object_with_pages(4 * PAGE_SIZE, true);
        drm_vyra_gem_object* other = g.object_with_pages(2 * PAGE_SIZE, true);
        ASSERT_TRUE(held && other);

        bool held_locked = false, younger_asked = false, done_older = false, done_younger = false;
        spawn(machine(), "older", [&] {
            vyra_gem_ww_ctx ww;
            vyra_gem_ww_begin(&ww, true);
            EXPECT_EQ(vyra_gem_object_lock(held, &ww), 0);
            held_locked = true;
            wait_until(younger_asked);
            Delay(2);
            vyra_gem_ww_end(&ww);
            done_older = true;
        });
        spawn(machine(), "younger", [&] {
            wait_until(held_locked);
            vyra_gem_ww_ctx ww;
            vyra_gem_ww_begin(&ww, true);
            EXPECT_EQ(vyra_gem_object_lock(other, &ww), 0);
            younger_asked = true;
            u32 scanned = 0;
            EXPECT_EQ(vyra_gem_shrink(&ww, dev, ~0u, &scanned, VYRA_SHRINK_UNBOUND), -EDEADLK);
            EXPECT_EQ(ww.contended, held);
            EXPECT_EQ(scanned, 0u);
            EXPECT_TRUE(vyra_gem_object_has_pages(held));
            EXPECT_TRUE(vyra_gem_object_has_pages(other));
            EXPECT_EQ(shk_listed_pages(dev), 6u);

            // Both are still on the purge list: the same shrink finds both.
            EXPECT_EQ(vyra_gem_ww_relock_contended(&ww), 0);
            EXPECT_EQ(vyra_gem_shrink(&ww, dev, ~0u, &scanned, VYRA_SHRINK_UNBOUND), 6);
            EXPECT_EQ(scanned, 6u);
            vyra_gem_ww_end(&ww);
            done_younger = true;
        });
        wait_until(done_older);
        wait_until(done_younger);
        EXPECT_FALSE(vyra_gem_object_has_pages(held));
        EXPECT_FALSE(vyra_gem_object_has_pages(other));
        EXPECT_EQ(shk_listed_pages(dev), 0u);
        vyra_gem_object_put(held);
        vyra_gem_object_put(other);
        g.drain();
    });
    EXPECT_FALSE(board_has("WARNING")) << board();
}

TEST_F(Shrinker, TheHostCallbacksCountScanAndReport)
{
    run_gem([&](gem_device& g) {
        vyra_device* dev = g.dev.get();
        vyra_gem_shrinker_register(dev);
        EXPECT_EQ(dev->mm.shrinker.seeks, 2);

        shrink_control sc = {.nr_to_scan = 64, .nr_scanned = 0};
        EXPECT_EQ(vyra_gem_shrinker_scan(&dev->mm.shrinker, &sc), SHRINK_STOP) << "nothing to scan";

        drm_vyra_gem_object* gone = g.object_with_pages(4 * PAGE_SIZE, true);
        drm_vyra_gem_object* kept = g.object_with_pages(2 * PAGE_SIZE, false);
        drm_vyra_gem_object* pinned = g.object_with_pages(1 * PAGE_SIZE, false);
        ASSERT_TRUE(gone && kept && pinned);
        ASSERT_EQ(vyra_gem_object_lock_and_pin_pages(pinned), 0);

        // The batch moves halfway toward twice the average object size
        // each time, never below 128.
        const u32 batches[] = {2050, 1027, 515, 259, 131, 128, 128};
        for (u32 batch : batches) {
            EXPECT_EQ(vyra_gem_shrinker_count(&dev->mm.shrinker, &sc), 7u);
            EXPECT_EQ(dev->mm.shrinker.batch, batch);
        }

        sc = {.nr_to_scan = 64, .nr_scanned = 0};
        EXPECT_EQ(vyra_gem_shrinker_scan(&dev->mm.shrinker, &sc), 4u);
        EXPECT_EQ(sc.nr_scanned, 4u);
        EXPECT_FALSE(vyra_gem_object_has_pages(gone));

        // Out of memory: nothing more can go; what is left is reported.
        u32 freed = 5;
        EXPECT_EQ(vyra_gem_shrinker_oom(&dev->mm.oom_notifier, 0, &freed), 0);
        EXPECT_EQ(freed, 5u);
        EXPECT_TRUE(board_has("Purging GPU memory, 0 pages freed, 1 pages still pinned, 2 pages left available.\n"))
            << board();

        vyra_gem_object_unpin_pages(pinned);
        for (drm_vyra_gem_object* obj : {gone, kept, pinned})
            vyra_gem_object_put(obj);
        vyra_gem_shrinker_unregister(dev);
        g.drain();
    });
    EXPECT_FALSE(board_has("drm_WARN_ON"));
}

// Hibernation's freeze: the purgeable objects lose their pages (their owners
// recreate them after the restore), the others keep theirs.
TEST_F(Shrinker, FreezeDiscardsThePurgeableObjectsOnly)
{
    run_gem([&](gem_device& g) {
        vyra_device* dev = g.dev.get();
        drm_vyra_gem_object* needed = g.object_with_pages(2 * PAGE_SIZE, false);
        drm_vyra_gem_object* purgeable = g.object_with_pages(4 * PAGE_SIZE, true);
        ASSERT_NE(needed, nullptr);
        ASSERT_NE(purgeable, nullptr);
        vyra_gem_freeze(dev);
        EXPECT_FALSE(vyra_gem_object_has_pages(purgeable));
        EXPECT_TRUE(vyra_gem_object_has_pages(needed));
        EXPECT_EQ(shk_listed_pages(dev), 2u);
        vyra_gem_object_put(needed);
        vyra_gem_object_put(purgeable);
        g.drain();
    });
}
