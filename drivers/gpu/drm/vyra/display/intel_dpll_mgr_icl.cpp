// ICELAKE to ALDERLAKE_P display PLLs: the combo PHY PLLs with their DP
// table and HDMI/DSI divider search, the Thunderbolt PLL, the reservation
// of a pipe's port PLLs (a Type-C port reserves both its Thunderbolt PLL
// and its PHY's own PLL, and the port's mode picks one), and the enable,
// disable and readout of the combo and Thunderbolt kinds.
#include "drivers/gpu/drm/vyra/display/intel_dpll_mgr_icl.h"

#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_port.h"
#include "drivers/gpu/drm/vyra/intel_step.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_print.h>
#include <vantu/device.h>
#include <vantu/pci.h>
#include <vantu/printk.h>

namespace vmod {

namespace {

// Reference frequencies in kHz, as stored in ref_clks.nssc.
constexpr int icl_ref_38400 = 38400;
constexpr int icl_ref_24000 = 24000;
constexpr int icl_ref_19200 = 19200;

// The DCO runs on half of a 38.4 MHz reference.
u64 icl_dco_reference(const vyra_device* dev)
{
    // A zero or negative reference gives 0. icl_wrpll_params_for then fails instead of dividing by
    // it, and icl_combo_pll_freq comes out at 0.
    const int nssc = dev->dpll.ref_clks.nssc;
    return static_cast<u64>(nssc == icl_ref_38400 ? icl_ref_19200 : nssc > 0 ? nssc : 0);
}

// A DCO fraction of n eighths of the reference.
constexpr u32 dco_eighths(u32 n) { return n * DPLL_DCO_FRACTION_SCALE / 8; }

// ---------------------------------------------------------------------------
// DisplayPort: one divider set per link rate and reference.

struct icl_dp_row {
    // In kHz, and compared for equality; rates between the rows are not rounded to one.
    int port_clock;
    wrpll_params params;
};

// Each row starts with the DCO fraction and integer, then the Q ratio and mode, then the K and P
// codes. The port clock is DCO / (P x Q x K x 5). For 540000: 0x1a5 is 421, (421 + 7/8) x 19200 =
// 8100000 kHz, divided by 3 x 1 x 5 is 540000. A Q mode of 0 means Q is 1, whatever the ratio
// says.
constexpr icl_dp_row icl_dp_combo_19_2[] = {
    {540000, {dco_eighths(7), 0x1a5, 0, 0, DPLL_CFGCR1_KDIV_1, DPLL_CFGCR1_PDIV_3, 0}},
    {270000, {dco_eighths(7), 0x1a5, 0, 0, DPLL_CFGCR1_KDIV_2, DPLL_CFGCR1_PDIV_3, 0}},
    {162000, {dco_eighths(7), 0x1a5, 0, 0, DPLL_CFGCR1_KDIV_2, DPLL_CFGCR1_PDIV_5, 0}},
    {324000, {dco_eighths(7), 0x1a5, 0, 0, DPLL_CFGCR1_KDIV_1, DPLL_CFGCR1_PDIV_5, 0}},
    {216000, {0, 0x1c2, 2, 1, DPLL_CFGCR1_KDIV_2, DPLL_CFGCR1_PDIV_2, 0}},
    {432000, {0, 0x1c2, 0, 0, DPLL_CFGCR1_KDIV_2, DPLL_CFGCR1_PDIV_2, 0}},
    {648000, {dco_eighths(2), 0x1fa, 0, 0, DPLL_CFGCR1_KDIV_1, DPLL_CFGCR1_PDIV_3, 0}},
    {810000, {dco_eighths(7), 0x1a5, 0, 0, DPLL_CFGCR1_KDIV_1, DPLL_CFGCR1_PDIV_2, 0}},
};

// The same rates, DCO frequencies and dividers as the 19.2 MHz table, with only the DCO multiplier
// changed: (337 + 1/2) x 24000 is again 8100000 kHz. A rate added to one table needs its row in
// the other.
constexpr icl_dp_row icl_dp_combo_24[] = {
    {540000, {dco_eighths(4), 0x151, 0, 0, DPLL_CFGCR1_KDIV_1, DPLL_CFGCR1_PDIV_3, 0}},
    {270000, {dco_eighths(4), 0x151, 0, 0, DPLL_CFGCR1_KDIV_2, DPLL_CFGCR1_PDIV_3, 0}},
    {162000, {dco_eighths(4), 0x151, 0, 0, DPLL_CFGCR1_KDIV_2, DPLL_CFGCR1_PDIV_5, 0}},
    {324000, {dco_eighths(4), 0x151, 0, 0, DPLL_CFGCR1_KDIV_1, DPLL_CFGCR1_PDIV_5, 0}},
    {216000, {0, 0x168, 2, 1, DPLL_CFGCR1_KDIV_2, DPLL_CFGCR1_PDIV_2, 0}},
    {432000, {0, 0x168, 0, 0, DPLL_CFGCR1_KDIV_2, DPLL_CFGCR1_PDIV_2, 0}},
    {648000, {0, 0x195, 0, 0, DPLL_CFGCR1_KDIV_1, DPLL_CFGCR1_PDIV_3, 0}},
    {810000, {dco_eighths(4), 0x151, 0, 0, DPLL_CFGCR1_KDIV_1, DPLL_CFGCR1_PDIV_2, 0}},
};

bool icl_dp_combo_params(const vyra_device* dev, int port_clock, wrpll_params* out)
{
    // A 38.4 MHz reference uses the 19.2 MHz table because the DCO sees half of it. Any other
    // value that is not 24 MHz ends up there as well.
    const bool ref_24 = dev->dpll.ref_clks.nssc == icl_ref_24000;
    const icl_dp_row* rows = ref_24 ? icl_dp_combo_24 : icl_dp_combo_19_2;
    // The bound comes from the 24 MHz table but serves both, so the two must keep the same number
    // of rows.
    for (usize i = 0; i < array_count(icl_dp_combo_24); i++) {
        if (rows[i].port_clock == port_clock) {
            *out = rows[i].params;
            return true;
        }
    }
    // out is left as it was; the caller turns the false into a failed reservation.
    VYRA_MISSING_CASE("clock", port_clock);
    return false;
}

// ---------------------------------------------------------------------------
// Thunderbolt: one fixed setting per display version and reference.

constexpr wrpll_params icl_tbt_19_2 = {dco_eighths(7), 421, 0, 0, DPLL_CFGCR1_KDIV_1, DPLL_CFGCR1_PDIV_5, 0};
// Both settings for display version 11 put the DCO at 8100000 kHz: 421.875 x 19200 and 337.5 x
// 24000.
constexpr wrpll_params icl_tbt_24 = {dco_eighths(4), 337, 0, 0, DPLL_CFGCR1_KDIV_1, DPLL_CFGCR1_PDIV_5, 0};
// The pair for the other display versions agree with each other too: 84.375 x 19200 and 67.5 x
// 24000 are both 1620000 kHz. Their P, Q and K codes are left at 0.
constexpr wrpll_params tgl_tbt_19_2 = {dco_eighths(3), 84, 0, 0, 0, 0, 0};
constexpr wrpll_params tgl_tbt_24 = {dco_eighths(4), 67, 0, 0, 0, 0, 0};

wrpll_params icl_tbt_params(const vyra_device* dev)
{
    const int ref = dev->dpll.ref_clks.nssc;
    // Version 11 takes the icl settings and every other version the tgl ones.
    const bool icl = DISPLAY_VER(dev) == 11;
    switch (ref) {
    case icl_ref_24000:
        return icl ? icl_tbt_24 : tgl_tbt_24;
    // An unknown reference is reported and then treated as 19.2 MHz, so the caller always gets a
    // setting and needs no failure path.
    default:
        VYRA_MISSING_CASE("dev_priv->dpll.ref_clks.nssc", ref);
        [[fallthrough]];
    case icl_ref_19200:
    case icl_ref_38400:
        return icl ? icl_tbt_19_2 : tgl_tbt_19_2;
    }
}

// ---------------------------------------------------------------------------
// HDMI and DSI: the divider whose DCO lies nearest the middle of its range.

constexpr u32 icl_dividers[] = {2,  4,  6,  8,  10, 12, 14, 16, 18, 20, 24, 28,  30,  32, 36, 40,
                                42, 44, 48, 50, 52, 54, 56, 60, 64, 66, 68, 70,  72,  76, 78, 80,
                                84, 88, 90, 92, 96, 98, 100, 102, 3, 5, 7, 9, 15, 21};
// The order of the list matters only for ties, where icl_wrpll_params_for keeps the earlier
// divider. A new entry must also be one that icl_split_divider can split into P, Q and K without a
// remainder.
static_assert(array_count(icl_dividers) == 46);
// DCO limits in kHz, both inclusive. icl_dco_mid is their mean and has to follow if either one
// changes.
constexpr u64 icl_dco_min = 7998000;
constexpr u64 icl_dco_max = 10000000;
constexpr u64 icl_dco_mid = 8999000;

// The total divider is p x q x k, with p one of 2, 3, 5 and 7 and k from 1 to 3.
struct icl_pqk {
    u32 p, q, k;
};

// Every divider of the list splits exactly.
icl_pqk icl_split_divider(u32 d)
{
    // The tests run from 4 through 6 and 5 to 7, and the first hit decides. 20 becomes 2 x 5 x 2,
    // 30 becomes 3 x 5 x 2 and 70 becomes 5 x 7 x 2. A Q other than 1 comes out only together with
    // K 2.
    if (d % 2 == 0) {
        if (d == 2)
            return {2, 1, 1};
        if (d % 4 == 0)
            return {2, d / 4, 2};
        if (d % 6 == 0)
            return {3, d / 6, 2};
        if (d % 5 == 0)
            return {5, d / 10, 2};
        // Of the listed dividers only 14 and 98 get here, as 7 x 1 x 2 and 7 x 7 x 2.
        return {7, d / 14, 2};
    }
    if (d == 3 || d == 5 || d == 7)
        return {d, 1, 1};
    // Left for 9, 15 and 21, giving P 3, 5 and 7 with K 3.
    return {d / 3, 1, 3};
}

// Expects 1, 2 or 3, the values icl_split_divider produces; anything else would be coded as 3.
u32 icl_kdiv_code(u32 k) { return k == 1 ? DPLL_CFGCR1_KDIV_1 : k == 2 ? DPLL_CFGCR1_KDIV_2 : DPLL_CFGCR1_KDIV_3; }

u32 icl_pdiv_code(u32 p)
{
    switch (p) {
    case 2:
        return DPLL_CFGCR1_PDIV_2;
    case 3:
        return DPLL_CFGCR1_PDIV_3;
    case 5:
        return DPLL_CFGCR1_PDIV_5;
    // Stands for 7, the only other P that icl_split_divider returns for the listed dividers.
    default:
        return DPLL_CFGCR1_PDIV_7;
    }
}

// Tries every divider and keeps the one whose DCO is nearest the middle. For 148500 kHz only
// divider 12 lands in range, at 12 x 148500 x 5 = 8910000 kHz, and it splits into P 2, Q 3, K 2.
// On a 19.2 MHz DCO reference that is 464.0625, so the integer is 464 and the fraction 0.0625 x
// 32768 = 2048.
bool icl_wrpll_params_for(const vyra_device* dev, int port_clock, wrpll_params* out)
{
    const u64 ref = icl_dco_reference(dev);
    u32 best_div = 0;
    u64 best_dco = 0, best_deviation = ~0ull;
    for (u32 d : icl_dividers) {
        // A zero or negative port clock gives a DCO of 0, which no divider can bring into range,
        // so the function returns false.
        const u64 dco = static_cast<u64>(d) * static_cast<u64>(port_clock > 0 ? port_clock : 0) * 5;
        if (dco < icl_dco_min || dco > icl_dco_max)
            continue;
        const u64 deviation = dco > icl_dco_mid ? dco - icl_dco_mid : icl_dco_mid - dco;
        // Strictly smaller, so of two equally distant dividers the earlier in the list stays.
        if (deviation < best_deviation) {
            best_deviation = deviation;
            best_div = d;
            best_dco = dco;
        }
    }
    // Without a reference (the CD clock's not read yet) no DCO can be set.
    if (!best_div || !ref)
        return false;
    const icl_pqk div = icl_split_divider(best_div);
    // Fixed point with 15 fraction bits. The shifted DCO needs more than 32 bits, hence u64, and
    // the division rounds the fraction down.
    const u64 value = (best_dco << 15) / ref;
    *out = {};
    out->dco_integer = static_cast<u32>(value >> 15);
    out->dco_fraction = static_cast<u32>(value & (DPLL_DCO_FRACTION_SCALE - 1));
    out->qdiv_ratio = div.q;
    // Q is bypassed when it is 1; the ratio is still stored, but the readout ignores it while the
    // mode bit is clear.
    out->qdiv_mode = div.q != 1;
    out->kdiv = icl_kdiv_code(div.k);
    out->pdiv = icl_pdiv_code(div.p);
    return true;
}

// HDMI and DSI clocks are arbitrary and go through the divider search; everything else is looked
// up as a DisplayPort rate. On failure hw is not modified.
bool icl_combo_state_for(const crtc_state* cs, intel_dpll_hw_state* hw)
{
    const vyra_device* dev = crtc_device(crtc_of_state(cs));
    wrpll_params params = {};
    const bool ok = intel_crtc_has_type(cs, INTEL_OUTPUT_HDMI) || intel_crtc_has_type(cs, INTEL_OUTPUT_DSI)
                        ? icl_wrpll_params_for(dev, cs->port_clock, &params)
                        : icl_dp_combo_params(dev, cs->port_clock, &params);
    if (!ok) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Could not calculate combo PHY PLL state.\n");
        return false;
    }
    icl_wrpll_params_to_state(dev, &params, hw);
    return true;
}

// ---------------------------------------------------------------------------
// Reservation.

bool icl_plat(const vyra_device* dev, intel_platform p) { return IS_PLATFORM(dev, p); }
// Both platforms share the register layout, the candidate masks and the DPLL 4 handling, so those
// places ask this one question.
bool icl_is_ehl_jsl(const vyra_device* dev)
{
    return icl_plat(dev, INTEL_ELKHARTLAKE) || icl_plat(dev, INTEL_JASPERLAKE);
}

// The combo PLLs a port may use, less those the HTI agent holds.
u32 icl_combo_candidates(const vyra_device* dev, port port)
{
    // Bit n stands for the PLL with id n. On DG1 ports D and E choose from PLLs 2 and 3 and the
    // others from 0 and 1; on ELKHARTLAKE and JASPERLAKE only port A is barred from the third PLL.
    u32 mask;
    if (icl_plat(dev, INTEL_ALDERLAKE_S))
        mask = 0xf;
    else if (icl_plat(dev, INTEL_DG1))
        mask = port == PORT_D || port == PORT_E ? 0xc : 0x3;
    else if (icl_plat(dev, INTEL_ROCKETLAKE))
        mask = 0x7;
    else if (icl_is_ehl_jsl(dev))
        mask = port == PORT_A ? 0x3 : 0x7;
    else
        mask = 0x3;
    // The used-PLL field counts only while HDPORT_ENABLED is set. With 0x1 in it, a mask of 0x3
    // shrinks to 0x2; the result may also be empty.
    const u32 hti = dev->display_core.hti_state;
    if (hti & HDPORT_ENABLED)
        mask &= ~field_get(HDPORT_DPLL_USED_MASK, hti);
    return mask;
}

// Computes the register values first, because the search for a PLL is given them. A combo port
// fills only the default entry of icl_port_dplls.
bool icl_get_combo_phy_dpll(display_atomic_state* state, intel_crtc* crtc, intel_encoder* encoder)
{
    vyra_device* dev = crtc_device(crtc);
    crtc_state* cs = intel_atomic_new_crtc_state(state, crtc);
    auto& entry = cs->icl_port_dplls[ICL_PORT_DPLL_DEFAULT];
    if (!icl_combo_state_for(cs, &entry.hw_state))
        return false;
    entry.pll = intel_dpll_find_candidate(state, crtc, &entry.hw_state, icl_combo_candidates(dev, encoder->port));
    if (!entry.pll) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "No combo PHY PLL found for [ENCODER:%d:%s]\n",
                         encoder->base.base.id, encoder->base.name);
        return false;
    }
    // The reference is taken after the last step that can fail, so neither false return above has
    // anything to undo.
    intel_dpll_state_ref(state, crtc, entry.pll, &entry.hw_state);
    // Must follow the reservation, since it makes one of the reserved entries the active one.
    icl_dpll_update_active(state, crtc, encoder);
    return true;
}

// A Type-C port reserves its Thunderbolt PLL and its PHY's PLL; the port's
// mode at enable time picks which one runs.
bool icl_get_tc_phy_dplls(display_atomic_state* state, intel_crtc* crtc, intel_encoder* encoder)
{
    vyra_device* dev = crtc_device(crtc);
    crtc_state* cs = intel_atomic_new_crtc_state(state, crtc);
    auto& tbt = cs->icl_port_dplls[ICL_PORT_DPLL_DEFAULT];
    auto& phy = cs->icl_port_dplls[ICL_PORT_DPLL_MG_PHY];

    // These values depend on the device and not on the port clock, so every Type-C port asks the
    // one Thunderbolt PLL for the same state.
    const wrpll_params tbt_params = icl_tbt_params(dev);
    icl_wrpll_params_to_state(dev, &tbt_params, &tbt.hw_state);
    tbt.pll = intel_dpll_find_candidate(state, crtc, &tbt.hw_state, 1u << DPLL_ID_ICL_TBTPLL);
    if (!tbt.pll) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "No TBT-ALT PLL found\n");
        return false;
    }
    // From here on a reference is held, so later failures have to leave through err_unref_tbt.
    intel_dpll_state_ref(state, crtc, tbt.pll, &tbt.hw_state);

    // Cleared so that icl_tc_pll_compute starts from zero and no fields of an earlier computation
    // survive.
    phy.hw_state = {};
    if (!icl_tc_pll_compute(cs, &phy.hw_state)) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Could not calculate MG PHY PLL state.\n");
        goto err_unref_tbt;
    }
    // The mask has a single bit: the PHY's PLL belongs to this Type-C port, so there is no
    // alternative to fall back on.
    phy.pll = intel_dpll_find_candidate(state, crtc, &phy.hw_state,
                                        1u << intel_tc_pll_id_of_tc_port(intel_tc_port_of_port(dev, encoder->port)));
    if (!phy.pll) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "No MG PHY PLL found\n");
        goto err_unref_tbt;
    }
    intel_dpll_state_ref(state, crtc, phy.pll, &phy.hw_state);
    // Both entries are reserved by now, so the choice can be repeated later if the port's mode
    // changes.
    icl_dpll_update_active(state, crtc, encoder);
    return true;

err_unref_tbt:
    // Only the Thunderbolt reference is dropped: both jumps here happen before one is taken on the
    // PHY's PLL.
    intel_dpll_state_unref(state, crtc, tbt.pll);
    return false;
}

// ---------------------------------------------------------------------------
// The PLL kinds.

u32 icl_pll_id(const intel_shared_dpll* pll) { return static_cast<u32>(pll->info->id); }

// Belongs between icl_pll_power_on and icl_pll_turn_on: the PLL has power by then but must not
// start before its dividers are set. The closing read pushes both writes out to the device before
// the enable bit follows.
void icl_pll_write_cfgcr(vyra_device* dev, const intel_shared_dpll* pll, const icl_dpll_regs& regs)
{
    intel_de_write(dev, regs.cfgcr0, pll->state.hw_state.cfgcr0);
    intel_de_write(dev, regs.cfgcr1, pll->state.hw_state.cfgcr1);
    intel_de_posting_read(dev, regs.cfgcr1);
}

// JASPERLAKE and ELKHARTLAKE's "DPLL 4" keeps the DC states off while it
// runs.
bool icl_pll_needs_dc_off(const vyra_device* dev, const intel_shared_dpll* pll)
{
    return icl_is_ehl_jsl(dev) && pll->info->id == DPLL_ID_EHL_DPLL4;
}

// The order is power, dividers, enable. Where the DC states must stay off, their reference is
// taken before the first register access and kept in pll->wakeref until icl_combo_pll_disable.
void icl_combo_pll_enable(vyra_device* dev, intel_shared_dpll* pll)
{
    const icl_dpll_regs regs = ICL_COMBO_DPLL_REGS(icl_dpll_layout_of(dev), icl_pll_id(pll));
    if (icl_pll_needs_dc_off(dev, pll))
        pll->wakeref = intel_display_power_acquire(dev, power_domain::DPLL_DC_OFF);
    icl_pll_power_on(dev, pll, regs.enable);
    icl_pll_write_cfgcr(dev, pll, regs);
    icl_pll_turn_on(dev, pll, regs.enable);
    // Comes after the PLL has been switched on, and returns at once on platforms other than
    // ALDERLAKE_P.
    adlp_dpll0_cmtg_fixup(dev, pll);
}

// Undoes the enable in reverse, so the DC states become possible again only after the PLL has been
// turned off.
void icl_combo_pll_disable(vyra_device* dev, intel_shared_dpll* pll)
{
    icl_pll_turn_off(dev, pll, ICL_COMBO_DPLL_REGS(icl_dpll_layout_of(dev), icl_pll_id(pll)).enable);
    if (icl_pll_needs_dc_off(dev, pll)) {
        intel_display_power_release(dev, power_domain::DPLL_DC_OFF, pll->wakeref);
        // Zeroed so that the released reference cannot be mistaken for a held one.
        pll->wakeref = 0;
    }
}

// The same sequence as for a combo PLL, without a DC state reference and without the CMTG step.
void icl_tbt_pll_enable(vyra_device* dev, intel_shared_dpll* pll)
{
    const icl_dpll_regs regs = ICL_TBT_PLL_REGS(icl_dpll_layout_of(dev));
    icl_pll_power_on(dev, pll, regs.enable);
    icl_pll_write_cfgcr(dev, pll, regs);
    icl_pll_turn_on(dev, pll, regs.enable);
}

void icl_tbt_pll_disable(vyra_device* dev, intel_shared_dpll* pll)
{
    icl_pll_turn_off(dev, pll, ICL_TBT_PLL_REGS(icl_dpll_layout_of(dev)).enable);
}

// With the display core powered only: false when it is off or the PLL is
// not enabled.
bool icl_pll_read_cfgcr(vyra_device* dev, const icl_dpll_regs& regs, intel_dpll_hw_state* hw)
{
    const intel_wakeref_t wakeref = intel_display_power_acquire_if_on(dev, power_domain::DISPLAY_CORE);
    if (!wakeref)
        return false;
    // Goes by the enable bit alone, not by PLL_LOCK. The dividers are read only for an enabled
    // PLL, so hw keeps its old contents when the result is false.
    const bool on = intel_de_read(dev, regs.enable) & PLL_ENABLE;
    if (on) {
        hw->cfgcr0 = intel_de_read(dev, regs.cfgcr0);
        hw->cfgcr1 = intel_de_read(dev, regs.cfgcr1);
    }
    // Reached on both outcomes of the enable test, so the power reference is always given back.
    intel_display_power_release(dev, power_domain::DISPLAY_CORE, wakeref);
    return on;
}

bool icl_combo_pll_read_hw(vyra_device* dev, intel_shared_dpll* pll, intel_dpll_hw_state* hw)
{
    return icl_pll_read_cfgcr(dev, ICL_COMBO_DPLL_REGS(icl_dpll_layout_of(dev), icl_pll_id(pll)), hw);
}

bool icl_tbt_pll_read_hw(vyra_device* dev, intel_shared_dpll*, intel_dpll_hw_state* hw)
{
    return icl_pll_read_cfgcr(dev, ICL_TBT_PLL_REGS(icl_dpll_layout_of(dev)), hw);
}

// A divider as the frequency readout takes it from the register's field
// left in place: the listed codes, or any other non-zero value as the
// divider itself.
u64 icl_divider_of(u32 masked, const u32 (&codes)[4], const u32 (&dividers)[4])
{
    // The codes are compared in their register position, so they must be built with field_prep. A
    // field of 0 that matches no code comes back as 0, which the caller catches before dividing.
    for (int i = 0; i < 4; i++)
        if (masked == codes[i])
            return dividers[i];
    return masked;
}

// The inverse of icl_wrpll_params_for and icl_wrpll_params_to_state, returning the port clock in
// kHz. With integer 464, fraction 2048, P 2, Q 3 and K 2 on 19200: 8908800 + 1200 = 8910000,
// divided by 12 x 5 is 148500.
int icl_combo_pll_freq(vyra_device* dev, const intel_shared_dpll*, const intel_dpll_hw_state* hw)
{
    constexpr u32 p_codes[] = {field_prep(DPLL_CFGCR1_PDIV, DPLL_CFGCR1_PDIV_2),
                               field_prep(DPLL_CFGCR1_PDIV, DPLL_CFGCR1_PDIV_3),
                               field_prep(DPLL_CFGCR1_PDIV, DPLL_CFGCR1_PDIV_5),
                               field_prep(DPLL_CFGCR1_PDIV, DPLL_CFGCR1_PDIV_7)};
    constexpr u32 p_dividers[] = {2, 3, 5, 7};
    constexpr u32 k_codes[] = {field_prep(DPLL_CFGCR1_KDIV, DPLL_CFGCR1_KDIV_1),
                               field_prep(DPLL_CFGCR1_KDIV, DPLL_CFGCR1_KDIV_2),
                               field_prep(DPLL_CFGCR1_KDIV, DPLL_CFGCR1_KDIV_3), 0};
    // K has three codes, but icl_divider_of takes arrays of four; the last pair fills the gap and
    // maps 0 to 0.
    constexpr u32 k_dividers[] = {1, 2, 3, 0};
    const u64 ref = icl_dco_reference(dev);
    const u64 p0 = icl_divider_of(hw->cfgcr1 & DPLL_CFGCR1_PDIV.mask, p_codes, p_dividers);
    // With the mode bit clear Q counts as 1, which is why the DP rows can hold a ratio of 0.
    const u64 p1 = hw->cfgcr1 & DPLL_CFGCR1_QDIV_MODE ? field_get(DPLL_CFGCR1_QDIV_RATIO, hw->cfgcr1) : 1;
    const u64 p2 = icl_divider_of(hw->cfgcr1 & DPLL_CFGCR1_KDIV.mask, k_codes, k_dividers);
    // Guards the division below: any zero divider would make the product zero.
    if (vyra_warn_on(dev, p0 == 0 || p1 == 0 || p2 == 0, "drm_WARN_ON(p0 == 0 || p1 == 0 || p2 == 0)"))
        return 0;
    u64 fraction = field_get(DPLL_CFGCR0_DCO_FRACTION, hw->cfgcr0);
    // Undoes the halving done in icl_wrpll_params_to_state. Both sides must ask the same function,
    // or the frequency read back would not match the one programmed.
    if (icl_combo_frac_halving_needed(dev))
        fraction *= 2;
    const u64 dco = ref * field_get(DPLL_CFGCR0_DCO_INTEGER, hw->cfgcr0) + ref * fraction / DPLL_DCO_FRACTION_SCALE;
    // The 5 is the same factor by which the divider search multiplies the port clock.
    return static_cast<int>(dco / (p0 * p1 * p2 * 5));
}

// The Thunderbolt PLL's output is not a port clock.
int icl_tbt_pll_freq(vyra_device* dev, const intel_shared_dpll*, const intel_dpll_hw_state*)
{
    vyra_warn_on(dev, true, "drm_WARN_ON(1)");
    return 0;
}

}  // namespace

// Positional initialisers again: the order must match the fields of shared_dpll_ops, and the first
// hook is unset.
const shared_dpll_ops icl_combo_pll_ops = {nullptr, icl_combo_pll_enable, icl_combo_pll_disable,
                                           icl_combo_pll_read_hw, icl_combo_pll_freq};
const shared_dpll_ops icl_tbt_pll_ops = {nullptr, icl_tbt_pll_enable, icl_tbt_pll_disable, icl_tbt_pll_read_hw,
                                         icl_tbt_pll_freq};

// The named platforms are tested before the display version, since one with version 12 or later
// would otherwise be given the tgl layout. Every register access of the PLL kinds above goes
// through this choice.
icl_dpll_layout icl_dpll_layout_of(const vyra_device* dev)
{
    if (icl_plat(dev, INTEL_ALDERLAKE_S))
        return icl_dpll_layout::adls;
    if (icl_plat(dev, INTEL_DG1))
        return icl_dpll_layout::dg1;
    if (icl_plat(dev, INTEL_ROCKETLAKE))
        return icl_dpll_layout::rkl;
    if (icl_is_ehl_jsl(dev))
        return icl_dpll_layout::ehl;
    if (DISPLAY_VER(dev) >= 12)
        return icl_dpll_layout::tgl;
    return icl_dpll_layout::icl;
}

// Tells whether the DCO fraction must be programmed at half its value. That applies only with a
// 38.4 MHz reference, and on ELKHARTLAKE only from display stepping B0 on.
bool icl_combo_frac_halving_needed(const vyra_device* dev)
{
    if (dev->dpll.ref_clks.nssc != icl_ref_38400)
        return false;
    if (icl_plat(dev, INTEL_ELKHARTLAKE)) {
        const u8 step = RUNTIME_INFO(dev)->step.display_step;
        vyra_warn_on(dev, step == STEP_NONE,
                     "drm_WARN_ON(((&(vyra)->__runtime)->step.display_step) == STEP_NONE)");
        return step >= STEP_B0 && step <= STEP_FUTURE;
    }
    return icl_plat(dev, INTEL_TIGERLAKE) || icl_plat(dev, INTEL_ALDERLAKE_S) || icl_plat(dev, INTEL_ALDERLAKE_P);
}

// Packs the parameters into the two register words. Everything else in hw is cleared, so values of
// another PLL kind do not remain.
void icl_wrpll_params_to_state(const vyra_device* dev, const wrpll_params* params, intel_dpll_hw_state* hw)
{
    *hw = {};
    u32 fraction = params->dco_fraction;
    // Rounds up: 28672, which is 7/8 of 32768, becomes 14336, and 2049 becomes 1025. An odd
    // fraction therefore reads back one step higher.
    if (icl_combo_frac_halving_needed(dev))
        fraction = (fraction + 1) / 2;
    hw->cfgcr0 = field_prep(DPLL_CFGCR0_DCO_FRACTION, fraction) | field_prep(DPLL_CFGCR0_DCO_INTEGER, params->dco_integer);
    hw->cfgcr1 = field_prep(DPLL_CFGCR1_QDIV_RATIO, params->qdiv_ratio) |
                 (params->qdiv_mode ? DPLL_CFGCR1_QDIV_MODE : 0) | field_prep(DPLL_CFGCR1_KDIV, params->kdiv) |
                 field_prep(DPLL_CFGCR1_PDIV, params->pdiv);
    // Later display versions leave this field at zero.
    if (DISPLAY_VER(dev) <= 11)
        hw->cfgcr1 |= field_prep(DPLL_CFGCR1_CENTRAL_FREQ, DPLL_CFGCR1_CENTRAL_FREQ_8400);
}

// The first step of enabling; it must come before the dividers are written. A timeout is only
// logged and the caller goes on, as enabling has no way to return an error.
void icl_pll_power_on(vyra_device* dev, const intel_shared_dpll* pll, icl_dpll_reg enable)
{
    intel_de_rmw(dev, enable, 0, PLL_POWER_ENABLE);
    if (intel_de_wait_for_set(dev, enable, PLL_POWER_STATE, 1))
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* PLL %d Power not enabled\n", pll->info->id);
}

// Needs the power on and the dividers written. As with the power step, a PLL that does not lock is
// logged and nothing more.
void icl_pll_turn_on(vyra_device* dev, const intel_shared_dpll* pll, icl_dpll_reg enable)
{
    intel_de_rmw(dev, enable, 0, PLL_ENABLE);
    if (intel_de_wait_for_set(dev, enable, PLL_LOCK, 1))
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* PLL %d not locked\n", pll->info->id);
}

// Works in the opposite order to enabling: the PLL stops and loses its lock first, and only then
// is its power removed. If a wait runs out, the error is logged and the sequence continues.
void icl_pll_turn_off(vyra_device* dev, const intel_shared_dpll* pll, icl_dpll_reg enable)
{
    intel_de_rmw(dev, enable, PLL_ENABLE, 0);
    if (intel_de_wait_for_clear(dev, enable, PLL_LOCK, 1))
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* PLL %d locked\n", pll->info->id);
    // Kept apart from the PLL_ENABLE write so that power is not cut while the PLL may still be
    // locked.
    intel_de_rmw(dev, enable, PLL_POWER_ENABLE, 0);
    if (intel_de_wait_for_clear(dev, enable, PLL_POWER_STATE, 1))
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* PLL %d Power not disabled\n", pll->info->id);
}

// Sends the request to the combo or the Type-C path according to the port's PHY. Both paths
// dereference the encoder, so a call without one must match neither; the Type-C test rules out
// PHY_NONE explicitly.
bool icl_dpll_get(display_atomic_state* state, intel_crtc* crtc, intel_encoder* encoder)
{
    vyra_device* dev = crtc_device(crtc);
    const phy phy = encoder ? intel_phy_of_port(dev, encoder->port) : PHY_NONE;
    if (intel_phy_uses_combo(dev, phy))
        return icl_get_combo_phy_dpll(state, crtc, encoder);
    if (phy != PHY_NONE && intel_phy_is_tc(dev, phy))
        return icl_get_tc_phy_dplls(state, crtc, encoder);
    VYRA_MISSING_CASE("phy", phy);
    return false;
}

// Gives back what the old state had reserved, as the references to drop are those of the old PLLs.
// The new state's pointers are cleared, so a later icl_dpll_get starts empty.
void icl_dpll_put_port_plls(display_atomic_state* state, intel_crtc* crtc)
{
    const crtc_state* old_state = intel_atomic_old_crtc_state(state, crtc);
    crtc_state* new_state = intel_atomic_new_crtc_state(state, crtc);
    new_state->shared_dpll = nullptr;
    for (int id = ICL_PORT_DPLL_DEFAULT; id <= ICL_PORT_DPLL_MG_PHY; id++) {
        // Both entries are visited because a Type-C port holds two references. A combo port has
        // only the default one, and an empty entry is skipped.
        const intel_shared_dpll* old_pll = old_state ? old_state->icl_port_dplls[id].pll : nullptr;
        new_state->icl_port_dplls[id].pll = nullptr;
        if (old_pll)
            intel_dpll_state_unref(state, crtc, old_pll);
    }
}

// Picks which reserved PLL the pipe will use. DP alternate and legacy modes take the PHY's own
// PLL; any other mode, or a missing encoder or digital port, leaves the default entry, which is
// the Thunderbolt PLL on a Type-C port and the combo PLL elsewhere.
void icl_dpll_update_active(display_atomic_state* state, intel_crtc* crtc, intel_encoder* encoder)
{
    crtc_state* cs = intel_atomic_new_crtc_state(state, crtc);
    const digital_port* dig_port = encoder ? intel_encoder_to_dig_port(encoder) : nullptr;
    int entry = ICL_PORT_DPLL_DEFAULT;
    if (dig_port && (dig_port->tc_mode == TC_PORT_DP_ALT || dig_port->tc_mode == TC_PORT_LEGACY))
        entry = ICL_PORT_DPLL_MG_PHY;
    intel_port_dpll_make_active(cs, entry);
}

// Applies only to PLL 0 on ALDERLAKE_P with display steppings A0 to A2. It is called on every
// combo PLL enable and filters out the other cases itself.
void adlp_dpll0_cmtg_fixup(vyra_device* dev, intel_shared_dpll* pll)
{
    if (!icl_plat(dev, INTEL_ALDERLAKE_P))
        return;
    const u8 step = RUNTIME_INFO(dev)->step.display_step;
    // Without a known stepping the range test below would mean nothing, so it warns and leaves the
    // register alone.
    if (vyra_warn_on(dev, step == STEP_NONE, "drm_WARN_ON(((&(vyra)->__runtime)->step.display_step) == STEP_NONE)"))
        return;
    if (step < STEP_A0 || step > STEP_A2 || pll->info->id != DPLL_ID_ICL_DPLL0)
        return;
    // The first read may not show the register's state yet.
    (void)intel_de_read(dev, TRANS_CMTG_CHICKEN);
    const u32 val = intel_de_read(dev, TRANS_CMTG_CHICKEN);
    // Writes the whole register and not just the one bit, so any other flag that was set is lost.
    // The value read before the write is checked next to report that case.
    intel_de_write(dev, TRANS_CMTG_CHICKEN, DISABLE_DPT_CLK_GATING);
    if (vyra_warn_on(dev, val & ~DISABLE_DPT_CLK_GATING, "drm_WARN_ON(val & ~DISABLE_DPT_CLK_GATING)"))
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Unexpected flags in TRANS_CMTG_CHICKEN: %08x\n", val);
}

}  // namespace vmod
