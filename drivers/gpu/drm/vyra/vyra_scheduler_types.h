// The scheduler's records: an engine's queue of priority lists, one
// priority list, a request's scheduling node and a dependency between two
// requests. Dependency lists and priority changes are guarded by one
// global scheduler lock (an interrupt-off section).
#pragma once

#include <vantu/kref.h>
#include <vantu/list.h>
#include <vantu/rbtree.h>
#include <vantu/tasklet.h>
#include <vantu/types.h>

namespace vmod {

struct vyra_request;
struct vyra_sched_engine;

inline constexpr s32 VYRA_PRIORITY_INVALID = static_cast<s32>(0x80000000);
inline constexpr s32 VYRA_PRIORITY_NORMAL = 0;

struct vyra_sched_attr {
    s32 priority;
};

struct vyra_priolist {
    list_head requests;
    rb_tree_node node;
    s32 priority;
};

// vyra_sched_node::flags: an external fence chain is behind the request.
inline constexpr u32 VYRA_SCHED_HAS_EXTERNAL_CHAIN = 1u << 0;

struct vyra_sched_node {
    list_head signalers_list;  // dependencies this request waits on
    list_head waiters_list;    // dependencies waiting on it
    list_head link;            // empty: not ready
    vyra_sched_attr attr;
    u32 flags;
    u32 semaphores;            // engine mask
};

// vyra_dependency::flags.
inline constexpr u32 VYRA_DEPENDENCY_ALLOC = 1u << 0;
inline constexpr u32 VYRA_DEPENDENCY_EXTERNAL = 1u << 1;
inline constexpr u32 VYRA_DEPENDENCY_WEAK = 1u << 2;

struct vyra_dependency {
    vyra_sched_node* signaler;
    vyra_sched_node* waiter;
    list_head signal_link;
    list_head wait_link;
    list_head dfs_link;
    unsigned long flags;
};

struct vyra_sched_engine {
    kref ref;
    list_head requests;
    list_head hold;
    ::vmod::tasklet tasklet;
    vyra_priolist default_priolist;
    s32 queue_priority_hint;
    rb_tree_cached_root queue;
    bool no_priolist;
    void* private_data;
    void (*destroy)(kref* kref);
    bool (*disabled)(vyra_sched_engine* sched_engine);
    void (*kick_backend)(const vyra_request* rq, s32 priority);
    void (*bump_inflight_request_prio)(vyra_request* rq, s32 priority);
    void (*retire_inflight_request_prio)(vyra_request* rq);
    void (*schedule)(vyra_request* rq, const vyra_sched_attr* attr);
};

}  // namespace vmod
