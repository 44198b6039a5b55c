// The GT's batch pool: nodes lent by size bucket and mapping type, returned
// when their tracker retires, aged out after a second unused, and flushed.
#include "gem/ggtt_support.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_object_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_buffer_pool.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_types.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <vantu/delay.h>
#include <vantu/list.h>
#include <vantu/rcupdate.h>

using namespace vmod;

namespace {

class BatchPool : public ggtt_test::GgttTest {
protected:
    // Sets up the pool inside the device's GT and returns its address, so each test calls it once,
    // before the first get. The GT's device pointer is assigned before the setup.
    static gt_batch_pool* pool_of(vyra_device* dev)
    {
        vyra_gt* gt = to_gt(dev);
        gt->device = dev;
        intel_gt_batch_pool_setup(gt);
        return &gt->batch_pool;
    }
    // Counts by walking the circular list until it is back at the head; an empty bucket points at
    // itself and gives 0.
    static u32 bucket_size(const list_head& bucket)
    {
        u32 n = 0;
        for (const list_head* l = bucket.next; l != &bucket; l = l->next)
            n++;
        return n;
    }
};

}  // namespace

TEST_F(BatchPool, NodesAreLentByBucketAndMappingType)
{
    run_ggtt([&](vyra_device* dev) {
        gt_batch_pool* pool = pool_of(dev);
        vyra_gt* gt = to_gt(dev);

        batch_pool_node* a = intel_gt_batch_pool_get(gt, 5000, MAP_WB);
        ASSERT_FALSE(IS_ERR(a));
        EXPECT_EQ(a->obj->base.size, 8192u) << "rounded up to pages";
        EXPECT_TRUE(a->obj->flags & OBJ_READONLY);
        intel_gt_batch_pool_put(a);
        // The bucket is the base-two logarithm of the page count, rounded down: 5000 bytes take 2
        // pages, hence bucket 1. No request tracks the node, so the put returns it at once.
        EXPECT_EQ(bucket_size(pool->cache_list[1]), 1u) << "2-3 pages";
        // The age doubles as a state: nonzero while the node waits in the pool, 0 while it is
        // lent, as the second get shows.
        EXPECT_NE(a->age, 0u);

        batch_pool_node* again = intel_gt_batch_pool_get(gt, 5000, MAP_WB);
        EXPECT_EQ(again, a) << "the returned node is lent again";
        EXPECT_EQ(again->age, 0u);
        intel_gt_batch_pool_put(again);

        batch_pool_node* big = intel_gt_batch_pool_get(gt, 16384, MAP_WB);
        ASSERT_FALSE(IS_ERR(big));
        intel_gt_batch_pool_put(big);
        EXPECT_EQ(bucket_size(pool->cache_list[2]), 1u) << "4-7 pages";
        batch_pool_node* other = intel_gt_batch_pool_get(gt, 16384, MAP_WC);
        ASSERT_FALSE(IS_ERR(other));
        EXPECT_NE(other, big) << "another mapping type gets a node of its own";
        intel_gt_batch_pool_put(other);
        EXPECT_EQ(bucket_size(pool->cache_list[2]), 2u);

        // 64 pages would give a logarithm of 6, which is capped at the last bucket, 3.
        batch_pool_node* huge = intel_gt_batch_pool_get(gt, 64 * 4096, MAP_WB);
        ASSERT_FALSE(IS_ERR(huge));
        intel_gt_batch_pool_put(huge);
        EXPECT_EQ(bucket_size(pool->cache_list[3]), 1u) << "8 pages and more";

        // All the nodes here were returned only moments ago, so the flush empties the buckets
        // without regard to age. The RCU wait then lets pending callbacks finish before the device
        // goes.
        intel_gt_batch_pool_flush(gt);
        for (const list_head& bucket : pool->cache_list)
            EXPECT_TRUE(list_empty(&bucket));
        rcu_wait_for_callbacks();
    }, false);
}

TEST_F(BatchPool, UnusedNodesAgeOutAfterASecondAndFlushLeavesNoWork)
{
    run_ggtt([&](vyra_device* dev) {
        gt_batch_pool* pool = pool_of(dev);
        vyra_gt* gt = to_gt(dev);
        batch_pool_node* node = intel_gt_batch_pool_get(gt, 4096, MAP_WB);
        ASSERT_FALSE(IS_ERR(node));
        intel_gt_batch_pool_put(node);
        ASSERT_EQ(bucket_size(pool->cache_list[0]), 1u);

        // The first run of the work comes within two seconds of the return;
        // a node returned less than a second before it survives it.
        msleep(500);
        EXPECT_EQ(bucket_size(pool->cache_list[0]), 1u) << "returned half a second ago";
        // This makes 3.5 seconds since the return. If the work's first run came too early for the
        // node, a later run has had time to take it.
        msleep(3000);
        EXPECT_EQ(bucket_size(pool->cache_list[0]), 0u) << "unused for more than a second";
        // False means that no work was pending, so the run that emptied the pool did not queue
        // another.
        EXPECT_FALSE(cancel_delayed_work_sync(&pool->work)) << "nothing left, so no work queued again";

        node = intel_gt_batch_pool_get(gt, 4096, MAP_WB);
        ASSERT_FALSE(IS_ERR(node));
        // This return queues the work again, so the false result below shows that the flush itself
        // cancelled it.
        intel_gt_batch_pool_put(node);
        intel_gt_batch_pool_flush(gt);
        EXPECT_TRUE(list_empty(&pool->cache_list[0]));
        EXPECT_FALSE(cancel_delayed_work_sync(&pool->work)) << "flush leaves no pending work";
        rcu_wait_for_callbacks();
    }, false);
}
