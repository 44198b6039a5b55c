// Argument records of the context, reset-statistics and address-space
// requests, and the records their parameters and extensions point at, byte
// for byte as host programs lay them out.
#pragma once

#include "drivers/gpu/drm/vyra/vyra_drm_requests.h"

#include <vantu/types.h>

namespace vmod {

// VYRA_GEM_CONTEXT_CREATE_EXT (index 45).
struct vyra_gem_context_create_ext_args {
    u32 ctx_id;  // out
    u32 flags;
    u64 extensions;
};
VMOD_CHECK_OFFSET(vyra_gem_context_create_ext_args, extensions, 8);
VMOD_CHECK_SIZE(vyra_gem_context_create_ext_args, 16);
inline constexpr u32 VYRA_CONTEXT_CREATE_FLAGS_USE_EXTENSIONS = 1u << 0;
inline constexpr u32 VYRA_CONTEXT_CREATE_FLAGS_SINGLE_TIMELINE = 1u << 1;

// Extension names of the creation request.
inline constexpr u32 VYRA_CONTEXT_CREATE_EXT_SETPARAM = 0;
inline constexpr u32 VYRA_CONTEXT_CREATE_EXT_CLONE = 1;

// VYRA_GEM_CONTEXT_DESTROY (index 46).
struct vyra_gem_context_destroy_args {
    u32 ctx_id;
    u32 pad;  // must be 0
};
VMOD_CHECK_SIZE(vyra_gem_context_destroy_args, 8);

// VYRA_GET_RESET_STATS (index 50).
struct vyra_reset_stats_args {
    u32 ctx_id;
    u32 flags;  // must be 0
    u32 reset_count;    // out
    u32 batch_active;   // out
    u32 batch_pending;  // out
    u32 pad;  // must be 0
};
VMOD_CHECK_OFFSET(vyra_reset_stats_args, batch_pending, 16);
VMOD_CHECK_SIZE(vyra_reset_stats_args, 24);

// VYRA_GEM_CONTEXT_GETPARAM and VYRA_GEM_CONTEXT_SETPARAM (52, 53).
struct vyra_gem_context_param_args {
    u32 ctx_id;
    u32 size;
    u64 param;
    u64 value;
};
VMOD_CHECK_OFFSET(vyra_gem_context_param_args, param, 8);
VMOD_CHECK_OFFSET(vyra_gem_context_param_args, value, 16);
VMOD_CHECK_SIZE(vyra_gem_context_param_args, 24);

inline constexpr u64 CTX_PARAM_GTT_SIZE = 3;
inline constexpr u64 CTX_PARAM_NO_ERROR_CAPTURE = 4;
inline constexpr u64 CTX_PARAM_BANNABLE = 5;
inline constexpr u64 CTX_PARAM_PRIORITY = 6;
inline constexpr u64 CTX_PARAM_SSEU = 7;
inline constexpr u64 CTX_PARAM_RECOVERABLE = 8;
inline constexpr u64 CTX_PARAM_VM = 9;
inline constexpr u64 CTX_PARAM_ENGINES = 10;
inline constexpr u64 CTX_PARAM_PERSISTENCE = 11;

// The creation extension that sets a parameter.
struct vyra_context_create_ext_setparam {
    vyra_user_extension base;
    vyra_gem_context_param_args param;  // ctx_id must be 0
};
VMOD_CHECK_OFFSET(vyra_context_create_ext_setparam, param, 32);
VMOD_CHECK_SIZE(vyra_context_create_ext_setparam, 56);

// An engine by user class and instance; both 0xffff: an empty slot.
struct vyra_engine_class_instance {
    u16 engine_class;
    u16 engine_instance;
};
VMOD_CHECK_SIZE(vyra_engine_class_instance, 4);
inline constexpr u16 VYRA_ENGINE_CLASS_INVALID = 0xffff;
inline constexpr u16 VYRA_ENGINE_CLASS_INVALID_NONE = 0xffff;

// The engine-map parameter's value: the first engine extension, then the
// slots (the parameter's size is 8 + 4 per slot).
struct vyra_context_param_engines {
    u64 extensions;
    // vyra_engine_class_instance engines[] follow
};
VMOD_CHECK_SIZE(vyra_context_param_engines, 8);
inline constexpr u32 VYRA_CONTEXT_ENGINES_MAX = 64;

// Engine extension names.
inline constexpr u32 VYRA_CONTEXT_ENGINES_EXT_LOAD_BALANCE = 0;
inline constexpr u32 VYRA_CONTEXT_ENGINES_EXT_BOND = 1;

struct vyra_context_engines_load_balance {
    vyra_user_extension base;
    u16 engine_index;
    u16 num_siblings;
    u32 flags;  // must be 0
    u64 mbz64;  // must be 0
    // vyra_engine_class_instance engines[num_siblings] follow
};
VMOD_CHECK_OFFSET(vyra_context_engines_load_balance, engine_index, 32);
VMOD_CHECK_OFFSET(vyra_context_engines_load_balance, mbz64, 40);
VMOD_CHECK_SIZE(vyra_context_engines_load_balance, 48);

struct vyra_context_engines_bond {
    vyra_user_extension base;
    vyra_engine_class_instance master;
    u16 virtual_index;
    u16 num_bonds;
    u64 flags;     // must be 0
    u64 mbz64[4];  // must be 0
    // vyra_engine_class_instance engines[num_bonds] follow
};
VMOD_CHECK_OFFSET(vyra_context_engines_bond, virtual_index, 36);
VMOD_CHECK_OFFSET(vyra_context_engines_bond, flags, 40);
VMOD_CHECK_OFFSET(vyra_context_engines_bond, mbz64, 48);
VMOD_CHECK_SIZE(vyra_context_engines_bond, 80);

// The SSEU parameter's value.
struct vyra_context_param_sseu {
    vyra_engine_class_instance engine;
    u32 flags;
    u64 slice_mask;
    u64 subslice_mask;
    u16 min_eus_per_subslice;
    u16 max_eus_per_subslice;
    u32 rsvd;  // must be 0
};
VMOD_CHECK_OFFSET(vyra_context_param_sseu, slice_mask, 8);
VMOD_CHECK_OFFSET(vyra_context_param_sseu, min_eus_per_subslice, 24);
VMOD_CHECK_SIZE(vyra_context_param_sseu, 32);
// engine.engine_instance is an index into the user engine map.
inline constexpr u32 VYRA_CONTEXT_SSEU_FLAG_ENGINE_INDEX = 1u << 0;

// VYRA_GEM_VM_CREATE and VYRA_GEM_VM_DESTROY (58, 59).
struct vyra_gem_vm_control_args {
    u64 extensions;
    u32 flags;  // must be 0
    u32 vm_id;  // out of create, in to destroy
};
VMOD_CHECK_OFFSET(vyra_gem_vm_control_args, vm_id, 12);
VMOD_CHECK_SIZE(vyra_gem_vm_control_args, 16);

}  // namespace vmod
