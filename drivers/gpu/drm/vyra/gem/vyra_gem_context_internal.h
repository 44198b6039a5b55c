// What the two halves of the GEM context code share: proto-contexts and
// the parameter paths (vyra_gem_context_params.cpp), building and engine
// sets (vyra_gem_context.cpp). Not for other areas.
#pragma once

#include "drivers/gpu/drm/vyra/gem/vyra_gem_context_args.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_context_types.h"

namespace vmod {

struct vyra_client_record;

// The label and lines the context code's warnings print.
inline constexpr const char gem_context_label[] = "drivers/gpu/drm/vyra/gem/vyra_gem_context";

// A fresh proto-context for the creation flags, or an error value.
gem_proto_context* proto_context_create(vyra_device* dev, u32 flags);
void proto_context_close(gem_proto_context* pc);
// The parameter rules of a proto-context: 0 or an error.
[[nodiscard]] int proto_context_set_param(vyra_client_record* client, gem_proto_context* pc,
                                          vyra_gem_context_param_args* args);
// The parameter rules of a built context: 0 or an error.
[[nodiscard]] int context_set_param(vyra_client_record* client, vyra_gem_context* ctx,
                                    vyra_gem_context_param_args* args);
[[nodiscard]] int context_get_param(vyra_client_record* client, vyra_gem_context* ctx,
                                    vyra_gem_context_param_args* args);

// Whether the device runs contexts through execlists, and has full
// per-process GTTs.
bool gem_context_has_execlists(const vyra_device* dev);
bool gem_context_has_full_ppgtt(const vyra_device* dev);

// The logical context of a built context for an SSEU record (the slot of
// the user map, or the legacy slot of the user-visible engine), with a
// reference: -EINVAL, -ENOENT (closed).
intel_context* gem_context_sseu_target(vyra_gem_context* ctx, const vyra_context_param_sseu* user);

}  // namespace vmod
