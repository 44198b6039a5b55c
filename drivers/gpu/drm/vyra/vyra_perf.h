// Performance monitoring: the OA unit's set-up and teardown at load, its
// three ioctls, the configurations others look up (the query), and the
// values it puts into render context images.
#pragma once

#include "drivers/gpu/drm/vyra/vyra_perf_types.h"

#include <vantu/types.h>

namespace vmod {

struct drm_dev;
struct drm_file_priv;
struct intel_context;
struct sseu_request;
struct vyra_device;

// At probe; the unit stays unavailable (every ioctl -EOPNOTSUPP) where the
// generation has no OA support here.
void vyra_perf_unit_setup(vyra_device* dev);
void vyra_perf_unit_teardown(vyra_device* dev);
// The "metrics" directory at registration and its removal.
void vyra_perf_publish_metrics_dir(vyra_device* dev);
void vyra_perf_withdraw_metrics_dir(vyra_device* dev);
// The unit's row of the module init table: both do nothing.
[[nodiscard]] int vyra_perf_module_init_step();
void vyra_perf_module_exit_step();
// The OA interface revision clients are told.
constexpr s32 vyra_perf_revision() { return 5; }

// Ioctl handlers.
[[nodiscard]] int vyra_perf_config_add_ioctl(drm_dev* drm, void* data, drm_file_priv* file);
[[nodiscard]] int vyra_perf_config_remove_ioctl(drm_dev* drm, void* data, drm_file_priv* file);
[[nodiscard]] int vyra_perf_open_stream_ioctl(drm_dev* drm, void* data, drm_file_priv* file);

// Configurations: by id with a reference (null when none), and the drop of
// one. The map's entries are walked under RCU (idr_next_entry on
// config_ids) taking references only through vyra_oa_config_get_unless_zero.
vyra_oa_config* vyra_oa_config_lookup(vyra_perf_unit* perf, u32 id);
bool vyra_oa_config_get_unless_zero(vyra_oa_config* config);
void vyra_oa_config_unref(vyra_oa_config* config);

// What the query reads: whether the device's unit is set up; the ids of
// the metrics table in ascending order into ids (at most max), returning
// how many there are (more than max: call again with room for them),
// walked under RCU; a configuration with a new reference, by id or by the
// first whose UUID equals uuid (terminated), or null; its UUID text and
// its register lists.
bool vyra_perf_unit_available(vyra_device* dev);
u32 vyra_perf_config_ids(vyra_device* dev, u64* ids, u32 max);
vyra_oa_config* vyra_perf_config_get(vyra_device* dev, u64 id);
vyra_oa_config* vyra_perf_config_get_by_uuid(vyra_device* dev, const char* uuid);
const char* vyra_oa_config_uuid(const vyra_oa_config* config);
enum class oa_reg_list { mux, boolean, flex };
const oa_reg* vyra_oa_config_regs(const vyra_oa_config* config, oa_reg_list list, u32* count);

// The slice configuration the open stream holds the GPU to (every
// context's request is replaced by it), or null without one.
const sseu_request* vyra_perf_exclusive_sseu(vyra_device* dev);
// The OA values of the active stream put into a new render context's
// register state (graphics versions 8 to 11).
void vyra_oa_context_image_hook(intel_context* ce, u32* regs);

}  // namespace vmod
