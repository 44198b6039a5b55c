// GEM contexts: what a client submits through (an address space, a set of
// engines each with its logical context, priority and behaviour flags, and
// the cache of the client's handles bound in the address space). The
// records are in vyra_gem_context_types.h.
//
// Contract:
// - Ids name contexts per client; 0 is the client's default context. On
//   graphics versions up to 12 a created id holds only a proto-context
//   until its first lookup builds the context.
// - vyra_gem_context_lookup returns a new reference (put it with
//   vyra_gem_context_put), or -ENOENT.
// - vyra_gem_context_engines_get holds the current engine set (null once
//   the context is closed) until vyra_gem_context_engines_put.
#pragma once

#include <vantu/list.h>
#include <vantu/types.h>

#include <stddef.h>

namespace vmod {

struct drm_dev;
struct drm_file_priv;
struct gem_engine_set;
struct gem_engines_iter;
struct gpu_address_space;
struct intel_context;
struct vyra_client_record;
struct vyra_device;
struct vyra_gem_context;
struct vyra_gt;
struct vyra_context_param_sseu;
struct gem_user_sseu;

// The context with a new reference, built from its proto-context on first
// use; -ENOENT (error value) when the client has no such id.
vyra_gem_context* vyra_gem_context_lookup(vyra_client_record* client, u32 id);
void vyra_gem_context_kref_release(struct kref* ref);
bool vyra_gem_context_is_closed(const vyra_gem_context* ctx);
// Whether the engine set is the client's own map (indices into it) rather
// than the default set (indices are legacy engine indices).
bool vyra_gem_context_user_engines(const vyra_gem_context* ctx);
u32 vyra_gem_context_user_flags(const vyra_gem_context* ctx);

// The current engine set held against release, or null once closed.
gem_engine_set* vyra_gem_context_engines_get(vyra_gem_context* ctx);
void vyra_gem_context_engines_put(gem_engine_set* set);
// The logical context of slot idx with a reference: -EINVAL for a slot
// out of range or empty, -ENOENT once the context is closed.
intel_context* vyra_gem_context_get_engine(vyra_gem_context* ctx, u32 idx);
// The next non-empty logical context of the set (it.idx moves past it),
// or null at the end. Start with {0, set}.
intel_context* vyra_gem_engines_next_context(gem_engines_iter* it);

// The address space the context's engines use: its own, or null for the
// global GTT. With a reference (gpu_vm_put), taken under RCU.
gpu_address_space* vyra_gem_context_get_vm(vyra_gem_context* ctx);

// A client's SSEU request checked against the GT's topology into out:
// 0 or -EINVAL.
[[nodiscard]] int vyra_gem_context_user_sseu_check(vyra_gt* gt, const vyra_context_param_sseu* user, gem_user_sseu* out);

// The driver ioctls of contexts and address spaces.
int vyra_gem_context_create_ioctl(drm_dev* dev, void* data, drm_file_priv* file);
int vyra_gem_context_destroy_ioctl(drm_dev* dev, void* data, drm_file_priv* file);
int vyra_gem_context_getparam_ioctl(drm_dev* dev, void* data, drm_file_priv* file);
int vyra_gem_context_setparam_ioctl(drm_dev* dev, void* data, drm_file_priv* file);
int vyra_gem_context_reset_stats_ioctl(drm_dev* dev, void* data, drm_file_priv* file);
int vyra_gem_vm_create_ioctl(drm_dev* dev, void* data, drm_file_priv* file);
int vyra_gem_vm_destroy_ioctl(drm_dev* dev, void* data, drm_file_priv* file);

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
vyra_lut_handle* vyra_lut_handle_alloc();
void vyra_lut_handle_free(vyra_lut_handle* lut);

// The object cache "vyra_lut_handle", made by the module start and
// destroyed by the context module's exit.
[[nodiscard]] int vyra_lut_handle_cache_init();
void vyra_gem_context_module_exit();

// A client's contexts: set up at open (0 or an error), closed at release.
[[nodiscard]] int vyra_gem_context_open(vyra_device* dev, vyra_client_record* client);
void vyra_gem_context_close_all(vyra_client_record* client);
// The device's GEM context list, set up early; whether it is empty.
void vyra_gem_init_contexts(vyra_device* dev);
bool vyra_gem_contexts_list_empty(vyra_device* dev);
// Every context reloads the L3 remap table of the slice at its next switch.
void vyra_gem_contexts_remap_l3_slice(vyra_device* dev, u32 slice);
// The slices (bit per slice) whose L3 remap table the context must load at
// its next switch on the legacy ring, cleared by the call.
u32 vyra_gem_context_take_l3_remap(vyra_gem_context* ctx);

// What requests read of their context's GEM context: its name for fence
// timelines, and its scheduling attributes (false: none).
struct vyra_sched_attr;
const char* vyra_gem_context_name(const vyra_gem_context* ctx);
bool vyra_gem_context_sched_attr(const vyra_gem_context* ctx, vyra_sched_attr* attr);

// Throttling: the next target over the file's contexts from *pos on in
// index order and, in the context at *pos, its engines from *engine on:
// the newest request of an engine's timeline that was emitted at or
// before limit (jiffies) and is not yet completed. With a reference, *pos
// on its context and *engine past its engine; an *engine of ~0u skips the
// rest of that context. Null when none is left.
struct vyra_request;
vyra_request* vyra_gem_context_throttle_next(drm_file_priv* file, u32* pos, u32* engine, u32 limit);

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

// The device's contexts one at a time: the next live one after ctx (the
// first for null) with a reference; null at the end, or once ctx has left
// the device's list.
vyra_gem_context* vyra_gem_context_next_live(vyra_device* dev, vyra_gem_context* ctx);

}  // namespace vmod
