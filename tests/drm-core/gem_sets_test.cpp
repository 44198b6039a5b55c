// GEM objects mapped into a process by their mmap offset, the page array of
// a memory-backed object, the reservations of an object set locked
// together, and fences collected one per context.
#include "drm_core_support.h"

#include "dma-buf/fence_support.h"
#include "support/host_threads.h"

#include <drm/drm_gem.h>
#include <drm/drm_vma_manager.h>
#include <vantu/dma-resv.h>
#include <vantu/fs.h>
#include <vantu/mm.h>
#include <vantu/slab.h>
#include <vantu/ww_mutex.h>
#include <vantu/xarray.h>

#include <set>
#include <utility>

using namespace vmod;

namespace {

// Objects with fault operations (no map hook), or with a map hook that
// answers what gs_map_result says.
int gs_map_result;
int gs_map_calls;

int gs_map_hook(drm_gem_obj*, zuv_vm_area* vma)
{
    gs_map_calls++;
    if (!gs_map_result)
        vma->flags |= 0x40000;
    return gs_map_result;
}

// Any non-null table: the fault path is the host's.
const zuv_vm_ops* const gs_fault_ops = reinterpret_cast<const zuv_vm_ops*>(&gs_map_calls);

void gs_free(drm_gem_obj* obj)
{
    drm_gem_object_base_release(obj);
    kfree(obj);
}

const drm_gem_obj_funcs gs_fault_funcs = {.free = gs_free, .vm_ops = gs_fault_ops};
const drm_gem_obj_funcs gs_hook_funcs = {.free = gs_free, .mmap = gs_map_hook};
const drm_gem_obj_funcs gs_bare_funcs = {.free = gs_free};

drm_gem_obj* gs_object(drm_dev* dev, u32 size, const drm_gem_obj_funcs* funcs, bool shmem = false)
{
    auto* obj = static_cast<drm_gem_obj*>(kzalloc(sizeof(drm_gem_obj), ALLOC_KERNEL));
    obj->funcs = funcs;
    if (shmem)
        EXPECT_EQ(drm_gem_object_init_shmem(dev, obj, size), 0);
    else
        drm_gem_object_init_private(dev, obj, size);
    return obj;
}

u32 gs_refs(drm_gem_obj* obj) { return refcount_get_value(&obj->refcount); }

zuv_vm_area gs_area(u32 pgoff, u32 pages)
{
    return {0x10000000, 0x10000000 + pages * 4096, pgoff, 0, nullptr, nullptr, nullptr};
}

std::set<std::pair<u64, u64>> gs_points(xa_tree* fences)
{
    std::set<std::pair<u64, u64>> out;
    u32 index = 0;
    for (void* e = xa_find_from(fences, &index, ~0u, XA_PRESENT); e;
         e = xa_find_next(fences, &index, ~0u, XA_PRESENT))
        out.insert({static_cast<dma_fence_base*>(e)->context, static_cast<dma_fence_base*>(e)->seqno});
    return out;
}

void gs_drop_all(xa_tree* fences)
{
    u32 index = 0;
    for (void* e = xa_find_from(fences, &index, ~0u, XA_PRESENT); e;
         e = xa_find_next(fences, &index, ~0u, XA_PRESENT))
        dma_fence_drop(static_cast<dma_fence_base*>(e));
    xa_teardown(fences);
}

}  // namespace

class GemSets : public DrmCoreTest {
protected:
    void with_device(std::function<void(drm_dev*, drm_file_priv*, drm_file_priv*)> body)
    {
        run_core([&] {
            drm_dev* dev = new_device();
            ASSERT_NE(dev, nullptr);
            drm_file_priv* a = drm_file_alloc(dev->primary);
            drm_file_priv* b = drm_file_alloc(dev->primary);
            body(dev, a, b);
            drm_file_destroy(a);
            drm_file_destroy(b);
            release_gpu_resources();
        });
    }
};

// A mapping must start at an object's offset, fit in it and come from a
// file that holds a handle; it then holds an object reference.
TEST_F(GemSets, UserMappingsResolveTheOffsetAndHoldTheObject)
{
    with_device([&](drm_dev* dev, drm_file_priv* a, drm_file_priv* b) {
        drm_gem_obj* obj = gs_object(dev, 2 * 4096, &gs_fault_funcs);
        ASSERT_EQ(drm_gem_offset_make(obj), 0);
        u32 handle;
        ASSERT_EQ(drm_gem_handle_new(a, obj, &handle), 0);
        drm_gem_object_unref(obj);  // the handle keeps it
        const u32 start = static_cast<u32>(drm_vma_node_start(&obj->vma_node));
        zuv_file fa{}, fb{};
        fa.private_data = a;
        fb.private_data = b;

        const struct {
            const char* what;
            zuv_file* file;
            u32 pgoff, pages;
            int result;
        } cases[] = {
            {"the whole object", &fa, start, 2, 0},
            {"its first page", &fa, start, 1, 0},
            {"from inside the object", &fa, start + 1, 1, -EINVAL},
            {"longer than the object", &fa, start, 3, -EINVAL},
            {"no object there", &fa, start + 100, 1, -EINVAL},
            {"a file without a handle", &fb, start, 2, -EACCES},
        };
        for (const auto& c : cases) {
            zuv_vm_area vma = gs_area(c.pgoff, c.pages);
            const u32 before = gs_refs(obj);
            EXPECT_EQ(drm_gem_user_map(c.file, &vma), c.result) << c.what;
            if (c.result) {
                EXPECT_EQ(gs_refs(obj), before) << c.what;
                continue;
            }
            EXPECT_EQ(vma.private_data, obj) << c.what;
            EXPECT_EQ(vma.ops, gs_fault_ops) << c.what;
            EXPECT_EQ(vma.flags & 0x4044400u, 0x4044400u) << "I/O, page frames, no expand, no dump";
            EXPECT_EQ(vma.page_prot & 0x98u, 0x8u) << "write-combined: " << c.what;
            EXPECT_EQ(vma.page_prot & 0x7u, 0x7u) << "present, writable, user: " << c.what;
            EXPECT_EQ(gs_refs(obj), before + 1) << c.what;
            drm_gem_user_map_open(&vma);  // a copy of the mapping
            EXPECT_EQ(gs_refs(obj), before + 2);
            drm_gem_user_map_close(&vma);
            drm_gem_user_map_close(&vma);
            EXPECT_EQ(gs_refs(obj), before);
        }

        dev->unplugged = true;
        zuv_vm_area vma = gs_area(start, 2);
        EXPECT_EQ(drm_gem_user_map(&fa, &vma), -ENODEV);
        dev->unplugged = false;
        EXPECT_EQ(drm_gem_handle_remove(a, handle), 0);
    });
}

// An object's own map hook decides; without it and without fault
// operations there is nothing to map with.
TEST_F(GemSets, MappingAnObjectThroughItsHookOrNotAtAll)
{
    with_device([&](drm_dev* dev, drm_file_priv*, drm_file_priv*) {
        for (int result : {0, -ENOMEM}) {
            drm_gem_obj* obj = gs_object(dev, 4096, &gs_hook_funcs);
            gs_map_result = result;
            gs_map_calls = 0;
            zuv_vm_area vma = gs_area(0, 1);
            EXPECT_EQ(drm_gem_user_map_object(obj, 4096, &vma), result);
            EXPECT_EQ(gs_map_calls, 1);
            EXPECT_EQ(gs_refs(obj), result ? 1u : 2u);
            if (!result)
                drm_gem_user_map_close(&vma);
            drm_gem_object_unref(obj);
        }
        drm_gem_obj* bare = gs_object(dev, 4096, &gs_bare_funcs);
        zuv_vm_area vma = gs_area(0, 1);
        EXPECT_EQ(drm_gem_user_map_object(bare, 4096, &vma), -EINVAL);
        EXPECT_EQ(gs_refs(bare), 1u);
        drm_gem_object_unref(bare);
    });
}

// A hook that leaves the mapping free to grow is warned about, under the
// base's label, and the mapping still stands.
TEST_F(GemSets, AMapHookThatLeavesTheMappingExpandableIsWarnedAbout)
{
    with_device([&](drm_dev* dev, drm_file_priv*, drm_file_priv*) {
        static const drm_gem_obj_funcs expandable = {
            .free = gs_free, .mmap = [](drm_gem_obj*, zuv_vm_area*) { return 0; }};
        drm_gem_obj* obj = gs_object(dev, 4096, &expandable);
        zuv_vm_area vma = gs_area(0, 1);
        EXPECT_EQ(drm_gem_user_map_object(obj, 4096, &vma), 0);
        EXPECT_TRUE(board_has("WARNING: at drm_gem:1047")) << board();
        drm_gem_user_map_close(&vma);
        drm_gem_object_unref(obj);
    });
}

// Every page of a memory-backed object, held until put; written bytes
// are what the backing file holds.
TEST_F(GemSets, ThePagesOfAMemoryBackedObject)
{
    with_device([&](drm_dev* dev, drm_file_priv*, drm_file_priv*) {
        drm_gem_obj* obj = gs_object(dev, 3 * 4096, &gs_bare_funcs, true);
        page** pages = drm_gem_pages_get_all(obj);
        ASSERT_FALSE(IS_ERR(pages));
        for (u32 i = 0; i < 3; i++) {
            ASSERT_NE(pages[i], nullptr);
            EXPECT_GE(pages[i]->ref_count, 2) << "the file's and the array's";
        }
        auto* p = static_cast<u8*>(kmap_local(pages[1]));
        p[7] = 0x5c;
        kunmap_local_addr(p);
        page** again = drm_gem_pages_get_all(obj);
        ASSERT_FALSE(IS_ERR(again));
        EXPECT_EQ(again[1], pages[1]) << "the same backing page";
        const s32 held = pages[1]->ref_count;
        drm_gem_pages_put_all(obj, again, true, true);
        EXPECT_EQ(pages[1]->ref_count, held - 1);
        drm_gem_pages_put_all(obj, pages, false, false);
        drm_gem_object_unref(obj);

        drm_gem_obj* private_obj = gs_object(dev, 4096, &gs_bare_funcs);
        page** none = drm_gem_pages_get_all(private_obj);
        ASSERT_TRUE(IS_ERR(none));
        EXPECT_EQ(PTR_ERR(none), -EINVAL);
        EXPECT_TRUE(board_has("WARNING: at drm_gem:541")) << "an object without a backing file is misuse";
        drm_gem_object_unref(private_obj);

        // A size off the page grid is warned about; its whole pages are used.
        drm_gem_obj* odd = gs_object(dev, 2 * 4096, &gs_bare_funcs, true);
        odd->size = 4096 + 100;
        page** one = drm_gem_pages_get_all(odd);
        ASSERT_FALSE(IS_ERR(one));
        EXPECT_TRUE(board_has("WARNING: at drm_gem:551")) << board();
        drm_gem_pages_put_all(odd, one, false, false);
        EXPECT_TRUE(board_has("WARNING: at drm_gem:614")) << board();
        odd->size = 2 * 4096;
        drm_gem_object_unref(odd);
    });
}

// The whole set or nothing: an object named twice fails with nothing left
// locked.
TEST_F(GemSets, ReservationsOfASetAreLockedTogether)
{
    with_device([&](drm_dev* dev, drm_file_priv*, drm_file_priv*) {
        drm_gem_obj* objs[3] = {gs_object(dev, 4096, &gs_bare_funcs), gs_object(dev, 4096, &gs_bare_funcs),
                                gs_object(dev, 4096, &gs_bare_funcs)};
        ww_acquire_ctx ctx;
        ASSERT_EQ(drm_gem_resv_lock_many(objs, 3, &ctx), 0);
        for (drm_gem_obj* o : objs)
            EXPECT_TRUE(ww_mutex_is_locked(&o->resv->lock));
        drm_gem_resv_unlock_many(objs, 3, &ctx);
        for (drm_gem_obj* o : objs)
            EXPECT_FALSE(ww_mutex_is_locked(&o->resv->lock));

        drm_gem_obj* twice[3] = {objs[0], objs[1], objs[0]};
        EXPECT_EQ(drm_gem_resv_lock_many(twice, 3, &ctx), -EALREADY);
        for (drm_gem_obj* o : objs)
            EXPECT_FALSE(ww_mutex_is_locked(&o->resv->lock));
        for (drm_gem_obj* o : objs)
            drm_gem_object_unref(o);
    });
}

// One fence per context, the later one; the implicit form takes every
// After backing off, the lock that lost is held first; a later failure
// lets it go with the others.
TEST_F(GemSets, AFailureAfterBackingOffLeavesNothingLocked)
{
    with_device([&](drm_dev* dev, drm_file_priv*, drm_file_priv*) {
        drm_gem_obj* x = gs_object(dev, 4096, &gs_bare_funcs);
        drm_gem_obj* y = gs_object(dev, 4096, &gs_bare_funcs);
        bool x_locked = false, let_go = false, done_older = false;
        spawn(machine(), "older", [&] {
            ww_acquire_ctx older;
            ww_acquire_start(&older, &reservation_ww_class);
            EXPECT_EQ(ww_mutex_acquire(&x->resv->lock, &older), 0);
            x_locked = true;
            Delay(5);
            let_go = true;
            ww_mutex_release(&x->resv->lock);
            ww_acquire_finish(&older);
            done_older = true;
        });
        wait_until(x_locked);
        // y, then x (held by the older context: back off and wait for it),
        // then y again, which this context already holds.
        drm_gem_obj* set[3] = {y, x, y};
        ww_acquire_ctx ctx;
        EXPECT_EQ(drm_gem_resv_lock_many(set, 3, &ctx), -EALREADY);
        EXPECT_TRUE(let_go) << "x was waited for";
        wait_until(done_older);
        EXPECT_FALSE(ww_mutex_is_locked(&x->resv->lock)) << "the contended lock is let go";
        EXPECT_FALSE(ww_mutex_is_locked(&y->resv->lock));
        drm_gem_object_unref(x);
        drm_gem_object_unref(y);
    });
}

// fence for a write and the exclusive one for a read.
TEST_F(GemSets, FencesAreCollectedOnePerContext)
{
    with_device([&](drm_dev* dev, drm_file_priv*, drm_file_priv*) {
        const u64 ctx = dma_fence_alloc_contexts(3);
        xa_tree fences = {XA_FLAGS_ALLOC, nullptr};
        EXPECT_EQ(drm_gem_fence_xa_merge(&fences, nullptr), 0);
        EXPECT_EQ(drm_gem_fence_xa_merge(&fences, test_fence_new(ctx, 5)), 0);
        EXPECT_EQ(drm_gem_fence_xa_merge(&fences, test_fence_new(ctx, 3)), 0);  // earlier: dropped
        EXPECT_EQ(drm_gem_fence_xa_merge(&fences, test_fence_new(ctx + 1, 1)), 0);
        EXPECT_EQ(drm_gem_fence_xa_merge(&fences, test_fence_new(ctx + 1, 2)), 0);  // later: replaces
        // 32-bit sequence numbers wrap: 2 comes after 0xfffffff0.
        EXPECT_EQ(drm_gem_fence_xa_merge(&fences, test_fence_new(ctx + 2, 0xfffffff0)), 0);
        EXPECT_EQ(drm_gem_fence_xa_merge(&fences, test_fence_new(ctx + 2, 0x2)), 0);
        EXPECT_EQ(gs_points(&fences), (std::set<std::pair<u64, u64>>{{ctx, 5}, {ctx + 1, 2}, {ctx + 2, 2}}));
        gs_drop_all(&fences);

        drm_gem_obj* obj = gs_object(dev, 4096, &gs_bare_funcs);
        const u64 other = dma_fence_alloc_contexts(2);
        dma_fence_base* exclusive = test_fence_new(other, 1);
        dma_fence_base* shared = test_fence_new(other + 1, 1);
        ASSERT_EQ(ww_mutex_acquire(&obj->resv->lock, nullptr), 0);
        dma_resv_set_exclusive(obj->resv, exclusive);
        ASSERT_EQ(dma_resv_reserve_shared_slots(obj->resv, 1), 0);
        dma_resv_add_shared(obj->resv, shared);
        ww_mutex_release(&obj->resv->lock);
        for (bool write : {false, true}) {
            fences = {XA_FLAGS_ALLOC, nullptr};
            EXPECT_EQ(drm_gem_fence_xa_merge_implicit(&fences, obj, write), 0);
            std::set<std::pair<u64, u64>> want = {{other, 1}};
            if (write)
                want.insert({other + 1, 1});
            EXPECT_EQ(gs_points(&fences), want) << (write ? "write" : "read");
            gs_drop_all(&fences);
        }
        for (dma_fence_base* f : {exclusive, shared})
            dma_fence_mark_signaled(f);
        drm_gem_object_unref(obj);
        dma_fence_drop(exclusive);
        dma_fence_drop(shared);
    });
}
