// Combo PHYs: compensation reference values by process, the neighbour's
// reference current, the clocking fields of display version 12, shut-down,
// state checks and lane power-down.
#include "drivers/gpu/drm/vyra/display/intel_combo_phy.h"

#include "drivers/gpu/drm/vyra/display/intel_bios.h"
#include "drivers/gpu/drm/vyra/display/intel_combo_phy_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_print.h>
#include <vantu/device.h>
#include <vantu/pci.h>

namespace vmod {

namespace {

// Combo PHYs are brought up, verified and shut down purely through register accesses; no software
// state is kept, so each decision rests on what the registers read back. Bring-up skips a PHY that
// is already on and passes the state check, and programs the others, enabling compensation near
// the end. The state check derives its expected values from the same helpers as bring-up, so a
// setting changed in one must change in the other, or a good PHY is reported as mismatched and
// programmed again. Shut-down walks the PHYs in reverse. Lane power-down is a separate step for a
// single PHY.
constexpr int combo_phy_max = 9;

// By the selector of COMP_DW3; an unknown selector takes the first set.
struct procmon_row {
    u32 select;
    icl_procmon values;
};

// The first row is also the fallback for an unknown selector, so it must stay first; the other
// rows can stand in any order because their selectors are unique.
constexpr procmon_row procmon_rows[] = {
    {0x00, {0x00000000, 0x62ab67bb, 0x51914f96}},
    {0x01, {0x00000000, 0x86e172c7, 0x77ca5eab}},
    {0x02, {0x00000000, 0x98fa82dd, 0x89e46dc1}},
    {0x05, {0x00000000, 0x93f87fe1, 0x8ae871c5}},
    {0x06, {0x00440000, 0x9a00ab25, 0x8ae38ff1}},
};

bool combo_is(const vyra_device* dev, intel_platform p) { return IS_PLATFORM(dev, p); }
bool combo_is_ehl_jsl(const vyra_device* dev)
{
    return combo_is(dev, INTEL_JASPERLAKE) || combo_is(dev, INTEL_ELKHARTLAKE);
}

// Which PHYs have a PHY control register.
bool combo_has_phy_misc(const vyra_device* dev, phy phy)
{
    // Guards the accesses to ICL_PHY_MISC in bring-up, shut-down and the on test. A PHY refused
    // here is judged on by COMP_INIT alone.
    if (combo_is(dev, INTEL_ALDERLAKE_S))
        return phy == PHY_A;
    if (combo_is_ehl_jsl(dev) || combo_is(dev, INTEL_ROCKETLAKE) || combo_is(dev, INTEL_DG1))
        return phy == PHY_A || phy == PHY_B;
    return true;
}

// The expected value must already be shifted into place and lie within the mask; a bit outside it
// could never match.
bool icl_combo_phy_reg_check(vyra_device* dev, phy phy, vyra_reg reg, u32 mask, u32 expected)
{
    u32 val = intel_de_read(dev, reg);
    if ((val & mask) == expected)
        return true;
    drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER,
                     "Combo PHY %c reg %08x state mismatch: current %08x mask %08x expected %08x\n",
                     port_name(phy), reg.offset, val, mask, expected);
    return false;
}

void icl_combo_phys_init(vyra_device* dev)
{
    for (int i = 0; i < combo_phy_max; i++) {
        phy p = static_cast<phy>(i);
        if (!intel_phy_uses_combo(dev, p))
            continue;
        u32 n = static_cast<u32>(i);
        // The state check runs, and logs its mismatches, only for a PHY that is on. One that
        // passes is left untouched, so an output already running on it is not disturbed.
        if (icl_combo_phy_is_on(dev, p) && icl_combo_phy_state_ok(dev, p)) {
            drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "Combo PHY %c already enabled, won't reprogram it.\n",
                             port_name(p));
            continue;
        }
        if (combo_has_phy_misc(dev, p)) {
            u32 val = intel_de_read(dev, ICL_PHY_MISC(n));
            if (combo_is_ehl_jsl(dev) && p == PHY_A) {
                // Cleared first so that a mux setting left from earlier does not survive when PHY
                // A is not to drive DDI D.
                val &= ~ICL_PHY_MISC_MUX_DDID;
                if (ehl_phy_a_drives_ddi_d(dev))
                    val |= ICL_PHY_MISC_MUX_DDID;
            }
            val &= ~ICL_PHY_MISC_DE_IO_COMP_PWR_DOWN;
            intel_de_write(dev, ICL_PHY_MISC(n), val);
        }
        if (DISPLAY_VER(dev) >= 12) {
            // Lane 0 is read and the result goes to the group register, which reaches all lanes,
            // so lane 0's remaining bits are copied to the others too.
            u32 val = intel_de_read(dev, ICL_PORT_TX_DW8_LN0(n));
            val = field_replace(ICL_PORT_TX_DW8_ODCC_CLK_SEL_DIV, val, ICL_PORT_TX_DW8_ODCC_CLK_DIV_SEL);
            intel_de_write(dev, ICL_PORT_TX_DW8_GRP(n), val);
            val = intel_de_read(dev, ICL_PORT_PCS_DW1_LN0(n));
            val = field_replace(DCC_MODE_SELECT, val, DCC_MODE_SELECT_CONTINUOSLY);
            intel_de_write(dev, ICL_PORT_PCS_DW1_GRP(n), val);
        }
        icl_procmon ref = icl_combo_phy_reference_values(dev, p);
        // DW1 keeps its bits outside the reference mask, while DW9 and DW10 are replaced whole;
        // the state check compares with the same masks.
        intel_de_rmw(dev, ICL_PORT_COMP_DW1(n), COMP_DW1_REFERENCE_MASK, ref.dw1);
        intel_de_write(dev, ICL_PORT_COMP_DW9(n), ref.dw9);
        intel_de_write(dev, ICL_PORT_COMP_DW10(n), ref.dw10);
        if (icl_combo_phy_is_master(dev, p))
            intel_de_rmw(dev, ICL_PORT_COMP_DW8(n), 0, IREFGEN);
        // Set only after the reference values are in place, since this starts compensation with
        // them. It is also the bit that icl_combo_phy_is_on tests.
        intel_de_rmw(dev, ICL_PORT_COMP_DW0(n), 0, COMP_INIT);
        intel_de_rmw(dev, ICL_PORT_CL_DW5(n), 0, CL_POWER_DOWN_ENABLE);
    }
}

}  // namespace

bool ehl_phy_a_drives_ddi_d(vyra_device* dev)
{
    if (!intel_bios_port_in_vbt(dev, PORT_D))
        return false;
    // PHY A goes to DDI D only if the VBT lists port D and neither port A nor a DSI port. On a
    // conflict the internal display wins and an error is logged.
    if (!intel_bios_port_in_vbt(dev, PORT_A) && !intel_bios_find_dsi_port(dev, nullptr))
        return true;
    dev_print_err(&dev->pdev->dev,
                  "[drm] *ERROR* VBT claims to have both internal and external displays on PHY A.  Configuring "
                  "for internal.\n");
    return false;
}

// A master generates the reference current for its neighbours, so IREFGEN is set and checked only
// on the PHYs accepted here.
bool icl_combo_phy_is_master(const vyra_device* dev, phy phy)
{
    if (phy == PHY_A)
        return true;
    if (combo_is(dev, INTEL_ALDERLAKE_S))
        return phy == PHY_D;
    if (combo_is(dev, INTEL_ROCKETLAKE) || combo_is(dev, INTEL_DG1))
        return phy == PHY_C;
    return false;
}

bool icl_combo_phy_is_on(vyra_device* dev, phy phy)
{
    u32 n = static_cast<u32>(phy);
    // A PHY whose compensation is powered down counts as off, whatever COMP_INIT says.
    if (combo_has_phy_misc(dev, phy) && (intel_de_read(dev, ICL_PHY_MISC(n)) & ICL_PHY_MISC_DE_IO_COMP_PWR_DOWN))
        return false;
    return intel_de_read(dev, ICL_PORT_COMP_DW0(n)) & COMP_INIT;
}

icl_procmon icl_combo_phy_reference_values(vyra_device* dev, phy phy)
{
    u32 val = intel_de_read(dev, ICL_PORT_COMP_DW3(static_cast<u32>(phy)));
    u32 select = field_get(COMP_DW3_PROCMON_SELECT, val);
    for (const procmon_row& row : procmon_rows)
        if (row.select == select)
            return row.values;
    // Logs the whole register, not just the selector, and then falls back to the first row.
    VYRA_MISSING_CASE("val", val);
    return procmon_rows[0].values;
}

bool icl_combo_phy_state_ok(vyra_device* dev, phy phy)
{
    u32 n = static_cast<u32>(phy);
    // Accumulating with &= runs every check even after a failure, so the debug log shows all
    // mismatches and not just the first.
    bool ok = true;
    if (DISPLAY_VER(dev) >= 12) {
        ok &= icl_combo_phy_reg_check(dev, phy, ICL_PORT_TX_DW8_LN0(n), ICL_PORT_TX_DW8_ODCC_CLK_SEL_DIV.mask,
                                      field_prep(ICL_PORT_TX_DW8_ODCC_CLK_SEL_DIV, ICL_PORT_TX_DW8_ODCC_CLK_DIV_SEL));
        ok &= icl_combo_phy_reg_check(dev, phy, ICL_PORT_PCS_DW1_LN0(n), DCC_MODE_SELECT.mask,
                                      field_prep(DCC_MODE_SELECT, DCC_MODE_SELECT_CONTINUOSLY));
    }
    icl_procmon ref = icl_combo_phy_reference_values(dev, phy);
    ok &= icl_combo_phy_reg_check(dev, phy, ICL_PORT_COMP_DW1(n), COMP_DW1_REFERENCE_MASK, ref.dw1);
    ok &= icl_combo_phy_reg_check(dev, phy, ICL_PORT_COMP_DW9(n), ~0u, ref.dw9);
    ok &= icl_combo_phy_reg_check(dev, phy, ICL_PORT_COMP_DW10(n), ~0u, ref.dw10);
    if (icl_combo_phy_is_master(dev, phy)) {
        ok &= icl_combo_phy_reg_check(dev, phy, ICL_PORT_COMP_DW8(n), IREFGEN, IREFGEN);
        // On these platforms only PHY A is a master, so this covers the same PHY whose mux
        // bring-up programs. An expected 0 means the bit must be clear, not that it is ignored.
        if (combo_is_ehl_jsl(dev))
            ok &= icl_combo_phy_reg_check(dev, phy, ICL_PHY_MISC(n), ICL_PHY_MISC_MUX_DDID,
                                          ehl_phy_a_drives_ddi_d(dev) ? ICL_PHY_MISC_MUX_DDID : 0);
    }
    ok &= icl_combo_phy_reg_check(dev, phy, ICL_PORT_CL_DW5(n), CL_POWER_DOWN_ENABLE, CL_POWER_DOWN_ENABLE);
    return ok;
}

void intel_combo_phy_init(vyra_device* dev) { icl_combo_phys_init(dev); }

void icl_combo_phys_uninit(vyra_device* dev)
{
    // Descending order takes PHY A, a source of reference current, down last.
    for (int i = combo_phy_max - 1; i >= 0; i--) {
        phy p = static_cast<phy>(i);
        if (!intel_phy_uses_combo(dev, p))
            continue;
        u32 n = static_cast<u32>(i);
        // Only a message depends on this test: shut-down goes ahead either way, and platforms
        // other than the two named get a warning instead of a debug line.
        if (p == PHY_A && (!icl_combo_phy_is_on(dev, p) || !icl_combo_phy_state_ok(dev, p))) {
            if (combo_is(dev, INTEL_TIGERLAKE) || combo_is(dev, INTEL_DG1))
                drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Combo PHY %c HW state changed unexpectedly\n",
                                 port_name(p));
            else
                dev_print_warn(&dev->pdev->dev, "[drm] Combo PHY %c HW state changed unexpectedly\n", port_name(p));
        }
        if (combo_has_phy_misc(dev, p))
            intel_de_rmw(dev, ICL_PHY_MISC(n), 0, ICL_PHY_MISC_DE_IO_COMP_PWR_DOWN);
        intel_de_rmw(dev, ICL_PORT_COMP_DW0(n), COMP_INIT, 0);
    }
}

// One bit per lane to power down, in the field the register clears.
void intel_combo_phy_set_lane_power(vyra_device* dev, phy phy, bool is_dsi, int lane_count, bool lane_reversal)
{
    u32 pattern = 0;
    if (is_dsi) {
        vyra_warn_on(dev, lane_reversal, "drm_WARN_ON(lane_reversal)");
        switch (lane_count) {
        case 1:
            // A set bit turns a lane off. 0xb is 1011, leaving lane 2 on; two lanes use 1010,
            // leaving 0 and 2; three use 1000, leaving 0 to 2.
            pattern = 0xb;
            break;
        case 2:
            pattern = 0xa;
            break;
        case 3:
            pattern = 0x8;
            break;
        case 4:
            pattern = 0;
            break;
        default:
            // The pattern is still 0 here, so an unexpected count leaves all four lanes powered.
            VYRA_MISSING_CASE("lane_count", lane_count);
            break;
        }
    } else {
        switch (lane_count) {
        case 1:
            // Reversal keeps the lanes at the other end: 0xe (1110) leaves lane 0 on, 0x7 (0111)
            // leaves lane 3. For two lanes, 0xc leaves 0 and 1, and 0x3 leaves 2 and 3.
            pattern = lane_reversal ? 0x7 : 0xe;
            break;
        case 2:
            pattern = lane_reversal ? 0x3 : 0xc;
            break;
        case 4:
            pattern = 0;
            break;
        // Three lanes also end up here, unlike in the DSI case.
        default:
            VYRA_MISSING_CASE("lane_count", lane_count);
            break;
        }
    }
    u32 n = static_cast<u32>(phy);
    // The field is replaced rather than ORed in, so lanes powered down by an earlier call come
    // back on when the new pattern clears their bits.
    u32 val = intel_de_read(dev, ICL_PORT_CL_DW10(n));
    intel_de_write(dev, ICL_PORT_CL_DW10(n), field_replace(PWR_DOWN_LN_MASK, val, pattern));
}

}  // namespace vmod
