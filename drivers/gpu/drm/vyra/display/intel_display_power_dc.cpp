// DC states, DBUF slices and the display core's initialisation of display
// version 9 on: which DC states are allowed, the DC state control register
// and its DC-off well, the DBUF slice power requests, the PCH reset
// handshake, memory-bus credits and the bandwidth buddy.
#include "drivers/gpu/drm/vyra/display/intel_display_power.h"

#include "drivers/gpu/drm/vyra/display/intel_backlight_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_cdclk.h"
#include "drivers/gpu/drm/vyra/display/intel_combo_phy.h"
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power_well.h"
#include "drivers/gpu/drm/vyra/display/intel_dmc.h"
#include "drivers/gpu/drm/vyra/display/intel_dmc_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_snps_phy.h"
#include "drivers/gpu/drm/vyra/intel_step.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_print.h>
#include <vantu/delay.h>
#include <vantu/device.h>
#include <vantu/pci.h>

namespace vmod {

// Warns once per call site, led by the device's label and name; the value
// of cond.
#define dc_warn_once(dev, cond, ...)                                                     \
    ({                                                                                   \
        static bool dc_warned_;                                                          \
        bool dc_cond_ = !!(cond);                                                        \
        if (dc_cond_ && !dc_warned_) {                                                   \
            dc_warned_ = true;                                                           \
            ::vmod::vyra_dev_warn((dev), VMOD_FILE_LABEL, __LINE__, __VA_ARGS__);        \
        }                                                                                \
        dc_cond_;                                                                        \
    })

namespace {

// DC9 is left out on purpose of this mask: the DC-off well counts as enabled when none of these
// three bits is set, so a register holding nothing but DC9 still reads as "DC off".
constexpr u32 dc_off_bits = DC_STATE_EN_DC3CO | DC_STATE_EN_UPTO_DC5 | DC_STATE_EN_UPTO_DC6;
// The DC state write is read back until it holds this many times running,
// rewriting it at most this often.
constexpr int dc_good_reads = 7;
// Bounds the loop in gen9_set_dc_state, so a register that refuses the value ends in an error
// message rather than a hang.
constexpr int dc_max_rewrites = 100;
constexpr u32 dc3co_exit_us = 200;
constexpr u32 dbuf_settle_us = 10;
// This and the next constant are raw field values; field_prep shifts them into place where they
// are written.
constexpr u32 dbuf_tracker_state = 8;
constexpr u32 bw_buddy_tlb_timer = 8;

bool dc_is(const vyra_device* dev, intel_platform p) { return IS_PLATFORM(dev, p); }
bool dc_is_bxt_glk(const vyra_device* dev) { return dc_is(dev, INTEL_BROXTON) || dc_is(dev, INTEL_GEMINILAKE); }

// The format attribute has the compiler check the arguments against fmt, which it could not do for
// a plain variadic wrapper.
void dc_debug(vyra_device* dev, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void dc_debug(vyra_device* dev, const char* fmt, ...)
{
    va_list args;
    va_start(args, fmt);
    // "%pV" takes a pointer to this structure and expands the inner format itself, so args must
    // stay live until drm_device_debug returns; va_end may not move up.
    va_format vaf = {fmt, &args};
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "%pV", &vaf);
    va_end(args);
}

// Gives the bits of DC_STATE_EN that hold the DC state on this device. gen9_set_dc_state replaces
// just these and keeps the rest. The version checks come before the platform check, and what
// matches none of them gets the SKL field.
u32 dc_field_mask(const vyra_device* dev)
{
    if (DISPLAY_VER(dev) >= 12)
        return DC_STATE_EN_FIELD_DISPLAY_12;
    if (DISPLAY_VER(dev) == 11)
        return DC_STATE_EN_FIELD_DISPLAY_11;
    if (dc_is_bxt_glk(dev))
        return DC_STATE_EN_FIELD_BXT;
    return DC_STATE_EN_FIELD_SKL;
}

// Writes only when the value changes.
void dc_rmw_if_changed(vyra_device* dev, vyra_reg reg, u32 clear, u32 set)
{
    // Bits in clear are dropped first and bits in set added after, so a bit in both ends up set.
    // With old 0x5, clear 0x4 and set 0x2 the value written is 0x3; with old 0x3 the same call
    // writes nothing.
    u32 old = intel_de_read(dev, reg);
    u32 val = (old & ~clear) | set;
    if (val != old)
        intel_de_write(dev, reg, val);
}

// Takes the power domain lock itself, so the caller must not hold it. A device without this well
// is passed over silently.
void dc_enable_power_well_1(vyra_device* dev)
{
    mutex_guard guard(&dev->power_domains.lock);
    if (power_well* well = intel_power_well_lookup(dev, DISP_PW_1))
        intel_power_well_enable(dev, well);
}

void dc_disable_power_well_1(vyra_device* dev)
{
    mutex_guard guard(&dev->power_domains.lock);
    if (power_well* well = intel_power_well_lookup(dev, DISP_PW_1))
        intel_power_well_disable(dev, well);
}

// Leaving DC states: the DC-off well's enable.
void gen9_disable_dc_states(vyra_device* dev)
{
    intel_dmc* dmc = &dev->dmc;
    // The branch follows the target state, not what the register holds. A caller changing
    // target_dc_state must therefore leave the old state first, or the wrong exit sequence runs.
    if (dmc->target_dc_state == DC_STATE_EN_DC3CO) {
        dc_debug(dev, "Disabling DC3CO\n");
        intel_de_rmw(dev, DC_STATE_EN, DC_STATE_DC3CO_STATUS, 0);
        if (HAS_DISPLAY(dev))
            gen9_set_dc_state(dev, 0);
        // Leaving DC3CO needs this settling time before the display is used again. The checks and
        // PHY setup further down belong to the deeper states and are skipped.
        zuv_delay_us(dc3co_exit_us, dc3co_exit_us + 10);
        return;
    }
    if (!HAS_DISPLAY(dev))
        return;
    gen9_set_dc_state(dev, 0);

    // From here on the hardware is compared with the driver's records, since a DC state may have
    // changed it. A clock that no longer matches cdclk.hw gives a warning and is not reprogrammed
    // here.
    cdclk_config config = {};
    dev->display.read_cdclk(dev, &config);
    vyra_warn_on(dev, intel_cdclk_needs_modeset(&dev->cdclk.hw, &config),
                 "drm_WARN_ON(intel_cdclk_needs_modeset(&dev_priv->cdclk.hw, &cdclk_config))");

    // powered_dbuf_slices is what gen9_dbuf_slices_update last recorded, so a difference means
    // slices changed power while the DC states were on.
    u8 hw_slices = intel_dbuf_enabled_slices_read(dev);
    if (hw_slices != dev->powered_dbuf_slices)
        vyra_dev_warn(dev, VMOD_FILE_LABEL, __LINE__, "Unexpected DBuf power power state (0x%08x, expected 0x%08x)\n",
                      hw_slices, dev->powered_dbuf_slices);

    if (dc_is_bxt_glk(dev)) {
        const int ids[] = {BXT_DISP_PW_DPIO_CMN_A, VLV_DISP_PW_DPIO_CMN_BC, GLK_DISP_PW_DPIO_CMN_C};
        // The third id is GEMINILAKE's own, so BROXTON stops after the first two. A PHY is checked
        // just when its well exists and is in use, as an unreferenced one may rightly be off.
        int count = dc_is(dev, INTEL_GEMINILAKE) ? 3 : 2;
        for (int i = 0; i < count; i++) {
            power_well* well = intel_power_well_lookup(dev, ids[i]);
            if (well && well->ref_count > 0)
                (void)bxt_phy_state_ok(dev, well->desc->phy);
        }
    }

    // The combo PHYs can lose context in a DC state, so they are set up again on each such exit
    // and not just at core initialisation.
    if (DISPLAY_VER(dev) >= 11)
        intel_combo_phy_init(dev);
}

void dc_off_well_sync_hw(vyra_device*, power_well*) {}
// The well works in reverse of the power states: enabling it leaves the DC states, and disabling
// it enters the target state. Whoever holds the well on thereby keeps the display out of them.
void dc_off_well_enable(vyra_device* dev, power_well*) { gen9_disable_dc_states(dev); }
void dc_off_well_disable(vyra_device* dev, power_well*) { gen9_enable_target_dc_state(dev); }
bool dc_off_well_enabled(vyra_device* dev, power_well*) { return !(intel_de_read(dev, DC_STATE_EN) & dc_off_bits); }

// The DC states from the requested one down, the first the mask allows (0
// always); another value stays as it is.
u32 dc_sanitize_target(u32 allowed, u32 state)
{
    // Ordered from deepest to shallowest, ending in 0 so that a search from any entry finds a
    // result. If DC6 and DC3CO are allowed and DC5 is requested, the search starts at index 1,
    // rejects DC5 and returns DC3CO; it does not go up to DC6.
    constexpr u32 order[] = {DC_STATE_EN_UPTO_DC6, DC_STATE_EN_UPTO_DC5, DC_STATE_EN_DC3CO, 0};
    int from = -1;
    for (int i = 0; i < 4; i++)
        if (order[i] == state)
            from = i;
    // A value outside the table is returned without being checked against the mask. As a target it
    // falls to the default case of gen9_enable_target_dc_state, which writes nothing.
    if (from < 0)
        return state;
    for (int i = from; i < 4; i++)
        if (order[i] == 0 || (allowed & order[i]))
            return order[i];
    return 0;
}

// Bandwidth buddy rows: page mask, DRAM type, channels.
struct buddy_row {
    u8 page_mask;
    intel_dram_type type;
    u8 channels;
};

constexpr buddy_row buddy_normal[] = {
    {0xf, INTEL_DRAM_DDR4, 1},    {0xf, INTEL_DRAM_DDR5, 1},    {0x1c, INTEL_DRAM_LPDDR4, 2},
    {0x1c, INTEL_DRAM_LPDDR5, 2}, {0x1f, INTEL_DRAM_DDR4, 2},   {0x1e, INTEL_DRAM_DDR5, 2},
    {0x38, INTEL_DRAM_LPDDR4, 4}, {0x38, INTEL_DRAM_LPDDR5, 4},
};
constexpr buddy_row buddy_reduced[] = {
    {0x1, INTEL_DRAM_LPDDR4, 1}, {0x1, INTEL_DRAM_DDR4, 1},   {0x1, INTEL_DRAM_DDR5, 1},
    {0x1, INTEL_DRAM_LPDDR5, 1}, {0x3, INTEL_DRAM_LPDDR4, 2}, {0x3, INTEL_DRAM_DDR4, 2},
    {0x3, INTEL_DRAM_DDR5, 2},   {0x3, INTEL_DRAM_LPDDR5, 2},
};

// Picks the page mask table by platform and display stepping. ALDERLAKE_S uses the reduced one at
// every stepping, DG1 and ROCKETLAKE from A0 to A2, TIGERLAKE from A0 to B2, and other devices use
// the normal one.
bool buddy_reduced_table(vyra_device* dev)
{
    if (dc_is(dev, INTEL_ALDERLAKE_S))
        return true;
    bool dg1_rkl = dc_is(dev, INTEL_DG1) || dc_is(dev, INTEL_ROCKETLAKE);
    bool tgl = dc_is(dev, INTEL_TIGERLAKE);
    if (!dg1_rkl && !tgl)
        return false;
    u8 step = RUNTIME_INFO(dev)->step.display_step;
    vyra_warn_on(dev, step == STEP_NONE,
                 "drm_WARN_ON(((&(dev_priv)->__runtime)->step.display_step) == STEP_NONE)");
    u8 last = dg1_rkl ? STEP_A2 : STEP_B2;
    // Both ends are included, and the comparison relies on the stepping constants being declared
    // in ascending order.
    return step >= STEP_A0 && step <= last;
}

// Looks up the page mask by DRAM type and channel count and programs it for each address box in
// abox_mask. Two-channel DDR4, for example, gives 0x1f from the normal table and 0x3 from the
// reduced one.
void tgl_bw_buddy_init(vyra_device* dev)
{
    const buddy_row* table = buddy_normal;
    int rows = static_cast<int>(sizeof(buddy_normal) / sizeof(buddy_normal[0]));
    if (buddy_reduced_table(dev)) {
        table = buddy_reduced;
        rows = static_cast<int>(sizeof(buddy_reduced) / sizeof(buddy_reduced[0]));
    }
    const buddy_row* row = nullptr;
    for (int i = 0; i < rows && !row; i++)
        if (table[i].type == dev->dram_info.type && table[i].channels == dev->dram_info.channel_count)
            row = &table[i];
    u32 aboxes = INTEL_INFO(dev)->abox_mask;
    if (!row)
        drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "Unknown memory configuration; disabling address buddy logic.\n");
    for (u32 i = 0; i < 8; i++) {
        if (!(aboxes & (1u << i)))
            continue;
        // Memory that matches no row has no known page mask, so the buddy logic is switched off
        // for each box rather than left with whatever the register held.
        if (!row) {
            intel_de_write(dev, BW_BUDDY_CTL(i), BW_BUDDY_DISABLE);
            continue;
        }
        intel_de_write(dev, BW_BUDDY_PAGE_MASK(i), row->page_mask);
        if (DISPLAY_VER(dev) == 12)
            dc_rmw_if_changed(dev, BW_BUDDY_CTL(i), BW_BUDDY_TLB_REQ_TIMER.mask,
                              field_prep(BW_BUDDY_TLB_REQ_TIMER, bw_buddy_tlb_timer));
    }
}

void icl_mbus_init(vyra_device* dev)
{
    // Version 12 adds box 0 even when abox_mask lacks it: a mask of 0x6 becomes 0x7 and all three
    // boxes get credits. Other versions use the mask as it is.
    u32 aboxes = INTEL_INFO(dev)->abox_mask | (DISPLAY_VER(dev) == 12 ? 1u : 0u);
    for (u32 i = 0; i < 3; i++)
        if (aboxes & (1u << i))
            dc_rmw_if_changed(dev, MBUS_ABOX_CTL(i), ~MBUS_ABOX_CTL_KEEP, MBUS_ABOX_CTL_CREDITS);
}

}  // namespace

const power_well_ops_table dc_off_well_ops = {
    .sync_hw = dc_off_well_sync_hw,
    .enable = dc_off_well_enable,
    .disable = dc_off_well_disable,
    .is_enabled = dc_off_well_enabled,
};

// Works out allowed_dc_mask from platform and module parameters, then takes the deepest allowed
// state as the first target. It must run before gen9_set_dc_state, which cuts requests down to
// this mask. Without a display both stay 0.
void intel_dc_states_init(vyra_device* dev)
{
    intel_dmc* dmc = &dev->dmc;
    dmc->allowed_dc_mask = 0;
    dmc->target_dc_state = 0;
    if (!HAS_DISPLAY(dev))
        return;

    int max_dc = 0;
    if (dc_is(dev, INTEL_DG1))
        max_dc = 3;
    else if (DISPLAY_VER(dev) >= 12)
        max_dc = 4;
    else if (dc_is_bxt_glk(dev))
        max_dc = 1;
    else if (DISPLAY_VER(dev) >= 9)
        max_dc = 2;
    // DC9 is decided by platform alone and is added before the depth is known, so neither
    // enable_dc nor disable_power_well removes it.
    u32 mask = DISPLAY_VER(dev) >= 11 || dc_is_bxt_glk(dev) ? DC_STATE_EN_DC9 : 0;
    // If power wells are to stay on, the limit drops to 0, and a larger enable_dc is then adjusted
    // down to it as well.
    if (!dev->params.disable_power_well)
        max_dc = 0;

    int requested = dev->params.enable_dc;
    // The platform limit is the fallback for each case but a request within range. With a limit of
    // 2, enable_dc=1 gives 1, 3 gives 2 with a debug message, -1 gives 2 silently, and 5 gives 2
    // with an error.
    int depth = max_dc;
    if (requested >= 0 && requested <= max_dc) {
        depth = requested;
    } else if (requested > max_dc && requested <= 4) {
        dc_debug(dev, "Adjusting requested max DC state (%d->%d)\n", requested, max_dc);
    } else if (requested != -1) {
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* Unexpected value for enable_dc (%d)\n", requested);
    }

    // The depth is a code, not a DC number: 3 and 4 are 1 and 2 with DC3CO added. On a version 12
    // device enable_dc=2 therefore allows DC6 but not DC3CO.
    switch (depth) {
    case 1:
        mask |= DC_STATE_EN_UPTO_DC5;
        break;
    case 2:
        mask |= DC_STATE_EN_UPTO_DC6;
        break;
    case 3:
        mask |= DC_STATE_EN_DC3CO | DC_STATE_EN_UPTO_DC5;
        break;
    case 4:
        mask |= DC_STATE_EN_DC3CO | DC_STATE_EN_UPTO_DC6;
        break;
    default:
        break;
    }
    dc_debug(dev, "Allowed DC state mask %02x\n", mask);
    dmc->allowed_dc_mask = mask;

    constexpr u32 targets[] = {DC_STATE_EN_UPTO_DC6, DC_STATE_EN_UPTO_DC5, DC_STATE_EN_DC3CO};
    for (u32 t : targets) {
        if (mask & t) {
            dmc->target_dc_state = t;
            break;
        }
    }
}

void gen9_set_dc_state(vyra_device* dev, u32 state)
{
    intel_dmc* dmc = &dev->dmc;
    // The macro prints once but yields the condition on each call, so disallowed bits are removed
    // every time, even after the warning has gone quiet.
    if (dc_warn_once(dev, state & ~dmc->allowed_dc_mask,
                     "drm_WARN_ON_ONCE(state & ~dev_priv->dmc.allowed_dc_mask)\n"))
        state &= dmc->allowed_dc_mask;

    u32 mask = dc_field_mask(dev);
    u32 val = intel_de_read(dev, DC_STATE_EN);
    dc_debug(dev, "Setting DC state from %02x to %02x\n", val & mask, state);
    // Shows that something other than this function changed the state since its last call. It is
    // reported and the new state is written regardless.
    if ((val & mask) != dmc->current_dc_state)
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* DC state mismatch (0x%x -> 0x%x)\n", dmc->current_dc_state,
                      val & mask);

    val = (val & ~mask) | state;
    intel_de_write(dev, DC_STATE_EN, val);

    // The register may not take the write at once: rewrite it until it
    // reads back the same several times running.
    int rewrites = 0;
    // Counts matching reads in a row; one mismatch sets it back to 0. A register that takes the
    // value at once leaves after seven reads with no rewrite, and one that never takes it leaves
    // after 100 rewrites.
    int good = 0;
    u32 now;
    do {
        now = intel_de_read(dev, DC_STATE_EN);
        if (now != val) {
            intel_de_write(dev, DC_STATE_EN, val);
            rewrites++;
            good = 0;
        } else {
            good++;
        }
    } while (good < dc_good_reads && rewrites < dc_max_rewrites);
    if (now != val)
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* Writing dc state to 0x%x failed, now 0x%x\n", val, now);
    // A single rewrite is not worth a message; two or more are logged.
    if (rewrites > 1)
        dc_debug(dev, "Rewrote dc state to 0x%x %d times\n", val, rewrites);

    // Records the value asked for, not the one read back. If the write did not hold, the next call
    // reports the mismatch.
    dmc->current_dc_state = val & mask;
}

void gen9_enable_target_dc_state(vyra_device* dev)
{
    // The DMC firmware carries out the DC state transitions, so without a loaded payload the
    // display stays out of them.
    if (!intel_dmc_has_payload(dev))
        return;
    switch (dev->dmc.target_dc_state) {
    case DC_STATE_EN_DC3CO:
        dc_debug(dev, "Enabling DC3CO\n");
        if (HAS_DISPLAY(dev))
            gen9_set_dc_state(dev, DC_STATE_EN_DC3CO);
        break;
    case DC_STATE_EN_UPTO_DC6:
        skl_enable_dc6(dev);
        break;
    case DC_STATE_EN_UPTO_DC5:
        gen9_enable_dc5(dev);
        break;
    default:
        break;
    }
}

// These checks warn and do not stop the caller. Each has one static flag, shared by the DC5 and
// DC6 paths and by all devices, so it prints once in total.
void assert_dmc_loaded(vyra_device* dev)
{
    u32 start = dev->dmc.dmc_info[DMC_FW_MAIN].start_mmio_addr;
    dc_warn_once(dev, !intel_de_read(dev, DMC_PROGRAM(start, 0)), "DMC program storage start is NULL\n");
    dc_warn_once(dev, !intel_de_read(dev, DMC_SSP_BASE), "DMC SSP Base Not fine\n");
    dc_warn_once(dev, !intel_de_read(dev, DMC_HTP_SKL), "DMC HTP Not fine\n");
}

void gen9_enable_dc5(vyra_device* dev)
{
    // The highest well that must be off before DC5 differs by version: version 12 checks
    // DISP_PW_3, the others DISP_PW_2.
    int high_well = DISPLAY_VER(dev) == 12 ? DISP_PW_3 : DISP_PW_2;
    dc_warn_once(dev, intel_power_well_id_is_on(dev, high_well),
                 "Power wells above platform's DC5 limit still enabled.\n");
    dc_warn_once(dev, intel_de_read(dev, DC_STATE_EN) & DC_STATE_EN_UPTO_DC5,
                 "DC5 already programmed to be enabled.\n");
    intel_rpm_assert_access(&dev->runtime_pm);
    assert_dmc_loaded(dev);
    dc_debug(dev, "Enabling DC5\n");
    // The alternate exit has to be selected before the state is written, because the display may
    // enter DC5 as soon as the write lands.
    if (DISPLAY_VER(dev) == 9 && !dc_is(dev, INTEL_BROXTON))
        intel_de_rmw(dev, GEN8_CHICKEN_DCPR_1, 0, SKL_SELECT_ALTERNATE_DC_EXIT);
    if (HAS_DISPLAY(dev))
        gen9_set_dc_state(dev, DC_STATE_EN_UPTO_DC5);
}

// Same course as gen9_enable_dc5, but the precondition is the utility pin being off, as an enabled
// one means the backlight is still in use.
void skl_enable_dc6(vyra_device* dev)
{
    dc_warn_once(dev, intel_de_read(dev, UTIL_PIN_CTL) & UTIL_PIN_ENABLE, "Backlight is not disabled.\n");
    dc_warn_once(dev, intel_de_read(dev, DC_STATE_EN) & DC_STATE_EN_UPTO_DC6,
                 "DC6 already programmed to be enabled.\n");
    assert_dmc_loaded(dev);
    dc_debug(dev, "Enabling DC6\n");
    if (DISPLAY_VER(dev) == 9 && !dc_is(dev, INTEL_BROXTON))
        intel_de_rmw(dev, GEN8_CHICKEN_DCPR_1, 0, SKL_SELECT_ALTERNATE_DC_EXIT);
    if (HAS_DISPLAY(dev))
        gen9_set_dc_state(dev, DC_STATE_EN_UPTO_DC6);
}

// The caller must already have left DC5, turned off power well 2 and disabled interrupts; this is
// checked with warnings only, and the write follows either way.
void bxt_enable_dc9(vyra_device* dev)
{
    u32 val = intel_de_read(dev, DC_STATE_EN);
    dc_warn_once(dev, val & DC_STATE_EN_DC9, "DC9 already programmed to be enabled.\n");
    dc_warn_once(dev, val & DC_STATE_EN_UPTO_DC5, "DC5 still not disabled to enable DC9.\n");
    dc_warn_once(dev, intel_de_read(dev, HSW_PWR_WELL_CTL_DRIVER) & HSW_PWR_WELL_CTL_REQ(15), "Power well 2 on.\n");
    dc_warn_once(dev, intel_irqs_enabled(dev), "Interrupts not disabled yet.\n");
    dc_debug(dev, "Enabling DC9\n");
    // Without a PCH the panel power sequencer does not keep its state through DC9, so the driver
    // drops what it remembers before entering.
    if (dev->pch_type == PCH_NONE)
        intel_pps_forget_all_states(dev);
    if (HAS_DISPLAY(dev))
        gen9_set_dc_state(dev, DC_STATE_EN_DC9);
}

void bxt_disable_dc9(vyra_device* dev)
{
    dc_warn_once(dev, intel_irqs_enabled(dev), "Interrupts not disabled yet.\n");
    dc_warn_once(dev, intel_de_read(dev, DC_STATE_EN) & DC_STATE_EN_UPTO_DC5, "DC5 still not disabled.\n");
    dc_debug(dev, "Disabling DC9\n");
    if (HAS_DISPLAY(dev))
        gen9_set_dc_state(dev, 0);
    // Comes after the exit from DC9, since the panel power sequencer registers have to be
    // reachable to be unlocked.
    intel_pps_unlock_all_regs(dev);
}

// Changes which DC state the DC-off well enters when it is disabled. The request is first reduced
// to an allowed state, so asking for a disallowed one may end as no change at all.
void intel_display_power_set_target_dc_state(vyra_device* dev, u32 state)
{
    power_domains* pd = &dev->power_domains;
    mutex_guard guard(&pd->lock);
    power_well* well = pd->well_count ? intel_power_well_lookup(dev, DISP_PW_DC_OFF) : nullptr;
    if (vyra_warn_on(dev, !well, "drm_WARN_ON(!power_well)"))
        return;
    intel_dmc* dmc = &dev->dmc;
    state = dc_sanitize_target(dmc->allowed_dc_mask, state);
    if (state == dmc->target_dc_state)
        return;
    // An enabled well means the display is outside the DC states now, so storing the target is
    // enough; it applies when the well is next disabled.
    if (well->desc->ops->is_enabled(dev, well)) {
        dmc->target_dc_state = state;
        return;
    }
    // Leave the DC states and enter them again with the new target.
    well->desc->ops->enable(dev, well);
    // Must stay between the two calls: enable picks its exit sequence from the old target, disable
    // enters the new one. Going from DC3CO to DC6 with the target set first would skip the DC3CO
    // exit.
    dmc->target_dc_state = state;
    well->desc->ops->disable(dev, well);
}

// ---------------------------------------------------------------------------
// DBUF slices.

u8 intel_dbuf_enabled_slices_read(vyra_device* dev)
{
    // Reads the state bit, which shows the actual power, and not the request bit. Slices the
    // device lacks are not read.
    u8 slices = INTEL_INFO(dev)->dbuf.slice_mask;
    u8 on = 0;
    for (u32 s = 0; s < DBUF_SLICE_COUNT; s++)
        if ((slices & (1u << s)) && (intel_de_read(dev, DBUF_CTL_S(s)) & DBUF_POWER_STATE))
            on |= static_cast<u8>(1u << s);
    return on;
}

// Brings every slice of the device to the requested state, one at a time, and turns off those not
// named. With slices 0x3 and a request of 0x5 it warns, enables slice 0, disables slice 1 and
// records 0x1. It takes the power domain lock, so the caller must not hold it.
void gen9_dbuf_slices_update(vyra_device* dev, u8 req_slices)
{
    u8 slices = INTEL_INFO(dev)->dbuf.slice_mask;
    if (req_slices & ~slices)
        vyra_dev_warn(dev, VMOD_FILE_LABEL, __LINE__,
                      "Invalid set of dbuf slices (0x%x) requested (total dbuf slices 0x%x)\n", req_slices, slices);
    dc_debug(dev, "Updating dbuf slices to 0x%x\n", req_slices);

    mutex_guard guard(&dev->power_domains.lock);
    for (u32 s = 0; s < DBUF_SLICE_COUNT; s++) {
        if (!(slices & (1u << s)))
            continue;
        bool enable = req_slices & (1u << s);
        dc_rmw_if_changed(dev, DBUF_CTL_S(s), DBUF_POWER_REQUEST, enable ? DBUF_POWER_REQUEST : 0);
        // Pushes the request out to the device, so that the delay below starts after it has
        // arrived.
        intel_de_posting_read(dev, DBUF_CTL_S(s));
        udelay_us(dbuf_settle_us);
        bool on = intel_de_read(dev, DBUF_CTL_S(s)) & DBUF_POWER_STATE;
        // A slice that does not follow within the delay gives a warning, and the loop goes on to
        // the next.
        if (on != enable)
            vyra_dev_warn(dev, VMOD_FILE_LABEL, __LINE__, "DBuf slice %d power %s timeout!\n", s,
                          enable ? "enable" : "disable");
    }
    // Only slices the device has are on record.
    dev->powered_dbuf_slices = req_slices & slices;
}

void gen9_dbuf_enable(vyra_device* dev)
{
    // Starts from what the hardware has on, so slices already in use keep their power, and adds
    // the first slice: 0x2 becomes 0x3, and 0 becomes 0x1.
    dev->powered_dbuf_slices = intel_dbuf_enabled_slices_read(dev);
    gen9_dbuf_slices_update(dev, static_cast<u8>(dev->powered_dbuf_slices | 1u));
}

void gen9_dbuf_disable(vyra_device* dev) { gen9_dbuf_slices_update(dev, 0); }

// ---------------------------------------------------------------------------
// Display core initialisation.

void intel_pch_reset_handshake(vyra_device* dev, bool enable)
{
    // IVYBRIDGE has the handshake in another register and needs two acknowledge bits, which are
    // set or cleared together.
    if (dc_is(dev, INTEL_IVYBRIDGE)) {
        u32 bits = WAIT_FOR_PCH_FLR_ACK | WAIT_FOR_PCH_RESET_ACK;
        intel_de_rmw(dev, GEN7_MSG_CTL, bits, enable ? bits : 0);
    } else {
        intel_de_rmw(dev, HSW_NDE_RSTWRN_OPT, RESET_PCH_HANDSHAKE_ENABLE, enable ? RESET_PCH_HANDSHAKE_ENABLE : 0);
    }
}

// Brings the display core up in dependency order: DC states off, PHYs, power well 1, display
// clock, DBUF, then memory bus and buddy settings. Each step relies on the power or clock from
// those before it, so they should not be rearranged.
void icl_display_core_init(vyra_device* dev, bool resume)
{
    if (HAS_DISPLAY(dev))
        gen9_set_dc_state(dev, 0);
    // A half-open range that depends on the order of the PCH constants: PCH_JASPERLAKE is in,
    // PCH_DG1 is out.
    if (dev->pch_type >= PCH_JASPERLAKE && dev->pch_type < PCH_DG1)
        dc_rmw_if_changed(dev, SOUTH_DSPCLK_GATE_D, 0, PCH_DPMGUNIT_CLOCK_GATE_DISABLE);
    intel_pch_reset_handshake(dev, dev->pch_type != PCH_NOP);
    if (!HAS_DISPLAY(dev))
        return;

    intel_combo_phy_init(dev);
    dc_enable_power_well_1(dev);
    intel_cdclk_init_hw(dev);

    // The tracker state is programmed before gen9_dbuf_enable requests power for the slices.
    if (DISPLAY_VER(dev) >= 12 && !dc_is(dev, INTEL_ALDERLAKE_P)) {
        u8 slices = INTEL_INFO(dev)->dbuf.slice_mask;
        for (u32 s = 0; s < DBUF_SLICE_COUNT; s++)
            if (slices & (1u << s))
                dc_rmw_if_changed(dev, DBUF_CTL_S(s), DBUF_TRACKER_STATE_SERVICE.mask,
                                  field_prep(DBUF_TRACKER_STATE_SERVICE, dbuf_tracker_state));
    }
    gen9_dbuf_enable(dev);
    if (!dc_is(dev, INTEL_ALDERLAKE_P))
        icl_mbus_init(dev);
    if (DISPLAY_VER(dev) >= 12 && (!INTEL_INFO(dev)->is_dgfx || dc_is(dev, INTEL_DG1)))
        tgl_bw_buddy_init(dev);
    if (dc_is(dev, INTEL_DG2))
        intel_snps_phy_wait_calibration(dev);
    // The firmware program is lost over suspend and written again here. On a first initialisation
    // resume is false and this function loads nothing.
    if (resume && intel_dmc_has_payload(dev))
        intel_dmc_load_program(dev);
    if (DISPLAY_VER(dev) >= 12)
        dc_rmw_if_changed(dev, GEN11_CHICKEN_DCPR_2, 0, DCPR_DC_EXIT_BITS);
    if (DISPLAY_VER(dev) >= 13)
        intel_de_write(dev, XELPD_DISPLAY_ERR_MASK, ~0u);
}

// Undoes the initialisation in reverse: DBUF, clock, power well 1, then PHYs. The DC states are
// left first so that the hardware stays awake while it is shut down.
void icl_display_core_uninit(vyra_device* dev)
{
    if (!HAS_DISPLAY(dev))
        return;
    gen9_disable_dc_states(dev);
    gen9_dbuf_disable(dev);
    intel_cdclk_uninit_hw(dev);
    dc_disable_power_well_1(dev);
    icl_combo_phys_uninit(dev);
}

void bxt_display_core_init(vyra_device* dev, bool resume)
{
    if (HAS_DISPLAY(dev))
        gen9_set_dc_state(dev, 0);
    // The handshake is turned off unconditionally here, whereas the other two init functions base
    // it on pch_type.
    intel_pch_reset_handshake(dev, false);
    if (!HAS_DISPLAY(dev))
        return;
    dc_enable_power_well_1(dev);
    intel_cdclk_init_hw(dev);
    gen9_dbuf_enable(dev);
    if (resume && intel_dmc_has_payload(dev))
        intel_dmc_load_program(dev);
}

void skl_display_core_init(vyra_device* dev, bool resume)
{
    if (HAS_DISPLAY(dev))
        gen9_set_dc_state(dev, 0);
    intel_pch_reset_handshake(dev, dev->pch_type != PCH_NOP);
    if (!HAS_DISPLAY(dev))
        return;
    {
        // Both wells are enabled under one hold of the lock, power well 1 first. The inner scope
        // releases it before gen9_dbuf_enable, which takes the same lock and would otherwise
        // deadlock.
        mutex_guard guard(&dev->power_domains.lock);
        if (power_well* well = intel_power_well_lookup(dev, DISP_PW_1))
            intel_power_well_enable(dev, well);
        if (power_well* well = intel_power_well_lookup(dev, SKL_DISP_PW_MISC_IO))
            intel_power_well_enable(dev, well);
    }
    intel_cdclk_init_hw(dev);
    gen9_dbuf_enable(dev);
    if (resume && intel_dmc_has_payload(dev))
        intel_dmc_load_program(dev);
}

// BROXTON/GEMINILAKE and display version 9: the same shutdown, then a pause
// instead of the combo PHYs.
void skl_display_core_uninit(vyra_device* dev)
{
    if (!HAS_DISPLAY(dev))
        return;
    gen9_disable_dc_states(dev);
    gen9_dbuf_disable(dev);
    intel_cdclk_uninit_hw(dev);
    dc_disable_power_well_1(dev);
    // Gives power well 1 time to go down before the caller continues, as the disable request need
    // not take effect at once.
    zuv_delay_us(10, 30);
}

void bxt_display_core_uninit(vyra_device* dev) { skl_display_core_uninit(dev); }

}  // namespace vmod

#undef dc_warn_once
