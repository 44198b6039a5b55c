// The GT's batch pool: lending, returning on retirement and ageing out.
#include "drivers/gpu/drm/vyra/gt/intel_gt_buffer_pool.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_internal.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_object_types.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_pages.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_shrinker.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_types.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <vantu/errno.h>
#include <vantu/jiffies.h>
#include <vantu/sched.h>
#include <vantu/slab.h>
#include <vantu/timer.h>

namespace vmod {

namespace {

// Nodes unused for this long are freed.
constexpr u32 POOL_KEEP_JIFFIES = zuv_hz;
// The node may fail at once, without a warning: the caller has a way out.
constexpr alloc_flags POOL_ALLOC_NORETRY = 1u << 14;
constexpr alloc_flags POOL_NODE_ALLOC = ALLOC_KERNEL | ALLOC_NOWARN | POOL_ALLOC_NORETRY;

vyra_gt* pool_gt(gt_batch_pool* pool) { return container_of(pool, &vyra_gt::batch_pool); }

// The bucket index is the position of the highest set bit of the page count, capped at the last
// bucket. 5 pages give 31 - 29 = 2, and 16 pages give 4, which is cut to 3.
u32 bucket_for_size(u32 size)
{
    u32 pages = size / PAGE_SIZE;
    // __builtin_clz is undefined for 0, so a size below one page is sent to the last bucket before
    // the bit search.
    if (!pages)
        return BATCH_POOL_BUCKETS - 1;
    u32 n = 31 - static_cast<u32>(__builtin_clz(pages));
    return n < BATCH_POOL_BUCKETS - 1 ? n : BATCH_POOL_BUCKETS - 1;
}

// A second from now, rounded up to a whole second of the tick clock.
u32 pool_age_delay()
{
    u32 now = zuv_jiffies;
    u32 at = now + POOL_KEEP_JIFFIES;
    // Adds only what is missing to the next multiple of zuv_hz; the outer modulo makes that 0 on
    // an exact multiple. With zuv_hz 100 and now 250, at goes from 350 to 400 and the delay is 150
    // ticks.
    at += (zuv_hz - at % zuv_hz) % zuv_hz;
    return at - now;
}

void node_free_rcu(rcu_head* head)
{
    kfree(container_of(head, &batch_pool_node::rcu));
}

// The node must be in no bucket. The object and tracker go at once, only the node's memory waits
// for the grace period. Queuing rcu overwrites the union, so pool and free_next are unreadable
// afterwards.
void node_free(batch_pool_node* node)
{
    vyra_gem_object_put(node->obj);
    vyra_active_teardown(&node->active);
    call_rcu(&node->rcu, node_free_rcu);
}

// Frees the nodes of every bucket unused for keep jiffies: whether nodes
// remain.
bool batch_pool_free_older_than(gt_batch_pool* pool, u32 keep)
{
    bool active = false;
    for (list_head& bucket : pool->cache_list) {
        batch_pool_node* stale = nullptr;
        {
            // Stale nodes are only unlinked under the lock and chained through free_next; the
            // freeing itself runs after the lock is dropped.
            irq_lock_guard lock;
            u32 now = zuv_jiffies;
            // Returns go in at the head, so the walk from the tail meets the oldest node first and
            // can stop at the first one that is too young.
            list_head* pos = bucket.prev;
            while (pos != &bucket) {
                batch_pool_node* node = container_of(pos, &batch_pool_node::link);
                u32 age = node->age;
                // The unsigned difference stays right when the tick counter wraps: now 5 and age
                // 0xfffffffb give 10. A keep of 0 never stops the walk here, so the bucket is
                // emptied.
                if (!age || now - age < keep)
                    break;
                // Step on before list_del, as the walk still needs this node's prev link.
                pos = pos->prev;
                node->age = 0;
                list_del(&node->link);
                node->free_next = stale;
                stale = node;
            }
            active |= !list_empty(&bucket);
        }
        while (stale) {
            // free_next shares its storage with rcu, so it is read before node_free queues the
            // node.
            batch_pool_node* next = stale->free_next;
            node_free(stale);
            stale = next;
        }
    }
    return active;
}

void batch_pool_age_work(work_item* work)
{
    gt_batch_pool* pool = container_of(to_delayed_work(work), &gt_batch_pool::work);
    // The worker queues itself again only while nodes are left; after that the next retirement
    // starts it.
    if (batch_pool_free_older_than(pool, POOL_KEEP_JIFFIES))
        (void)queue_delayed_work(-1, system_wq, &pool->work, pool_age_delay());
}

void batch_pool_node_retire(vyra_active* ref)
{
    batch_pool_node* node = container_of(ref, &batch_pool_node::active);
    gt_batch_pool* pool = node->pool;
    // Undoes intel_gt_batch_pool_mark_used before the node is listed, since a listed node can be
    // claimed by another user at once.
    if (node->pinned) {
        vyra_gem_object_unpin_pages(node->obj);
        vyra_gem_object_make_purgeable(node->obj);
        node->pinned = 0;
    }
    {
        irq_lock_guard lock;
        // The bucket follows the object's real size, not the size last asked for, so a larger
        // object lent for a small request goes back where it belongs.
        list_add(&node->link, &pool->cache_list[bucket_for_size(static_cast<u32>(node->obj->base.size))]);
        // 0 marks a claimed node, so a tick count of exactly 0 is stored as 1.
        node->age = zuv_jiffies ? zuv_jiffies : 1;
    }
    (void)queue_delayed_work(-1, system_wq, &pool->work, pool_age_delay());
}

batch_pool_node* node_create(gt_batch_pool* pool, u32 size, u32 map_type)
{
    auto* node = static_cast<batch_pool_node*>(kmalloc(sizeof(batch_pool_node), POOL_NODE_ALLOC));
    if (!node)
        return ERR_PTR<batch_pool_node>(-ENOMEM);
    node->age = 0;
    node->pinned = 0;
    node->pool = pool;
    list_init(&node->link);
    vyra_active_setup(&node->active, nullptr, batch_pool_node_retire, 0);

    drm_vyra_gem_object* obj = vyra_gem_object_new_internal(pool_gt(pool)->device, size);
    if (IS_ERR(obj)) {
        // The node has no object and was never shared, so node_free does not apply: the tracker is
        // torn down and the memory freed directly.
        vyra_active_teardown(&node->active);
        kfree(node);
        return ERR_PTR<batch_pool_node>(PTR_ERR(obj));
    }
    obj->flags |= OBJ_READONLY;
    node->map_type = map_type;
    node->obj = obj;
    return node;
}

// Claims the most recently returned node of the bucket that fits.
batch_pool_node* pool_claim(list_head* bucket, u32 size, u32 map_type)
{
    irq_lock_guard lock;
    for (list_head* pos = bucket->next; pos != bucket; pos = pos->next) {
        batch_pool_node* node = container_of(pos, &batch_pool_node::link);
        // A bucket spans several sizes: a request for 3 pages can meet a 2-page node in the same
        // bucket, hence the size test. Larger buckets are not searched.
        if (node->obj->base.size < size || node->map_type != map_type || !node->age)
            continue;
        node->age = 0;
        list_del(&node->link);
        return node;
    }
    return nullptr;
}

}  // namespace

void intel_gt_batch_pool_setup(vyra_gt* gt)
{
    gt_batch_pool* pool = &gt->batch_pool;
    for (list_head& bucket : pool->cache_list)
        list_init(&bucket);
    delayed_work_setup(&pool->work, batch_pool_age_work);
    pool->work.timer.flags |= TIMER_IRQSAFE;
}

batch_pool_node* intel_gt_batch_pool_get(vyra_gt* gt, u32 size, u32 map_type)
{
    gt_batch_pool* pool = &gt->batch_pool;
    // Rounds up to whole pages, so with 4096-byte pages 5000 becomes 8192 and looks in the 2-page
    // bucket.
    size = (size + PAGE_SIZE - 1) & ~(PAGE_SIZE - 1);
    batch_pool_node* node = pool_claim(&pool->cache_list[bucket_for_size(size)], size, map_type);
    if (!node) {
        node = node_create(pool, size, map_type);
        if (IS_ERR(node))
            return node;
    }
    int err = vyra_active_grab(&node->active);
    if (err) {
        // Claimed or new, the node is in no bucket here and can be freed directly.
        node_free(node);
        return ERR_PTR<batch_pool_node>(err);
    }
    return node;
}

int intel_gt_batch_pool_mark_used(batch_pool_node* node)
{
    if (node->pinned)
        return 0;
    int err = vyra_gem_object_pin_pages_locked(node->obj);
    if (err)
        return err;
    vyra_gem_object_make_unshrinkable(node->obj);
    // Set only after the pin succeeded, so retirement unpins exactly what was pinned and a
    // repeated call does nothing.
    node->pinned = 1;
    return 0;
}

void intel_gt_batch_pool_flush(vyra_gt* gt)
{
    gt_batch_pool* pool = &gt->batch_pool;
    // A cancelled pending worker means a node may have come back since the buckets were emptied,
    // so they are emptied again. Nodes still lent out are in no bucket and are not reached.
    do {
        while (batch_pool_free_older_than(pool, 0))
            ;
    } while (cancel_delayed_work_sync(&pool->work));
}

}  // namespace vmod
