// IRONLAKE frequency and power sharing. A larger memory-controller delay
// value is a slower clock, so the limits are kept swapped (hw_min holds the
// fmax field, hw_max fmin) and a request writes hw_max + hw_min - opcode.
// All power arithmetic runs in 64 bits: the energy and weight products
// overflow 32.
#include "drivers/gpu/drm/vyra/gt/intel_rps_ilk.h"

#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_pm.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_rps.h"
#include "drivers/gpu/drm/vyra/gt/intel_rps_regs.h"
#include "drivers/gpu/drm/vyra/intel_uncore.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_irq.h"
#include "drivers/gpu/drm/vyra/vyra_irq_regs.h"

#include <drm/drm_drv.h>
#include <drm/drm_print.h>
#include <vantu/delay.h>
#include <vantu/errno.h>
#include <vantu/jiffies.h>
#include <vantu/ktime.h>
#include <vantu/math64.h>
#include <vantu/sched.h>

namespace vmod {

namespace {

// Chipset power coefficients by bus class and memory speed; first match.
struct ilk_coef_row {
    // The bus class as ilk_rps_setup sorts it: 0 up to 3200 MHz, 1 up to 4800, 2 above. The table
    // has no row for class 2, so both coefficients stay 0 there and the chipset estimate is 0.
    u16 fsb_class;
    u16 mem_mhz;
    u16 m;
    u16 c;
};
constexpr ilk_coef_row ilk_coefs[] = {
    {1, 1333, 301, 28664}, {1, 1066, 294, 24460}, {1, 800, 294, 25192},
    {0, 1333, 276, 27605}, {0, 1066, 276, 27605}, {0, 800, 231, 23784},
};

// Both samplers skip an interval of this length or less, so a new estimate needs at least 11 ms
// and neither one divides by zero.
constexpr u32 ILK_SAMPLE_MIN_MS = 10;
constexpr u32 ILK_PERF_MODE_WAIT_US = 10000;
constexpr u32 ILK_WEIGHT_LAST_ZERO = 14;  // weights 14 and 15 stay 0
constexpr u32 ILK_GFX_ENERGY_SCALE = 1181;

// The registered power-sharing device.
vyra_device* ilk_power_device;

intel_uncore_unit* ilk_uncore(intel_rps_state* rps) { return rps_to_gt(rps)->uncore; }

u64 chipset_energy(intel_uncore_unit* uc)
{
    // Widening the first counter makes the whole sum 64-bit, so adding three 32-bit readings
    // cannot overflow.
    return static_cast<u64>(intel_uncore_read(uc, DMIEC)) + intel_uncore_read(uc, DDREC) +
           intel_uncore_read(uc, CSIEC);
}

// Cut to 32 bits, the count wraps after about 49.7 days. chipset_power subtracts two readings
// unsigned, which still gives the right distance across a wrap.
u32 jiffies_ms() { return static_cast<u32>(zuv_jiffies64_to_ms(zuv_jiffies64_read())); }

// A P-state's energy weight from its voltage id and clock.
u8 pstate_weight(u32 pxvfreq)
{
    u32 pre = field_get(PXVFREQ_PRE, pxvfreq);
    // A zero pre-divider would make the divisor below zero, so such a state gets weight 0.
    if (!pre)
        return 0;
    // With DIV 24, POST 1 and PRE 2 this is 24 * 133333 / (2 << 1) = 799998.
    u64 freq = u64_div(static_cast<u64>(field_get(PXVFREQ_DIV, pxvfreq)) * 133333, pre << field_get(PXVFREQ_POST, pxvfreq));
    u64 vid = field_get(PXVFREQ_PX, pxvfreq);
    // Scaled so that the largest voltage id, 127, at a clock of 900000 weighs 255. Id 40 at 799998
    // gives 1279996 after the first division and a weight of 22.
    u64 w = u64_div(u64_div(vid * vid * freq, 1000) * 255, 127 * 127 * 900);
    return static_cast<u8>(w);
}

// Programs the energy monitor while it is switched off: event weights first, then the P-state
// weights worked out from the PXVFREQ table, and the enable last. Returns the fused correction
// that ilk_gfx_extra_mw multiplies by.
u8 emon_setup(intel_uncore_unit* uc)
{
    // The monitor is stopped before its weights change; the read-back pushes the write out to the
    // device first.
    intel_uncore_write(uc, ECR, 0);
    (void)intel_uncore_read(uc, ECR);
    intel_uncore_write(uc, SDEW, ILK_SDEW);
    intel_uncore_write(uc, CSIEW0, ILK_CSIEW0);
    intel_uncore_write(uc, CSIEW1, ILK_CSIEW1);
    intel_uncore_write(uc, CSIEW2, ILK_CSIEW2);
    for (u32 i = 0; i < 5; i++)
        intel_uncore_write(uc, PEW(i), 0);
    for (u32 i = 0; i < 3; i++)
        intel_uncore_write(uc, DEW(i), 0);

    // Zeroed up front because the loop stops at index 13, while the packing below reads all 16
    // entries.
    u8 weight[ILK_PSTATES] = {};
    for (u32 i = 0; i < ILK_WEIGHT_LAST_ZERO; i++)
        weight[i] = pstate_weight(intel_uncore_read(uc, PXVFREQ(i)));
    for (u32 i = 0; i < 4; i++) {
        // Four weights share a register, the lowest index in the top byte: 1, 2, 3, 4 become
        // 0x01020304.
        u32 v = static_cast<u32>(weight[4 * i]) << 24 | static_cast<u32>(weight[4 * i + 1]) << 16 |
                static_cast<u32>(weight[4 * i + 2]) << 8 | weight[4 * i + 3];
        intel_uncore_write(uc, PXW(i), v);
    }
    intel_uncore_write(uc, OGW0, 0);
    intel_uncore_write(uc, OGW1, 0);
    for (u32 i = 0; i < 8; i++)
        intel_uncore_write(uc, EG(i), ILK_EG[i]);
    for (u32 i = 0; i < 8; i++)
        intel_uncore_write(uc, PXWL(i), 0);
    intel_uncore_write(uc, ECR, ILK_ECR_ENABLE);
    return static_cast<u8>(intel_uncore_read(uc, LCFUSE02) & LCFUSE_HIV_MASK);
}

// Busy-waits for the memory controller's command to finish.
bool wait_memctl_idle(intel_uncore_unit* uc, u32 us)
{
    u64 end = zuv_clock_ns() + us * 1000ull;
    for (;;) {
        // The status is tested before the clock, so a command that finishes during the last delay
        // still counts as done.
        if (!(intel_uncore_read16(uc, MEMSWCTL) & MEMCTL_CMD_STS))
            return true;
        if (zuv_clock_ns() > end)
            return false;
        udelay_us(1);
    }
}

// The graphics core's voltage in the units of the estimate.
u32 ext_vid(u32 vid, bool mobile)
{
    s32 v;
    if (vid == 0)
        v = 0;
    else if (vid >= 8 && vid < 31)
        v = 4125;
    else
        v = static_cast<s32>((vid + 2) * 125);
    // On mobile parts the result drops by 1125 and stops at 0: id 40 gives 5250, then 4125, while
    // ids 1 to 7 all end at 0. The flat 4125 for ids 8 to 30 equals what the formula gives for 31.
    if (mobile)
        v = v > 1125 ? v - 1125 : 0;
    return static_cast<u32>(v);
}

// Sum of the power measured from the energy counter and the computed extra. Call with
// ilk_power_lock held, as ilk_power_sample updates the shared baseline.
u32 gfx_power(intel_rps_state* rps)
{
    vyra_gt* gt = rps_to_gt(rps);
    intel_uncore_unit* uc = gt->uncore;
    // The mask keeps the index inside the 16 PXVFREQ registers.
    u32 vid = field_get(PXVFREQ_PX, intel_uncore_read(uc, PXVFREQ(rps->freq_current & 0xf)));
    u32 extra = ilk_gfx_extra_mw(vid, INTEL_INFO(gt->device)->is_mobile, intel_uncore_read(uc, TSFS),
                                 intel_uncore_read8(uc, TR1), rps->ilk_power.fuse_corr);
    // This may return without a new sample when the last is 10 ms old or less; gfx_mw then still
    // holds the previous estimate.
    ilk_power_sample(rps);
    return rps->ilk_power.gfx_mw + extra;
}

u32 chipset_power(intel_rps_state* rps)
{
    ilk_power_state* p = &rps->ilk_power;
    u32 now = jiffies_ms();
    u32 dt = now - p->chipset_time_ms;
    // Too soon for a new sample: the cached estimate is returned and the baseline stays, so the
    // interval goes on growing until a later call can use it.
    if (dt <= ILK_SAMPLE_MIN_MS)
        return p->chipset_mw;
    u64 total = chipset_energy(ilk_uncore(rps));
    p->chipset_mw = ilk_chipset_mw(p->coef_m, p->coef_c, total - p->chipset_energy_last, dt);
    // Energy and time move together; the next delta must cover exactly the span it is divided by.
    p->chipset_energy_last = total;
    p->chipset_time_ms = now;
    return p->chipset_mw;
}

// Runs query on the registered device's frequency state, with a device
// reference held; the default without one.
template <typename T, typename Query>
T with_ilk_device(T none, Query query)
{
    vyra_device* dev = ilk_power_device_get();
    if (!dev)
        return none;
    T r = query(&to_gt(dev)->rps);
    // The frequency state lives inside the device, so the reference is dropped only once the query
    // has finished and its result is in r.
    drm_device_unref(&dev->drm);
    return r;
}

}  // namespace

// ---------------------------------------------------------------------------
// Arithmetic.

u32 ilk_chipset_mw(u32 coef_m, u32 coef_c, u64 energy_delta, u32 dt_ms)
{
    if (!dt_ms)
        return 0;
    // With m 301, c 28664, a delta of 5000 and 20 ms: 75250 + 28664 = 103914, so 10391 mW. An
    // unchanged counter still gives c / 10, here 2866. A result past 32 bits is capped below, not
    // cut.
    u64 mw = u64_div(u64_mul_div(coef_m, energy_delta, dt_ms) + coef_c, 10);
    return mw > 0xffffffffu ? 0xffffffffu : static_cast<u32>(mw);
}

// Turns the sensor reading into a temperature term, picks a linear piece for it, then scales by
// voltage twice and by the fused correction once. A correction of 0 gives 0 extra.
u32 ilk_gfx_extra_mw(u32 vid, bool mobile, u32 tsfs, u8 tr1, u8 fuse_corr)
{
    s64 v = ext_vid(vid, mobile);
    // Slope 128, reading 100 and intercept 30 give 12800 / 127 - 30 = 70. Signed, because a large
    // intercept takes the term below zero.
    s64 t = static_cast<s64>(field_get(TSFS_SLOPE, tsfs) * tr1 / 127) - static_cast<s64>(field_get(TSFS_INTR, tsfs));
    s64 c;
    // 80 and 50 both belong to the middle piece; a term of 70 gives 70 * 964 + 29317 = 96797.
    if (t > 80)
        c = t * 2349 + 135940;
    else if (t >= 50)
        c = t * 964 + 29317;
    else
        c = t * 301 + 1004;
    // With c 96797 and v 4125 the product is about 6 * 10^13, and c becomes 5994905617. A
    // correction of 10 then makes c2 599490 and the extra 2472 mW.
    c = s64_div(c * 150142 * v, 10000) - 78642;
    s64 c2 = s64_div(c, 100000) * fuse_corr;
    s64 extra = s64_div(s64_div(c2 * v, 10000), 100);
    // A cold part's correction can come out below zero: it adds nothing.
    if (extra < 0)
        return 0;
    return extra > 0xffffffffll ? 0xffffffffu : static_cast<u32>(extra);
}

// ---------------------------------------------------------------------------
// Frequency.

void ilk_rps_setup(intel_rps_state* rps)
{
    vyra_device* dev = rps_to_gt(rps)->device;
    u32 fsb_class = dev->fsb_mhz <= 3200 ? 0 : dev->fsb_mhz <= 4800 ? 1 : 2;
    // Cleared first, so a bus and memory pair without a row leaves zeros and not old values.
    rps->ilk_power.coef_m = 0;
    rps->ilk_power.coef_c = 0;
    for (const ilk_coef_row& row : ilk_coefs) {
        if (row.fsb_class == fsb_class && row.mem_mhz == dev->mem_mhz) {
            rps->ilk_power.coef_m = row.m;
            rps->ilk_power.coef_c = row.c;
            break;
        }
    }
    u32 mode = intel_uncore_read(ilk_uncore(rps), MEMMODECTL);
    u32 fmax = field_get(MEMMODE_FMAX, mode);
    u32 fmin = field_get(MEMMODE_FMIN, mode);
    u32 fstart = field_get(MEMMODE_FSTART, mode);
    drm_debug_print(DRM_DBG_CAT_DRIVER, "fmax: %d, fmin: %d, fstart: %d\n", static_cast<int>(fmax),
                    static_cast<int>(fmin), static_cast<int>(fstart));
    rps->hw_min = static_cast<u8>(fmax);
    rps->freq_efficient = static_cast<u8>(fstart);
    rps->hw_max = static_cast<u8>(fmin);
}

int ilk_rps_request(intel_rps_state* rps, u8 val)
{
    intel_uncore_unit* uc = ilk_uncore(rps);
    u16 sw = intel_uncore_read16(uc, MEMSWCTL);
    // A command is still running; writing over it is refused, and the caller has to try again
    // later.
    if (sw & MEMCTL_CMD_STS) {
        drm_debug_print(DRM_DBG_CAT_DRIVER, "gpu busy, RCS change rejected\n");
        return -EBUSY;
    }
    // Mirrors the opcode within the limits: with hw_min 2 and hw_max 10, a request for 10 writes 2
    // and one for 3 writes 9. An opcode inside the limits stays inside them, so it fits the four
    // bits below the status bit.
    u32 v = (static_cast<u32>(rps->hw_max) + rps->hw_min - val) & 0xff;
    u16 cmd = static_cast<u16>(v << MEMCTL_FREQ_SHIFT | MEMCTL_CMD_CHFREQ | MEMCTL_SFCAVM);
    // The command word goes in without the status bit, is read back to order the writes, and is
    // then repeated with the bit set. Returning 0 means the command was handed over, not that the
    // clock has changed.
    intel_uncore_write16(uc, MEMSWCTL, cmd);
    (void)intel_uncore_read16(uc, MEMSWCTL);
    intel_uncore_write16(uc, MEMSWCTL, cmd | MEMCTL_CMD_STS);
    return 0;
}

bool ilk_rps_start(intel_rps_state* rps)
{
    vyra_gt* gt = rps_to_gt(rps);
    vyra_device* dev = gt->device;
    intel_uncore_unit* uc = gt->uncore;
    {
        // Interrupts stay off through the switch, as ilk_rps_request requires, so the waits in
        // here spin instead of sleeping.
        irq_lock_guard ilk_power_lock;
        u32 mode = intel_uncore_read(uc, MEMMODECTL);
        intel_uncore_write16(uc, PMMISC, intel_uncore_read16(uc, PMMISC) | MCPPCE_EN);
        intel_uncore_write16(uc, TSC1, intel_uncore_read16(uc, TSC1) | TSE);

        // The averages' limits are nine and eight tenths of the evaluation intervals;
        // ilk_rps_change_irq reads those limits back to decide on a step.
        intel_uncore_write(uc, RCUPEI, 100000);
        intel_uncore_write(uc, RCDNEI, 100000);
        intel_uncore_write(uc, RCBMAXAVG, 90000);
        intel_uncore_write(uc, RCBMINAVG, 80000);
        intel_uncore_write(uc, MEMIHYST, 1);

        u32 fstart = field_get(MEMMODE_FSTART, mode);
        u32 vstart = field_get(PXVFREQ_PX, intel_uncore_read(uc, PXVFREQ(fstart)));
        intel_uncore_write(uc, MEMINTREN, MEMINT_CX_SUPR_EN | MEMINT_EVAL_CHG_EN);
        intel_uncore_write(uc, VIDSTART, vstart);
        (void)intel_uncore_read(uc, VIDSTART);

        intel_uncore_write(uc, MEMMODECTL, mode | MEMMODE_SWMODE_EN);
        // A timeout is only logged: start carries on and still returns true.
        if (!wait_memctl_idle(uc, ILK_PERF_MODE_WAIT_US))
            drm_error_print("stuck trying to change perf mode\n");
        zuv_busy_wait_ns(1'000'000);

        (void)ilk_rps_request(rps, rps->freq_current);

        ilk_power_state* p = &rps->ilk_power;
        // Energy and time baselines are taken before the interrupt is unmasked, so the first
        // estimates cover the time since start and not the counters' whole past.
        p->chipset_energy_last = chipset_energy(uc);
        p->chipset_time_ms = jiffies_ms();
        p->gfx_energy_last = intel_uncore_read(uc, GFXEC);
        p->gfx_time_ns = zuv_clock_ns();
        ilk_display_irq_mask_update(dev, DE_PCU_EVENT, DE_PCU_EVENT);
    }
    rps->ilk_power.fuse_corr = emon_setup(uc);
    return true;
}

void ilk_rps_stop(intel_rps_state* rps)
{
    vyra_gt* gt = rps_to_gt(rps);
    intel_uncore_unit* uc = gt->uncore;
    irq_lock_guard ilk_power_lock;
    ilk_display_irq_mask_update(gt->device, DE_PCU_EVENT, 0);
    // Saved before the idle request overwrites it; the last write of this function issues this
    // word again with the status bit set.
    u16 sw = intel_uncore_read16(uc, MEMSWCTL);
    // The source is switched off before its pending status is acknowledged, so no new evaluation
    // event follows the acknowledgement.
    intel_uncore_write(uc, MEMINTREN, intel_uncore_read(uc, MEMINTREN) & ~MEMINT_EVAL_CHG_EN);
    intel_uncore_write16(uc, MEMINTRSTS, MEMINT_EVAL_CHG);
    (void)ilk_rps_request(rps, rps->freq_idle);
    zuv_busy_wait_ns(1'000'000);
    intel_uncore_write16(uc, MEMSWCTL, sw | MEMCTL_CMD_STS);
    zuv_busy_wait_ns(1'000'000);
}

void ilk_rps_change_irq(intel_rps_state* rps)
{
    intel_uncore_unit* uc = ilk_uncore(rps);
    irq_lock_guard ilk_power_lock;
    intel_uncore_write16(uc, MEMINTRSTS, intel_uncore_read16(uc, MEMINTRSTS));
    intel_uncore_write16(uc, MEMINTRSTS, MEMINT_EVAL_CHG);
    u32 busy_up = intel_uncore_read(uc, RCPREVBSYTUPAVG);
    u32 busy_down = intel_uncore_read(uc, RCPREVBSYTDNAVG);
    u32 max_avg = intel_uncore_read(uc, RCBMAXAVG);
    u32 min_avg = intel_uncore_read(uc, RCBMINAVG);
    // Kept as int so that stepping down from 0 gives -1, which the clamp corrects, and not 255.
    int val = rps->freq_current;
    // One bin per interrupt, with a dead band between the limits: averages of 85000 against 90000
    // and 80000 leave the clock alone.
    if (busy_up > max_avg)
        val++;
    else if (busy_down < min_avg)
        val--;
    // The clamp also applies when no step was taken, so a soft limit moved meanwhile pulls the
    // clock back in here.
    val = val < rps->soft_min ? rps->soft_min : val > rps->soft_max ? rps->soft_max : val;
    // The new value is recorded only if the controller accepted it; after -EBUSY the next
    // interrupt starts again from the old one.
    if (val != rps->freq_current && !ilk_rps_request(rps, static_cast<u8>(val)))
        rps->freq_current = static_cast<u8>(val);
}

// ---------------------------------------------------------------------------
// Power.

void ilk_power_sample(intel_rps_state* rps)
{
    ilk_power_state* p = &rps->ilk_power;
    u64 now = zuv_clock_ns();
    u64 dt = u64_div(now - p->gfx_time_ns, 1'000'000);
    if (dt <= ILK_SAMPLE_MIN_MS)
        return;
    u32 count = intel_uncore_read(ilk_uncore(rps), GFXEC);
    // The 32-bit subtraction comes before the widening, so one wrap of the counter still gives the
    // right delta. A delta of 5000 over 20 ms gives 5905000 / 200 = 29525 mW.
    u64 mw = u64_div(static_cast<u64>(count - p->gfx_energy_last) * ILK_GFX_ENERGY_SCALE, dt * 10);
    p->gfx_mw = static_cast<u32>(mw);
    p->gfx_energy_last = count;
    p->gfx_time_ns = now;
}

void ilk_power_device_register(vyra_device* dev)
{
    if (GRAPHICS_VER(dev) != 5)
        return;
    irq_lock_guard ilk_power_lock;
    ilk_power_device = dev;
}

void ilk_power_device_unregister(vyra_device* dev)
{
    irq_lock_guard ilk_power_lock;
    // Unregistering a device that is not the registered one leaves the pointer alone.
    if (ilk_power_device == dev)
        ilk_power_device = nullptr;
}

vyra_device* ilk_power_device_get()
{
    irq_lock_guard ilk_power_lock;
    vyra_device* dev = ilk_power_device;
    // The reference is taken under the lock that guards the pointer, so unregistration cannot slip
    // in between. The caller must drop it.
    if (dev)
        drm_device_ref(&dev->drm);
    return dev;
}

u32 ilk_power_read_mch_val()
{
    // The type is spelled out because a plain 0 would make T an int.
    return with_ilk_device<u32>(0, [](intel_rps_state* rps) -> u32 {
        vyra_device* dev = rps_to_gt(rps)->device;
        u32 val = 0;
        // Runtime PM is held around the whole locked section, since both estimates read device
        // registers.
        with_intel_rpm(&dev->runtime_pm) {
            irq_lock_guard ilk_power_lock;
            val = chipset_power(rps) + gfx_power(rps);
        }
        return val;
    });
}

bool ilk_power_gpu_raise()
{
    return with_ilk_device(false, [](intel_rps_state* rps) {
        irq_lock_guard ilk_power_lock;
        if (rps->soft_max >= rps->hw_max)
            return false;
        // Only the limit moves; the clock can follow on a later evaluation interrupt.
        rps->soft_max++;
        return true;
    });
}

bool ilk_power_gpu_lower()
{
    return with_ilk_device(false, [](intel_rps_state* rps) {
        irq_lock_guard ilk_power_lock;
        if (rps->soft_max <= rps->hw_min)
            return false;
        rps->soft_max--;
        return true;
    });
}

bool ilk_power_gpu_busy()
{
    return with_ilk_device(false, [](intel_rps_state* rps) { return intel_gt_awake(rps_to_gt(rps)); });
}

bool ilk_power_turbo_disable()
{
    return with_ilk_device(false, [](intel_rps_state* rps) {
        irq_lock_guard ilk_power_lock;
        // The limit falls before the request, and stays down even when the controller is busy and
        // the answer is false.
        rps->soft_max = rps->hw_min;
        return ilk_rps_request(rps, rps->hw_min) == 0;
    });
}

}  // namespace vmod
