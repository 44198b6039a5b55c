// State checks of the pipe sequences.
#include "drivers/gpu/drm/vyra/display/intel_pipe_asserts.h"

#include "drivers/gpu/drm/vyra/display/g4x_dp.h"
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_crtc_state.h"
#include "drivers/gpu/drm/vyra/display/intel_display.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power.h"
#include "drivers/gpu/drm/vyra/display/intel_dpll_mgr.h"
#include "drivers/gpu/drm/vyra/display/intel_dpll_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_fdi_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_lvds.h"
#include "drivers/gpu/drm/vyra/display/intel_pipe_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_pps_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_sdvo.h"
#include "drivers/gpu/drm/vyra/display/intel_snps_phy.h"
#include "drivers/gpu/drm/vyra/intel_sideband.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_atomic.h>
#include <drm/drm_atomic_helper.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_plane.h>
#include <drm/drm_print.h>

#include <stdarg.h>

namespace vmod {

namespace {

constexpr const char* asrt_display_label = "drivers/gpu/drm/vyra/display/intel_display";

// The letter comes from adding the port's number to 'A', so ports have to be numbered
// consecutively from zero: a port value of 2 prints as 'C'.
char asrt_port_name(port p) { return static_cast<char>('A' + p); }

// The separate declaration carries the format attribute, since GCC does not accept one placed
// after the declarator of a definition. Its numbers say that the format string is parameter 2 and
// the values start at parameter 3, which lets the compiler check each caller's arguments.
void asrt_debug(const vyra_device* dev, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void asrt_debug(const vyra_device* dev, const char* fmt, ...)
{
    // The format and its arguments travel as one va_format, which %pV expands inside the outer
    // message. That struct only points at args, so va_end must wait until the print call has
    // returned.
    va_list args;
    va_start(args, fmt);
    va_format vaf = {fmt, &args};
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "%pV", &vaf);
    va_end(args);
}

// The panel power sequencer's control register and the pipe its panel is
// on, found from the sequencer's port select.
void asrt_panel_of(vyra_device* dev, pipe pipe, pps_reg* control, vmod::pipe* panel_pipe)
{
    *panel_pipe = INVALID_PIPE;
    // The PCH test comes first, so a device with a PCH uses the PCH sequencer. VLV and CHV come
    // next, and the remaining devices fall through to the GMCH sequencer at the end.
    if (dev->pch_type != PCH_NONE) {
        *control = PP_CONTROL(PCH_PPS_BASE);
        u32 port_sel = field_get(PANEL_PORT_SELECT, intel_de_read(dev, PP_ON_DELAYS(PCH_PPS_BASE)));
        // The port select names a port, not a pipe, so the chosen port's own register is decoded
        // to find the pipe. The helpers' enabled result is dropped because only the pipe they
        // report through panel_pipe is wanted here.
        switch (port_sel) {
        case PANEL_PORT_SELECT_LVDS:
            intel_lvds_reg_port_enabled(dev, PCH_LVDS, panel_pipe);
            break;
        case PANEL_PORT_SELECT_DPA:
            g4x_dp_reg_port_enabled(dev, CPU_EDP_PORT, PORT_A, panel_pipe);
            break;
        case PANEL_PORT_SELECT_DPC:
            g4x_dp_reg_port_enabled(dev, PCH_DP_C, PORT_C, panel_pipe);
            break;
        case PANEL_PORT_SELECT_DPD:
            g4x_dp_reg_port_enabled(dev, PCH_DP_D, PORT_D, panel_pipe);
            break;
        // An unknown select leaves panel_pipe at INVALID_PIPE. It then matches no real pipe, so
        // intel_assert_panel_regs_unlocked raises no lock warning for it.
        default:
            VYRA_MISSING_CASE("port_sel", port_sel);
            break;
        }
        return;
    }
    if (IS_VLV_OR_CHV(dev)) {
        // A sequencer per pipe.
        *control = PP_CONTROL(VLV_PPS_BASE(*INTEL_INFO(dev), pipe));
        *panel_pipe = pipe;
        return;
    }
    *control = PP_CONTROL(GMCH_PPS_BASE);
    u32 port_sel = field_get(PANEL_PORT_SELECT, intel_de_read(dev, PP_ON_DELAYS(GMCH_PPS_BASE)));
    // This only warns: the lookup still goes on as if the panel were on LVDS, the one port handled
    // for this sequencer.
    vyra_warn_on(dev, port_sel != PANEL_PORT_SELECT_LVDS, "drm_WARN_ON(port_sel != PANEL_PORT_SELECT_LVDS)");
    intel_lvds_reg_port_enabled(dev, LVDS, panel_pipe);
}

}  // namespace

// The eDP and DSI transcoders have domains of their own. The others are found by stepping from the
// TRANSCODER_A domain by the transcoder's number, so those domains must follow each other in
// transcoder order.
power_domain intel_transcoder_power_domain(transcoder t)
{
    switch (t) {
    case TRANSCODER_EDP:
        return power_domain::TRANSCODER_EDP;
    case TRANSCODER_DSI_A:
        return power_domain::TRANSCODER_DSI_A;
    case TRANSCODER_DSI_C:
        return power_domain::TRANSCODER_DSI_C;
    default:
        return power_domain_after(power_domain::TRANSCODER_A, t);
    }
}

const char* transcoder_name(transcoder t)
{
    // Indexed directly by the transcoder's value, so the order must match the enum and there must
    // be an entry for each value below VYRA_MAX_TRANSCODERS. The range check below keeps other
    // values from reading outside the table.
    static const char* const names[] = {"A", "B", "C", "D", "EDP", "DSI A", "DSI C"};
    if (t < TRANSCODER_A || t >= VYRA_MAX_TRANSCODERS)
        return "<invalid>";
    return names[t];
}

void intel_assert_dpll_state(vyra_device* dev, pipe pipe, bool state)
{
    // Storing the masked register in a bool turns any set bit into true. The comparison with state
    // depends on that: the raw mask value would differ from true unless the flag were bit 0.
    bool cur = intel_de_read(dev, DPLL(*INTEL_INFO(dev), pipe)) & DPLL_VCO_ENABLE;
    INTEL_STATE_WARN(dev, cur != state, "PLL state assertion failure (expected %s, current %s)\n", str_on_off(state),
                     str_on_off(cur));
}

void intel_assert_dsi_pll_state(vyra_device* dev, bool state)
{
    constexpr u32 cck = 1u << VLV_IOSF_SB_CCK;
    // The sideband unit is held just for the one read. It is released before the check, so a
    // warning is not printed while the unit is still held.
    vlv_iosf_sb_acquire(dev, cck);
    u32 val = vlv_cck_reg_read(dev, CCK_REG_DSI_PLL_CONTROL);
    vlv_iosf_sb_release(dev, cck);
    bool cur = val & DSI_PLL_VCO_EN;
    INTEL_STATE_WARN(dev, cur != state, "DSI PLL state assertion failure (expected %s, current %s)\n",
                     str_on_off(state), str_on_off(cur));
}

void intel_assert_fdi_tx_state(vyra_device* dev, pipe pipe, bool state)
{
    bool cur;
    if (INTEL_INFO(dev)->display.has_ddi) {
        // The DDI function feeds the FDI link of the pipe's transcoder.
        transcoder t = static_cast<transcoder>(pipe);
        // The cast pairs a pipe with the transcoder of the same number, so the eDP transcoder is
        // never the one read here.
        cur = intel_de_read(dev, TRANS_DDI_FUNC_CTL(*INTEL_INFO(dev), t)) & TRANS_DDI_FUNC_ENABLE;
    } else {
        cur = intel_de_read(dev, FDI_TX_CTL(static_cast<transcoder>(pipe))) & FDI_TX_ENABLE;
    }
    INTEL_STATE_WARN(dev, cur != state, "FDI TX state assertion failure (expected %s, current %s)\n",
                     str_on_off(state), str_on_off(cur));
}

void intel_assert_fdi_rx_state(vyra_device* dev, pipe pipe, bool state)
{
    bool cur = intel_de_read(dev, FDI_RX_CTL(pipe)) & FDI_RX_ENABLE;
    INTEL_STATE_WARN(dev, cur != state, "FDI RX state assertion failure (expected %s, current %s)\n",
                     str_on_off(state), str_on_off(cur));
}

void intel_assert_fdi_rx_pll_state(vyra_device* dev, pipe pipe, bool state)
{
    // Same register as intel_assert_fdi_rx_state but a different bit: the receiver's PLL and the
    // receiver itself are checked separately.
    bool cur = intel_de_read(dev, FDI_RX_CTL(pipe)) & FDI_RX_PLL_ENABLE;
    INTEL_STATE_WARN(dev, cur != state, "FDI RX PLL assertion failure (expected %s, current %s)\n",
                     str_on_off(state), str_on_off(cur));
}

void intel_assert_transcoder_state(vyra_device* dev, transcoder cpu_transcoder, bool state)
{
    // The I830's pipes are always on.
    if (IS_PLATFORM(dev, INTEL_I830))
        state = true;
    bool cur = false;
    power_domain domain = intel_transcoder_power_domain(cpu_transcoder);
    // The domain is only taken if it is already on, so the check does not power anything up. With
    // the domain off the register is left unread and cur stays false: expecting off then passes,
    // and expecting on warns. The reference is given back inside the branch because it exists only
    // there.
    if (intel_wakeref_t wakeref = intel_display_power_acquire_if_on(dev, domain)) {
        cur = intel_de_read(dev, PIPECONF(*INTEL_INFO(dev), cpu_transcoder)) & PIPECONF_ENABLE;
        intel_display_power_release(dev, domain, wakeref);
    }
    INTEL_STATE_WARN(dev, cur != state, "transcoder %s assertion failure (expected %s, current %s)\n",
                     transcoder_name(cpu_transcoder), str_on_off(state), str_on_off(cur));
}

// Unlike its neighbours this takes no expected state: any set enable bit is a failure.
void intel_assert_pch_transcoder_off(vyra_device* dev, pipe pipe)
{
    bool on = intel_de_read(dev, PCH_TRANSCONF(pipe)) & TRANS_ENABLE;
    INTEL_STATE_WARN(dev, on, "transcoder assertion failed, should be off on pipe %c but is still active\n",
                     pipe_name(pipe));
}

void intel_assert_plane_state(intel_plane* plane, bool state)
{
    vyra_device* dev = to_vyra_device(plane->base.dev);
    pipe unused = INVALID_PIPE;
    // A plane without a read hook counts as off. The pipe the hook reports is discarded, because
    // only the on/off answer is compared.
    bool cur = plane->hook_read_hw_state && plane->hook_read_hw_state(plane, &unused);
    INTEL_STATE_WARN(dev, cur != state, "%s assertion failure (expected %s, current %s)\n", plane->base.name,
                     str_on_off(state), str_on_off(cur));
}

void intel_assert_planes_off(intel_crtc* crtc)
{
    // The walk covers the planes of the whole device, so those belonging to other pipes are
    // filtered out before the hardware is asked.
    for (drm_kms_plane* p : drm_list_entries(&crtc->base.dev->mode_config.plane_list, &drm_kms_plane::head)) {
        intel_plane* plane = to_intel_plane(p);
        if (plane->pipe == crtc->pipe)
            intel_assert_plane_state(plane, false);
    }
}

void intel_assert_pch_dp_off(vyra_device* dev, pipe pch_transcoder, output_port_reg port_reg, port port)
{
    pipe port_pipe = INVALID_PIPE;
    bool on = g4x_dp_reg_port_enabled(dev, port_reg, port, &port_pipe);
    // A port that is on but driven by another transcoder passes, as only pch_transcoder is about
    // to be relied on as free.
    INTEL_STATE_WARN(dev, on && port_pipe == pch_transcoder,
                     "PCH DP %c enabled on transcoder %c, should be disabled\n", asrt_port_name(port),
                     pipe_name(pch_transcoder));
    // On IBX a port that is off must not keep transcoder B selected either. This looks at
    // port_pipe even though the port is disabled, and it applies whichever transcoder the caller
    // asked about.
    INTEL_STATE_WARN(dev, dev->pch_type == PCH_IBEXPEAK && !on && port_pipe == PIPE_B,
                     "IBX PCH DP %c still using transcoder B\n", asrt_port_name(port));
}

void intel_assert_pch_hdmi_off(vyra_device* dev, pipe pch_transcoder, output_port_reg port_reg, port port)
{
    pipe port_pipe = INVALID_PIPE;
    // The HDMI port's enable and pipe are decoded by the SDVO helper; the two checks that follow
    // mirror those of intel_assert_pch_dp_off.
    bool on = intel_sdvo_reg_port_enabled(dev, port_reg, &port_pipe);
    INTEL_STATE_WARN(dev, on && port_pipe == pch_transcoder,
                     "PCH HDMI %c enabled on transcoder %c, should be disabled\n", asrt_port_name(port),
                     pipe_name(pch_transcoder));
    INTEL_STATE_WARN(dev, dev->pch_type == PCH_IBEXPEAK && !on && port_pipe == PIPE_B,
                     "IBX PCH HDMI %c still using transcoder B\n", asrt_port_name(port));
}

void intel_assert_panel_regs_unlocked(vyra_device* dev, pipe pipe)
{
    // DDI devices are not expected here, so the call warns and leaves before any panel register is
    // looked up.
    if (vyra_warn_on(dev, INTEL_INFO(dev)->display.has_ddi,
                     "drm_WARN_ON(((&(dev_priv)->__info)->display.has_ddi))"))
        return;
    pps_reg control{0};
    vmod::pipe panel_pipe = INVALID_PIPE;
    asrt_panel_of(dev, pipe, &control, &panel_pipe);
    u32 val = intel_de_read(dev, control);
    // Writable while the panel is off, or once the unlock key is in.
    bool locked = (val & PANEL_POWER_ON) && field_get(PANEL_UNLOCK, val) != PANEL_UNLOCK_VALUE;
    // A locked sequencer matters only if its panel is on the pipe being checked: with the panel on
    // pipe A, a call for pipe B stays silent even while the registers are locked.
    INTEL_STATE_WARN(dev, panel_pipe == pipe && locked, "panel assertion failure, pipe %c regs locked\n",
                     pipe_name(pipe));
}

// Walks the connectors of the atomic state and keeps the encoder routed to the last one on this
// crtc. The count is of connectors: zero gives a warning and null, two give a warning and the
// later one's encoder. A single connector without a routed encoder gives null with no warning, so
// callers must test the result.
intel_encoder* intel_crtc_sole_encoder(display_atomic_state* state, const crtc_state* cstate)
{
    const intel_crtc* crtc = crtc_of_state(cstate);
    intel_encoder* encoder = nullptr;
    int count = 0;
    for (drm_kms_connector_entry* e : drm_atomic_connector_entries(&state->base)) {
        // Entries without a new state are skipped before their crtc is read.
        if (!e->new_state || e->new_state->crtc != &crtc->base)
            continue;
        drm_kms_encoder* routed = e->new_state->routed_encoder;
        encoder = routed ? to_intel_encoder(routed) : nullptr;
        count++;
    }
    if (count != 1)
        vyra_dev_warn(crtc_device(crtc), asrt_display_label, __LINE__, "%d encoders for pipe %c\n", count,
                      pipe_name(crtc->pipe));
    return encoder;
}

// Compares each connector's hardware state with the atomic state and the legacy encoder pointer. A
// null crtc selects the connectors that are attached to none, which are then expected to be off.
void intel_check_connector_state(display_atomic_state* state, intel_crtc* crtc)
{
    vyra_device* dev = to_vyra_device(state->base.dev);
    drm_kms_crtc* base_crtc = crtc ? &crtc->base : nullptr;
    const crtc_state* cstate = crtc ? intel_atomic_new_crtc_state(state, crtc) : nullptr;
    for (drm_kms_connector_entry* e : drm_atomic_connector_entries(&state->base)) {
        const drm_kms_connector_state* conn_state = e->new_state;
        if (!conn_state || conn_state->crtc != base_crtc)
            continue;
        driver_connector* connector = to_driver_connector(e->ptr);
        asrt_debug(dev, "[CONNECTOR:%u:%s]\n", connector->base.base.id, connector->base.name);
        drm_kms_encoder* routed = conn_state->routed_encoder;
        if (connector->get_hw_state(connector)) {
            // With no crtc state there is nothing further to compare, and the continue also keeps
            // the next line from following a null cstate.
            if (INTEL_STATE_WARN(dev, !cstate, "connector enabled without attached crtc\n"))
                continue;
            INTEL_STATE_WARN(dev, !cstate->hw.active, "connector is active, but attached crtc isn't\n");
            intel_encoder* own = connector->encoder;
            // The match assumes the connector has one encoder of its own, so connectors without
            // one and those on a DP MST encoder are left out.
            if (own && own->type != INTEL_OUTPUT_DP_MST) {
                INTEL_STATE_WARN(dev, routed != &own->base, "atomic encoder doesn't match attached encoder\n");
                INTEL_STATE_WARN(dev, own->base.crtc != conn_state->crtc,
                                 "attached encoder crtc differs from connector crtc\n");
            }
        } else {
            INTEL_STATE_WARN(dev, cstate && cstate->hw.active, "attached crtc is active, but connector isn't\n");
            INTEL_STATE_WARN(dev, !cstate && routed, "best encoder set without crtc!\n");
        }
        // Runs for connectors that are on and off alike, so a disabled connector must also agree
        // with its legacy pointer, including when both are null.
        INTEL_STATE_WARN(dev, routed != connector->base.encoder,
                         "connector's atomic encoder doesn't match legacy encoder\n");
    }
}

void intel_verify_shared_dpll(vyra_device* dev, intel_shared_dpll* pll, intel_crtc* crtc,
                              const crtc_state* new_cstate)
{
    asrt_debug(dev, "%s\n", pll->info->name);
    // Cleared first because the comparison at the end is a memcmp over the whole struct, where a
    // field the read did not fill would otherwise hold garbage.
    intel_dpll_hw_state hw_state{};
    bool active = intel_shared_dpll_read_hw_state(dev, pll, &hw_state);

    // For a PLL that may be switched off, three views must agree: the software on flag, the mask
    // of active pipes and the hardware. An always-on PLL may run with no user, so it is exempt.
    if (!(pll->info->flags & INTEL_DPLL_ALWAYS_ON)) {
        INTEL_STATE_WARN(dev, !pll->on && pll->active_mask, "pll in active use but not on in sw tracking\n");
        INTEL_STATE_WARN(dev, pll->on && !pll->active_mask, "pll is on but not used by any active pipe\n");
        INTEL_STATE_WARN(dev, pll->on != active, "pll on state mismatch (expected %i, found %i)\n", pll->on,
                         active);
    }

    // Without a crtc only the masks are compared: each active pipe must also hold a reference. An
    // active mask of 0x3 against references of 0x1 leaves 0x2 and warns. The return also keeps
    // crtc and new_cstate from being used below.
    if (!crtc) {
        INTEL_STATE_WARN(dev, pll->active_mask & ~pll->state.pipe_mask,
                         "more active pll users than references: 0x%x vs 0x%x\n", pll->active_mask,
                         pll->state.pipe_mask);
        return;
    }

    u32 pipe_mask = 1u << crtc->pipe;
    if (new_cstate->hw.active)
        INTEL_STATE_WARN(dev, !(pll->active_mask & pipe_mask),
                         "pll active mismatch (expected pipe %c in active mask 0x%x)\n", pipe_name(crtc->pipe),
                         pll->active_mask);
    else
        INTEL_STATE_WARN(dev, pll->active_mask & pipe_mask,
                         "pll active mismatch (didn't expect pipe %c in active mask 0x%x)\n",
                         pipe_name(crtc->pipe), pll->active_mask);
    // The reference is required whether or not the crtc is active: an inactive crtc can keep its
    // PLL reserved, but it must not appear in active_mask.
    INTEL_STATE_WARN(dev, !(pll->state.pipe_mask & pipe_mask), "pll enabled crtcs mismatch (expected 0x%x in 0x%x)\n",
                     pipe_mask, pll->state.pipe_mask);
    // The stored settings are compared only while software has the PLL on, since a stopped PLL
    // need not hold them.
    INTEL_STATE_WARN(dev, pll->on && __builtin_memcmp(&pll->state.hw_state, &hw_state, sizeof(hw_state)) != 0,
                     "pll hw state mismatch\n");
}

void intel_verify_mpllb(display_atomic_state* state, intel_crtc* crtc, const crtc_state* new_cstate)
{
    vyra_device* dev = crtc_device(crtc);
    // Only an active DG2 crtc that is not a bigjoiner slave is checked; the sole-encoder lookup
    // below would warn about a crtc that has no connector.
    if (!IS_PLATFORM(dev, INTEL_DG2) || !new_cstate->hw.active || new_cstate->bigjoiner_slave)
        return;
    intel_encoder* encoder = intel_crtc_sole_encoder(state, new_cstate);
    // Without an encoder there is no PHY to read.
    if (!encoder)
        return;
    mpllb_state hw;
    intel_snps_mpllb_read_state(encoder, &hw);
    const mpllb_state sw = intel_snps_mpllb_of(new_cstate);
    // Pairs each expected word with the one read back, so that every differing word gets its own
    // report under its own name instead of one verdict for the whole state.
    const struct {
        const char* name;
        u32 expected, found;
    } words[] = {
        {"MPLLB:mpllb_cp", sw.mpllb_cp, hw.mpllb_cp},
        {"MPLLB:mpllb_div", sw.mpllb_div, hw.mpllb_div},
        {"MPLLB:mpllb_div2", sw.mpllb_div2, hw.mpllb_div2},
        {"MPLLB:mpllb_fracn1", sw.mpllb_fracn1, hw.mpllb_fracn1},
        {"MPLLB:mpllb_fracn2", sw.mpllb_fracn2, hw.mpllb_fracn2},
        {"MPLLB:mpllb_sscen", sw.mpllb_sscen, hw.mpllb_sscen},
        {"MPLLB:mpllb_sscstep", sw.mpllb_sscstep, hw.mpllb_sscstep},
        {"MPLLB:ref_control", sw.ref_control, hw.ref_control},
    };
    for (const auto& w : words)
        if (w.expected != w.found)
            crtc_config_report_mismatch(false, crtc, w.name, "(expected 0x%08x, found 0x%08x)", w.expected, w.found);
}

}  // namespace vmod
