// The DDI PHYs of BROXTON/GEMINILAKE (power, calibration copy, drive
// levels, lane latency) and the lane steps of the VALLEYVIEW/CHERRYVIEW
// DPIO PHYs behind the older DP and HDMI ports.
#include "drivers/gpu/drm/vyra/display/intel_dpio_phy.h"

#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power_well.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_dpio_phy_regs.h"
#include "drivers/gpu/drm/vyra/intel_sideband.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_print.h>
#include <vantu/delay.h>
#include <vantu/device.h>
#include <vantu/pci.h>
#include <vantu/printk.h>

namespace vmod {

// ---------------------------------------------------------------------------
// BROXTON/GEMINILAKE.

namespace {

// Powers and tunes the DDI PHYs of BROXTON and GEMINILAKE by MMIO, and runs the lane steps of the
// VALLEYVIEW and CHERRYVIEW PHYs over the sideband. In the first half a table per platform maps
// ports to PHYs and names the PHY whose calibration code another one copies; that code is kept in
// dev->bxt_phy_grc_code, which the state check compares against. In the second half each step
// builds a dpio_lanes context from the encoder and crtc state. Before-PLL steps put the lanes in
// reset, and on CHERRYVIEW the before-port step releases them.
constexpr int bxt_no_port = -1;
constexpr int bxt_no_rcomp = -1;
constexpr u32 bxt_power_good_timeout_ms = 1;
constexpr u32 bxt_grc_timeout_ms = 10;

// One PHY's fixed properties. A PHY with a grc_source_phy can't be brought up unless that PHY is
// running to supply the code.
struct bxt_phy_desc {
    bool two_channels;
    int grc_source_phy;  // the rcomp PHY whose GRC code this one copies
    int reset_wait_us;   // before the common lanes leave reset
    // Not derivable from the PHY number: on GEMINILAKE PHY 1 uses 0x8 and PHY 2 uses 0x2.
    u32 power_request_bit;
    // Port on each channel; the second entry counts only when two_channels is set.
    int channel_port[2];
};
static_assert(sizeof(bxt_phy_desc) == 24);

// The position in the table is the PHY number passed to the register macros, so entries can't be
// reordered. On both platforms PHY 1 calibrates itself and the others copy from it.
constexpr bxt_phy_desc bxt_phys[] = {
    {true, 1, 0, 0x1, {PORT_B, PORT_C}},
    {false, bxt_no_rcomp, 0, 0x2, {PORT_A, bxt_no_port}},
};
constexpr bxt_phy_desc glk_phys[] = {
    {false, 1, 20, 0x1, {PORT_B, bxt_no_port}},
    {false, bxt_no_rcomp, 20, 0x8, {PORT_A, bxt_no_port}},
    {false, 1, 20, 0x2, {PORT_C, bxt_no_port}},
};

struct bxt_phy_list {
    const bxt_phy_desc* phys;
    int count;
};

bxt_phy_list bxt_phy_table(const vyra_device* dev)
{
    if (IS_PLATFORM(dev, INTEL_GEMINILAKE))
        return {glk_phys, static_cast<int>(sizeof glk_phys / sizeof glk_phys[0])};
    return {bxt_phys, static_cast<int>(sizeof bxt_phys / sizeof bxt_phys[0])};
}

// The PHY number must be an index of the platform's table: 0 or 1 on BROXTON, 0 to 2 on
// GEMINILAKE.
const bxt_phy_desc& bxt_phy_of(const vyra_device* dev, int phy) { return bxt_phy_table(dev).phys[phy]; }

u32 bxt_phy_index(int phy) { return static_cast<u32>(phy); }

// One register check of the state verification; logs a mismatch.
bool bxt_phy_check(vyra_device* dev, int phy, bxt_phy_reg reg, const char* name, u32 mask, u32 expected)
{
    const u32 val = intel_de_read(dev, reg);
    // The expected value has to lie within the mask, otherwise the comparison can never succeed.
    if ((val & mask) == expected)
        return true;
    drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER,
                     "DDI PHY %d reg %s(%d) [%08x] state mismatch: current %08x, expected %08x (mask %08x)\n", phy,
                     name, phy, vyra_reg_offset(reg), val, (val & ~mask) | expected, mask);
    return false;
}

void bxt_phy_power_on_one(vyra_device* dev, int phy)
{
    // Brings up a single PHY. If it copies its calibration, the source PHY must already be
    // running; bxt_phy_power_on sees to that.
    const bxt_phy_desc& d = bxt_phy_of(dev, phy);
    const u32 p = bxt_phy_index(phy);
    if (bxt_phy_is_on(dev, phy)) {
        // Keeps the code known after a driver restart. A PHY without its
        // own calibration shows no code of its own: the running rcomp
        // PHY's is the one it was given.
        if (d.grc_source_phy != bxt_no_rcomp) {
            const int src = bxt_phy_is_on(dev, d.grc_source_phy) ? d.grc_source_phy : phy;
            dev->bxt_phy_grc_code =
                static_cast<u8>(intel_de_read_field(dev, BXT_PORT_REF_DW6(bxt_phy_index(src)), GRC_CODE));
        }
        // The stored GRC code has to be refreshed before this check, which compares it with the
        // register. A stale code would make a good PHY look wrong and get it reprogrammed.
        if (bxt_phy_state_ok(dev, phy)) {
            drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "DDI PHY %d already enabled, won't reprogram it\n", phy);
            return;
        }
        drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER,
                         "DDI PHY %d enabled with invalid state, force reprogramming it\n", phy);
    }

    intel_de_rmw(dev, BXT_P_CR_GT_DISP_PWRON, 0, d.power_request_bit);
    // Waits for power good with the reserved bit clear, so a register reading as all ones doesn't
    // pass. A timeout is only logged and the programming goes on.
    if (intel_de_wait_for_register(dev, BXT_PORT_CL1CM_DW0(p), PHY_POWER_GOOD | PHY_RESERVED, PHY_POWER_GOOD,
                                   bxt_power_good_timeout_ms))
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* timeout during PHY%d power on\n", phy);

    // bxt_phy_state_ok verifies these same settings; a value changed here has to change there too,
    // or the PHY is reprogrammed at each power-on request.
    intel_de_rmw_field(dev, BXT_PORT_CL1CM_DW9(p), IREF_CTRL_BYTE, IREF_CTRL_VALUE);
    intel_de_rmw_field(dev, BXT_PORT_CL1CM_DW10(p), IREF_CTRL_BYTE, IREF_CTRL_VALUE);
    intel_de_rmw(dev, BXT_PORT_CL1CM_DW28(p), 0, DW28_BITS);
    if (d.two_channels)
        intel_de_rmw(dev, BXT_PORT_CL2CM_DW6(p), 0, DW6_OLDO_DYN_PWR_DOWN_EN);

    if (d.grc_source_phy != bxt_no_rcomp) {
        // This PHY has no calibration of its own: it takes the rcomp PHY's.
        const u32 rcomp = bxt_phy_index(d.grc_source_phy);
        // The code is read only after the source PHY reports its calibration done, since an
        // earlier read could give an unfinished value.
        if (intel_de_wait_for_set(dev, BXT_PORT_REF_DW3(rcomp), GRC_DONE, bxt_grc_timeout_ms))
            dev_print_err(&dev->pdev->dev, "[drm] *ERROR* timeout waiting for PHY%d GRC\n", d.grc_source_phy);
        dev->bxt_phy_grc_code = static_cast<u8>(intel_de_read_field(dev, BXT_PORT_REF_DW6(rcomp), GRC_CODE));
        // The multiplication repeats the code across the fields of DW6. DW8 then disables this
        // PHY's own calibration, so the code must be in place before it.
        intel_de_write(dev, BXT_PORT_REF_DW6(p), dev->bxt_phy_grc_code * GRC_CODE_REPLICATE);
        intel_de_rmw(dev, BXT_PORT_REF_DW8(p), 0, GRC_DIS | GRC_RDY_OVRD);
    }

    if (d.reset_wait_us)
        udelay_us(static_cast<u32>(d.reset_wait_us));
    // Reset is lifted last, when the common lanes are fully set up. Until this bit is set
    // bxt_phy_is_on reports the PHY as off.
    intel_de_rmw(dev, BXT_PHY_CTL_FAMILY(p), 0, COMMON_RESET_DIS);
}

}  // namespace

void bxt_phy_channel_of_port(vyra_device* dev, int port, int* phy, int* ch)
{
    // Searches the platform's table, so the same port can resolve differently: PORT_C is PHY 0
    // channel 1 on BROXTON but PHY 2 channel 0 on GEMINILAKE.
    const bxt_phy_list t = bxt_phy_table(dev);
    for (int i = 0; i < t.count; i++) {
        if (t.phys[i].channel_port[0] == port) {
            *phy = i;
            *ch = 0;
            return;
        }
        if (t.phys[i].two_channels && t.phys[i].channel_port[1] == port) {
            *phy = i;
            *ch = 1;
            return;
        }
    }
    // An unknown port is reported, and both outputs still get a defined value, PHY 0 channel 0.
    vyra_dev_warn(dev, VMOD_FILE_LABEL, __LINE__, "PHY not found for PORT %c", port_name(port));
    *phy = 0;
    *ch = 0;
}

bool bxt_phy_is_on(vyra_device* dev, int phy)
{
    const u32 p = bxt_phy_index(phy);
    // The power request is tested first, so the PHY's own registers are read only when power was
    // asked for.
    if (!(intel_de_read(dev, BXT_P_CR_GT_DISP_PWRON) & bxt_phy_of(dev, phy).power_request_bit))
        return false;
    if ((intel_de_read(dev, BXT_PORT_CL1CM_DW0(p)) & (PHY_POWER_GOOD | PHY_RESERVED)) != PHY_POWER_GOOD) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "DDI PHY %d powered, but power hasn't settled\n", phy);
        return false;
    }
    if (!(intel_de_read(dev, BXT_PHY_CTL_FAMILY(p)) & COMMON_RESET_DIS)) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "DDI PHY %d powered, but still in reset\n", phy);
        return false;
    }
    return true;
}

bool bxt_phy_state_ok(vyra_device* dev, int phy)
{
    // A PHY that isn't fully on fails without any register comparison.
    if (!bxt_phy_is_on(dev, phy))
        return false;
    const bxt_phy_desc& d = bxt_phy_of(dev, phy);
    const u32 p = bxt_phy_index(phy);
    const u32 iref = field_prep(IREF_CTRL_BYTE, IREF_CTRL_VALUE);
    // Every check runs, so that each mismatch is logged.
    bool ok = bxt_phy_check(dev, phy, BXT_PORT_CL1CM_DW9(p), "BXT_PORT_CL1CM_DW9", IREF_CTRL_BYTE.mask, iref);
    ok &= bxt_phy_check(dev, phy, BXT_PORT_CL1CM_DW10(p), "BXT_PORT_CL1CM_DW10", IREF_CTRL_BYTE.mask, iref);
    ok &= bxt_phy_check(dev, phy, BXT_PORT_CL1CM_DW28(p), "BXT_PORT_CL1CM_DW28", DW28_BITS, DW28_BITS);
    if (d.two_channels)
        ok &= bxt_phy_check(dev, phy, BXT_PORT_CL2CM_DW6(p), "BXT_PORT_CL2CM_DW6", DW6_OLDO_DYN_PWR_DOWN_EN,
                            DW6_OLDO_DYN_PWR_DOWN_EN);
    // Only copying PHYs are compared with the stored code; a self-calibrating one finds its own.
    if (d.grc_source_phy != bxt_no_rcomp) {
        ok &= bxt_phy_check(dev, phy, BXT_PORT_REF_DW6(p), "BXT_PORT_REF_DW6", GRC_CODE_FIELDS,
                            dev->bxt_phy_grc_code * GRC_CODE_REPLICATE);
        ok &= bxt_phy_check(dev, phy, BXT_PORT_REF_DW8(p), "BXT_PORT_REF_DW8", GRC_DIS | GRC_RDY_OVRD,
                            GRC_DIS | GRC_RDY_OVRD);
    }
    return ok;
}

void bxt_phy_power_on(vyra_device* dev, int phy)
{
    const int rcomp = bxt_phy_of(dev, phy).grc_source_phy;
    // For PHY 0 on BROXTON with PHY 1 off, the sequence is PHY 1 on, PHY 0 on, PHY 1 off. If PHY 1
    // was already running it is left on, as something else may be using it.
    if (rcomp == bxt_no_rcomp || bxt_phy_is_on(dev, rcomp)) {
        bxt_phy_power_on_one(dev, phy);
        return;
    }
    // The rcomp PHY runs only as long as this one copies its calibration.
    bxt_phy_power_on_one(dev, rcomp);
    bxt_phy_power_on_one(dev, phy);
    bxt_phy_power_off(dev, rcomp);
}

void bxt_phy_power_off(vyra_device* dev, int phy)
{
    // Reverse of power-on: the common lanes go into reset before the power request is dropped.
    intel_de_rmw(dev, BXT_PHY_CTL_FAMILY(bxt_phy_index(phy)), COMMON_RESET_DIS, 0);
    intel_de_rmw(dev, BXT_P_CR_GT_DISP_PWRON, bxt_phy_of(dev, phy).power_request_bit, 0);
}

void bxt_phy_set_signal_levels(vyra_device* dev, int port, u8 margin, u8 scale, bool scale_enable, u8 deemphasis)
{
    int phy_i, ch_i;
    bxt_phy_channel_of_port(dev, port, &phy_i, &ch_i);
    const u32 phy = bxt_phy_index(phy_i), ch = static_cast<u32>(ch_i);

    // Group registers write the lanes together, while the current value is read from a lane copy;
    // this relies on the lanes holding the same settings. The calculation bit is dropped first so
    // that setting it at the end starts a new run.
    u32 val = intel_de_read(dev, BXT_PORT_PCS_DW10_LN01(phy, ch)) & ~TX_SWING_CALC_INIT;
    intel_de_write(dev, BXT_PORT_PCS_DW10_GRP(phy, ch), val);

    val = intel_de_read(dev, BXT_PORT_TX_DW2_LN0(phy, ch));
    // Margin is replaced in the inner call and scale in the outer one, leaving the other bits of
    // DW2 as read.
    val = field_replace(UNIQ_TRANS_SCALE, field_replace(MARGIN_000, val, margin), scale);
    intel_de_write(dev, BXT_PORT_TX_DW2_GRP(phy, ch), val);

    val = intel_de_read(dev, BXT_PORT_TX_DW3_LN0(phy, ch));
    val = scale_enable ? val | SCALE_DCOMP_METHOD : val & ~SCALE_DCOMP_METHOD;
    // Checked on the value about to be written: the unique-range method without scaling is logged,
    // and the write still happens.
    if ((val & UNIQUE_TRANGE_EN_METHOD) && !(val & SCALE_DCOMP_METHOD))
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* Disabled scaling while ouniqetrangenmethod was set");
    intel_de_write(dev, BXT_PORT_TX_DW3_GRP(phy, ch), val);

    val = field_replace(DEEMPH, intel_de_read(dev, BXT_PORT_TX_DW4_LN0(phy, ch)), deemphasis);
    intel_de_write(dev, BXT_PORT_TX_DW4_GRP(phy, ch), val);

    // Starts the swing calculation with the new values.
    val = intel_de_read(dev, BXT_PORT_PCS_DW10_LN01(phy, ch)) | TX_SWING_CALC_INIT;
    intel_de_write(dev, BXT_PORT_PCS_DW10_GRP(phy, ch), val);
}

u8 bxt_phy_lane_optim_mask(u8 lane_count)
{
    // Bit n stands for lane n: 0x5 selects lanes 0 and 2, 0xd lanes 0, 2 and 3. Lane 1 isn't
    // selected in any case, and other lane counts are reported and give no lanes.
    switch (lane_count) {
    case 1:
        return 0x0;
    case 2:
        return 0x5;
    case 4:
        return 0xd;
    default:
        VYRA_MISSING_CASE("lane_count", lane_count);
        return 0;
    }
}

void bxt_phy_set_lane_optim(vyra_device* dev, int port, u8 mask)
{
    int phy, ch;
    bxt_phy_channel_of_port(dev, port, &phy, &ch);
    // All four lanes are written, not just those in use, so bits left by an earlier mask are
    // cleared.
    for (u32 lane = 0; lane < 4; lane++) {
        const bxt_phy_reg reg = BXT_PORT_TX_DW14_LN(bxt_phy_index(phy), static_cast<u32>(ch), lane);
        intel_de_rmw(dev, reg, LATENCY_OPTIM, (mask & (1u << lane)) ? LATENCY_OPTIM : 0);
    }
}

u8 bxt_phy_get_lane_optim(vyra_device* dev, int port)
{
    int phy, ch;
    bxt_phy_channel_of_port(dev, port, &phy, &ch);
    // Rebuilds the mask in the layout bxt_phy_set_lane_optim takes, bit n for lane n.
    u8 mask = 0;
    for (u32 lane = 0; lane < 4; lane++)
        if (intel_de_read(dev, BXT_PORT_TX_DW14_LN(bxt_phy_index(phy), static_cast<u32>(ch), lane)) & LATENCY_OPTIM)
            mask |= static_cast<u8>(1u << lane);
    return mask;
}

// ---------------------------------------------------------------------------
// VALLEYVIEW/CHERRYVIEW DPIO lanes.

namespace {

constexpr u32 dpio_lanes_unit = 1u << VLV_IOSF_SB_DPIO;
constexpr u32 dpio_all_lanes = 0xf;

// The DPIO unit's sideband lock for one scope.
class dpio_lanes_guard {
public:
    explicit dpio_lanes_guard(vyra_device* dev) : dev_(dev) { vlv_iosf_sb_acquire(dev, dpio_lanes_unit); }
    ~dpio_lanes_guard() { vlv_iosf_sb_release(dev_, dpio_lanes_unit); }
    // Copying is deleted because a second owner would release the sideband unit twice.
    dpio_lanes_guard(const dpio_lanes_guard&) = delete;
    dpio_lanes_guard& operator=(const dpio_lanes_guard&) = delete;

private:
    vyra_device* dev_;
};

// Ports B and D use channel 0, port C channel 1.
u32 dpio_lanes_channel(const intel_encoder* encoder)
{
    switch (encoder->port) {
    case PORT_B:
    case PORT_D:
        return 0;
    case PORT_C:
        return 1;
    default:
        // Other ports are reported and handled as channel 0.
        VYRA_MISSING_CASE("port", encoder->port);
        return 0;
    }
}

u32 dpio_lanes_pipe(const crtc_state* cstate) { return static_cast<u32>(crtc_of_state(cstate)->pipe); }

// A context of one lane step: the device, the PHY's pipe and channel.
struct dpio_lanes {
    vyra_device* dev;
    u32 pipe;
    u32 ch;
    u8 lane_count;

    // Takes a snapshot of pipe, channel and lane count. Disable steps therefore pass the old crtc
    // state, which describes the lanes still running.
    dpio_lanes(intel_encoder* encoder, const crtc_state* cstate)
        : dev(encoder_device(encoder)), pipe(dpio_lanes_pipe(cstate)), ch(dpio_lanes_channel(encoder)),
          lane_count(cstate->lane_count)
    {
    }
    // The accessors take no lock themselves; steps doing register work hold a dpio_lanes_guard
    // around them.
    u32 read(u32 reg) const { return vlv_dpio_reg_read(dev, pipe, reg); }
    void write(u32 reg, u32 value) const { vlv_dpio_reg_write(dev, pipe, reg, value); }
    // Set bits are applied after the clearing, so a bit present in both arguments ends up set.
    // Callers use this to replace whole fields.
    void rmw(u32 reg, u32 clear, u32 set) const { write(reg, (read(reg) & ~clear) | set); }
    // A PCS word: the lanes 0-1 copy, and the lanes 2-3 copy when they run.
    void rmw_pcs(u32 offset, u32 clear, u32 set) const
    {
        // With 1 or 2 lanes only the first copy is touched; with 4 the second gets the same
        // change.
        rmw(chv_pcs01(ch, offset), clear, set);
        if (lane_count > 2)
            rmw(chv_pcs23(ch, offset), clear, set);
    }
    bool pipe_b() const { return pipe == PIPE_B; }
};

// Lane staggering by the link's clock.
u32 chv_lanes_stagger(int port_clock)
{
    // The limits are exclusive: 270000 gives 0xd, and anything above it, such as 540000, gives
    // 0x18.
    if (port_clock > 270000)
        return 0x18;
    if (port_clock > 135000)
        return 0xd;
    if (port_clock > 67500)
        return 0x7;
    if (port_clock > 33750)
        return 0x4;
    return 0x2;
}

// The clock distribution of the pipe: pipe B has its own buffers.
void chv_lanes_clock_distribution(const dpio_lanes& l, bool on)
{
    // Each branch clears both buffer masks of its register and, when switching on, forces one of
    // them; switching off leaves neither forced.
    if (l.pipe_b()) {
        const u32 set = l.ch == 0 ? CHV_BUFRIGHTENA2_FORCE : CHV_BUFLEFTENA2_FORCE;
        l.rmw(CHV_CMN_DW1_CH1, CHV_BUFLEFTENA2_MASK | CHV_BUFRIGHTENA2_MASK, on ? set : 0);
    } else {
        const u32 set = l.ch == 0 ? CHV_BUFLEFTENA1_FORCE : CHV_BUFRIGHTENA1_FORCE;
        l.rmw(CHV_CMN_DW5_CH0, CHV_BUFLEFTENA1_MASK | CHV_BUFRIGHTENA1_MASK, on ? set : 0);
    }
}

void chv_lanes_soft_reset(const dpio_lanes& l, bool reset)
{
    constexpr u32 lanes_out = DPIO_PCS_TX_LANE2_RESET | DPIO_PCS_TX_LANE1_RESET;
    // The lane reset bits are active low: clearing them holds the lanes in reset, setting them
    // lets the lanes run. The clock bit below works the same way, while the soft-reset request
    // enable is set in both directions.
    l.rmw_pcs(CHV_PCS_DW0, reset ? lanes_out : 0, reset ? 0 : lanes_out);
    l.rmw_pcs(CHV_PCS_DW1, reset ? DPIO_PCS_CLK_SOFT_RESET : 0,
              CHV_PCS_REQ_SOFTRESET_EN | (reset ? 0 : DPIO_PCS_CLK_SOFT_RESET));
}

}  // namespace

void chv_phy_set_signal_levels(intel_encoder* encoder, const crtc_state* cstate, u32 deemph, u32 margin,
                               bool uniq_trans_scale)
{
    const dpio_lanes l(encoder, cstate);
    dpio_lanes_guard sb(l.dev);
    constexpr u32 swing_calc = DPIO_PCS_SWING_CALC_TX0_TX2 | DPIO_PCS_SWING_CALC_TX1_TX3;
    // The swing calculation is stopped before the levels change, so that setting its bits at the
    // end starts it with the complete set.
    l.rmw_pcs(CHV_PCS_DW10, swing_calc | DPIO_PCS_TX2DEEMP_MASK | DPIO_PCS_TX1DEEMP_MASK, 0);
    l.rmw_pcs(CHV_PCS_DW9, DPIO_PCS_TX1MARGIN_MASK, 0);
    // Inverting the keep mask clears everything outside it, so the register ends up with the kept
    // bits plus the new value. DW2 below is handled the same way.
    for (u32 lane = 0; lane < l.lane_count; lane++)
        l.rmw(chv_tx_lane(l.ch, lane, CHV_TX_DW4), ~CHV_TX_DW4_KEEP, deemph << DPIO_SWING_DEEMPH9P5_SHIFT);
    for (u32 lane = 0; lane < l.lane_count; lane++)
        l.rmw(chv_tx_lane(l.ch, lane, CHV_TX_DW2), ~CHV_TX_DW2_KEEP,
              margin << DPIO_SWING_MARGIN000_SHIFT | DPIO_UNIQ_TRANS_SCALE_DEFAULT);
    // The enable is cleared before it is set or left off, so a lane doesn't keep the choice of an
    // earlier mode.
    for (u32 lane = 0; lane < l.lane_count; lane++)
        l.rmw(chv_tx_lane(l.ch, lane, CHV_TX_DW3), DPIO_TX_UNIQ_TRANS_SCALE_EN,
              uniq_trans_scale ? DPIO_TX_UNIQ_TRANS_SCALE_EN : 0);
    // Starts the swing calculation.
    l.rmw_pcs(CHV_PCS_DW10, 0, swing_calc);
}

void chv_phy_lane_soft_reset(intel_encoder* encoder, const crtc_state* cstate, bool reset)
{
    // No guard is taken at this level; the PLL and port steps in this half call the inner function
    // under their own.
    chv_lanes_soft_reset(dpio_lanes(encoder, cstate), reset);
}

void chv_phy_before_pll_on(intel_encoder* encoder, const crtc_state* cstate)
{
    const dpio_lanes l(encoder, cstate);
    digital_port* dig_port = intel_encoder_to_dig_port(encoder);
    // The PLL of pipe B is reached through the second common lane, which
    // must run.
    if (l.ch == 0 && l.pipe_b())
        dig_port->cl2_override_to_release = !chv_phy_powergate_channel(l.dev, 0, 1, true);
    // Selects the lanes not in use: 2 lanes give 0xf & 0x3c = 0xc, 4 lanes give 0. The
    // power-gating calls come before the guard is taken.
    chv_phy_powergate_port_lanes(encoder, true, dpio_all_lanes & (dpio_all_lanes << cstate->lane_count));

    dpio_lanes_guard sb(l.dev);
    // The lanes are held in reset while their clock routing changes, and stay there until
    // chv_phy_before_port_on releases them.
    chv_lanes_soft_reset(l, true);
    chv_lanes_clock_distribution(l, true);
    // The override bit makes the channel choice explicit for either pipe; the choice is then
    // repeated in the common-lane register below.
    l.rmw_pcs(CHV_PCS_DW8, CHV_PCS_USEDCLKCHANNEL,
              CHV_PCS_USEDCLKCHANNEL_OVRRIDE | (l.pipe_b() ? CHV_PCS_USEDCLKCHANNEL : 0));
    l.rmw(l.ch == 0 ? CHV_CMN_DW19_CH0 : CHV_CMN_DW6_CH1, CHV_CMN_USEDCLKCHANNEL,
          l.pipe_b() ? CHV_CMN_USEDCLKCHANNEL : 0);
}

void chv_phy_before_port_on(intel_encoder* encoder, const crtc_state* cstate)
{
    const dpio_lanes l(encoder, cstate);
    dpio_lanes_guard sb(l.dev);
    l.rmw_pcs(CHV_PCS_DW11, DPIO_LANEDESKEW_STRAP_OVRD, 0);
    for (u32 lane = 0; lane < l.lane_count; lane++) {
        // With 4 lanes the bit is set on lanes 0, 2 and 3, the pattern of 0xd in
        // bxt_phy_lane_optim_mask; a single lane gets 0.
        const u32 upar = (l.lane_count == 1 || lane == 1) ? 0 : 1u << DPIO_UPAR_SHIFT;
        l.write(chv_tx_lane(l.ch, lane, CHV_TX_DW14), upar);
    }
    const u32 stagger = chv_lanes_stagger(cstate->port_clock);
    l.rmw_pcs(CHV_PCS_DW11, 0, DPIO_TX_LANE_STAGGER_MASK_ALL);
    // Both lane pairs take the same stagger from the port clock but have their own base value, so
    // this can't go through rmw_pcs.
    l.write(chv_pcs01(l.ch, CHV_PCS_DW12), CHV_PCS01_STAGGER_BASE | stagger);
    if (l.lane_count > 2)
        l.write(chv_pcs23(l.ch, CHV_PCS_DW12), CHV_PCS23_STAGGER_BASE | stagger);
    // Released last, once latency and stagger are programmed.
    chv_lanes_soft_reset(l, false);
}

void chv_phy_drop_cl2_override(intel_encoder* encoder)
{
    digital_port* dig_port = intel_encoder_to_dig_port(encoder);
    // Nothing happens unless chv_phy_before_pll_on set the flag, and clearing it afterwards makes
    // a repeated call harmless.
    if (!dig_port->cl2_override_to_release)
        return;
    chv_phy_powergate_channel(encoder_device(encoder), 0, 1, false);
    dig_port->cl2_override_to_release = false;
}

void chv_phy_after_pll_off(intel_encoder* encoder, const crtc_state* old_cstate)
{
    const dpio_lanes l(encoder, old_cstate);
    {
        // The inner scope ends the guard before the power-gating call, the same separation as in
        // chv_phy_before_pll_on.
        dpio_lanes_guard sb(l.dev);
        chv_lanes_clock_distribution(l, false);
    }
    chv_phy_powergate_port_lanes(encoder, false, 0);
}

void vlv_phy_set_signal_levels(intel_encoder* encoder, const crtc_state* cstate, u32 demph, u32 preemph,
                               u32 uniqtranscale, u32 tx3_demph)
{
    const dpio_lanes l(encoder, cstate);
    dpio_lanes_guard sb(l.dev);
    // Clearing DW5 first takes the calibration enable away while the levels change; the last write
    // sets it again.
    l.write(vlv_ch(l.ch, VLV_TX_DW5), 0);
    l.write(vlv_ch(l.ch, VLV_TX_DW4), demph);
    l.write(vlv_ch(l.ch, VLV_TX_DW2), uniqtranscale);
    l.write(vlv_ch(l.ch, VLV_TX_DW3), 0x0c782040);
    // Zero means there is no separate value for this lane, and its register keeps what the write
    // above gave or what it held.
    if (tx3_demph)
        l.write(VLV_TX3_DW4(l.ch), tx3_demph);
    l.write(vlv_ch(l.ch, VLV_PCS_DW11), 0x00030000);
    l.write(vlv_ch(l.ch, VLV_PCS_DW9), preemph);
    // Starts the calibration.
    l.write(vlv_ch(l.ch, VLV_TX_DW5), DPIO_TX_OCALINIT_EN);
}

void vlv_phy_before_pll_on(intel_encoder* encoder, const crtc_state* cstate)
{
    const dpio_lanes l(encoder, cstate);
    dpio_lanes_guard sb(l.dev);
    // The first two writes touch the same registers as vlv_phy_lanes_reset, which puts other
    // values there when the port goes down.
    l.write(vlv_ch(l.ch, VLV_PCS_DW0), 0x00010080);
    l.write(vlv_ch(l.ch, VLV_PCS_DW1), 0x00600060);
    l.write(vlv_ch(l.ch, VLV_PCS_DW12), 0x00750f00);
    l.write(vlv_ch(l.ch, VLV_TX_DW11), 0x00001500);
    l.write(vlv_ch(l.ch, VLV_TX_DW14), 0x40400000);
}

void vlv_phy_before_port_on(intel_encoder* encoder, const crtc_state* cstate)
{
    const dpio_lanes l(encoder, cstate);
    dpio_lanes_guard sb(l.dev);
    // The two values differ only in bit 21, which is set for a pipe other than A.
    l.write(vlv_ch(l.ch, VLV_PCS_DW8), l.pipe == PIPE_A ? 0x001000c4 : 0x003000c4);
    l.write(vlv_ch(l.ch, VLV_PCS_DW14), 0x00760018);
    l.write(vlv_ch(l.ch, VLV_PCS_DW23), 0x00400888);
}

void vlv_phy_lanes_reset(intel_encoder* encoder, const crtc_state* old_cstate)
{
    // Works from the old state because the pipe and channel being shut down are the ones to
    // address.
    const dpio_lanes l(encoder, old_cstate);
    dpio_lanes_guard sb(l.dev);
    l.write(vlv_ch(l.ch, VLV_PCS_DW0), 0);
    l.write(vlv_ch(l.ch, VLV_PCS_DW1), 0x00e00060);
}

}  // namespace vmod
