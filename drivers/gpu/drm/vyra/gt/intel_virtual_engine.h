// Virtual engines: one context whose requests are balanced over sibling
// engines of one class. The virtual engine lets one request at a time wait
// to be placed; it is offered to every allowed sibling through a node in
// the sibling's virtual_queue, and the first sibling whose tasklet takes it
// runs it (the execlists back end). While the context runs on one sibling,
// only that sibling may take its next request.
//
// Contract:
// - Lock order: a virtual engine's scheduler lock nests inside a sibling's
//   (both are the interrupt-off section on this host).
// - The record goes after the context's last reference, through work
//   queued after an RCU grace period.
#pragma once

#include "drivers/gpu/drm/vyra/gt/intel_engine_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_context_types.h"

#include <vantu/rbtree.h>
#include <vantu/workqueue.h>

namespace vmod {

struct vyra_request;

// A virtual engine's identity (either back end's): no engine id or
// instance of its own, no user-visible class or instance until its first
// sibling gives it a class.
inline constexpr u32 VIRTUAL_ENGINE_ID = ~0u;
inline constexpr u8 VIRTUAL_ENGINE_INSTANCE = 0xfe;
inline constexpr u16 VIRTUAL_ENGINE_USER_CLASS_NONE = 0xffff;
inline constexpr u16 VIRTUAL_ENGINE_USER_INSTANCE = 0xfffe;

struct virtual_engine {
    gt_engine base;
    intel_context context;
    rcu_work_item destroy_work;
    vyra_request* request;  // waiting to be placed (with a reference), or null
    struct ve_node {
        rb_tree_node rb;  // in the sibling's virtual_queue; unlinked points at itself
        s32 prio;
        virtual_engine* ve;
    } nodes[VYRA_NUM_ENGINES];
    u32 num_siblings;
    gt_engine* siblings[];
};

inline bool intel_engine_is_virtual(const gt_engine* engine) { return engine->flags & VYRA_ENGINE_IS_VIRTUAL; }
inline virtual_engine* to_virtual_engine(gt_engine* engine) { return container_of(engine, &virtual_engine::base); }

// The context of a new virtual engine over the siblings, or an error value:
// -ENOMEM, -EINVAL (a sibling twice, or siblings of different classes),
// -ENODEV (a sibling without execlists submission).
intel_context* virtual_engine_create(gt_engine** siblings, u32 count, unsigned long flags);
// A sibling's node: out of its virtual_queue (the sibling's scheduler lock
// held).
void virtual_node_unlink(virtual_engine::ve_node* node, gt_engine* sibling);
// What the first sibling gives a virtual engine of either back end: class,
// user class, the name "v<class>x<count>", context size, request tracking
// and the emitters.
void virtual_engine_take_sibling_kind(gt_engine* base, const gt_engine* sibling, u32 count);
// Drops what a virtual engine's base holds (breadcrumbs, scheduler, request
// cache), for either back end's free.
void virtual_engine_put_base(gt_engine* base);
// Sibling n of the virtual engine, or null past the last.
gt_engine* virtual_engine_sibling(gt_engine* engine, u32 n);
// The base engine's request_submit hook: holds the request and offers it.
void virtual_engine_submit(vyra_request* rq);

}  // namespace vmod
