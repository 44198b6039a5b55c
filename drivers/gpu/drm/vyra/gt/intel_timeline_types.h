// The timeline record: an ordered stream of seqnos with an 8-byte slot in a
// GPU-visible status page where the GPU writes the last completed seqno.
// Engine timelines live in the engine's status page; private timelines get
// a page of their own and start with an initial breadcrumb.
#pragma once

#include "drivers/gpu/drm/vyra/vyra_active.h"

#include <vantu/kref.h>
#include <vantu/list.h>
#include <vantu/mutex.h>
#include <vantu/rcupdate.h>
#include <vantu/types.h>

namespace vmod {

struct vyra_gt;
struct vyra_syncmap_node;
struct vyra_vma;

// Bytes of a seqno slot: the seqno and a zero dword.
inline constexpr u32 TIMELINE_SEQNO_BYTES = 8;

struct gt_timeline {
    u64 fence_context;
    u32 seqno;
    vmod::mutex mutex;
    s32 pin_count;
    s32 active_count;
    void* hwsp_map;
    // Before the first pin: the slot's offset in its page.
    const u32* hwsp_seqno;
    vyra_vma* hwsp_ggtt;
    // Before the first pin the slot's byte offset in its page, after it the
    // slot's GGTT address.
    u32 hwsp_offset;
    bool has_initial_breadcrumb;
    list_head requests;
    vyra_active_fence last_request;
    vyra_active active;
    gt_timeline* retire;  // next queued for early retirement, bit 0 set
    vyra_syncmap_node* sync;
    list_head link;       // in the GT's active timelines
    vyra_gt* gt;
    list_head engine_link;
    ::vmod::kref kref;
    rcu_head rcu;
};

}  // namespace vmod
