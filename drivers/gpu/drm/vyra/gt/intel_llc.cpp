// The LLC ring frequency table, one PCU mailbox write per GPU frequency.
#include "drivers/gpu/drm/vyra/gt/intel_llc.h"

#include "drivers/gpu/drm/vyra/gt/intel_gt_regs.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_types.h"
#include "drivers/gpu/drm/vyra/intel_pcode.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <vantu/ktime.h>

namespace vmod {

namespace {

constexpr u32 GEN6_PCODE_WRITE_MIN_FREQ_TABLE = 0x8;
constexpr u32 ring_freq_timeout_us = 500;

struct ring_freq_range {
    u32 min_gpu;
    u32 max_gpu;
    u32 min_ring;
    u32 max_ia;
};

bool ring_freq_range_of(vyra_gt* gt, ring_freq_range* r)
{
    vyra_device* dev = gt->device;
    if (!INTEL_INFO(dev)->has_llc || INTEL_INFO(dev)->is_dgfx)
        return false;
    const intel_rps_state* rps = &gt->rps;
    if (rps->hw_max <= rps->hw_min)
        return false;
    r->max_ia = cpu_khz / 1000;
    // The PCU's minimum ring frequency, in units of 8/3 of its own.
    u32 x = intel_uncore_read(gt->uncore, DCLK) & 0xf;
    r->min_ring = x / 3 * 8 + (x % 3) * 8 / 3;
    r->min_gpu = rps->hw_min;
    r->max_gpu = rps->hw_max;
    if (GRAPHICS_VER(dev) >= 9) {
        // Frequency control keeps version 9 frequencies in finer units.
        r->min_gpu /= 3;
        r->max_gpu /= 3;
    }
    return true;
}

u32 ring_freq_entry(vyra_device* dev, const ring_freq_range& r, u32 gpu)
{
    u32 ver = GRAPHICS_VER(dev);
    u32 ring = 0;
    u32 ia = 0;
    if (ver >= 9) {
        ring = gpu;
    } else if (ver == 8) {
        ring = gpu > r.min_ring ? gpu : r.min_ring;
    } else if (IS_PLATFORM(dev, INTEL_HASWELL)) {
        u32 scaled = gpu / 4 * 5 + gpu % 4;
        ring = scaled > r.min_ring ? scaled : r.min_ring;
    } else {
        // The CPU follows the GPU down from its own maximum in 90 MHz steps;
        // the lowest GPU frequencies keep it at 800 MHz.
        u32 k = r.max_gpu - gpu;
        ia = gpu < 15 ? 8 : static_cast<u32>(static_cast<s32>(r.max_ia + 50 - 90 * k) / 100);
    }
    return ia << 8 | ring << 16 | gpu;
}

}  // namespace

void intel_llc_program_ring_freq_table(vyra_gt* gt)
{
    ring_freq_range r;
    if (!ring_freq_range_of(gt, &r))
        return;
    for (u32 gpu = r.max_gpu + 1; gpu-- > r.min_gpu;)
        (void)pcode_mbox_write_timed(gt->device, GEN6_PCODE_WRITE_MIN_FREQ_TABLE, ring_freq_entry(gt->device, r, gpu),
                                     ring_freq_timeout_us, 0);
}

}  // namespace vmod
