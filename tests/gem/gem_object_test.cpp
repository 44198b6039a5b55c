// Buffer objects: the deferred free path, cache coherency, the migration
// queries, reading a page and closing a file's handle.
#include "gem_support.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_mman.h"

#include <vantu/rbtree.h>

#include <string>
#include <vector>

using namespace vmod;
using namespace gem_test;

using GemObjects = GemTest;

namespace {

// Holds the driver's one-worker queue until released.
struct queue_blocker {
    // hold_queue gets only this member's address and works back to the whole blocker from it.
    work_item work;
    // The test thread writes go and the worker polls it, while running goes the other way;
    // volatile makes each poll read memory again.
    volatile bool go = false;
    volatile bool running = false;
};

// Runs on the queue's worker. It first sets running, which tells the test that the worker is
// occupied, then sleeps in one-tick steps until go is set. Nothing else on the one-worker queue
// can start in between.
void hold_queue(work_item* work)
{
    auto* b = container_of(work, &queue_blocker::work);
    b->running = true;
    while (!b->go)
        Delay(1);
}

}  // namespace

// With the worker held, dropping three objects can only queue them, so the count climbs while
// nothing is torn down. Letting the worker go runs the teardown, and an open RCU read section
// separates that step from the later freeing of the storage, so each can be checked alone.
TEST_F(GemObjects, FreedObjectsAreTornDownTogetherNewestFirstAndUncountedAfterRcu)
{
    run_gem([](gem_device& g) {
        vyra_device* dev = g.dev.get();
        // The worker reads this stack object until go is set, so it has to outlive hold_queue.
        queue_blocker blocker;
        work_item_setup(&blocker.work, hold_queue);
        ASSERT_TRUE(queue_work_item(WORK_CPU_ANY, dev->wq, &blocker.work));
        // Going on before running is set would leave it open whether the worker is really held
        // when the first object is put.
        while (!blocker.running)
            Delay(1);

        std::vector<std::string> order;
        store_log* logs[3];
        const char* names[] = {"first", "second", "third"};
        for (int i = 0; i < 3; i++) {
            logs[i] = &g.new_log();
            logs[i]->name = names[i];
            logs[i]->release_order = &order;
            // Pinning and unpinning once leaves the pages installed, so that teardown has
            // something to give back and the puts count below means something. The put then drops
            // the last reference.
            drm_vyra_gem_object* obj = g.object(PAGE_SIZE, &real_store, logs[i]);
            ASSERT_EQ(vyra_gem_object_lock_and_pin_pages(obj), 0);
            vyra_gem_object_unpin_pages(obj);
            vyra_gem_object_put(obj);
            EXPECT_EQ(atomic_read(&dev->mm.free_count), i + 1);
        }
        EXPECT_TRUE(order.empty()) << "nothing is torn down in the thread that let go";
        // The free work is queued but has not started, because the worker is still inside
        // hold_queue.
        EXPECT_TRUE(dev->mm.free_work.data & WORK_PENDING);

        // Callbacks wait for this reader: the storage stays counted.
        rcu_reader_enter();
        blocker.go = true;
        // Returns once both the blocker and the free work queued behind it are done, so the order
        // and the logs can be read without a race.
        workqueue_wait_idle(dev->wq);
        EXPECT_EQ(order, (std::vector<std::string>{"third", "second", "first"}));
        for (const store_log* l : logs)
            EXPECT_EQ(l->puts, 1) << "pages given back at teardown";
        // Teardown has run for all three, yet the count is still 3: it falls in the RCU callback
        // that frees the storage, not when the pages go back.
        EXPECT_EQ(atomic_read(&dev->mm.free_count), 3);
        rcu_reader_exit();
        // The read section has to be left first. Waiting for callbacks inside it would wait for
        // this very thread and never end.
        rcu_wait_for_callbacks();
        EXPECT_EQ(atomic_read(&dev->mm.free_count), 0);
        EXPECT_EQ(dev->mm.shrink_count, 0u);
    });
}

namespace {

// Counts calls of free_own_way. It sits at namespace scope because the callback receives only the
// object; the test resets it before use.
int own_frees;

// A store that tears its objects down its own way (as TTM does, later).
void free_own_way(drm_vyra_gem_object* obj)
{
    own_frees++;
    // Resources go first, while the object is intact. The storage follows after a grace period,
    // since RCU readers may still be looking at it, and the same callback brings the device's
    // free_count back down.
    vyra_gem_object_release_all(obj);
    call_rcu(&obj->free_node.rcu, vyra_gem_object_free_rcu);
}

// The delayed_free entry is what diverts the teardown. Release still goes through store_release,
// so the log shows how often the object was released.
const vyra_gem_backing_ops own_free_store = {
    .get_pages = frames_get_pages,
    .put_pages = frames_put_pages,
    .delayed_free = free_own_way,
    .release = store_release,
    .name = "test_own_free",
};

}  // namespace

TEST_F(GemObjects, AStoresOwnDelayedFreeTakesOverTheTeardown)
{
    run_gem([](gem_device& g) {
        own_frees = 0;
        store_log& log = g.new_log();
        drm_vyra_gem_object* obj = g.object(PAGE_SIZE, &own_free_store, &log, 0);
        vyra_gem_object_put(obj);
        // The put only hands the object to the deferred path; the flush makes that path run before
        // the counters are read.
        vyra_gem_flush_free_objects(g.dev.get());
        EXPECT_EQ(own_frees, 1);
        // A count of 2 would mean that the common teardown ran as well as the store's own.
        EXPECT_EQ(log.releases, 1) << "once, by the store's own path";
        rcu_wait_for_callbacks();
        EXPECT_EQ(atomic_read(&g.dev->mm.free_count), 0);
    });
}

// One object is taken through all levels in turn, with the device's LLC flag rewritten before each
// step. The resulting level, coherency bits and dirty mark are compared with the table.
TEST_F(GemObjects, CacheCoherencyFollowsTheLevelAndTheLlc)
{
    struct coherency_case {
        bool llc;
        u32 level;
        u32 coherent;
        // Expected dirty mark after the call. In this table it is true exactly where
        // VYRA_COHERENT_WRITE is missing, since CPU writes may then linger in the cache.
        bool dirty;
    } cases[] = {
        {true, VYRA_CACHE_NONE, VYRA_COHERENT_READ, true},  // reads snoop the LLC, writes need a flush
        {false, VYRA_CACHE_NONE, 0, true},
        {true, VYRA_CACHE_LLC, VYRA_COHERENT_READ | VYRA_COHERENT_WRITE, false},
        {false, VYRA_CACHE_LLC, VYRA_COHERENT_READ | VYRA_COHERENT_WRITE, false},
        {true, VYRA_CACHE_L3_LLC, VYRA_COHERENT_READ | VYRA_COHERENT_WRITE, false},
        {false, VYRA_CACHE_WT, VYRA_COHERENT_READ | VYRA_COHERENT_WRITE, false},
    };
    run_gem([&](gem_device& g) {
        store_log& log = g.new_log();
        drm_vyra_gem_object* obj = g.object(PAGE_SIZE, &real_store, &log);
        for (const auto& c : cases) {
            g.dev->__info.has_llc = c.llc;
            // Starts from the opposite of the expected value, so the check passes only if the call
            // writes the field. For the first case the mark goes from 0 to 1.
            obj->cache_dirty = !c.dirty;
            vyra_gem_object_apply_cache_coherency(obj, c.level);
            EXPECT_EQ(obj->cache_level, c.level);
            EXPECT_EQ(obj->cache_coherent, c.coherent) << "llc " << c.llc << " level " << c.level;
            EXPECT_EQ(obj->cache_dirty, c.dirty) << "llc " << c.llc << " level " << c.level;
        }
        vyra_gem_object_put(obj);
    });
}

namespace {

// How often record_migrate ran and the last region it was given. The count also shows when a
// migration was refused, or settled, before reaching the store.
int migrations;
gpu_memory_region* migrated_to;

// Only records the request and reports success. The object's region is left alone, so an object
// \"migrated\" here still holds its reference to the old region.
int record_migrate(drm_vyra_gem_object*, gpu_memory_region* mem)
{
    migrations++;
    migrated_to = mem;
    return 0;
}

const vyra_gem_backing_ops migrating_store = {
    .get_pages = frames_get_pages,
    .put_pages = frames_put_pages,
    .migrate = record_migrate,
    .release = store_release,
    .name = "test_migrating",
};

// All callbacks are null. The tests use such a region for its range, type, window and reference
// count and never allocate from it.
const gpu_memory_region_ops plain_region_ops = {};

}  // namespace

// Three objects in system memory differ in one respect each: a kernel object and a user object
// whose store can migrate, and one whose store cannot. The queries are asked first without pages,
// then with a placement list, then with pinned pages, and finally migrations are carried out.
TEST_F(GemObjects, MigrationQueriesFollowRegionsPlacementsAndPins)
{
    run_gem([](gem_device& g) {
        vyra_device* dev = g.dev.get();
        gpu_memory_region* smem = gpu_memory_region_create(dev, 0, 1 << 20, PAGE_SIZE, 0, INTEL_MEMORY_SYSTEM, 0,
                                                           &plain_region_ops);
        gpu_memory_region* stolen = gpu_memory_region_create(dev, 1 << 20, 1 << 20, PAGE_SIZE, 0,
                                                             INTEL_MEMORY_STOLEN_SYSTEM, 0, &plain_region_ops);
        ASSERT_FALSE(IS_ERR(smem));
        ASSERT_FALSE(IS_ERR(stolen));
        // Regions are found by their id in this table. Only these two slots are filled, which is
        // what makes INTEL_REGION_LMEM an empty slot below.
        dev->mm.regions[INTEL_REGION_SMEM] = smem;
        dev->mm.regions[INTEL_REGION_STOLEN_SMEM] = stolen;

        store_log& log = g.new_log();
        drm_vyra_gem_object* kernel_obj = g.object(PAGE_SIZE, &migrating_store, &log, 0);
        drm_vyra_gem_object* user_obj = g.object(PAGE_SIZE, &migrating_store, &log, 0, OBJ_USER);
        drm_vyra_gem_object* fixed = g.object(PAGE_SIZE, &frames_store, &log, 0);
        for (drm_vyra_gem_object* obj : {kernel_obj, user_obj, fixed})
            vyra_gem_object_attach_region(obj, smem);
        // One reference from creation and one for each of the three attached objects.
        EXPECT_EQ(smem->refcount, 4);

        // The first case holds although the store has no migrate callback, because staying in
        // place needs no move. The two stolen-memory cases with migrating_store differ only in
        // OBJ_USER: a user object may go only where its placement list allows.
        struct can_case {
            const char* name;
            drm_vyra_gem_object* obj;
            u32 id;
            bool can;
        } cases[] = {
            {"to its own region", fixed, INTEL_REGION_SMEM, true},
            {"to an empty slot", kernel_obj, INTEL_REGION_LMEM, false},
            {"to no slot", kernel_obj, 7, false},
            {"a kernel object", kernel_obj, INTEL_REGION_STOLEN_SMEM, true},
            {"a user object without placements", user_obj, INTEL_REGION_STOLEN_SMEM, false},
            {"a store that cannot migrate", fixed, INTEL_REGION_STOLEN_SMEM, false},
        };
        for (const auto& c : cases)
            EXPECT_EQ(vyra_gem_object_can_migrate(c.obj, c.id), c.can) << c.name;

        // The object stores just the pointer to this local array, so the list has to be detached
        // again before the object is torn down.
        gpu_memory_region* placements[] = {smem, stolen};
        user_obj->mm.placements = placements;
        user_obj->mm.n_placements = 2;
        EXPECT_TRUE(vyra_gem_object_can_migrate(user_obj, INTEL_REGION_STOLEN_SMEM)) << "among its placements";
        // Two placements make an object migratable. The kernel object has none and is not,
        // although can_migrate allows it to be moved to a named region.
        EXPECT_TRUE(vyra_gem_object_migratable(user_obj));
        EXPECT_FALSE(vyra_gem_object_migratable(kernel_obj));
        EXPECT_TRUE(vyra_gem_object_placement_possible(user_obj, INTEL_MEMORY_STOLEN_SYSTEM));
        EXPECT_FALSE(vyra_gem_object_placement_possible(user_obj, INTEL_MEMORY_LOCAL));

        // Pinned pages keep it where it is, but its own region is still fine.
        ASSERT_EQ(vyra_gem_object_lock_and_pin_pages(kernel_obj), 0);
        EXPECT_FALSE(vyra_gem_object_evictable(kernel_obj));
        EXPECT_FALSE(vyra_gem_object_can_migrate(kernel_obj, INTEL_REGION_STOLEN_SMEM));
        EXPECT_TRUE(vyra_gem_object_can_migrate(kernel_obj, INTEL_REGION_SMEM));
        // The refusal comes before the store is asked; the migrations count of 1 further down
        // would otherwise be 2.
        EXPECT_EQ(vyra_gem_object_migrate(kernel_obj, nullptr, INTEL_REGION_STOLEN_SMEM), -EINVAL);
        EXPECT_TRUE(vyra_gem_object_placement_possible(kernel_obj, INTEL_MEMORY_SYSTEM)) << "it has pages";
        vyra_gem_object_unpin_pages(kernel_obj);
        EXPECT_TRUE(vyra_gem_object_evictable(kernel_obj));

        // The pages are still installed but no longer pinned, and that is enough for the move to
        // be allowed.
        EXPECT_EQ(vyra_gem_object_migrate(kernel_obj, nullptr, INTEL_REGION_STOLEN_SMEM), 0);
        EXPECT_EQ(migrations, 1);
        EXPECT_EQ(migrated_to, stolen);
        // Succeeds without a store callback, as the object is already in the region asked for, and
        // the count stays at 1.
        EXPECT_EQ(vyra_gem_object_migrate(fixed, nullptr, INTEL_REGION_SMEM), 0) << "already there";
        EXPECT_EQ(vyra_gem_object_migrate(fixed, nullptr, INTEL_REGION_STOLEN_SMEM), -EINVAL);
        EXPECT_EQ(migrations, 1);
        EXPECT_FALSE(vyra_gem_object_placement_possible(fixed, INTEL_MEMORY_SYSTEM)) << "no pages";
        EXPECT_FALSE(vyra_gem_object_placement_possible(fixed, INTEL_MEMORY_LOCAL)) << "no I/O memory";

        // Takes the stack array away from the object before the last put, so that teardown never
        // meets a list it does not own.
        user_obj->mm.n_placements = 0;
        user_obj->mm.placements = nullptr;
        for (drm_vyra_gem_object* obj : {kernel_obj, user_obj, fixed})
            vyra_gem_object_put(obj);
        // The puts only queue the objects. Their region references are gone only after the
        // deferred teardown, so the count of 4 falls to 1 here and not earlier.
        g.drain();
        EXPECT_EQ(smem->refcount, 1) << "each object let go of its region";
        EXPECT_TRUE(list_empty(&smem->objects.list));
        gpu_memory_regions_put_all(dev);
    });
}

// Takes the three ways a read can go: through a mapping of the system page, through the region's
// I/O window, and refusal when the object allows neither.
TEST_F(GemObjects, ReadingFromAPageCopiesItsBytesWhereverTheyLive)
{
    run_gem([](gem_device& g) {
        // System pages, on a platform with and without an LLC.
        for (bool llc : {true, false}) {
            g.dev->__info.has_llc = llc;
            store_log& log = g.new_log();
            drm_vyra_gem_object* obj = g.object(2 * PAGE_SIZE, &real_store, &log);
            // At this level the object is coherent for reads with an LLC and not coherent at all
            // without one, so the two passes read under different cache rules.
            vyra_gem_object_apply_cache_coherency(obj, VYRA_CACHE_NONE);
            ASSERT_EQ(vyra_gem_object_lock_and_pin_pages(obj), 0);
            // Fills bytes 100 to 115 of page 1 through the page itself; the read below asks for
            // the same bytes by object offset, PAGE_SIZE + 100.
            auto* bytes = static_cast<u8*>(kmap_local(vyra_gem_object_page_at(obj, 1)));
            for (u32 i = 0; i < 16; i++)
                bytes[100 + i] = static_cast<u8>(i * 3);
            kunmap_local_addr(bytes);
            u8 got[16] = {};
            EXPECT_EQ(vyra_gem_object_read_from_page(obj, PAGE_SIZE + 100, got, 16), 0);
            for (u32 i = 0; i < 16; i++)
                EXPECT_EQ(got[i], i * 3) << "llc " << llc;
            vyra_gem_object_unpin_pages(obj);
            vyra_gem_object_put(obj);
        }

        // Device memory through the region's window: page 1 of the made-up
        // frames lies two frames into the region.
        std::vector<u8> window(4 * PAGE_SIZE);
        // The pattern repeats every 256 bytes, so the bytes read settle the offset within a page,
        // and the address check further down settles which page it is.
        for (size_t i = 0; i < window.size(); i++)
            window[i] = static_cast<u8>(i * 7);
        // The region starts at the first made-up frame, so an address minus the region's start is
        // the offset into the window.
        gpu_memory_region* lmem = gpu_memory_region_create(g.dev.get(), fake_first_frame << PAGE_SHIFT,
                                                           4 * PAGE_SIZE, PAGE_SIZE, 0, INTEL_MEMORY_LOCAL, 0,
                                                           &plain_region_ops);
        ASSERT_FALSE(IS_ERR(lmem));
        // Ordinary memory stands behind the I/O window. It belongs to the vector, which must
        // outlive every read through the region.
        lmem->io_map.vaddr = window.data();
        store_log& io_log = g.new_log();
        drm_vyra_gem_object* io = g.object(2 * PAGE_SIZE, &frames_store, &io_log, MEM_IOMEM);
        vyra_gem_object_attach_region(io, lmem);
        ASSERT_EQ(vyra_gem_object_lock_and_pin_pages(io), 0);
        u8 got[8] = {};
        // Object offset PAGE_SIZE + 8 becomes window offset 2 * PAGE_SIZE + 8, because of the hole
        // between the first two runs of frames.
        EXPECT_EQ(vyra_gem_object_read_from_page(io, PAGE_SIZE + 8, got, 8), 0);
        for (u32 i = 0; i < 8; i++)
            EXPECT_EQ(got[i], static_cast<u8>((2 * PAGE_SIZE + 8 + i) * 7));
        EXPECT_EQ(vyra_gem_object_lmem_io_address(io, 1), window.data() + 2 * PAGE_SIZE);
        EXPECT_TRUE(vyra_gem_object_in_local_memory(io));
        vyra_gem_object_unpin_pages(io);
        vyra_gem_object_put(io);

        // No CPU access at all (stolen, physically contiguous).
        store_log& none_log = g.new_log();
        // With neither MEM_STRUCT_PAGES nor MEM_IOMEM there is no way to reach the contents, even
        // though the pages are there and pinned.
        drm_vyra_gem_object* none = g.object(PAGE_SIZE, &frames_store, &none_log, 0);
        ASSERT_EQ(vyra_gem_object_lock_and_pin_pages(none), 0);
        EXPECT_EQ(vyra_gem_object_read_from_page(none, 0, got, 8), -ENODEV);
        EXPECT_FALSE(vyra_gem_object_in_local_memory(none)) << "no region";
        vyra_gem_object_unpin_pages(none);
        vyra_gem_object_put(none);
        // The I/O object keeps its region until the deferred teardown has run, so the test's own
        // reference is dropped after the drain.
        g.drain();
        gpu_memory_region_put(lmem);
    });
}

TEST_F(GemObjects, ClosingAFilesHandleWithdrawsOnlyThatFilesMappingGrant)
{
    run_gem([](gem_device& g) {
        // These values serve only as identities to grant and withdraw by. Nothing lies behind
        // them, so they must not be dereferenced.
        auto* file_a = reinterpret_cast<drm_file_priv*>(0x1000);
        auto* file_b = reinterpret_cast<drm_file_priv*>(0x2000);
        store_log& log = g.new_log();
        drm_vyra_gem_object* obj = g.object(PAGE_SIZE, &real_store, &log);

        // Two mapping types of the object, each granted to both files.
        for (u32 type = 1; type <= 2; type++) {
            // Allocated from the kernel heap because the object's teardown frees the record;
            // zeroing gives an empty offset node.
            auto* mmo = static_cast<vyra_mmap_offset*>(kzalloc(sizeof(vyra_mmap_offset), ALLOC_KERNEL));
            mmo->obj = obj;
            mmo->mmap_type = type;
            ASSERT_EQ(drm_mmap_offset_add(&g.offsets, &mmo->vma_node, 1), 0);
            ASSERT_EQ(drm_vma_node_grant_file(&mmo->vma_node, file_a), 0);
            ASSERT_EQ(drm_vma_node_grant_file(&mmo->vma_node, file_b), 0);
            // Walks to the rightmost free link. That keeps the tree sorted because the types are
            // inserted in rising order: type 1 becomes the root and type 2 its right child.
            rb_tree_node** link = &obj->mmo_tree.node;
            rb_tree_node* parent = nullptr;
            while (*link) {
                parent = *link;
                link = &parent->right;
            }
            rb_link_node(&mmo->offset, parent, link);
            // Linking only hangs the node in place; this second step restores the tree's balance
            // and has to follow it.
            rb_insert_rebalance(&mmo->offset, &obj->mmo_tree);
        }

        vyra_gem_object_close(&obj->base, file_a);
        int nodes = 0;
        for (rb_tree_node* n = rb_leftmost_node(&obj->mmo_tree); n; n = rb_successor(n), nodes++) {
            vyra_mmap_offset* mmo = rb_entry(n, &vyra_mmap_offset::offset);
            EXPECT_FALSE(drm_vma_node_allows_file(&mmo->vma_node, file_a));
            EXPECT_TRUE(drm_vma_node_allows_file(&mmo->vma_node, file_b));
            // Takes back the other grant once it has been checked, so neither node carries a file
            // when the object is torn down.
            drm_vma_node_withdraw_file(&mmo->vma_node, file_b);
        }
        // Without this count an empty tree would pass, since the checks in the loop would not run
        // at all.
        EXPECT_EQ(nodes, 2);

        // Teardown takes the records out of the offset manager and frees
        // them; a record left behind would trouble the manager's teardown.
        vyra_gem_object_put(obj);
        g.drain();
    });
    // Looked at after run_gem has returned, because the message would be written while the offset
    // manager is taken down.
    EXPECT_FALSE(board_has("Memory manager not clean"));
}
