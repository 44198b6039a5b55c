// Hardware readout of DDI ports: whether a port is on and which pipe it
// feeds, whether a connector's transcoder runs in its mode, and the port's
// share of a pipe's state: PLL and port clock per platform, then what the
// transcoder's DDI function, the splitter and audio say.
#include "drivers/gpu/drm/vyra/display/intel_bios.h"
#include "drivers/gpu/drm/vyra/display/intel_ddi.h"
#include "drivers/gpu/drm/vyra/display/intel_ddi_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_psr.h"
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power_well.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_psr.h"
#include "drivers/gpu/drm/vyra/display/intel_dpll_mgr.h"
#include "drivers/gpu/drm/vyra/display/intel_dpll_mgr_icl.h"
#include "drivers/gpu/drm/vyra/display/intel_dp_sdp.h"
#include "drivers/gpu/drm/vyra/display/intel_hdmi.h"
#include "drivers/gpu/drm/vyra/display/intel_link_m_n.h"
#include "drivers/gpu/drm/vyra/display/intel_lspcon.h"
#include "drivers/gpu/drm/vyra/display/intel_pipe_asserts.h"
#include "drivers/gpu/drm/vyra/display/intel_pipe_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_snps_phy.h"
#include "drivers/gpu/drm/vyra/display/intel_transcoder.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_print.h>
#include <runtime/printk_file.h>
#include <vantu/device.h>
#include <vantu/pci.h>

namespace vmod {

namespace {

// Rebuilds the driver's view of a DDI port from live registers, taking its own power references
// only on domains that are already on. Finding the pipe comes first: the port's buffer must be
// enabled, then each candidate transcoder's function register is matched against the port. Each
// platform's config reader then looks up the PLL its clock routing selects, which yields
// port_clock, and ends in intel_ddi_read_common_config. That order matters, because the common
// readout derives the dotclock and the minimum voltage level from port_clock. Sync flags, output
// types and infoframe bits are ORed into the crtc_state, so these must come in clear.
bool has_edp_transcoder(const vyra_device* dev) { return INTEL_INFO(dev)->transcoder_mask & (1u << TRANSCODER_EDP); }

// The port field moved in display version 12, and its encoding changed with it. Compare the result
// only with func_port_value, which follows the same version split.
u32 func_port_select(const vyra_device* dev, u32 func)
{
    return DISPLAY_VER(dev) >= 12 ? field_get(TRANS_DDI_PORT_SEL_TGL, func) : field_get(TRANS_DDI_PORT_SEL_OLD, func);
}

// From display version 12 on the field holds the port number plus one, so port A reads as 1 and
// port B as 2; before that the plain number is stored and port A is 0.
u32 func_port_value(const vyra_device* dev, port port)
{
    return DISPLAY_VER(dev) >= 12 ? static_cast<u32>(port) + 1 : static_cast<u32>(port);
}

}  // namespace

// ---------------------------------------------------------------------------
// Which pipes a port feeds.

void intel_ddi_find_pipes(intel_encoder* encoder, u8* pipe_mask_out, bool* is_mst_out)
{
    vyra_device* dev = encoder_device(encoder);
    port port = encoder->port;
    *pipe_mask_out = 0;
    *is_mst_out = false;

    // Readout must not power anything up: if the domain is off the port cannot be driving a pipe,
    // and the outputs cleared above already say so.
    intel_wakeref_t wakeref = intel_display_power_acquire_if_on(dev, encoder->power_domain);
    if (!wakeref)
        return;
    // A transcoder may still name this port while its buffer is off, so the buffer enable decides
    // first. This early exit has to drop the power reference itself.
    if (!(intel_de_read(dev, DDI_BUF_CTL(port)) & DDI_BUF_CTL_ENABLE)) {
        intel_display_power_release(dev, encoder->power_domain, wakeref);
        return;
    }

    u8 pipe_mask = 0;
    u8 mst_pipe_mask = 0;
    // The eDP transcoder is not tied to one pipe, so its input field tells which pipe feeds it.
    // When the platform has this transcoder, port A is looked up through it alone and the loop
    // over pipes below is skipped.
    if (port == PORT_A && has_edp_transcoder(dev)) {
        u32 func = intel_de_read(dev, TRANS_DDI_FUNC_CTL(*INTEL_INFO(dev), TRANSCODER_EDP));
        switch (field_get(TRANS_DDI_EDP_INPUT, func)) {
        case EDP_INPUT_PIPE_B_ONOFF:
            pipe_mask = 1u << PIPE_B;
            break;
        case EDP_INPUT_PIPE_C_ONOFF:
            pipe_mask = 1u << PIPE_C;
            break;
        case EDP_INPUT_PIPE_A_ON:
        case EDP_INPUT_PIPE_A_ONOFF:
            pipe_mask = 1u << PIPE_A;
            break;
        // An unknown input code is logged and then treated as pipe A, so an enabled port A still
        // ends up with a pipe.
        default:
            VYRA_MISSING_CASE("tmp & (7 << 12)", func & TRANS_DDI_EDP_INPUT.mask);
            pipe_mask = 1u << PIPE_A;
            break;
        }
    } else {
        // Pipes A to D share their numbers with transcoders A to D, so one index serves for both.
        // Pipes the device lacks, and transcoders whose power domain is off, are passed over.
        for (int p = PIPE_A; p <= PIPE_D; p++) {
            if (!(INTEL_INFO(dev)->pipe_mask & (1u << p)))
                continue;
            transcoder t = static_cast<transcoder>(p);
            power_domain domain = intel_transcoder_power_domain(t);
            intel_wakeref_t trans_wakeref = intel_display_power_acquire_if_on(dev, domain);
            if (!trans_wakeref)
                continue;
            u32 func = intel_de_read(dev, TRANS_DDI_FUNC_CTL(*INTEL_INFO(dev), t));
            // The register value is already held in func, so the reference can go before the
            // checks, which leaves the continue below with nothing to release.
            intel_display_power_release(dev, domain, trans_wakeref);
            if (func_port_select(dev, func) != func_port_value(dev, port))
                continue;
            pipe_mask |= 1u << p;
            // MST is the one mode in which several pipes may share a port, so those pipes are also
            // collected in a mask of their own for the consistency checks below.
            if (field_get(TRANS_DDI_MODE_SELECT, func) == TRANS_DDI_MODE_DP_MST)
                mst_pipe_mask |= 1u << p;
        }
        if (!pipe_mask)
            drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "No pipe for [ENCODER:%d:%s] found\n",
                             encoder->base.base.id, encoder->base.name);
        // Without MST a port can have just one pipe. The lowest set bit is kept: a mask of 0x06
        // (pipes B and C) becomes 0x06 & -0x06 = 0x02, pipe B.
        if (!mst_pipe_mask && __builtin_popcount(pipe_mask) > 1) {
            drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Multiple pipes for [ENCODER:%d:%s] (pipe_mask %02x)\n",
                             encoder->base.base.id, encoder->base.name, pipe_mask);
            pipe_mask = static_cast<u8>(pipe_mask & -pipe_mask);
        }
        // A mix of MST and other pipes is only logged: is_mst stays false while the whole pipe
        // mask is still reported. MST is reported when every pipe found runs in that mode.
        if (mst_pipe_mask && mst_pipe_mask != pipe_mask)
            drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS,
                             "Conflicting MST and non-MST state for [ENCODER:%d:%s] (pipe_mask %02x mst_pipe_mask "
                             "%02x)\n",
                             encoder->base.base.id, encoder->base.name, pipe_mask, mst_pipe_mask);
        else
            *is_mst_out = mst_pipe_mask != 0;
    }

    // A consistency check that changes no result. The masked lane state must equal the enabled bit
    // exactly, so any other bit set in bits 8 to 10 also triggers the message.
    if (pipe_mask && (IS_PLATFORM(dev, INTEL_BROXTON) || IS_PLATFORM(dev, INTEL_GEMINILAKE))) {
        u32 phy_ctl = intel_de_read(dev, BXT_PHY_CTL(port));
        if ((phy_ctl & BXT_PHY_LANE_STATE_MASK) != BXT_PHY_LANE_ENABLED)
            dev_print_err(&dev->pdev->dev, "[drm] *ERROR* [ENCODER:%d:%s] enabled but PHY powered down? (PHY_CTL %08x)\n",
                          encoder->base.base.id, encoder->base.name, phy_ctl);
    }
    *pipe_mask_out = pipe_mask;
    intel_display_power_release(dev, encoder->power_domain, wakeref);
}

// Reduces the mask from intel_ddi_find_pipes to a single pipe. A port in MST mode returns false
// here, since its streams cannot be described by one pipe. The caller's pipe_out is written only
// on success.
bool intel_ddi_read_hw_state(intel_encoder* encoder, pipe* pipe_out)
{
    u8 pipe_mask = 0;
    bool is_mst = false;
    intel_ddi_find_pipes(encoder, &pipe_mask, &is_mst);
    // The empty mask has to be turned away before the count of trailing zeros below, which is
    // undefined for 0.
    if (is_mst || !pipe_mask)
        return false;
    *pipe_out = static_cast<pipe>(__builtin_ctz(pipe_mask));
    return true;
}

// Answers whether this connector is the one being driven, by comparing the transcoder's mode with
// the connector type. Several connectors can sit on one port, for instance HDMI and DisplayPort,
// and the mode tells them apart. A connector without an encoder, or with its power domain off,
// counts as not running.
bool intel_ddi_connector_read_hw_state(driver_connector* connector)
{
    intel_encoder* encoder = connector->encoder;
    if (!encoder)
        return false;
    vyra_device* dev = encoder_device(encoder);
    intel_wakeref_t wakeref = intel_display_power_acquire_if_on(dev, encoder->power_domain);
    if (!wakeref)
        return false;
    bool result = false;
    pipe pipe = INVALID_PIPE;
    // The hook must succeed before pipe is used: it starts as INVALID_PIPE and is cast to a
    // transcoder on the next line.
    if (encoder->read_hw_state && encoder->read_hw_state(encoder, &pipe)) {
        // Same rule as in intel_ddi_find_pipes: port A goes through the eDP transcoder where there
        // is one; otherwise the transcoder has the pipe's number.
        transcoder t = encoder->port == PORT_A && has_edp_transcoder(dev) ? TRANSCODER_EDP : static_cast<transcoder>(pipe);
        u32 func = intel_de_read(dev, TRANS_DDI_FUNC_CTL(*INTEL_INFO(dev), t));
        int type = connector->base.connector_type;
        switch (field_get(TRANS_DDI_MODE_SELECT, func)) {
        // HDMI and DVI signalling both belong to the HDMI-A connector; the two modes differ in
        // what read_func_config takes from them.
        case TRANS_DDI_MODE_HDMI:
        case TRANS_DDI_MODE_DVI:
            result = type == DRM_MODE_CONNECTOR_HDMIA;
            break;
        case TRANS_DDI_MODE_DP_SST:
            result = type == DRM_MODE_CONNECTOR_DisplayPort || type == DRM_MODE_CONNECTOR_eDP;
            break;
        case TRANS_DDI_MODE_FDI:
            result = type == DRM_MODE_CONNECTOR_VGA;
            break;
        default:  // MST streams have their own connectors
            result = false;
            break;
        }
    }
    intel_display_power_release(dev, encoder->power_domain, wakeref);
    return result;
}

// ---------------------------------------------------------------------------
// The port's PLL.

void intel_ddi_read_pll_config(intel_encoder* encoder, crtc_state* cstate, intel_shared_dpll* pll)
{
    vyra_device* dev = encoder_device(encoder);
    // Callers pass null when the routing register named no usable PLL. After the warning the PLL
    // slot and port_clock keep their earlier values, and the callers still go on to the common
    // readout.
    if (vyra_warn_on(dev, !pll, "drm_WARN_ON(!pll)"))
        return;
    auto& slot = cstate->icl_port_dplls[ICL_PORT_DPLL_DEFAULT];
    slot.pll = pll;
    bool pll_active = intel_shared_dpll_read_hw_state(dev, pll, &slot.hw_state);
    // An inactive PLL behind an enabled port is inconsistent, but it is only warned about; the
    // slot is still made active and its frequency computed.
    vyra_warn_on(dev, !pll_active, "drm_WARN_ON(!pll_active)");
    // The frequency below is computed from the state's shared_dpll and dpll_hw_state, not from the
    // slot just filled, so the slot has to be made active first.
    intel_port_dpll_make_active(cstate, ICL_PORT_DPLL_DEFAULT);
    cstate->port_clock = intel_shared_dpll_get_freq(dev, cstate->shared_dpll, &cstate->dpll_hw_state);
}

// The PLL choice sits in the top three bits of the port's clock select. An all-zero field is a
// real choice, the 2700 LCPLL; no clock is the all-ones code 0xe0000000.
void hsw_ddi_read_clock_config(intel_encoder* encoder, crtc_state* cstate)
{
    vyra_device* dev = encoder_device(encoder);
    u32 value = intel_de_read(dev, PORT_CLK_SEL(encoder->port)) & PORT_CLK_SEL_MASK;
    int id = -1;
    switch (value) {
    case PORT_CLK_SEL_WRPLL1:
        id = DPLL_ID_WRPLL1;
        break;
    case PORT_CLK_SEL_WRPLL2:
        id = DPLL_ID_WRPLL2;
        break;
    case PORT_CLK_SEL_SPLL:
        id = DPLL_ID_SPLL;
        break;
    case PORT_CLK_SEL_LCPLL_810:
        id = DPLL_ID_LCPLL_810;
        break;
    case PORT_CLK_SEL_LCPLL_1350:
        id = DPLL_ID_LCPLL_1350;
        break;
    case PORT_CLK_SEL_LCPLL_2700:
        id = DPLL_ID_LCPLL_2700;
        break;
    case PORT_CLK_SEL_NONE:
        break;
    default:
        VYRA_MISSING_CASE("tmp", value);
        break;
    }
    // The start value of -1 marks "no PLL", so an id of 0 remains valid. For the none code and for
    // unknown codes the null pointer leads to the warning in intel_ddi_read_pll_config.
    intel_ddi_read_pll_config(encoder, cstate, id >= 0 ? intel_shared_dpll_from_id(dev, id) : nullptr);
    intel_ddi_read_common_config(encoder, cstate);
}

// Each port owns three bits of DPLL_CTRL2: the override at bit 3 * port and a two-bit PLL id just
// above it. Port B (1) therefore uses bit 3 for the override and bits 4 and 5 for the id.
void skl_ddi_read_config(intel_encoder* encoder, crtc_state* cstate)
{
    vyra_device* dev = encoder_device(encoder);
    u32 port = static_cast<u32>(encoder->port);
    u32 value = intel_de_read(dev, DPLL_CTRL2);
    intel_shared_dpll* pll = nullptr;
    // The select bits count only while the override bit is set. Without it no PLL is named, and
    // intel_ddi_read_pll_config warns about the null.
    if (value & DPLL_CTRL2_DDI_SEL_OVERRIDE(port))
        pll = intel_shared_dpll_from_id(dev, static_cast<int>(field_get(DPLL_CTRL2_DDI_CLK_SEL(port), value)));
    intel_ddi_read_pll_config(encoder, cstate, pll);
    intel_ddi_read_common_config(encoder, cstate);
}

// No shared PLL is looked up here: the MPLLB readout takes the place of intel_ddi_read_pll_config
// and, like it, has to run before the common part.
void dg2_ddi_read_config(intel_encoder* encoder, crtc_state* cstate)
{
    intel_snps_mpllb_read_config(encoder, cstate);
    intel_ddi_read_common_config(encoder, cstate);
}

// There is no routing register to read: PLLs are tied to ports, and the port number is itself the
// PLL id. This holds for ports A to C; any other port is logged and gets a null PLL.
void bxt_ddi_read_config(intel_encoder* encoder, crtc_state* cstate)
{
    vyra_device* dev = encoder_device(encoder);
    intel_shared_dpll* pll = nullptr;
    if (encoder->port >= PORT_A && encoder->port <= PORT_C)
        pll = intel_shared_dpll_from_id(dev, encoder->port);
    else
        VYRA_MISSING_CASE("encoder->port", encoder->port);
    intel_ddi_read_pll_config(encoder, cstate, pll);
    intel_ddi_read_common_config(encoder, cstate);
}

namespace {

// Extracts a two-bit PLL select, so a field can name at most four PLLs. The base moves that range
// for registers whose select does not count from PLL 0.
intel_shared_dpll* routing_pll(vyra_device* dev, dpclka_reg reg, u32 shift, int base)
{
    u32 id = (intel_de_read(dev, reg) >> shift) & DPCLKA_CFGCR0_DDI_CLK_SEL_BITS;
    return intel_shared_dpll_from_id(dev, static_cast<int>(id) + base);
}

u32 readout_phy(intel_encoder* encoder)
{
    return static_cast<u32>(intel_phy_of_port(encoder_device(encoder), encoder->port));
}

}  // namespace

// Fields are indexed by PHY, not by port, at two bits each: PHY B (1) has its select in bits 2 and
// 3.
intel_shared_dpll* icl_ddi_combo_pll_read(intel_encoder* encoder)
{
    u32 phy = readout_phy(encoder);
    return routing_pll(encoder_device(encoder), ICL_DPCLKA_CFGCR0, ICL_DPCLKA_CFGCR0_DDI_CLK_SEL_SHIFT(phy), 0);
}

void icl_ddi_combo_read_config(intel_encoder* encoder, crtc_state* cstate)
{
    intel_ddi_read_pll_config(encoder, cstate, icl_ddi_combo_pll_read(encoder));
    intel_ddi_read_common_config(encoder, cstate);
}

// Two PHYs share each register, and PHYs C and D choose from PLLs 2 and up. For PHY D (3) the
// register is 0x164280 + 0x8000 = 0x16c280 and the shift is 2 * (3 % 2) = 2; a select of 1 then
// gives PLL 1 + 2 = 3.
void dg1_ddi_read_config(intel_encoder* encoder, crtc_state* cstate)
{
    vyra_device* dev = encoder_device(encoder);
    u32 phy = readout_phy(encoder);
    intel_ddi_read_pll_config(
        encoder, cstate,
        routing_pll(dev, DG1_DPCLKA_CFGCR0(phy), DG1_DPCLKA_CFGCR0_DDI_CLK_SEL_SHIFT(phy), phy >= PHY_C ? 2 : 0));
    intel_ddi_read_common_config(encoder, cstate);
}

// Uses the same register as icl_ddi_combo_pll_read but with its own shifts: PHY D's select sits at
// bit 27, where the regular spacing would put it at bit 6.
void rkl_ddi_read_config(intel_encoder* encoder, crtc_state* cstate)
{
    vyra_device* dev = encoder_device(encoder);
    u32 phy = readout_phy(encoder);
    intel_ddi_read_pll_config(encoder, cstate,
                              routing_pll(dev, ICL_DPCLKA_CFGCR0, RKL_DPCLKA_CFGCR0_DDI_CLK_SEL_SHIFT(phy), 0));
    intel_ddi_read_common_config(encoder, cstate);
}

// The first register covers PHYs 0 to 2 and the second the rest, with the shift starting over: PHY
// 4 is read from 0x1642bc at shift 2 * (4 % 3) = 2.
void adls_ddi_read_config(intel_encoder* encoder, crtc_state* cstate)
{
    vyra_device* dev = encoder_device(encoder);
    u32 phy = readout_phy(encoder);
    intel_ddi_read_pll_config(encoder, cstate,
                              routing_pll(dev, ADLS_DPCLKA_CFGCR(phy), ADLS_DPCLKA_CFGCR_DDI_CLK_SEL_SHIFT(phy), 0));
    intel_ddi_read_common_config(encoder, cstate);
}

// A Type-C port is clocked either by the Thunderbolt PLL, shared by such ports, or by the PLL of
// its own Type-C port. The four-bit select decides which, and also which port PLL slot of the
// state is filled.
void icl_ddi_tc_read_config(intel_encoder* encoder, crtc_state* cstate)
{
    vyra_device* dev = encoder_device(encoder);
    u32 select = field_get(DDI_CLK_SEL_FIELD, intel_de_read(dev, PORT_CLK_SEL(encoder->port)));
    intel_shared_dpll* pll = nullptr;
    int slot = ICL_PORT_DPLL_DEFAULT;
    // The Thunderbolt codes are the top four values of the field, 0xc to 0xf, one for each link
    // rate, so a single comparison catches them all.
    if (select >= DDI_CLK_SEL_TBT_162) {
        pll = intel_shared_dpll_from_id(dev, DPLL_ID_ICL_TBTPLL);
    } else if (select == DDI_CLK_SEL_MG) {
        pll = intel_shared_dpll_from_id(dev, intel_tc_pll_id_of_tc_port(intel_tc_port_of_port(dev, encoder->port)));
        slot = ICL_PORT_DPLL_MG_PHY;
    } else if (select != DDI_CLK_SEL_NONE) {
        VYRA_MISSING_CASE("tmp", select);
    }
    // A select of none also ends here, without the missing-case message. The rest of the port's
    // state is still read, but port_clock is left as it was.
    if (vyra_warn_on(dev, !pll, "drm_WARN_ON(!pll)")) {
        intel_ddi_read_common_config(encoder, cstate);
        return;
    }
    auto& port_pll = cstate->icl_port_dplls[slot];
    port_pll.pll = pll;
    bool pll_active = intel_shared_dpll_read_hw_state(dev, pll, &port_pll.hw_state);
    vyra_warn_on(dev, !pll_active, "drm_WARN_ON(!pll_active)");
    // Must come before the frequency computation below, which reads the state's dpll_hw_state
    // rather than the slot.
    intel_port_dpll_make_active(cstate, slot);
    // For the Thunderbolt PLL the link rate is taken from the select code instead of the PLL's
    // state. Values are in kHz: code 0xe gives 540000, the 5.4 Gb/s link rate.
    if (slot == ICL_PORT_DPLL_DEFAULT) {
        switch (select) {
        case DDI_CLK_SEL_TBT_162:
            cstate->port_clock = 162000;
            break;
        case DDI_CLK_SEL_TBT_270:
            cstate->port_clock = 270000;
            break;
        case DDI_CLK_SEL_TBT_540:
            cstate->port_clock = 540000;
            break;
        case DDI_CLK_SEL_TBT_810:
            cstate->port_clock = 810000;
            break;
        default:
            VYRA_MISSING_CASE("val", select);
            cstate->port_clock = 0;
            break;
        }
    } else {
        cstate->port_clock = intel_shared_dpll_get_freq(dev, pll, &cstate->dpll_hw_state);
    }
    intel_ddi_read_common_config(encoder, cstate);
}

// ---------------------------------------------------------------------------
// What the transcoder says.

transcoder intel_ddi_port_sync_master_read(vyra_device* dev, transcoder cpu_transcoder)
{
    // The enable bit and the master field live in a separate register from display version 11 on,
    // and in the DDI function register before that. The master field means something only while
    // the enable bit is set, so a transcoder without port sync returns INVALID_TRANSCODER.
    u32 master;
    if (DISPLAY_VER(dev) >= 11) {
        u32 ctl2 = intel_de_read(dev, TRANS_DDI_FUNC_CTL2(*INTEL_INFO(dev), cpu_transcoder));
        if (!(ctl2 & PORT_SYNC_MODE_ENABLE))
            return INVALID_TRANSCODER;
        master = field_get(PORT_SYNC_MODE_MASTER_SELECT, ctl2);
    } else {
        u32 func = intel_de_read(dev, TRANS_DDI_FUNC_CTL(*INTEL_INFO(dev), cpu_transcoder));
        if (!(func & TRANS_DDI_PORT_SYNC_ENABLE))
            return INVALID_TRANSCODER;
        master = field_get(TRANS_DDI_PORT_SYNC_MASTER_SELECT, func);
    }
    // Code 0 stands for the eDP transcoder and the others are shifted by one: 1 is transcoder A
    // and 2 is transcoder B.
    return master == 0 ? TRANSCODER_EDP : static_cast<transcoder>(master - 1);
}

// The splitter exists on pipe A, and on ALDERLAKE_P on pipe B too, giving a mask of 0x1 or 0x3.
// The common readout uses it to reject a splitter enable read on another pipe.
u8 intel_ddi_splitter_pipe_mask(const vyra_device* dev)
{
    u8 mask = 1u << PIPE_A;
    if (IS_PLATFORM(dev, INTEL_ALDERLAKE_P))
        mask |= 1u << PIPE_B;
    return mask;
}

// Raises the voltage level for port clocks strictly above 594000 kHz; a port at exactly 594000
// keeps its level. JASPERLAKE and ELKHARTLAKE must be tested before the general version 11 branch,
// which would otherwise give them 1 instead of 3. Display versions below 11 are left unchanged.
void intel_ddi_min_voltage_for_clock(vyra_device* dev, crtc_state* cstate)
{
    constexpr int high_clock = 594000;
    if (cstate->port_clock <= high_clock)
        return;
    if (DISPLAY_VER(dev) >= 12)
        cstate->min_voltage_level = 2;
    else if (IS_PLATFORM(dev, INTEL_JASPERLAKE) || IS_PLATFORM(dev, INTEL_ELKHARTLAKE))
        cstate->min_voltage_level = 3;
    else if (DISPLAY_VER(dev) >= 11)
        cstate->min_voltage_level = 1;
}

namespace {

// The enabled infoframes of the port, as its hooks report them.
// The enabled infoframes as state bits: an active LSPCON with an HDMI sink
// reports its own (already in state bits); else the DIP enables of the
// transcoder, mapped back type by type.
u32 port_infoframes(intel_encoder* encoder, const crtc_state* cstate)
{
    digital_port* dig_port = intel_encoder_to_dig_port(encoder);
    // The hook is only tested for presence, not called; a port without it reports no infoframes.
    if (!dig_port || !dig_port->infoframes_active)
        return 0;
    if (dig_port->lspcon.active && dig_port->dp.sink_is_hdmi)
        return intel_lspcon_infoframes_active(encoder, cstate);
    return intel_hdmi_read_enabled_infoframes(encoder, cstate);
}

// Sync flags, bpp, mode and what each mode carries.
void read_func_config(intel_encoder* encoder, crtc_state* cstate, transcoder cpu_transcoder)
{
    vyra_device* dev = encoder_device(encoder);
    intel_crtc* crtc = crtc_of_state(cstate);
    u32 func = intel_de_read(dev, TRANS_DDI_FUNC_CTL(*INTEL_INFO(dev), cpu_transcoder));

    drm_kms_mode& mode = cstate->hw.adjusted_mode;
    // Exactly one polarity flag is added for each direction. Because they are ORed in, a flag left
    // over from an earlier readout would leave both polarities set.
    mode.flags |= func & TRANS_DDI_PHSYNC ? DRM_MODE_FLAG_PHSYNC : DRM_MODE_FLAG_NHSYNC;
    mode.flags |= func & TRANS_DDI_PVSYNC ? DRM_MODE_FLAG_PVSYNC : DRM_MODE_FLAG_NVSYNC;

    // Converts bits per colour to bits per pixel for three colours, so 10 becomes 30. An unknown
    // code leaves pipe_bpp as it was.
    switch (field_get(TRANS_DDI_BPC, func)) {
    case TRANS_DDI_BPC_6:
        cstate->pipe_bpp = 18;
        break;
    case TRANS_DDI_BPC_8:
        cstate->pipe_bpp = 24;
        break;
    case TRANS_DDI_BPC_10:
        cstate->pipe_bpp = 30;
        break;
    case TRANS_DDI_BPC_12:
        cstate->pipe_bpp = 36;
        break;
    default:
        break;
    }

    // The field stores the lane count minus one, so 3 means four lanes. Only the DP modes use it.
    u32 lanes = field_get(TRANS_DDI_PORT_WIDTH, func) + 1;
    switch (field_get(TRANS_DDI_MODE_SELECT, func)) {
    case TRANS_DDI_MODE_HDMI:
        cstate->has_hdmi_sink = true;
        cstate->infoframes.enable |= port_infoframes(encoder, cstate);
        cstate->has_infoframe = cstate->infoframes.enable != 0;
        if (func & TRANS_DDI_HDMI_SCRAMBLING)
            cstate->hdmi_scrambling = true;
        if (func & TRANS_DDI_HIGH_TMDS_CHAR_RATE)
            cstate->hdmi_high_tmds_clock_ratio = true;
        // HDMI is handled as DVI plus sink features, so the output type and lane count come from
        // the shared case below.
        [[fallthrough]];
    case TRANS_DDI_MODE_DVI:
        cstate->output_types |= 1u << INTEL_OUTPUT_HDMI;
        // TMDS output always takes four lanes (three data and one clock), whatever the width field
        // says.
        cstate->lane_count = 4;
        break;
    case TRANS_DDI_MODE_FDI:
        cstate->output_types |= 1u << INTEL_OUTPUT_ANALOG;
        break;
    case TRANS_DDI_MODE_DP_SST:
        // SST mode looks the same for eDP and external DP, so the encoder's type decides which
        // output type is recorded.
        cstate->output_types |= 1u << (encoder->type == INTEL_OUTPUT_EDP ? INTEL_OUTPUT_EDP : INTEL_OUTPUT_DP);
        cstate->lane_count = static_cast<u8>(lanes);
        // The common readout later computes the DP dotclock from the M/N values in this state, so
        // they have to be read in this pass.
        intel_dp_read_m_n(crtc, cstate);
        if (DISPLAY_VER(dev) >= 11) {
            cstate->fec_enable = intel_de_read(dev, intel_ddi_dp_tp_ctl_reg(encoder, cstate)) & DP_TP_CTL_FEC_ENABLE;
            drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "[ENCODER:%d:%s] Fec status: %u\n", encoder->base.base.id,
                             encoder->base.name, cstate->fec_enable ? 1u : 0u);
        }
        // An active LSPCON reports its own infoframes through the port's hook.
        cstate->infoframes.enable |= port_infoframes(encoder, cstate);
        break;
    case TRANS_DDI_MODE_DP_MST:
        cstate->output_types |= 1u << INTEL_OUTPUT_DP_MST;
        cstate->lane_count = static_cast<u8>(lanes);
        // The master transcoder of an MST link is read only from display version 12 on; on earlier
        // versions the field in the state is not touched.
        if (DISPLAY_VER(dev) >= 12)
            cstate->mst_master_transcoder = static_cast<transcoder>(field_get(TRANS_DDI_MST_TRANSPORT_SELECT, func));
        intel_dp_read_m_n(crtc, cstate);
        cstate->infoframes.enable |= port_infoframes(encoder, cstate);
        break;
    default:
        break;
    }
}

}  // namespace

void intel_ddi_read_common_config(intel_encoder* encoder, crtc_state* cstate)
{
    // Every platform reader ends here, after its PLL step. No power reference is taken for the
    // pipe's own transcoder, so the caller must keep it powered. An invalid or DSI transcoder
    // returns before anything in the state changes.
    vyra_device* dev = encoder_device(encoder);
    intel_crtc* crtc = crtc_of_state(cstate);
    transcoder cpu_transcoder = cstate->cpu_transcoder;
    // A pipe the readout did not find running names no transcoder to read.
    if (cpu_transcoder == INVALID_TRANSCODER)
        return;
    if (vyra_warn_on(dev, transcoder_is_dsi(cpu_transcoder), "drm_WARN_ON(transcoder_is_dsi(cpu_transcoder))"))
        return;

    // A bigjoiner slave pipe does not drive the port itself; its link settings are those of the
    // master's transcoder. Its output types must still be empty at this point, since
    // read_func_config is what adds them.
    if (cstate->bigjoiner_slave) {
        vyra_warn_on(dev, cstate->output_types, "WARN_ON(pipe_config->output_types)");
        transcoder master = cstate->bigjoiner_linked_crtc ? static_cast<transcoder>(cstate->bigjoiner_linked_crtc->pipe)
                                                          : cpu_transcoder;
        // The helpers called by read_func_config receive the whole state, so the master's
        // transcoder is put into it for the call and the slave's own is restored afterwards.
        // Dropping the restore would leave the slave's state naming the master's transcoder.
        cstate->cpu_transcoder = master;
        read_func_config(encoder, cstate, master);
        cstate->cpu_transcoder = cpu_transcoder;
    } else {
        read_func_config(encoder, cstate, cpu_transcoder);
    }

    // The splitter register is indexed by pipe, not by transcoder, so it is read correctly for an
    // eDP transcoder too.
    if (GRAPHICS_VER(dev) >= 12) {
        u32 dss1 = intel_de_read(dev, ICL_PIPE_DSS_CTL1(crtc->pipe));
        cstate->splitter.enable = dss1 & SPLITTER_ENABLE;
        if (cstate->splitter.enable) {
            // An enable bit on a pipe without a splitter is not believed: it is cleared in the
            // state, and link count and overlap are not read.
            if (vyra_warn_on(dev, !(intel_ddi_splitter_pipe_mask(dev) & (1u << crtc->pipe)),
                             "drm_WARN_ON(!(intel_ddi_splitter_pipe_mask(vyra) & ((((1UL))) << (pipe))))")) {
                cstate->splitter.enable = false;
            } else {
                switch (field_get(SPLITTER_CONFIGURATION, dss1)) {
                case SPLITTER_CONFIGURATION_2_SEGMENT:
                    cstate->splitter.link_count = 2;
                    break;
                case SPLITTER_CONFIGURATION_4_SEGMENT:
                    cstate->splitter.link_count = 4;
                    break;
                // An unknown configuration falls back to two segments after the warning, so an
                // enabled splitter always has a link count of 2 or 4.
                default:
                    vyra_dev_warn(dev, VMOD_FILE_LABEL, __LINE__, "Invalid splitter configuration, dss1=0x%08x\n",
                                  dss1);
                    cstate->splitter.link_count = 2;
                    break;
                }
                cstate->splitter.pixel_overlap = static_cast<u8>(field_get(OVERLAP_PIXELS, dss1));
            }
        }
    }

    cstate->has_audio = false;
    // The eDP transcoder has no bit in this register. The others have theirs at 4 * transcoder +
    // 2, so transcoder B (1) uses bit 6. If the audio domain is off, has_audio stays false.
    if (cpu_transcoder != TRANSCODER_EDP) {
        if (intel_wakeref_t wakeref = intel_display_power_acquire_if_on(dev, power_domain::AUDIO_MMIO)) {
            cstate->has_audio = intel_de_read(dev, DDI_AUD_PIN_ELD_CP_VLD) &
                                DDI_AUDIO_OUTPUT_ENABLE(static_cast<u32>(cpu_transcoder));
            intel_display_power_release(dev, power_domain::AUDIO_MMIO, wakeref);
        }
    }

    // A panel already running deeper than the firmware table's limit proves that the limit is too
    // low. The device-wide value is raised to match: with a limit of 18 and a pipe at 24 it
    // becomes 24. A limit of 0 means none was given and is left alone.
    if (encoder->type == INTEL_OUTPUT_EDP && dev->vbt.edp.bpp && cstate->pipe_bpp > dev->vbt.edp.bpp) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS,
                         "pipe has %d bpp for eDP panel, overriding BIOS-provided max %d bpp\n", cstate->pipe_bpp,
                         dev->vbt.edp.bpp);
        dev->vbt.edp.bpp = cstate->pipe_bpp;
    }

    // Works back from port clock to pixel clock. DP and FDI use their M/N ratio; deep-colour HDMI
    // scales by 24 / bpp, so 371250 kHz at 30 bpp gives 297000. YCbCr 4:2:0 outside DP carries two
    // pixels per clock and is doubled, and a nonzero pixel multiplier divides out repeated pixels.
    // A bigjoiner slave gets no crtc_clock here.
    if (!cstate->bigjoiner_slave) {
        int dotclock;
        if (cstate->has_pch_encoder)
            dotclock = intel_dotclock_from_m_n(cstate->port_clock, &cstate->fdi_m_n);
        else if (intel_crtc_has_dp_encoder(cstate))
            dotclock = intel_dotclock_from_m_n(cstate->port_clock, &cstate->dp_m_n);
        else if (cstate->has_hdmi_sink && cstate->pipe_bpp > 24)
            dotclock = cstate->port_clock * 24 / cstate->pipe_bpp;
        else
            dotclock = cstate->port_clock;
        if (cstate->output_format == INTEL_OUTPUT_FORMAT_YCBCR420 && !intel_crtc_has_dp_encoder(cstate))
            dotclock *= 2;
        if (cstate->pixel_multiplier)
            dotclock /= static_cast<int>(cstate->pixel_multiplier);
        cstate->hw.adjusted_mode.crtc_clock = dotclock;
    }

    if (IS_PLATFORM(dev, INTEL_BROXTON) || IS_PLATFORM(dev, INTEL_GEMINILAKE))
        cstate->lane_lat_optim_mask = bxt_phy_get_lane_optim(dev, encoder->port);

    // Needs the port_clock that the platform reader stored before calling this function.
    intel_ddi_min_voltage_for_clock(dev, cstate);

    // The readbacks follow read_func_config, which has by now filled infoframes.enable in the
    // state they are given.
    intel_hdmi_readback_gcp(encoder, cstate);
    intel_hdmi_readback_infoframe(encoder, cstate, HDMI_INFOFRAME_TYPE_AVI, &cstate->infoframes.avi);
    intel_hdmi_readback_infoframe(encoder, cstate, HDMI_INFOFRAME_TYPE_SPD, &cstate->infoframes.spd);
    intel_hdmi_readback_infoframe(encoder, cstate, HDMI_INFOFRAME_TYPE_VENDOR, &cstate->infoframes.hdmi);
    intel_hdmi_readback_infoframe(encoder, cstate, HDMI_INFOFRAME_TYPE_DRM, &cstate->infoframes.drm);

    // The hardware records only each slave's master, so the slaves of this transcoder are found by
    // asking all the others. If B and C both name A, A's mask becomes 0x06. A transcoder without
    // port sync reads as INVALID_TRANSCODER, which cannot match here because that value returned
    // at the top.
    if (DISPLAY_VER(dev) >= 8) {
        cstate->master_transcoder = intel_ddi_port_sync_master_read(dev, cpu_transcoder);
        cstate->sync_mode_slaves_mask = 0;
        for (int t = TRANSCODER_A; t <= TRANSCODER_D; t++) {
            if (!(INTEL_INFO(dev)->transcoder_mask & (1u << t)))
                continue;
            power_domain domain = intel_transcoder_power_domain(static_cast<transcoder>(t));
            // Another transcoder may be powered down; it is then skipped, as it cannot be a
            // running slave.
            intel_wakeref_t wakeref = intel_display_power_acquire_if_on(dev, domain);
            if (!wakeref)
                continue;
            if (intel_ddi_port_sync_master_read(dev, static_cast<transcoder>(t)) == cpu_transcoder)
                cstate->sync_mode_slaves_mask |= 1u << t;
            intel_display_power_release(dev, domain, wakeref);
        }
        // Port sync has a single level: a transcoder that follows a master cannot have slaves of
        // its own. A breach is reported, but both values stay in the state.
        vyra_warn_on(dev, cstate->master_transcoder != INVALID_TRANSCODER && cstate->sync_mode_slaves_mask,
                     "drm_WARN_ON(crtc_state->master_transcoder != INVALID_TRANSCODER && "
                     "crtc_state->sync_mode_slaves_mask)");
    }

    // PSR owns the VSC packet while it runs: its state first, then the DP
    // packets (HDR metadata and VSC).
    intel_psr_read_config(encoder, cstate);
    intel_dp_readback_sdp(encoder, cstate, HDMI_INFOFRAME_TYPE_DRM);
    intel_dp_readback_sdp(encoder, cstate, DP_SDP_VSC);
}

}  // namespace vmod
