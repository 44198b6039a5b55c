// The records of GEM contexts: the context a client submits through, its
// engine set, and the proto-context a context is built from.
//
// Contract:
// - A context is reference counted (kref); the last put frees it after an
//   RCU grace period. Tables and lookups take references only from a
//   non-zero count, so a context on its way out is never revived.
// - The engine set is published under RCU; a reader holds it by adding a
//   pending count to its software fence (vyra_gem_context_engines_get),
//   which keeps the set and its logical contexts alive until it lets go.
// - file_priv is the owning client, or an error value (-EBADF) once the
//   context is closed.
#pragma once

#include "drivers/gpu/drm/vyra/gem/vyra_gem_context.h"
#include "drivers/gpu/drm/vyra/gt/intel_sseu.h"
#include "drivers/gpu/drm/vyra/vyra_sw_fence.h"

#include <vantu/kref.h>
#include <vantu/list.h>
#include <vantu/mutex.h>
#include <vantu/radix-tree.h>
#include <vantu/rcupdate.h>
#include <vantu/types.h>

namespace vmod {

struct drm_sync_object;
struct gpu_address_space;
struct gt_engine;
struct intel_context;

// Slots of the default engine set: one per engine id.
inline constexpr u32 VYRA_GEM_DEFAULT_ENGINE_SLOTS = 14;

// vyra_gem_context_hang_stats::user_flags (bits 2 and 3 are declared with
// the hang statistics).
inline constexpr u32 VYRA_CONTEXT_USER_NO_ERROR_CAPTURE = 1u << 1;
inline constexpr u32 VYRA_CONTEXT_USER_PERSISTENCE = 1u << 4;

// vyra_gem_context::flags bits.
inline constexpr u32 VYRA_CONTEXT_CLOSED = 0;
inline constexpr u32 VYRA_CONTEXT_USER_ENGINES = 1;

struct gem_engine_set {
    list_head link;        // in the context's stale list once retired
    sw_fence_rec fence;    // readers hold a pending count
    vyra_gem_context* ctx; // set (with a reference) only when retired
    rcu_head rcu;
    u32 num_engines;
    intel_context* engines[];  // num_engines slots, any may be null
};

// The four SSEU values a client may ask for (a zero slice mask: none).
struct gem_user_sseu {
    u8 slice_mask;
    u8 subslice_mask;
    u8 min_eus_per_subslice;
    u8 max_eus_per_subslice;
};

// One slot of a user engine map, before the context is built.
inline constexpr u32 GEM_PROTO_ENGINE_INVALID = 0;
inline constexpr u32 GEM_PROTO_ENGINE_PHYSICAL = 1;
inline constexpr u32 GEM_PROTO_ENGINE_BALANCED = 2;
struct gem_proto_engine {
    u32 type;
    gt_engine* engine;
    u32 num_siblings;
    gt_engine** siblings;  // balanced slots only
    gem_user_sseu sseu;
};

struct gem_proto_context {
    gpu_address_space* vm;  // a reference, or null
    u32 user_flags;
    s32 priority;
    s32 num_user_engines;  // -1: no user map
    gem_proto_engine* user_engines;
    gem_user_sseu legacy_rcs_sseu;
    bool single_timeline;
};

struct vyra_gem_context {
    vyra_device* dev;
    vyra_client_record* file_priv;  // an error value once closed
    gem_engine_set* engines;        // RCU; null once closed
    vmod::mutex engines_mutex;      // "&ctx->engines_mutex"
    drm_sync_object* syncobj;       // single-timeline contexts only
    gpu_address_space* vm;          // RCU; null: the global GTT
    void* pid;                      // the creator's id record (none on this host)
    list_head link;                 // in the device's list of GEM contexts
    kref ref;
    rcu_head rcu;
    unsigned long flags;            // VYRA_CONTEXT_CLOSED, VYRA_CONTEXT_USER_ENGINES
    vmod::mutex mutex;              // "&ctx->mutex"
    s32 priority;
    // Guilty and active counts, hang time stamps and the user flags
    // (VYRA_CONTEXT_USER_*): what the reset code judges by.
    vyra_gem_context_hang_stats stats;
    u8 remap_slice;                 // L3 slices to remap at the next switch
    xa_tree handles_vma;            // GEM handle -> vyra_vma
    vmod::mutex lut_mutex;          // "&ctx->lut_mutex"
    char name[24];
    list_head stale_engines;        // retired sets still busy (interrupt-off lock)
};

// Walks the non-empty logical contexts of an engine set.
struct gem_engines_iter {
    u32 idx;
    const gem_engine_set* engines;
};

}  // namespace vmod
