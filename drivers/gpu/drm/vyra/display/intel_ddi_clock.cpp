// Port clock routing: each platform family's registers that route a shared
// PLL to a DDI port and gate or ungate the port's clock, and the readout
// step that gates the clocks of ports found disabled.
//
// The SKYLAKE-family PLL control 2 and the routing registers of display
// version 11 on are shared by every port: their read-modify-writes run
// under the shared-PLL lock.
#include "drivers/gpu/drm/vyra/display/intel_ddi.h"
#include "drivers/gpu/drm/vyra/display/intel_ddi_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_dpll_mgr.h"
#include "drivers/gpu/drm/vyra/display/intel_dpll_mgr_icl.h"
#include "drivers/gpu/drm/vyra/display/intel_dsi.h"
#include "drivers/gpu/drm/vyra/display/intel_snps_phy.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_mode_config.h>
#include <drm/drm_print.h>
#include <runtime/printk_file.h>
#include <vantu/device.h>
#include <vantu/mutex.h>
#include <vantu/pci.h>

namespace vmod {

namespace {

// Implements the clock_on, clock_off and clock_is_on hooks of a DDI encoder for several register
// layouts. intel_ddi_pick_clock_hooks stores one set of them in the encoder, and later callers go
// through those pointers. The on hooks take the PLL from the state's shared_dpll and return
// without touching a register when it is null. The layouts with a separate gate bit per PHY share
// routing_on, routing_gate and routing_is_on and differ only in register, shift and gate bit.
// intel_ddi_gate_unused_clocks uses the same hooks after readout to shut off a clock that nothing
// needs.
constexpr int dg1_dpll2_id = 2;   // DG1: PLLs 0 and 1 serve PHYs A and B, 2 and 3 PHYs C and D
// Both ends of this range are inclusive. icl_ddi_tc_clock_on tests for the Thunderbolt PLL first
// and only then compares an id with this range.
constexpr int tc_pll_first_id = 3;  // MG/Dekel PLLs of the Type-C ports
constexpr int tc_pll_last_id = 8;

// The fields of the combo routing registers are indexed by PHY, not by port, so the shift and gate
// macros below must be given this value rather than encoder->port.
u32 clock_phy(intel_encoder* encoder)
{
    return static_cast<u32>(intel_phy_of_port(encoder_device(encoder), encoder->port));
}

// The PLL of a state, or null with the warning every clock_on gives.
intel_shared_dpll* clock_pll(intel_encoder* encoder, const crtc_state* cstate)
{
    // The warning does not stop the caller: each clock_on has to test the returned pointer itself
    // before it reads pll->info.
    intel_shared_dpll* pll = cstate->shared_dpll;
    vyra_warn_on(encoder_device(encoder), !pll, "drm_WARN_ON(!pll)");
    return pll;
}

// Routes PLL bits into a routing register and ungates the port's clock,
// writing only what changes.
void routing_on(vyra_device* dev, dpclka_reg reg, u32 field_mask, u32 pll_bits, u32 clk_off)
{
    // One guard covers both read-modify-writes, so no other holder of this lock can change a
    // neighbouring port's bits between a read and its write, or slip in between routing and
    // ungating.
    mutex_guard guard(&dev->dpll.lock);
    u32 value = intel_de_read(dev, reg);
    u32 updated = (value & ~field_mask) | pll_bits;
    if (updated != value)
        intel_de_write(dev, reg, updated);
    // The PLL selection and the gate bit live in the same register but are changed in two separate
    // writes. The first one settles the clock source while the gate bit keeps its old state, and
    // only the second one opens the gate. Merging them would switch the source and ungate at once.
    // The register is read again so that the second write builds on what the hardware now holds.
    value = intel_de_read(dev, reg);
    updated = value & ~clk_off;
    if (updated != value)
        intel_de_write(dev, reg, updated);
}

// Only sets the gate bit. The PLL selection stays in the register, and the next routing_on
// replaces it.
void routing_gate(vyra_device* dev, dpclka_reg reg, u32 clk_off)
{
    mutex_guard guard(&dev->dpll.lock);
    u32 value = intel_de_read(dev, reg);
    if ((value | clk_off) != value)
        intel_de_write(dev, reg, value | clk_off);
}

// The bit means "clock off", so a clear bit reports a running clock. This is a single read with no
// write back, hence no lock.
bool routing_is_on(vyra_device* dev, dpclka_reg reg, u32 clk_off) { return !(intel_de_read(dev, reg) & clk_off); }

}  // namespace

// ---------------------------------------------------------------------------
// HASWELL/BROADWELL.

void hsw_ddi_clock_on(intel_encoder* encoder, const crtc_state* cstate)
{
    vyra_device* dev = encoder_device(encoder);
    intel_shared_dpll* pll = clock_pll(encoder, cstate);
    if (!pll)
        return;
    // The position in this array is the PLL id, so the order of the entries must follow the id
    // numbering: id 0 gives PORT_CLK_SEL_WRPLL1, id 2 gives PORT_CLK_SEL_SPLL and id 5 gives
    // PORT_CLK_SEL_LCPLL_2700.
    constexpr u32 by_id[] = {PORT_CLK_SEL_WRPLL1,     PORT_CLK_SEL_WRPLL2,      PORT_CLK_SEL_SPLL,
                             PORT_CLK_SEL_LCPLL_810,  PORT_CLK_SEL_LCPLL_1350,  PORT_CLK_SEL_LCPLL_2700};
    int id = pll->info->id;
    // An id outside 0 to 5 is reported and leaves this default in place, so the port ends up with
    // no clock selected rather than with a value read past the array.
    u32 value = PORT_CLK_SEL_NONE;
    if (id >= 0 && id < static_cast<int>(sizeof(by_id) / sizeof(by_id[0])))
        value = by_id[id];
    else
        VYRA_MISSING_CASE("pll->info->id", id);
    intel_de_write(dev, PORT_CLK_SEL(encoder->port), value);
}

// There is no separate gate bit in this layout: selecting no source is what turns the port clock
// off. The register belongs to one port, so no lock is taken.
void hsw_ddi_clock_off(intel_encoder* encoder)
{
    intel_de_write(encoder_device(encoder), PORT_CLK_SEL(encoder->port), PORT_CLK_SEL_NONE);
}

bool hsw_ddi_clock_is_on(intel_encoder* encoder)
{
    return intel_de_read(encoder_device(encoder), PORT_CLK_SEL(encoder->port)) != PORT_CLK_SEL_NONE;
}

// ---------------------------------------------------------------------------
// SKYLAKE family.

void skl_ddi_clock_on(intel_encoder* encoder, const crtc_state* cstate)
{
    vyra_device* dev = encoder_device(encoder);
    intel_shared_dpll* pll = clock_pll(encoder, cstate);
    if (!pll)
        return;
    u32 port = static_cast<u32>(encoder->port);
    mutex_guard guard(&dev->dpll.lock);
    u32 value = intel_de_read(dev, DPLL_CTRL2);
    // Unlike routing_on, this layout changes gate, selection and override in one write. Both the
    // gate bit and the whole selection field are cleared first, since or-ing a new PLL id over an
    // old one would mix the two: id 1 over a leftover 2 would read as 3.
    u32 updated = value & ~(DPLL_CTRL2_DDI_CLK_OFF(port) | DPLL_CTRL2_DDI_CLK_SEL(port).mask);
    updated |= field_prep(DPLL_CTRL2_DDI_CLK_SEL(port), static_cast<u32>(pll->info->id)) |
               DPLL_CTRL2_DDI_SEL_OVERRIDE(port);
    if (updated != value)
        intel_de_write(dev, DPLL_CTRL2, updated);
}

void skl_ddi_clock_off(intel_encoder* encoder)
{
    vyra_device* dev = encoder_device(encoder);
    u32 off = DPLL_CTRL2_DDI_CLK_OFF(static_cast<u32>(encoder->port));
    mutex_guard guard(&dev->dpll.lock);
    u32 value = intel_de_read(dev, DPLL_CTRL2);
    // The write is skipped when the bit is already set, so gating twice costs only a read.
    if ((value | off) != value)
        intel_de_write(dev, DPLL_CTRL2, value | off);
}

bool skl_ddi_clock_is_on(intel_encoder* encoder)
{
    // Tests the gate bit alone. Which PLL is selected plays no part in the answer.
    u32 off = DPLL_CTRL2_DDI_CLK_OFF(static_cast<u32>(encoder->port));
    return !(intel_de_read(encoder_device(encoder), DPLL_CTRL2) & off);
}

// ---------------------------------------------------------------------------
// Combo PHYs of display version 11 on.

void icl_ddi_combo_clock_on(intel_encoder* encoder, const crtc_state* cstate)
{
    intel_shared_dpll* pll = clock_pll(encoder, cstate);
    if (!pll)
        return;
    u32 phy = clock_phy(encoder);
    // The field mask and the PLL id are moved by the same shift, so routing_on clears exactly the
    // field that it then fills. The id goes in unchanged here, whereas dg1_ddi_clock_on first
    // reduces it to a per-register number.
    u32 shift = ICL_DPCLKA_CFGCR0_DDI_CLK_SEL_SHIFT(phy);
    routing_on(encoder_device(encoder), ICL_DPCLKA_CFGCR0, DPCLKA_CFGCR0_DDI_CLK_SEL_BITS << shift,
               static_cast<u32>(pll->info->id) << shift, ICL_DPCLKA_CFGCR0_DDI_CLK_OFF(phy));
}

void icl_ddi_combo_clock_off(intel_encoder* encoder)
{
    routing_gate(encoder_device(encoder), ICL_DPCLKA_CFGCR0, ICL_DPCLKA_CFGCR0_DDI_CLK_OFF(clock_phy(encoder)));
}

bool icl_ddi_combo_clock_is_on(intel_encoder* encoder)
{
    return routing_is_on(encoder_device(encoder), ICL_DPCLKA_CFGCR0, ICL_DPCLKA_CFGCR0_DDI_CLK_OFF(clock_phy(encoder)));
}

// ---------------------------------------------------------------------------
// Type-C ports of display version 11 on.

namespace {

// The Type-C gate bits are indexed by Type-C port number, not by PHY or DDI port, so the port has
// to be translated first.
u32 tc_clk_off(intel_encoder* encoder)
{
    vyra_device* dev = encoder_device(encoder);
    return ICL_DPCLKA_CFGCR0_TC_CLK_OFF(static_cast<u32>(intel_tc_port_of_port(dev, encoder->port)));
}

u32 tbt_clock_select(int port_clock)
{
    // Port clocks are in kHz, so these four cases are the DisplayPort link rates of 1.62, 2.7, 5.4
    // and 8.1 Gbit/s per lane. The match is exact; any other clock is reported and yields
    // DDI_CLK_SEL_NONE.
    switch (port_clock) {
    case 162000:
        return DDI_CLK_SEL_TBT_162;
    case 270000:
        return DDI_CLK_SEL_TBT_270;
    case 540000:
        return DDI_CLK_SEL_TBT_540;
    case 810000:
        return DDI_CLK_SEL_TBT_810;
    default:
        VYRA_MISSING_CASE("clock", port_clock);
        return DDI_CLK_SEL_NONE;
    }
}

}  // namespace

void icl_ddi_tc_clock_on(intel_encoder* encoder, const crtc_state* cstate)
{
    vyra_device* dev = encoder_device(encoder);
    intel_shared_dpll* pll = clock_pll(encoder, cstate);
    if (!pll)
        return;
    int id = pll->info->id;
    u32 select;
    // The Thunderbolt PLL is shared and offers several rates, so the selection depends on the
    // state's port clock. A port's own MG or Dekel PLL is already set to the wanted rate, and one
    // selection value serves all ids from 3 to 8.
    if (id == DPLL_ID_ICL_TBTPLL) {
        select = tbt_clock_select(cstate->port_clock);
    } else if (id >= tc_pll_first_id && id <= tc_pll_last_id) {
        select = DDI_CLK_SEL_MG;
    } else {
        VYRA_MISSING_CASE("id", id);
        select = DDI_CLK_SEL_NONE;
    }
    // The source is chosen before the gate below is opened. This register belongs to the port
    // alone and is written outside the lock; only the gate register is shared between ports.
    intel_de_write(dev, PORT_CLK_SEL(encoder->port), field_prep(DDI_CLK_SEL_FIELD, select));
    mutex_guard guard(&dev->dpll.lock);
    intel_de_rmw(dev, ICL_DPCLKA_CFGCR0, tc_clk_off(encoder), 0);
}

void icl_ddi_tc_clock_off(intel_encoder* encoder)
{
    vyra_device* dev = encoder_device(encoder);
    {
        // The reverse of the order in icl_ddi_tc_clock_on: the gate closes first, and the source
        // is deselected only afterwards. The inner scope drops the lock before the port's own
        // register is written.
        mutex_guard guard(&dev->dpll.lock);
        intel_de_rmw(dev, ICL_DPCLKA_CFGCR0, 0, tc_clk_off(encoder));
    }
    intel_de_write(dev, PORT_CLK_SEL(encoder->port), 0);
}

bool icl_ddi_tc_clock_is_on(intel_encoder* encoder)
{
    vyra_device* dev = encoder_device(encoder);
    // Two conditions must hold for the clock to count as on: a source is selected and the gate is
    // open. With no source the gate bit is not even read.
    if (!field_get(DDI_CLK_SEL_FIELD, intel_de_read(dev, PORT_CLK_SEL(encoder->port))))
        return false;
    return !(intel_de_read(dev, ICL_DPCLKA_CFGCR0) & tc_clk_off(encoder));
}

// JASPERLAKE/ELKHARTLAKE ports from C on: a port clock select in front of
// the combo routing.
void jsl_ddi_tc_clock_on(intel_encoder* encoder, const crtc_state* cstate)
{
    // icl_ddi_combo_clock_on makes the same check, but only after the port clock select would have
    // been written. Testing here keeps a state without a PLL from leaving that register half set
    // up.
    if (!clock_pll(encoder, cstate))
        return;
    intel_de_write(encoder_device(encoder), PORT_CLK_SEL(encoder->port), field_prep(DDI_CLK_SEL_FIELD, DDI_CLK_SEL_MG));
    icl_ddi_combo_clock_on(encoder, cstate);
}

void jsl_ddi_tc_clock_off(intel_encoder* encoder)
{
    // Gate first, then clear the port clock select, undoing jsl_ddi_tc_clock_on in reverse order.
    icl_ddi_combo_clock_off(encoder);
    intel_de_write(encoder_device(encoder), PORT_CLK_SEL(encoder->port), 0);
}

bool jsl_ddi_tc_clock_is_on(intel_encoder* encoder)
{
    // Both stages have to be on, so a cleared port clock select answers false whatever the combo
    // routing says.
    if (!field_get(DDI_CLK_SEL_FIELD, intel_de_read(encoder_device(encoder), PORT_CLK_SEL(encoder->port))))
        return false;
    return icl_ddi_combo_clock_is_on(encoder);
}

// ---------------------------------------------------------------------------
// DG1, ROCKETLAKE, ALDERLAKE_S.

void dg1_ddi_clock_on(intel_encoder* encoder, const crtc_state* cstate)
{
    vyra_device* dev = encoder_device(encoder);
    intel_shared_dpll* pll = clock_pll(encoder, cstate);
    if (!pll)
        return;
    u32 phy = clock_phy(encoder);
    int id = pll->info->id;
    // Each pair of PHYs can only be fed by its own pair of PLLs. A mismatch, such as PLL 1 with
    // PHY C, is warned about and nothing is written, because the reduced id below could no longer
    // tell PLL 1 from PLL 3.
    if (vyra_warn_on(dev, (id < dg1_dpll2_id && phy >= PHY_C) || (id >= dg1_dpll2_id && phy < PHY_C),
                     "drm_WARN_ON((pll->info->id < DPLL_ID_DG1_DPLL2 && phy >= PHY_C) || "
                     "(pll->info->id >= DPLL_ID_DG1_DPLL2 && phy < PHY_C))"))
        return;
    // The register is picked by PHY, and its field counts PLLs within the pair, hence the id
    // modulo 2: PLL 2 is written as 0 and PLL 3 as 1.
    u32 shift = DG1_DPCLKA_CFGCR0_DDI_CLK_SEL_SHIFT(phy);
    routing_on(dev, DG1_DPCLKA_CFGCR0(phy), DPCLKA_CFGCR0_DDI_CLK_SEL_BITS << shift, (static_cast<u32>(id) % 2) << shift,
               DG1_DPCLKA_CFGCR0_DDI_CLK_OFF(phy));
}

void dg1_ddi_clock_off(intel_encoder* encoder)
{
    u32 phy = clock_phy(encoder);
    routing_gate(encoder_device(encoder), DG1_DPCLKA_CFGCR0(phy), DG1_DPCLKA_CFGCR0_DDI_CLK_OFF(phy));
}

bool dg1_ddi_clock_is_on(intel_encoder* encoder)
{
    u32 phy = clock_phy(encoder);
    return routing_is_on(encoder_device(encoder), DG1_DPCLKA_CFGCR0(phy), DG1_DPCLKA_CFGCR0_DDI_CLK_OFF(phy));
}

void rkl_ddi_clock_on(intel_encoder* encoder, const crtc_state* cstate)
{
    intel_shared_dpll* pll = clock_pll(encoder, cstate);
    if (!pll)
        return;
    u32 phy = clock_phy(encoder);
    // ROCKETLAKE uses the same register as the ICELAKE combo ports but with its own field shifts
    // and gate bits, so the RKL and ICL macros must not be swapped.
    u32 shift = RKL_DPCLKA_CFGCR0_DDI_CLK_SEL_SHIFT(phy);
    routing_on(encoder_device(encoder), ICL_DPCLKA_CFGCR0, DPCLKA_CFGCR0_DDI_CLK_SEL_BITS << shift,
               static_cast<u32>(pll->info->id) << shift, RKL_DPCLKA_CFGCR0_DDI_CLK_OFF(phy));
}

void rkl_ddi_clock_off(intel_encoder* encoder)
{
    routing_gate(encoder_device(encoder), ICL_DPCLKA_CFGCR0, RKL_DPCLKA_CFGCR0_DDI_CLK_OFF(clock_phy(encoder)));
}

bool rkl_ddi_clock_is_on(intel_encoder* encoder)
{
    return routing_is_on(encoder_device(encoder), ICL_DPCLKA_CFGCR0, RKL_DPCLKA_CFGCR0_DDI_CLK_OFF(clock_phy(encoder)));
}

void adls_ddi_clock_on(intel_encoder* encoder, const crtc_state* cstate)
{
    intel_shared_dpll* pll = clock_pll(encoder, cstate);
    if (!pll)
        return;
    u32 phy = clock_phy(encoder);
    // Here the register and shift are ALDERLAKE_S ones while the gate bit uses the ICELAKE macro.
    // The off and is_on hooks below must use the same pairing to reach the same bit.
    u32 shift = ADLS_DPCLKA_CFGCR_DDI_CLK_SEL_SHIFT(phy);
    routing_on(encoder_device(encoder), ADLS_DPCLKA_CFGCR(phy), DPCLKA_CFGCR0_DDI_CLK_SEL_BITS << shift,
               static_cast<u32>(pll->info->id) << shift, ICL_DPCLKA_CFGCR0_DDI_CLK_OFF(phy));
}

void adls_ddi_clock_off(intel_encoder* encoder)
{
    u32 phy = clock_phy(encoder);
    routing_gate(encoder_device(encoder), ADLS_DPCLKA_CFGCR(phy), ICL_DPCLKA_CFGCR0_DDI_CLK_OFF(phy));
}

bool adls_ddi_clock_is_on(intel_encoder* encoder)
{
    u32 phy = clock_phy(encoder);
    return routing_is_on(encoder_device(encoder), ADLS_DPCLKA_CFGCR(phy), ICL_DPCLKA_CFGCR0_DDI_CLK_OFF(phy));
}

// ---------------------------------------------------------------------------
// Choice, FDI wrapper and the readout sanitiser.

void intel_ddi_pick_clock_hooks(intel_encoder* encoder)
{
    vyra_device* dev = encoder_device(encoder);
    phy phy = intel_phy_of_port(dev, encoder->port);
    // Storing the four hooks together keeps them from one family. intel_ddi_gate_unused_clocks
    // relies on it: when it finds a clock_is_on, it calls clock_off without a null test.
    auto set = [encoder](auto on, auto off, auto is_on, auto read) {
        encoder->clock_on = on;
        encoder->clock_off = off;
        encoder->clock_is_on = is_on;
        encoder->read_config = read;
    };
    if (IS_PLATFORM(dev, INTEL_DG2)) {
        // The port's own PLL in its Synopsys PHY; no clock routing to test.
        set(intel_snps_mpllb_on, intel_snps_mpllb_off, nullptr, dg2_ddi_read_config);
    } else if (IS_PLATFORM(dev, INTEL_ALDERLAKE_S)) {
        set(adls_ddi_clock_on, adls_ddi_clock_off, adls_ddi_clock_is_on, adls_ddi_read_config);
    } else if (IS_PLATFORM(dev, INTEL_ROCKETLAKE)) {
        set(rkl_ddi_clock_on, rkl_ddi_clock_off, rkl_ddi_clock_is_on, rkl_ddi_read_config);
    } else if (IS_PLATFORM(dev, INTEL_DG1)) {
        set(dg1_ddi_clock_on, dg1_ddi_clock_off, dg1_ddi_clock_is_on, dg1_ddi_read_config);
    } else if (IS_PLATFORM(dev, INTEL_JASPERLAKE) || IS_PLATFORM(dev, INTEL_ELKHARTLAKE)) {
        // This platform test comes before the display version 11 branch, which would otherwise
        // catch these platforms and choose by PHY kind instead of by port.
        if (encoder->port >= PORT_C)
            set(jsl_ddi_tc_clock_on, jsl_ddi_tc_clock_off, jsl_ddi_tc_clock_is_on, icl_ddi_combo_read_config);
        else
            set(icl_ddi_combo_clock_on, icl_ddi_combo_clock_off, icl_ddi_combo_clock_is_on, icl_ddi_combo_read_config);
    } else if (DISPLAY_VER(dev) >= 11) {
        if (intel_phy_is_tc(dev, phy))
            set(icl_ddi_tc_clock_on, icl_ddi_tc_clock_off, icl_ddi_tc_clock_is_on, icl_ddi_tc_read_config);
        else
            set(icl_ddi_combo_clock_on, icl_ddi_combo_clock_off, icl_ddi_combo_clock_is_on, icl_ddi_combo_read_config);
    } else if (IS_PLATFORM(dev, INTEL_BROXTON) || IS_PLATFORM(dev, INTEL_GEMINILAKE)) {
        // Only the readout hook is set here; the three clock hooks are left as they were. BROXTON
        // must be tested before the version 9 branch, or it would get the SKYLAKE hooks.
        encoder->read_config = bxt_ddi_read_config;
    } else if (DISPLAY_VER(dev) == 9) {
        set(skl_ddi_clock_on, skl_ddi_clock_off, skl_ddi_clock_is_on, skl_ddi_read_config);
    } else {
        set(hsw_ddi_clock_on, hsw_ddi_clock_off, hsw_ddi_clock_is_on, hsw_ddi_read_clock_config);
    }
}

void intel_ddi_encoder_enable_clock(intel_encoder* encoder, const crtc_state* cstate)
{
    // Some platforms get no clock_on from the hook choice above, and for them this call does
    // nothing.
    if (encoder->clock_on)
        encoder->clock_on(encoder, cstate);
}

void intel_ddi_gate_unused_clocks(intel_encoder* encoder)
{
    vyra_device* dev = encoder_device(encoder);
    // An MST stream encoder borrows the port of a real DDI encoder, so gating is decided on the
    // latter only.
    if (encoder->type == INTEL_OUTPUT_DP_MST)
        return;
    bool has_crtc = encoder->base.crtc != nullptr;
    digital_port* dig_port = intel_encoder_to_dig_port(encoder);
    // A generic DDI encoder counts as DP capable only if its digital port has a DP register set;
    // an HDMI-only port skips the MST check.
    bool dp_capable = encoder->type == INTEL_OUTPUT_DP || encoder->type == INTEL_OUTPUT_EDP ||
                      (encoder->type == INTEL_OUTPUT_DDI && dig_port && dig_port->dp.output_reg);
    // In MST mode the pipes hang on the stream encoders, so the port's own encoder can lack a CRTC
    // while its clock is in use. The hardware is asked directly, and if it reports MST the
    // function warns and leaves the clock alone.
    if (!has_crtc && dp_capable) {
        u8 pipe_mask = 0;
        bool is_mst = false;
        intel_ddi_find_pipes(encoder, &pipe_mask, &is_mst);
        if (vyra_warn_on(dev, is_mst, "drm_WARN_ON(is_mst)"))
            return;
    }
    bool clock_needed = has_crtc;
    if (encoder->type == INTEL_OUTPUT_DSI) {
        // A DSI port's DDI clock stays gated; no other encoder may share
        // any of its ports (both of a dual link).
        u32 port_mask = enc_to_intel_dsi(encoder)->ports;
        for (drm_kms_encoder* e : drm_list_entries(&dev->drm.mode_config.encoder_list, &drm_kms_encoder::head)) {
            // The encoder itself, MST stream encoders and encoders without a real port cannot be
            // in conflict and are skipped; the last test also keeps a negative port out of the
            // shift below.
            intel_encoder* other = to_intel_encoder(e);
            if (other == encoder || other->type == INTEL_OUTPUT_DP_MST || other->port < PORT_A)
                continue;
            // Each port is one bit: a dual link mask of 0x3 collides with another encoder whose
            // port value is 1. On a collision nothing is gated, since the clock might belong to
            // that encoder.
            if (vyra_warn_on(dev, port_mask & (1u << other->port),
                             "drm_WARN_ON(port_mask & ((((1UL))) << (other_encoder->port)))"))
                return;
        }
        clock_needed = false;
    }
    // Without a clock_is_on hook, as on DG2, the state of the clock cannot be tested, so nothing
    // is gated.
    if (clock_needed || !encoder->clock_is_on || !encoder->clock_is_on(encoder))
        return;
    dev_print_notice(&dev->pdev->dev,
                     "[drm] [ENCODER:%d:%s] is disabled/in DSI mode with an ungated DDI clock, gate it\n",
                     encoder->base.base.id, encoder->base.name);
    encoder->clock_off(encoder);
}

}  // namespace vmod
