// What the object code needs of GEM contexts: the handle lookups a context
// keeps of an object, which go when the file that made them closes its
// handle.
#pragma once

#include <vantu/list.h>
#include <vantu/types.h>

#include <stddef.h>

namespace vmod {

struct drm_file_priv;
struct vyra_client_record;
struct vyra_device;
struct vyra_gem_context;

// One handle of one context pointing at an object (in the object's
// lut_list); it holds one object reference.
struct vyra_lut_handle {
    list_head obj_link;
    vyra_gem_context* ctx;  // null for a walk's bookmark
    u32 handle;
};

bool vyra_gem_context_owned_by(const vyra_gem_context* ctx, const drm_file_priv* file);
void vyra_gem_context_get(vyra_gem_context* ctx);
void vyra_gem_context_put(vyra_gem_context* ctx);
// Under the context's lookup mutex: removes the handle from its handle
// cache and closes the VMA the handle led to, if any.
void vyra_gem_context_lut_close(vyra_gem_context* ctx, u32 handle);
void vyra_lut_handle_free(vyra_lut_handle* lut);

// The object cache "vyra_lut_handle", made by the module start and
// destroyed by the context module's exit.
[[nodiscard]] int vyra_lut_handle_cache_init();
void vyra_gem_context_module_exit();

// A client's contexts: set up at open (0 or an error), closed at release.
[[nodiscard]] int vyra_gem_context_open(vyra_device* dev, vyra_client_record* client);
void vyra_gem_context_close_all(vyra_client_record* client);
// The device's GEM context list, set up early; whether it is empty.
void vyra_gem_contexts_init_early(vyra_device* dev);
bool vyra_gem_contexts_list_empty(vyra_device* dev);
// Every context reloads the L3 remap table of the slice at its next switch.
void vyra_gem_contexts_remap_l3_slice(vyra_device* dev, u32 slice);

// What requests read of their context's GEM context: its name for fence
// timelines, and its scheduling attributes (false: none).
struct vyra_sched_attr;
const char* vyra_gem_context_name(const vyra_gem_context* ctx);
bool vyra_gem_context_sched_attr(const vyra_gem_context* ctx, vyra_sched_attr* attr);

// Throttling: the next request, over the file's contexts from *pos on in
// index order and each context's engines, that was emitted at or before
// limit (jiffies) and is the newest such not yet completed; with a
// reference, *pos moved past its context. Null when none is left.
struct vyra_request;
vyra_request* vyra_gem_context_throttle_next(drm_file_priv* file, u32* pos, u32 limit);

// What a GPU reset's verdict keeps of a client and of a GEM context: the
// client's last hang and ban score; the context's guilty count, resets it
// suffered while active, its two latest hangs (jiffies) and its user flags.
struct vyra_client_hang_stats {
    const char* name;
    unsigned long last_hang_jiffies;
    u32 ban_score;
};
inline constexpr u32 VYRA_CONTEXT_USER_BANNABLE = 1u << 2;
inline constexpr u32 VYRA_CONTEXT_USER_RECOVERABLE = 1u << 3;
struct vyra_gem_context_hang_stats {
    const char* name;
    u32 user_flags;
    u32 guilty_count;
    u32 active_count;
    unsigned long hang_timestamp[2];
    vyra_client_hang_stats* client;  // null without a file
};
// A referenced context's record (taken with vyra_gem_context_get_live, null
// when the context is already on its way out).
vyra_gem_context* vyra_gem_context_get_live(vyra_gem_context* ctx);
vyra_gem_context_hang_stats* vyra_gem_context_hang_stats_of(vyra_gem_context* ctx);

// What the OA unit needs of GEM contexts: a client's context by id (with a
// reference; -ENOENT when the client has none of that id), the engine set
// of a context locked and walked, the device's contexts one at a time
// (the next live one after ctx, or the first for null, with a reference;
// null at the end), and a client's slice configuration checked against
// the GT.

// A client's slice configuration of one engine (the SSEU context
// parameter; also what an OA stream may ask for).
struct drm_vyra_gem_context_param_sseu {
    u16 engine_class;
    u16 engine_instance;
    u32 flags;
    u64 slice_mask;
    u64 subslice_mask;
    u16 min_eus_per_subslice;
    u16 max_eus_per_subslice;
    u32 rsvd;
} __attribute__((packed, aligned(4)));
static_assert(offsetof(drm_vyra_gem_context_param_sseu, slice_mask) == 8);
static_assert(offsetof(drm_vyra_gem_context_param_sseu, min_eus_per_subslice) == 24);
static_assert(sizeof(drm_vyra_gem_context_param_sseu) == 32);

struct gem_engine_set;
struct intel_context;
struct sseu_request;
struct vyra_gt;
vyra_gem_context* vyra_gem_context_lookup(vyra_client_record* client, u32 id);
gem_engine_set* vyra_gem_context_lock_engines(vyra_gem_context* ctx);
void vyra_gem_context_unlock_engines(vyra_gem_context* ctx);
struct gem_engines_iter {
    u32 index;
    gem_engine_set* engines;
};
intel_context* vyra_gem_engines_next_context(gem_engines_iter* it);
vyra_gem_context* vyra_gem_context_next_live(vyra_device* dev, vyra_gem_context* ctx);
[[nodiscard]] int vyra_gem_context_user_sseu_check(vyra_gt* gt, const drm_vyra_gem_context_param_sseu* user,
                                                   sseu_request* out);

}  // namespace vmod
