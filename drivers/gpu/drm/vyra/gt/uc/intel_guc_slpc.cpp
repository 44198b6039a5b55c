// SLPC: its shared page, the start after every load, parameters, queries,
// the frequency limits and the dump.
#include "drivers/gpu/drm/vyra/gt/uc/intel_guc_slpc.h"

#include "drivers/gpu/drm/vyra/gt/intel_gt_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_guc_regs.h"
#include "drivers/gpu/drm/vyra/gt/intel_rps_regs.h"
#include "drivers/gpu/drm/vyra/gt/uc/intel_guc.h"
#include "drivers/gpu/drm/vyra/gt/uc/intel_guc_ct.h"
#include "drivers/gpu/drm/vyra/gt/uc/intel_guc_fwif.h"
#include "drivers/gpu/drm/vyra/gt/uc/intel_uc_wait.h"
#include "drivers/gpu/drm/vyra/intel_runtime_pm.h"
#include "drivers/gpu/drm/vyra/intel_uncore.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"

#include <drm/drm_cache.h>
#include <drm/drm_print.h>
#include <vantu/errno.h>
#include <vantu/string.h>

namespace vmod {

namespace {

// The part of the page the GuC updates on a query.
constexpr u32 slpc_query_bytes = 4096;
constexpr u32 slpc_start_wait_us = 5000;

// Parameters 0..5 overridden at every start, with these values.
constexpr u32 slpc_start_overrides[] = {1, 0, 0, 1, 0, 1};

constexpr const char* slpc_state_names[] = {
    "not running", "initializing", "resetting", "running", "shutting down", "error",
};

const char* slpc_state_name(u32 state)
{
    // The GuC writes the state word, so its value is range-checked before indexing: 5 gives
    // "error", 6 gives "unknown".
    return state < sizeof(slpc_state_names) / sizeof(slpc_state_names[0]) ? slpc_state_names[state] : "unknown";
}

vyra_gt* slpc_gt(vyra_guc_slpc* slpc) { return guc_to_gt(slpc_to_guc(slpc)); }
slpc_shared_data* slpc_data(vyra_guc_slpc* slpc) { return static_cast<slpc_shared_data*>(slpc->shared_map); }
u32 slpc_shared_ggtt(vyra_guc_slpc* slpc) { return intel_guc_ggtt_offset(slpc_to_guc(slpc), slpc->shared_binding); }

int slpc_send(vyra_guc_slpc* slpc, u32 event, const u32* args, u32 nargs)
{
    // The second word packs the event above the argument count. The array has room for two
    // arguments, so nargs must not exceed 2; with 2 the message is four words long.
    u32 action[4] = {GUC_ACTION_HOST2GUC_PC_SLPC_REQUEST, event << SLPC_EVENT_SHIFT | nargs};
    for (u32 i = 0; i < nargs && i < 2; i++)
        action[2 + i] = args[i];
    int ret = intel_guc_ct_send(&slpc_to_guc(slpc)->ct, action, 2 + nargs, nullptr, 0, 0);
    return ret > 0 ? -EPROTO : ret;
}

int slpc_send_with_shared(vyra_guc_slpc* slpc, u32 event)
{
    u32 args[] = {slpc_shared_ggtt(slpc), 0};
    return slpc_send(slpc, event, args, 2);
}

u32 slpc_global_state(vyra_guc_slpc* slpc)
{
    slpc_shared_data* data = slpc_data(slpc);
    // The GuC writes this page in memory, so the cache lines up to the end of the state word are
    // flushed before the read. Without that, the poll in slpc_reset could keep seeing an old
    // state.
    drm_cache_flush_range(data, sizeof(data->global_state) + offsetof(slpc_shared_data, global_state));
    return data->global_state;
}

void slpc_shared_data_reset(vyra_guc_slpc* slpc)
{
    slpc_shared_data* data = slpc_data(slpc);
    // Clearing first keeps state of an earlier load from surviving. An override takes both its bit
    // and its value: id 5 sets bit 5 of word 0 and stores 1 in override_values[5].
    memset(data, 0, SLPC_SHARED_DATA_BYTES);
    data->size = SLPC_SHARED_DATA_BYTES;
    for (u32 id = 0; id < sizeof(slpc_start_overrides) / sizeof(slpc_start_overrides[0]); id++) {
        data->override_bits[id / 32] |= 1u << (id % 32);
        data->override_values[id] = slpc_start_overrides[id];
    }
}

int slpc_reset(vyra_guc_slpc* slpc)
{
    vyra_guc* guc = slpc_to_guc(slpc);
    int err = slpc_send_with_shared(slpc, SLPC_EVENT_RESET);
    if (err) {
        intel_guc_err(guc, "SLPC reset action failed (%pe)\n", ERR_PTR(err));
        return err;
    }
    // A successful send only means that the request was taken. The GuC reports the result in the
    // page, so the state is polled for up to slpc_start_wait_us; a timeout logs the state and
    // becomes -EIO.
    err = intel_uc_wait_for([&] { return slpc_global_state(slpc) == SLPC_GLOBAL_STATE_RUNNING; }, 0,
                            slpc_start_wait_us);
    if (err) {
        intel_guc_err(guc, "SLPC not enabled! State = %s\n", slpc_state_name(slpc_global_state(slpc)));
        return -EIO;
    }
    return 0;
}

// Frequencies the shared page gives in 50/3 MHz units, to the closest MHz.
u32 slpc_decode_freq(u8 units) { return (units * SLPC_RP_UNIT_MHZ + 1) / 3; }

}  // namespace

vyra_guc* slpc_to_guc(vyra_guc_slpc* slpc) { return container_of(slpc, &vyra_guc::slpc); }

void intel_guc_slpc_setup_early(vyra_guc_slpc* slpc)
{
    vyra_guc* guc = slpc_to_guc(slpc);
    slpc->can_run = guc->can_submit && GRAPHICS_VER(guc_to_gt(guc)->device) >= 12;
    slpc->wants_run = slpc->can_run && guc->wants_submit;
}

int intel_guc_slpc_bring_up(vyra_guc_slpc* slpc)
{
    vyra_guc* guc = slpc_to_guc(slpc);
    int err = intel_guc_alloc_mapped_buffer(guc, SLPC_SHARED_DATA_BYTES, &slpc->shared_binding, &slpc->shared_map);
    if (err) {
        intel_guc_err(guc, "Failed to allocate SLPC struct (err=%pe)\n", ERR_PTR(err));
        return err;
    }
    // Zero marks a soft limit as not chosen yet; intel_guc_slpc_start then fills in the hardware
    // limit.
    slpc->soft_min_mhz = 0;
    slpc->soft_max_mhz = 0;
    return 0;
}

void intel_guc_slpc_tear_down(vyra_guc_slpc* slpc)
{
    if (slpc->shared_binding)
        vyra_vma_unpin_and_drop(&slpc->shared_binding, VYRA_VMA_RELEASE_MAP);
    slpc->shared_map = nullptr;
}

int intel_guc_slpc_param(vyra_guc_slpc* slpc, u32 id, u32 value)
{
    u32 args[] = {id, value};
    int err = slpc_send(slpc, SLPC_EVENT_PARAMETER_SET, args, 2);
    if (err)
        intel_guc_err(slpc_to_guc(slpc), "Failed to set param %d to %u (%pe)\n", id, value, ERR_PTR(err));
    return err;
}

int intel_guc_slpc_query_state(vyra_guc_slpc* slpc)
{
    int err = slpc_send_with_shared(slpc, SLPC_EVENT_QUERY_TASK_STATE);
    if (err)
        intel_guc_err(slpc_to_guc(slpc), "Failed to query task state (%pe)\n", ERR_PTR(err));
    // The flush follows the request, so that readers of the page fetch what the GuC wrote and not
    // old cache lines.
    drm_cache_flush_range(slpc->shared_map, slpc_query_bytes);
    return err;
}

void intel_guc_slpc_unmask_pm_interrupt(vyra_gt* gt)
{
    u32 mask = intel_uncore_read(gt->uncore, GEN6_PMINTRMSK);
    // A set bit masks the interrupt, so clearing it lets the interrupt through; the other bits
    // keep their values.
    if (mask & ARAT_EXPIRED_INTRMSK)
        intel_uncore_write(gt->uncore, GEN6_PMINTRMSK, mask & ~ARAT_EXPIRED_INTRMSK);
}

// Needs the shared page from the bring-up. The page is cleared before the reset event hands over
// its address, the RP limits are read before they are sent as parameters, and the hardware range
// is set before the soft limits narrow it. The first failure ends the start.
int intel_guc_slpc_start(vyra_guc_slpc* slpc)
{
    vyra_guc* guc = slpc_to_guc(slpc);
    vyra_gt* gt = slpc_gt(slpc);

    slpc_shared_data_reset(slpc);
    int err = slpc_reset(slpc);
    if (err) {
        intel_guc_err(guc, "SLPC Reset event returned (%pe)\n", ERR_PTR(err));
        return err;
    }
    err = intel_guc_slpc_query_state(slpc);
    if (err < 0)
        return err;
    intel_guc_slpc_unmask_pm_interrupt(gt);

    u32 caps = intel_uncore_read(gt->uncore, GEN6_RP_STATE_CAP);
    // The register counts in 50 MHz units, so 24 in byte 0 gives an rp0_mhz of 1200.
    slpc->rp0_mhz = field_get(RP_STATE_CAP_BYTE0, caps) * SLPC_RP_UNIT_MHZ;
    slpc->rp1_mhz = field_get(RP_STATE_CAP_BYTE1, caps) * SLPC_RP_UNIT_MHZ;
    slpc->rpn_mhz = field_get(RP_STATE_CAP_BYTE2, caps) * SLPC_RP_UNIT_MHZ;

    err = intel_guc_slpc_param(slpc, SLPC_PARAM_IGNORE_EFFICIENT_FREQUENCY, 1);
    if (!err)
        err = intel_guc_slpc_param(slpc, SLPC_PARAM_GLOBAL_MIN_GT_UNSLICE_FREQ_MHZ, slpc->rpn_mhz);
    if (err) {
        intel_guc_err(guc, "Failed to set SLPC min to RPn (%pe)\n", ERR_PTR(err));
        return err;
    }
    err = intel_guc_slpc_param(slpc, SLPC_PARAM_GLOBAL_MAX_GT_UNSLICE_FREQ_MHZ, slpc->rp0_mhz);
    if (err) {
        intel_guc_err(guc, "Failed to set SLPC max to RP0 (%pe)\n", ERR_PTR(err));
        return err;
    }

    // The soft limits a user set survive the reload.
    if (!slpc->soft_max_mhz)
        slpc->soft_max_mhz = slpc->rp0_mhz;
    else if (slpc->soft_max_mhz != slpc->rp0_mhz)
        err = intel_guc_slpc_limit_max(slpc, slpc->soft_max_mhz);
    // The maximum is settled first because intel_guc_slpc_limit_min checks against soft_max_mhz,
    // which is 0 until a first start fills it. With hardware limits of 300 and 1200 and a kept
    // minimum of 500, the GuC gets 300 above and then 500 here.
    if (!err) {
        if (!slpc->soft_min_mhz)
            slpc->soft_min_mhz = slpc->rpn_mhz;
        else if (slpc->soft_min_mhz != slpc->rpn_mhz)
            err = intel_guc_slpc_limit_min(slpc, slpc->soft_min_mhz);
    }
    if (err) {
        intel_guc_err(guc, "Failed to set SLPC softlimits (%pe)\n", ERR_PTR(err));
        return err;
    }
    return 0;
}

int intel_guc_slpc_limit_max(vyra_guc_slpc* slpc, u32 mhz)
{
    // The soft limits may meet but not cross: with a range of 300 to 1200 and a soft minimum of
    // 500, 400 is refused and 500 passes.
    if (mhz < slpc->rpn_mhz || mhz > slpc->rp0_mhz || mhz < slpc->soft_min_mhz)
        return -EINVAL;
    int err = 0;
    with_intel_rpm(&slpc_gt(slpc)->device->runtime_pm) err =
        intel_guc_slpc_param(slpc, SLPC_PARAM_GLOBAL_MAX_GT_UNSLICE_FREQ_MHZ, mhz);
    if (err)
        return -EIO;
    // Stored after the GuC took it, so a refused value is not sent again at the next start.
    slpc->soft_max_mhz = mhz;
    return 0;
}

int intel_guc_slpc_limit_min(vyra_guc_slpc* slpc, u32 mhz)
{
    // Before the first start soft_max_mhz is 0, so a nonzero minimum is refused.
    if (mhz < slpc->rpn_mhz || mhz > slpc->rp0_mhz || mhz > slpc->soft_max_mhz)
        return -EINVAL;
    int err = 0;
    with_intel_rpm(&slpc_gt(slpc)->device->runtime_pm) err =
        intel_guc_slpc_param(slpc, SLPC_PARAM_GLOBAL_MIN_GT_UNSLICE_FREQ_MHZ, mhz);
    if (err)
        return -EIO;
    slpc->soft_min_mhz = mhz;
    return 0;
}

int intel_guc_slpc_print_info(vyra_guc_slpc* slpc, drm_print_sink* p)
{
    int err = 0;
    // The query has the GuC update the page and then flushes the cache, so the fields below need
    // no flush of their own.
    with_intel_rpm(&slpc_gt(slpc)->device->runtime_pm) err = intel_guc_slpc_query_state(slpc);
    if (err)
        return err;
    const slpc_shared_data* data = slpc_data(slpc);
    drm_printer_printf(p, "\tSLPC state: %s\n", slpc_state_name(data->global_state));
    drm_printer_printf(p, "\tGTPERF task active: %s\n",
                       data->task_state_flags & SLPC_GTPERF_TASK_ENABLED ? "yes" : "no");
    drm_printer_printf(p, "\tMax freq: %u MHz\n", slpc_decode_freq(data->max_freq));
    drm_printer_printf(p, "\tMin freq: %u MHz\n", slpc_decode_freq(data->min_freq));
    return 0;
}

}  // namespace vmod
