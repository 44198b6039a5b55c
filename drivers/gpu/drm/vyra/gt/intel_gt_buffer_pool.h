// The GT's pool of internal objects for batch-buffer shadows: an object is
// lent out as a node; when the requests that used it retire, its activity
// tracker puts it back into a size bucket with a time stamp, and a worker
// frees nodes left unused for a second. Buckets change only inside the
// pool's lock (an interrupt-off section); a node is claimed by setting its
// age to 0 and freed one RCU grace period after it left its bucket.
#pragma once

#include "drivers/gpu/drm/vyra/vyra_active.h"

#include <vantu/list.h>
#include <vantu/rcupdate.h>
#include <vantu/types.h>
#include <vantu/workqueue.h>

namespace vmod {

struct drm_vyra_gem_object;
struct vyra_gt;

// Buckets by the highest page-count bit: 1, 2-3, 4-7, 8 and more pages.
inline constexpr u32 BATCH_POOL_BUCKETS = 4;

struct gt_batch_pool {
    list_head cache_list[BATCH_POOL_BUCKETS];  // most recently returned first
    delayed_work_item work;                    // frees nodes idle for a second
};

struct batch_pool_node;
struct batch_pool_node {
    vyra_active active;  // its retirement returns the node
    drm_vyra_gem_object* obj;
    list_head link;
    union {
        gt_batch_pool* pool;          // while the node lives
        batch_pool_node* free_next;   // on a chain of stale nodes
        rcu_head rcu;                 // freeing
    };
    u32 age;       // jiffies when returned, never 0; 0: lent out or claimed
    u32 map_type;  // the CPU mapping its user asked for
    u32 pinned;    // pages pinned and the object off the shrinker
};

void intel_gt_batch_pool_setup(vyra_gt* gt);
// A node whose object holds at least size bytes for the mapping type, its
// tracker grabbed: the node or an error value (-ENOMEM, or the tracker's).
[[nodiscard]] batch_pool_node* intel_gt_batch_pool_get(vyra_gt* gt, u32 size, u32 map_type);
// Pins the object's pages once, off the shrinker until the node returns
// (object lock held): 0 or the pin's error.
[[nodiscard]] int intel_gt_batch_pool_mark_used(batch_pool_node* node);
// The caller's grab let go: the node returns once its requests retire.
inline void intel_gt_batch_pool_put(batch_pool_node* node) { vyra_active_drop(&node->active); }
// Frees every node and stops the worker (GT release).
void intel_gt_batch_pool_flush(vyra_gt* gt);

}  // namespace vmod
