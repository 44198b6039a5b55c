// RC6 render standby: whether it may be used, the VALLEYVIEW/CHERRYVIEW
// power context, the per-platform timers, manual entry at park (BROADWELL
// and graphics version 9 enter it only there), and residency counters
// extended past their hardware width.
#include "drivers/gpu/drm/vyra/gt/intel_rc6.h"

#include "drivers/gpu/drm/vyra/gem/vyra_gem_object_types.h"
#include "drivers/gpu/drm/vyra/gem/vyra_gem_stolen.h"
#include "drivers/gpu/drm/vyra/gt/intel_engine_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_rps_regs.h"
#include "drivers/gpu/drm/vyra/gt/uc/intel_guc_rc.h"
#include "drivers/gpu/drm/vyra/intel_pcode.h"
#include "drivers/gpu/drm/vyra/intel_uncore.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_print.h>
#include <vantu/device.h>
#include <vantu/errno.h>
#include <vantu/math64.h>
#include <vantu/printk.h>
#include <vantu/sched.h>

namespace vmod {

namespace {

constexpr u32 VLV_PCTX_SIZE = 24 * 1024;
constexpr u32 CHV_PCTX_SIZE = 32 * 1024;
// Holds the low 12 bits, not their complement, so rounding down to a page uses ~PAGE_MASK_4K.
constexpr u32 PAGE_MASK_4K = 0xfff;
// The residency index check's own line, as diagnostics know it.
constexpr int RC6_INDEX_CHECK_LINE = 749;
constexpr u32 GEN6_MIN_RC6_MV = 450;

// One platform's RC6 timers, written at start (zero entries are written
// too, except where the row says not to).
struct rc6_timers {
    // Zero skips the write for this field and for the rc1e, rc6p and rc6pp thresholds, which
    // leaves the register as it was. The other numeric fields do not treat zero as a skip.
    u32 rc1_wake;
    u32 rc6_wake;
    // Written only when write_timers is called with media_wake true, whatever the value here.
    u32 rc6pp_or_media_wake;
    u32 eval_interval;
    u32 idle_hysteresis;
    u32 engine_max_idle;
    u32 rc1e_threshold;
    u32 rc6_threshold;
    u32 rc6p_threshold;
    u32 rc6pp_threshold;
    bool guc_idle;  // GuC maximum idle count 10
    bool sleep;     // RC sleep 0 written
};

// rc1 wake, rc6 wake, rc6pp/media wake, evaluation interval, idle
// hysteresis, engines' maximum idle, rc1e, rc6, rc6p, rc6pp thresholds,
// GuC idle count, RC sleep.
constexpr rc6_timers chv_timers = {0, 40u << 16, 0, 125000, 25, 10, 0, 390, 0, 0, false, true};
constexpr rc6_timers vlv_timers = {0, 40u << 16, 0, 125000, 25, 10, 0, 1367, 0, 0, false, false};
constexpr rc6_timers gen11_timers = {0, 54u << 16 | 85, 150, 125000, 25, 10, 0, 50000, 0, 0, true, true};
// gen9_start works on a copy of this row and replaces rc6_wake there.
constexpr rc6_timers gen9_timers = {0, 54u << 16, 0, 125000, 25, 10, 0, 37500, 0, 0, true, true};
constexpr rc6_timers bdw_timers = {0, 40u << 16, 0, 125000, 25, 10, 0, 625, 0, 0, false, true};
constexpr rc6_timers gen6_timers = {1000u << 16, 40u << 16 | 30, 30, 125000, 25, 10, 1000, 50000, 150000, 64000, false, true};

// Works only for the state embedded in a vyra_gt, since the GT is found by offset.
vyra_gt* rc6_to_gt(intel_rc6_state* rc6) { return container_of(rc6, &vyra_gt::rc6); }
vyra_device* rc6_dev(intel_rc6_state* rc6) { return rc6_to_gt(rc6)->device; }

// The register writes do not take forcewake themselves, so it must be held, as intel_rc6_start
// does around the platform start functions. Nothing here turns RC6 on; that takes the control
// word.
void write_timers(intel_rc6_state* rc6, const rc6_timers& t, bool media_wake)
{
    vyra_gt* gt = rc6_to_gt(rc6);
    intel_uncore_unit* uc = gt->uncore;
    if (t.rc1_wake)
        intel_uncore_write_fw(uc, GEN6_RC1_WAKE_RATE_LIMIT, t.rc1_wake);
    intel_uncore_write_fw(uc, GEN6_RC6_WAKE_RATE_LIMIT, t.rc6_wake);
    if (media_wake)
        intel_uncore_write_fw(uc, GEN6_RC6pp_WAKE_RATE_LIMIT, t.rc6pp_or_media_wake);
    intel_uncore_write_fw(uc, GEN6_RC_EVALUATION_INTERVAL, t.eval_interval);
    intel_uncore_write_fw(uc, GEN6_RC_IDLE_HYSTERSIS, t.idle_hysteresis);
    gt_engine* engine;
    u32 id;
    // The idle limit is a register of each engine, so it is written once per engine present.
    for_each_gt_engine(engine, gt, id)
        intel_uncore_write_fw(uc, RING_MAX_IDLE(engine->mmio_base), t.engine_max_idle);
    if (t.guc_idle)
        intel_uncore_write_fw(uc, GUC_MAX_IDLE_COUNT, 0xa);
    if (t.sleep)
        intel_uncore_write_fw(uc, GEN6_RC_SLEEP, 0);
    if (t.rc1e_threshold)
        intel_uncore_write_fw(uc, GEN6_RC1e_THRESHOLD, t.rc1e_threshold);
    intel_uncore_write_fw(uc, GEN6_RC6_THRESHOLD, t.rc6_threshold);
    if (t.rc6p_threshold)
        intel_uncore_write_fw(uc, GEN6_RC6p_THRESHOLD, t.rc6p_threshold);
    if (t.rc6pp_threshold)
        intel_uncore_write_fw(uc, GEN6_RC6pp_THRESHOLD, t.rc6pp_threshold);
}

void chv_start(intel_rc6_state* rc6)
{
    write_timers(rc6, chv_timers, false);
    intel_uncore_write_fw(rc6_to_gt(rc6)->uncore, VLV_COUNTER_CONTROL, 0x80038003);
    // The start functions only store the control word. It reaches the hardware in
    // intel_rc6_on_gt_awake.
    rc6->ctl_value = GEN6_RC_CTL_TO_MODE;
}

void vlv_start(intel_rc6_state* rc6)
{
    write_timers(rc6, vlv_timers, false);
    intel_uncore_write_fw(rc6_to_gt(rc6)->uncore, VLV_COUNTER_CONTROL, 0x80338033);
    rc6->ctl_value = 0x11000000;
}

void gen11_start(intel_rc6_state* rc6)
{
    vyra_gt* gt = rc6_to_gt(rc6);
    vyra_device* dev = gt->device;
    intel_uncore_unit* uc = gt->uncore;
    vyra_guc* guc = &gt->microcontrollers.guc;
    // When the GuC manages RC6, the host leaves the timers alone. The power gating settings
    // further down are written in both cases.
    if (!intel_uc_uses_guc_rc(&gt->microcontrollers))
        write_timers(rc6, gen11_timers, true);
    intel_uncore_write_fw(uc, GEN9_RENDER_PG_IDLE_HYSTERESIS, 60);
    intel_uncore_write_fw(uc, GEN9_MEDIA_PG_IDLE_HYSTERESIS, 60);
    // A nonzero return selects the word with hardware control and the EI mode, zero the bare
    // enable bit. Both contain GEN6_RC_CTL_RC6_ENABLE, so intel_rc6_start sets RC6_MANUAL_PARK
    // either way.
    rc6->ctl_value = intel_guc_rc_to_guc(guc) ? GEN6_RC_CTL_HW_ENABLE | GEN6_RC_CTL_EI_MODE_1 | GEN6_RC_CTL_RC6_ENABLE
                                              : GEN6_RC_CTL_RC6_ENABLE;
    u32 pg = GEN9_RENDER_PG_ENABLE | GEN9_MEDIA_PG_ENABLE | GEN11_MEDIA_SAMPLER_PG_ENABLE;
    // Video engines get their own gating bits from version 12 on, DG1 excepted, and only where the
    // engine exists: with VCS0 and VCS2 present, the bits for n = 0 and n = 2 are added.
    if (GRAPHICS_VER(dev) >= 12 && !IS_PLATFORM(dev, INTEL_DG1))
        for (u32 n = 0; n < 8; n++)
            if (gt->engine[VCS0 + n])
                pg |= VDN_HCP_POWERGATE_ENABLE(n) | VDN_MFX_POWERGATE_ENABLE(n);
    intel_uncore_write_fw(uc, GEN9_PG_ENABLE, pg);
}

void gen9_start(intel_rc6_state* rc6)
{
    vyra_gt* gt = rc6_to_gt(rc6);
    vyra_device* dev = gt->device;
    intel_uncore_unit* uc = gt->uncore;
    bool skl = IS_PLATFORM(dev, INTEL_SKYLAKE);
    rc6_timers t = gen9_timers;
    // SKYLAKE gets twice the wake limit of the other version 9 parts. The value sits in the upper
    // half of the register, so 54 is written as 0x360000 and 108 as 0x6c0000.
    t.rc6_wake = (skl ? 108u : 54u) << 16;
    write_timers(rc6, t, false);
    intel_uncore_write_fw(uc, GEN9_RENDER_PG_IDLE_HYSTERESIS, 250);
    intel_uncore_write_fw(uc, GEN9_MEDIA_PG_IDLE_HYSTERESIS, 250);
    // intel_rc6_start reads the enable bit from this word and then replaces the word with 0 on
    // version 9, so these bits serve only to allow manual parking.
    rc6->ctl_value = GEN6_RC_CTL_HW_ENABLE | GEN6_RC_CTL_EI_MODE_1 | GEN6_RC_CTL_RC6_ENABLE;
    bool skl_gt3_4 = skl && (INTEL_INFO(dev)->gt == 3 || INTEL_INFO(dev)->gt == 4);
    // On SKYLAKE GT3 and GT4 the register keeps the 0 that intel_rc6_hw_off wrote, so render and
    // media gating stay off.
    if (!skl_gt3_4)
        intel_uncore_write_fw(uc, GEN9_PG_ENABLE, GEN9_RENDER_PG_ENABLE | GEN9_MEDIA_PG_ENABLE);
}

void bdw_start(intel_rc6_state* rc6)
{
    write_timers(rc6, bdw_timers, false);
    rc6->ctl_value = GEN6_RC_CTL_HW_ENABLE | GEN6_RC_CTL_TO_MODE | GEN6_RC_CTL_RC6_ENABLE;
}

// After the timers, version 6 also has its minimum RC6 voltage checked and raised if needed.
// Trouble with the mailbox is only logged and does not keep RC6 from starting.
void gen6_start(intel_rc6_state* rc6)
{
    vyra_device* dev = rc6_dev(rc6);
    write_timers(rc6, gen6_timers, true);
    rc6->ctl_value = GEN6_RC_CTL_HW_ENABLE | GEN6_RC_CTL_EI_MODE_1 | GEN6_RC_CTL_RC6_ENABLE |
                     (INTEL_INFO(dev)->has_rc6p ? GEN6_RC_CTL_RC6p_ENABLE : 0);

    u32 vids = 0;
    int err = pcode_mbox_read(dev, GEN6_PCODE_READ_RC6VIDS, &vids, nullptr);
    // The voltage correction applies to version 6 alone, so elsewhere neither the value nor the
    // error of the read matters.
    if (GRAPHICS_VER(dev) != 6)
        return;
    if (err) {
        drm_debug_print(DRM_DBG_CAT_DRIVER, "Couldn't check for BIOS workaround\n");
        return;
    }
    // The low byte counts steps of 5 mV above 245 mV. A byte of 41 gives 450 mV and passes, while
    // 40 gives 445 mV and is corrected.
    u32 mv = (vids & 0xff) * 5 + 245;
    if (mv >= GEN6_MIN_RC6_MV)
        return;
    drm_debug_print(DRM_DBG_CAT_DRIVER, "You should update your BIOS. Correcting minimum rc6 voltage (%dmV->%dmV)\n",
                    static_cast<int>(mv), static_cast<int>(GEN6_MIN_RC6_MV));
    if (pcode_mbox_write(dev, GEN6_PCODE_WRITE_RC6VIDS, (vids & GEN6_RC6VIDS_KEEP) | GEN6_RC6VID_MIN_FIXED))
        drm_error_print("Couldn't fix incorrect rc6 voltage\n");
}

// Decides for intel_rc6_setup whether a low-power version 9 part may use RC6 at all. One failed
// check is enough to refuse, but the remaining checks still run so that the debug log names each
// kind of problem.
bool bxt_rc6_bios_check(intel_rc6_state* rc6)
{
    vyra_device* dev = rc6_dev(rc6);
    intel_uncore_unit* uc = rc6_to_gt(rc6)->uncore;
    bool ok = true;
    auto onoff = [](bool on) { return on ? "on" : "off"; };
    u32 ctl = intel_uncore_read(uc, GEN6_RC_CONTROL);
    u32 state = intel_uncore_read(uc, GEN6_RC_STATE);
    drm_debug_print(DRM_DBG_CAT_DRIVER, "BIOS enabled RC states: HW_CTRL %s HW_RC6 %s SW_TARGET_STATE %x\n",
                    onoff(ctl & GEN6_RC_CTL_HW_ENABLE), onoff(ctl & GEN6_RC_CTL_RC6_ENABLE),
                    field_get(RC_SW_TARGET_STATE, state));
    if (!(intel_uncore_read(uc, RC6_LOCATION) & RC6_CTX_IN_DRAM)) {
        drm_debug_print(DRM_DBG_CAT_DRIVER, "RC6 Base location not set properly.\n");
        ok = false;
    }
    u32 base = intel_uncore_read(uc, RC6_CTX_BASE) & RC6_CTX_BASE_MASK;
    const io_resource& rsv = dev->mm.dsm_reserved;
    // Both ends inclusive: base + one page must stay below the end.
    if (!(base >= rsv.start && base < rsv.end && rsv.end - base > 4096)) {
        drm_debug_print(DRM_DBG_CAT_DRIVER, "RC6 Base address not as expected.\n");
        ok = false;
    }
    constexpr gt_rc6_bios_reg idle[] = {PWRCTX_MAXCNT_RCSUNIT, PWRCTX_MAXCNT_VCSUNIT0, PWRCTX_MAXCNT_BCSUNIT,
                                        PWRCTX_MAXCNT_VECSUNIT};
    for (gt_rc6_bios_reg r : idle) {
        // A wait time of 0 or 1 counts as not configured. The first such engine ends the loop,
        // since one message is enough.
        if ((intel_uncore_read(uc, r) & IDLE_TIME_MASK) <= 1) {
            drm_debug_print(DRM_DBG_CAT_DRIVER, "Engine Idle wait time not set properly.\n");
            ok = false;
            break;
        }
    }
    if (!intel_uncore_read(uc, GEN8_PUSHBUS_CONTROL) || !intel_uncore_read(uc, GEN8_PUSHBUS_ENABLE) ||
        !intel_uncore_read(uc, GEN8_PUSHBUS_SHIFT)) {
        drm_debug_print(DRM_DBG_CAT_DRIVER, "Pushbus not setup properly.\n");
        ok = false;
    }
    if (!intel_uncore_read(uc, GEN6_GFXPAUSE)) {
        drm_debug_print(DRM_DBG_CAT_DRIVER, "GFX pause not setup properly.\n");
        ok = false;
    }
    if (!intel_uncore_read(uc, GEN6_GPM_CONTROL)) {
        drm_debug_print(DRM_DBG_CAT_DRIVER, "GPM control not setup properly.\n");
        ok = false;
    }
    return ok;
}

// A context address already set by the firmware is kept. This path cannot fail and creates no
// object, so power_ctx is not touched.
void chv_power_ctx_setup(intel_rc6_state* rc6)
{
    vyra_device* dev = rc6_dev(rc6);
    intel_uncore_unit* uc = rc6_to_gt(rc6)->uncore;
    if (intel_uncore_read(uc, VLV_PCBR) & VLV_PCBR_ADDR)
        return;
    drm_debug_print(DRM_DBG_CAT_DRIVER, "BIOS didn't set up PCBR, fixing up\n");
    // dsm.end is inclusive, hence the 1. With an end of 0x7fffffff the context starts at
    // 0x7fff8000, 32 KiB below the top of stolen memory.
    u32 end = dev->mm.dsm.end + 1;
    intel_uncore_write(uc, VLV_PCBR, (end - CHV_PCTX_SIZE) & ~PAGE_MASK_4K);
}

// Either wraps the range the firmware chose or allocates one from stolen memory and programs its
// address. An error makes intel_rc6_setup leave RC6 unsupported.
int vlv_power_ctx_setup(intel_rc6_state* rc6)
{
    vyra_device* dev = rc6_dev(rc6);
    intel_uncore_unit* uc = rc6_to_gt(rc6)->uncore;
    u32 pcbr = intel_uncore_read(uc, VLV_PCBR);
    u32 stolen = dev->mm.dsm.start;
    drm_vyra_gem_object* pctx;
    if (pcbr) {
        u32 base = pcbr & ~PAGE_MASK_4K;
        // The firmware's context must lie inside stolen memory.
        if (base < stolen || base - stolen > dev->mm.dsm.end - stolen)
            return -EINVAL;
        pctx = vyra_gem_object_wrap_stolen_range(dev, base - stolen, VLV_PCTX_SIZE);
        if (IS_ERR(pctx))
            return static_cast<int>(PTR_ERR(pctx));
    } else {
        drm_debug_print(DRM_DBG_CAT_DRIVER, "BIOS didn't set up PCBR, fixing up\n");
        pctx = vyra_gem_object_new_stolen(dev, VLV_PCTX_SIZE);
        if (IS_ERR(pctx)) {
            drm_debug_print(DRM_DBG_CAT_DRIVER, "not enough stolen space for PCTX, disabling\n");
            return static_cast<int>(PTR_ERR(pctx));
        }
        // The object's start is an offset within stolen memory, while the register takes an
        // address, so the base is added: 0x7b000000 and offset 0x10000 give 0x7b010000.
        intel_uncore_write(uc, VLV_PCBR, stolen + static_cast<u32>(pctx->stolen->start));
    }
    rc6->power_ctx = pctx;
    return 0;
}

void intel_rc6_hw_off(intel_rc6_state* rc6)
{
    vyra_gt* gt = rc6_to_gt(rc6);
    intel_uncore_unit* uc = gt->uncore;
    (void)intel_guc_rc_to_host(&gt->microcontrollers.guc);
    intel_uncore_fw_get(uc, FORCEWAKE_ALL);
    // Power gating goes off before RC6 itself. The register is written from version 9 on only.
    if (GRAPHICS_VER(gt->device) >= 9)
        intel_uncore_write_fw(uc, GEN9_PG_ENABLE, 0);
    intel_uncore_write_fw(uc, GEN6_RC_CONTROL, 0);
    intel_uncore_write_fw(uc, GEN6_RC_STATE, 0);
    intel_uncore_fw_put(uc, FORCEWAKE_ALL);
}

// Only BROADWELL and version 9 keep the context-information check.
bool intel_rc6_power_ctx_lost(intel_rc6_state* rc6)
{
    vyra_device* dev = rc6_dev(rc6);
    if (!IS_PLATFORM(dev, INTEL_BROADWELL) && GRAPHICS_VER(dev) != 9)
        return false;
    if (intel_uncore_read(rc6_to_gt(rc6)->uncore, GEN8_RC6_CTX_INFO))
        return false;
    dev_print_notice(dev->drm.dev, "[drm] RC6 context corruption, disabling runtime power management\n");
    return true;
}

// These platforms get a control word of 0 while awake, so they enter RC6 only through
// intel_rc6_on_gt_idle.
bool rc6_manual_only(const vyra_device* dev) { return IS_PLATFORM(dev, INTEL_BROADWELL) || GRAPHICS_VER(dev) == 9; }

// A counter's raw value, its wrap and its units (mul / div to ns).
struct residency_raw {
    u64 raw;
    // One more than the largest raw value, added when a counter has run past its end since the
    // last read.
    u64 wrap;
    u64 mul;
    u64 div;
};

// The 40-bit counter is seen through a 32-bit window that shows either its upper or its lower
// bits. Forcewake must be held, and nothing else may switch the window during the call.
residency_raw read_vlv_counter(intel_rc6_state* rc6, vyra_reg reg)
{
    vyra_device* dev = rc6_dev(rc6);
    intel_uncore_unit* uc = rc6_to_gt(rc6)->uncore;
    intel_uncore_write_fw(uc, VLV_COUNTER_CONTROL, VLV_COUNTER_CONTROL_HIGH);
    u32 upper = intel_uncore_read_fw(uc, reg);
    u32 lower = 0;
    for (int tries = 0; tries < 2; tries++) {
        u32 prev = upper;
        intel_uncore_write_fw(uc, VLV_COUNTER_CONTROL, VLV_COUNTER_CONTROL_LOW);
        lower = intel_uncore_read_fw(uc, reg);
        intel_uncore_write_fw(uc, VLV_COUNTER_CONTROL, VLV_COUNTER_CONTROL_HIGH);
        upper = intel_uncore_read_fw(uc, reg);
        // An upper part that did not change means no carry fell between the reads, so both parts
        // belong together. Otherwise the lower part is read once more. Each pass ends with the
        // upper view selected.
        if (upper == prev)
            break;
    }
    // The upper view starts at bit 8, so the two parts overlap. For 0x1234567890 they read
    // 0x12345678 and 0x34567890, and shifting the first by 8 and merging restores the value.
    u64 raw = (static_cast<u64>(lower) | static_cast<u64>(upper) << 8) & ((1ull << 40) - 1);
    // Counts are clock periods: at 200000 kHz each is 1000000 / 200000 = 5 ns. An unknown clock of
    // 0 becomes 1 to avoid a division by zero.
    return {raw, 1ull << 40, 1000000, dev->cdclk.czclk_khz ? dev->cdclk.czclk_khz : 1};
}

}  // namespace

// ---------------------------------------------------------------------------
// Life cycle.

void intel_rc6_setup(intel_rc6_state* rc6)
{
    vyra_device* dev = rc6_dev(rc6);
    // Set before the early returns, so it also holds where RC6 is unsupported. Only a successful
    // intel_rc6_start clears it.
    rc6->flags |= RC6_HOLDS_WAKEREF;
    if (!INTEL_INFO(dev)->has_rc6 || vyra_running_as_vgpu(dev))
        return;
    if (GRAPHICS_VER(dev) == 9 && INTEL_INFO(dev)->is_lp && !bxt_rc6_bios_check(rc6)) {
        dev_print_notice(dev->drm.dev, "[drm] RC6 and powersaving disabled by BIOS\n");
        return;
    }
    int err = 0;
    if (IS_PLATFORM(dev, INTEL_CHERRYVIEW))
        chv_power_ctx_setup(rc6);
    else if (IS_PLATFORM(dev, INTEL_VALLEYVIEW))
        err = vlv_power_ctx_setup(rc6);
    // Runs even after a failed context set-up, so that RC6 left on by the firmware does not keep
    // running without support.
    intel_rc6_hw_off(rc6);
    if (!err)
        rc6->flags |= RC6_SUPPORTED;
}

void intel_rc6_reset_state(intel_rc6_state* rc6)
{
    // With a previous value of 0, the next read adds the whole raw count, which assumes that the
    // hardware counters restart from zero. The totals in cur_residency are kept.
    for (u64& v : rc6->prev_raw)
        v = 0;
    if (rc6->flags & RC6_ENABLED) {
        // A start that no stop matched (an unbalanced suspend).
        rc6->flags &= static_cast<u8>(~RC6_ENABLED);
        rc6->flags |= RC6_HOLDS_WAKEREF;
    }
    if (rc6->flags & RC6_SUPPORTED)
        intel_rc6_hw_off(rc6);
}

// Programs the platform's timers and marks RC6 enabled, but leaves the control word to the next
// intel_rc6_on_gt_awake. It needs a successful intel_rc6_setup and does nothing without one.
void intel_rc6_start(intel_rc6_state* rc6)
{
    if (!(rc6->flags & RC6_SUPPORTED))
        return;
    vyra_gt* gt = rc6_to_gt(rc6);
    vyra_device* dev = gt->device;
    intel_uncore_fw_get(gt->uncore, FORCEWAKE_ALL);
    // The named platforms are tested ahead of the version ranges that would also match them.
    // BROADWELL, for instance, would otherwise fall through to gen6_start.
    if (IS_PLATFORM(dev, INTEL_CHERRYVIEW))
        chv_start(rc6);
    else if (IS_PLATFORM(dev, INTEL_VALLEYVIEW))
        vlv_start(rc6);
    else if (GRAPHICS_VER(dev) >= 11)
        gen11_start(rc6);
    else if (GRAPHICS_VER(dev) >= 9)
        gen9_start(rc6);
    else if (IS_PLATFORM(dev, INTEL_BROADWELL))
        bdw_start(rc6);
    else if (GRAPHICS_VER(dev) >= 6)
        gen6_start(rc6);
    // Must run before the control word is zeroed below, or BROADWELL and version 9 would lose
    // manual parking, their only way into RC6.
    if (rc6->ctl_value & GEN6_RC_CTL_RC6_ENABLE)
        rc6->flags |= RC6_MANUAL_PARK;
    else
        rc6->flags &= static_cast<u8>(~RC6_MANUAL_PARK);
    if (rc6_manual_only(dev))
        rc6->ctl_value = 0;
    intel_uncore_fw_put(gt->uncore, FORCEWAKE_ALL);
    // With the context lost, RC6_ENABLED stays clear and RC6_HOLDS_WAKEREF stays set, so the awake
    // and idle hooks do nothing.
    if (intel_rc6_power_ctx_lost(rc6))
        return;
    rc6->flags |= RC6_ENABLED;
    rc6->flags &= static_cast<u8>(~RC6_HOLDS_WAKEREF);
}

// The flags change before the hardware is switched off. A second stop returns at once, so the
// flags stay balanced with intel_rc6_start.
void intel_rc6_stop(intel_rc6_state* rc6)
{
    if (!(rc6->flags & RC6_ENABLED))
        return;
    rc6->flags &= static_cast<u8>(~RC6_ENABLED);
    rc6->flags |= RC6_HOLDS_WAKEREF;
    intel_rc6_hw_off(rc6);
}

// Also undoes manual parking, as it overwrites the control word that intel_rc6_on_gt_idle wrote.
// On BROADWELL and version 9 the value is 0, which keeps RC6 off while the GT is awake.
void intel_rc6_on_gt_awake(intel_rc6_state* rc6)
{
    if (!(rc6->flags & RC6_ENABLED))
        return;
    vyra_gt* gt = rc6_to_gt(rc6);
    intel_uncore_write(gt->uncore, GEN6_RC_CONTROL, rc6->ctl_value);
}

void intel_rc6_on_gt_idle(intel_rc6_state* rc6)
{
    if (!(rc6->flags & RC6_ENABLED))
        return;
    // Checked at each park, because a lost context must not be entered again. The stop also sets
    // RC6_HOLDS_WAKEREF again.
    if (intel_rc6_power_ctx_lost(rc6)) {
        intel_rc6_stop(rc6);
        return;
    }
    if (!(rc6->flags & RC6_MANUAL_PARK))
        return;
    vyra_gt* gt = rc6_to_gt(rc6);
    // Hardware timers off, RC6 now.
    intel_uncore_write(gt->uncore, GEN6_RC_CONTROL, GEN6_RC_CTL_RC6_ENABLE);
    // Parts with RC6p go straight to that state, the others to plain RC6.
    u32 target = INTEL_INFO(gt->device)->has_rc6p ? GEN6_RC_STATE_RC6p : GEN6_RC_STATE_RC6;
    intel_uncore_write(gt->uncore, GEN6_RC_STATE, field_prep(RC_SW_TARGET_STATE, target));
}

// ---------------------------------------------------------------------------
// Residency.

u64 intel_rc6_residency_ns_read(intel_rc6_state* rc6, vyra_reg reg)
{
    if (!(rc6->flags & RC6_SUPPORTED))
        return 0;
    u32 first = vyra_reg_offset(GEN6_GT_GFX_RC6_LOCKED);
    u32 i = (reg.offset - first) / 4;
    // An offset below the first counter makes the subtraction wrap, so it is tested as well.
    // Registers lie four bytes apart: the first plus 8 is counter 2.
    if (reg.offset < first || i >= RC6_RESIDENCY_COUNTERS) {
        static bool warned;
        if (!warned) {
            warned = true;
            zuv_warn(VMOD_FILE_LABEL, RC6_INDEX_CHECK_LINE, 9, nullptr);
        }
        return 0;
    }
    vyra_gt* gt = rc6_to_gt(rc6);
    vyra_device* dev = gt->device;
    intel_uncore_unit* uc = gt->uncore;
    u32 fw = intel_uncore_fw_domains_for_reg(uc, reg, FW_REG_READ);
    residency_raw r;
    u64 total;
    {
        irq_lock_guard uncore_lock;
        intel_uncore_fw_get_nolock(uc, fw);
        if (IS_VLV_OR_CHV(dev)) {
            r = read_vlv_counter(rc6, reg);
        } else {
            // Most platforms count in units of 1.28 us. Low-power version 9 counts in 10000 / 12
            // ns, about 833 ns, kept as a fraction to stay exact.
            r = {intel_uncore_read_fw(uc, reg), 1ull << 32, 1280, 1};
            if (GRAPHICS_VER(dev) == 9 && INTEL_INFO(dev)->is_lp)
                r.mul = 10000, r.div = 12;
        }
        // With a previous value of 0xfffffff0 and a new one of 0x10, the wrap of 2^32 is added and
        // the difference is 0x20, or 32 counts.
        u64 delta = r.raw >= rc6->prev_raw[i] ? r.raw - rc6->prev_raw[i] : r.raw + r.wrap - rc6->prev_raw[i];
        rc6->prev_raw[i] = r.raw;
        rc6->cur_residency[i] += delta;
        total = rc6->cur_residency[i];
        intel_uncore_fw_put_nolock(uc, fw);
    }
    // The total is kept in raw counts and converted only here, so rounding errors do not add up
    // from read to read.
    return u64_mul_div(total, r.mul, r.div);
}

u64 intel_rc6_residency_us_read(intel_rc6_state* rc6, vyra_reg reg)
{
    // Rounds up, so any time above zero shows as at least 1 us: 1 ns gives 1, 1000 ns gives 1 and
    // 1001 ns gives 2.
    return u64_div(intel_rc6_residency_ns_read(rc6, reg) + 999, 1000);
}

}  // namespace vmod
