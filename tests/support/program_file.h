// The DRM file of the host program that made the newest client: its
// default GEM context is the device's newest (a test, benchmark or fuzz
// program uses it to reach what the "DISPLAY" service offers no code for,
// such as sync objects).
#pragma once

#include "drivers/gpu/drm/vyra/gem/vyra_gem_context_types.h"
#include "drivers/gpu/drm/vyra/vyra_client.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <vantu/errno.h>

inline vmod::drm_file_priv* newest_program_file(vmod::vyra_device* dev)
{
    vmod::list_head* contexts = &dev->gem_contexts;
    if (contexts->prev == contexts)
        return nullptr;
    auto* ctx = vmod::container_of(contexts->prev, &vmod::vyra_gem_context::link);
    return vmod::IS_ERR_OR_NULL(ctx->file_priv) ? nullptr : ctx->file_priv->file;
}
