// The outputs of each platform, created at display initialisation, and the
// CRTCs and clone partners each encoder may have.
#include "drivers/gpu/drm/vyra/display/g4x_dp.h"
#include "drivers/gpu/drm/vyra/display/icl_dsi.h"
#include "drivers/gpu/drm/vyra/display/intel_bios.h"
#include "drivers/gpu/drm/vyra/display/intel_crt.h"
#include "drivers/gpu/drm/vyra/display/intel_crtc.h"
#include "drivers/gpu/drm/vyra/display/intel_ddi_outputs.h"
#include "drivers/gpu/drm/vyra/display/intel_ddi_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_lvds.h"
#include "drivers/gpu/drm/vyra/display/intel_output_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_outputs.h"
#include "drivers/gpu/drm/vyra/display/intel_sdvo.h"
#include "drivers/gpu/drm/vyra/intel_pch.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_reg.h"

#include <drm/drm_mode_config.h>
#include <drm/drm_print.h>

namespace vmod {

namespace {

// Binds only to a braced list or array of ports, with N deduced from it, so a platform's port set
// is written once at the call and no count can drift from it. The ports are set up in list order.
// There is no detect-bit test here: each listed port goes straight to intel_ddi_output_init.
template <usize N>
void outputs_ddi(vyra_device* dev, const port (&ports)[N])
{
    for (port p : ports)
        intel_ddi_output_init(dev, p);
}

// Fits only registers that carry the detect flag in bit 2, as the SDVO, HDMI and DisplayPort ports
// do. The PCH LVDS port flags its panel in bit 1 (LVDS_DETECTED), so this test would misread it.
bool outputs_detected(vyra_device* dev, output_port_reg reg) { return intel_de_read(dev, reg) & PORT_DETECTED; }

// Ports are probed from hardware straps instead of a fixed list. Port A reports through its own
// buffer control register, while B, C, D and F share SFUSE_STRAP.
void outputs_haswell_family(vyra_device* dev)
{
    if (intel_ddi_crt_present(dev))
        intel_crt_output_init(dev);
    if (intel_de_read(dev, DDI_BUF_CTL(PORT_A)) & DDI_INIT_DISPLAY_DETECTED)
        intel_ddi_output_init(dev, PORT_A);
    // Read once and tested four times, so the four decisions rest on the same value.
    u32 found = intel_de_read(dev, SFUSE_STRAP);
    if (found & SFUSE_STRAP_DDIB_DETECTED)
        intel_ddi_output_init(dev, PORT_B);
    if (found & SFUSE_STRAP_DDIC_DETECTED)
        intel_ddi_output_init(dev, PORT_C);
    if (found & SFUSE_STRAP_DDID_DETECTED)
        intel_ddi_output_init(dev, PORT_D);
    if (found & SFUSE_STRAP_DDIF_DETECTED)
        intel_ddi_output_init(dev, PORT_F);
}

void outputs_pch(vyra_device* dev)
{
    intel_lvds_output_init(dev);
    intel_crt_output_init(dev);

    // Taken before the port D probes because it suppresses only HDMI D. DP D further down depends
    // on its own detect bit alone.
    bool dpd_is_edp = intel_dp_port_wired_as_edp(dev, PORT_D);
    // The detect bit is not enough on IRONLAKE, where a fuse can disable port A; FUSE_STRAP is
    // read only on that platform.
    if (INTEL_INFO(dev)->is_mobile && outputs_detected(dev, CPU_EDP_PORT) &&
        !(IS_PLATFORM(dev, INTEL_IRONLAKE) && (intel_de_read(dev, FUSE_STRAP) & ILK_EDP_A_DISABLE)))
        g4x_dp_output_init(dev, CPU_EDP_PORT, PORT_A);

    if (outputs_detected(dev, PCH_HDMIB)) {
        // SDVO and HDMI share the port's register; DP B only without SDVO.
        if (!intel_sdvo_output_init(dev, PCH_HDMIB, PORT_B)) {
            g4x_hdmi_output_init(dev, PCH_HDMIB, PORT_B);
            if (outputs_detected(dev, PCH_DP_B))
                g4x_dp_output_init(dev, PCH_DP_B, PORT_B);
        }
    }
    // HDMI and DisplayPort have separate registers and detect bits here, so port C can end up with
    // an output of both kinds.
    if (outputs_detected(dev, PCH_HDMIC))
        g4x_hdmi_output_init(dev, PCH_HDMIC, PORT_C);
    if (!dpd_is_edp && outputs_detected(dev, PCH_HDMID))
        g4x_hdmi_output_init(dev, PCH_HDMID, PORT_D);
    if (outputs_detected(dev, PCH_DP_C))
        g4x_dp_output_init(dev, PCH_DP_C, PORT_C);
    if (outputs_detected(dev, PCH_DP_D))
        g4x_dp_output_init(dev, PCH_DP_D, PORT_D);
}

// One VALLEYVIEW/CHERRYVIEW port: DisplayPort first (an eDP panel only when
// that succeeds), then HDMI unless the port is an eDP panel's.
void outputs_vlv_port(vyra_device* dev, output_port_reg dp_reg, output_port_reg hdmi_reg, port p, bool edp_test)
{
    bool listed = intel_bios_port_in_vbt(dev, p);
    // With edp_test false the port is never treated as eDP, so a listed port gets both a
    // DisplayPort and an HDMI attempt.
    bool edp = edp_test && intel_dp_port_wired_as_edp(dev, p);
    // A VBT entry counts as much as the detect bit. When neither is there, DisplayPort is not
    // tried and edp keeps its value, so a port wired as eDP still gets no HDMI output.
    if (outputs_detected(dev, dp_reg) || listed) {
        bool made = g4x_dp_output_init(dev, dp_reg, p);
        // If the eDP set-up fails, edp drops to false and the HDMI attempt below becomes possible
        // again.
        edp = edp && made;
    }
    if ((outputs_detected(dev, hdmi_reg) || listed) && !edp)
        g4x_hdmi_output_init(dev, hdmi_reg, p);
}

void outputs_vlv(vyra_device* dev)
{
    const device_info_record& info = *INTEL_INFO(dev);
    if (IS_PLATFORM(dev, INTEL_VALLEYVIEW) && dev->vbt.int_crt_support)
        intel_crt_output_init(dev);
    outputs_vlv_port(dev, GMCH_DP_B(info), GEN3_SDVOB(info), PORT_B, true);
    outputs_vlv_port(dev, GMCH_DP_C(info), GEN3_SDVOC(info), PORT_C, true);
    if (IS_PLATFORM(dev, INTEL_CHERRYVIEW))
        outputs_vlv_port(dev, GMCH_DP_D(info), CHV_HDMID(info), PORT_D, false);
    vlv_dsi_output_init(dev);
}

void outputs_gen3_gen4(vyra_device* dev)
{
    const device_info_record& info = *INTEL_INFO(dev);
    const output_port_reg sdvob = GEN3_SDVOB(info);
    const output_port_reg sdvoc = GEN3_SDVOC(info);
    if (info.is_mobile)
        intel_lvds_output_init(dev);
    intel_crt_output_init(dev);

    bool found = false;
    if (outputs_detected(dev, sdvob)) {
        drm_debug_print(DRM_DBG_CAT_KMS, "probing SDVOB\n");
        found = intel_sdvo_output_init(dev, sdvob, PORT_B);
        // Reached only when the SDVO probe failed, since SDVO and HDMI use the same register. DP B
        // is then tried without looking at its own detect bit, unlike DP D below.
        if (!found && IS_G4X(dev)) {
            drm_debug_print(DRM_DBG_CAT_KMS, "probing HDMI on SDVOB\n");
            g4x_hdmi_output_init(dev, sdvob, PORT_B);
            g4x_dp_output_init(dev, GMCH_DP_B(info), PORT_B);
        }
    }
    // SDVO C is wired only beside SDVO B.
    if (outputs_detected(dev, sdvob)) {
        drm_debug_print(DRM_DBG_CAT_KMS, "probing SDVOC\n");
        found = intel_sdvo_output_init(dev, sdvoc, PORT_C);
    }
    // By now found speaks for port C: the SDVO C probe overwrote B's result, or B was not detected
    // and it is still false. For example, on G4X with SDVO on B, a failed SDVO C probe and C's
    // detect bit set, found goes true, then false, and port C gets HDMI and DisplayPort.
    if (!found && outputs_detected(dev, sdvoc) && IS_G4X(dev)) {
        drm_debug_print(DRM_DBG_CAT_KMS, "probing HDMI on SDVOC\n");
        g4x_hdmi_output_init(dev, sdvoc, PORT_C);
        g4x_dp_output_init(dev, GMCH_DP_C(info), PORT_C);
    }
    if (IS_G4X(dev) && outputs_detected(dev, GMCH_DP_D(info)))
        g4x_dp_output_init(dev, GMCH_DP_D(info), PORT_D);
    if (info.display.supports_tv)
        intel_tv_output_init(dev);
}

// The first matching branch wins, so the order matters. Named platforms stand before the version
// ranges that would also catch them: ELKHARTLAKE, tested after ver == 11, would be given ports E
// and F too. The DDI test likewise precedes the PCH test, because Haswell-type devices have a PCH
// as well. A device that matches nothing, such as a non-DDI one with PCH_NOP that no later branch
// takes, gets no outputs.
void outputs_create(vyra_device* dev)
{
    const u32 ver = DISPLAY_VER(dev);
    if (IS_PLATFORM(dev, INTEL_DG2)) {
        outputs_ddi(dev, {PORT_A, PORT_B, PORT_C, PORT_H});
    } else if (IS_PLATFORM(dev, INTEL_ALDERLAKE_P)) {
        outputs_ddi(dev, {PORT_A, PORT_B, PORT_D, PORT_E, PORT_F, PORT_G});
    } else if (IS_PLATFORM(dev, INTEL_ALDERLAKE_S)) {
        outputs_ddi(dev, {PORT_A, PORT_D, PORT_E, PORT_F, PORT_G});
    } else if (IS_PLATFORM(dev, INTEL_ROCKETLAKE) || IS_PLATFORM(dev, INTEL_DG1)) {
        outputs_ddi(dev, {PORT_A, PORT_B, PORT_D, PORT_E});
    } else if (ver >= 12) {
        outputs_ddi(dev, {PORT_A, PORT_B, PORT_D, PORT_E, PORT_F, PORT_G, PORT_H, PORT_I});
        icl_dsi_output_init(dev);
    } else if (IS_PLATFORM(dev, INTEL_ELKHARTLAKE) || IS_PLATFORM(dev, INTEL_JASPERLAKE)) {
        outputs_ddi(dev, {PORT_A, PORT_B, PORT_C, PORT_D});
        icl_dsi_output_init(dev);
    } else if (ver == 11) {
        outputs_ddi(dev, {PORT_A, PORT_B, PORT_C, PORT_D, PORT_E, PORT_F});
        icl_dsi_output_init(dev);
    } else if (IS_PLATFORM(dev, INTEL_BROXTON) || IS_PLATFORM(dev, INTEL_GEMINILAKE)) {
        outputs_ddi(dev, {PORT_A, PORT_B, PORT_C});
        vlv_dsi_output_init(dev);
    } else if (ver >= 9) {
        outputs_ddi(dev, {PORT_A, PORT_B, PORT_C, PORT_D, PORT_E});
    } else if (INTEL_INFO(dev)->display.has_ddi) {
        outputs_haswell_family(dev);
    } else if (dev->pch_type != PCH_NONE && dev->pch_type != PCH_NOP) {
        outputs_pch(dev);
    } else if (IS_VLV_OR_CHV(dev)) {
        outputs_vlv(dev);
    } else if (IS_PLATFORM(dev, INTEL_PINEVIEW)) {
        intel_lvds_output_init(dev);
        intel_crt_output_init(dev);
    } else if (ver == 3 || ver == 4) {
        outputs_gen3_gen4(dev);
    } else if (ver == 2) {
        if (IS_PLATFORM(dev, INTEL_I85X))
            intel_lvds_output_init(dev);
        intel_crt_output_init(dev);
        intel_dvo_output_init(dev);
    }
}

// Translates hardware pipes into DRM CRTC bits, which follow the CRTC's index and not its pipe
// number. If only pipes 0 and 2 have CRTCs, at indexes 0 and 1, a pipe_mask of 0b101 becomes
// 0b011. The CRTCs must already be on the list, or the mask stays 0.
u32 outputs_possible_crtcs(vyra_device* dev, const intel_encoder* encoder)
{
    u32 mask = 0;
    for (drm_kms_crtc* base : drm_list_entries(&dev->drm.mode_config.crtc_list, &drm_kms_crtc::head))
        if (encoder->pipe_mask & (1u << to_intel_crtc(base)->pipe))
            mask |= drm_crtc_mask(base);
    return mask;
}

u32 outputs_possible_clones(vyra_device* dev, const intel_encoder* encoder)
{
    u32 mask = 0;
    for (drm_kms_encoder* base : drm_list_entries(&dev->drm.mode_config.encoder_list, &drm_kms_encoder::head)) {
        const intel_encoder* other = to_intel_encoder(base);
        // Cloning needs consent from both sides: each encoder's cloneable mask must hold the
        // other's type bit, which keeps the relation symmetric. An encoder always includes itself,
        // so its mask is not empty even when cloneable is 0.
        bool clone = other == encoder || ((encoder->cloneable & (1u << other->type)) &&
                                          (other->cloneable & (1u << encoder->type)));
        if (clone)
            mask |= drm_encoder_mask(base);
    }
    return mask;
}

}  // namespace

bool intel_ddi_crt_present(vyra_device* dev)
{
    if (IS_SUBPLATFORM(dev, INTEL_HASWELL, INTEL_SUBPLATFORM_ULT) ||
        IS_SUBPLATFORM(dev, INTEL_BROADWELL, INTEL_SUBPLATFORM_ULT))
        return false;
    // The strap is consulted only on an LPT-H PCH; elsewhere its disable bit has no say.
    if (intel_pch_id_is_lpt_h(dev->pch_id) && (intel_de_read(dev, SFUSE_STRAP) & SFUSE_STRAP_CRT_DISABLED))
        return false;
    // Port A's four lanes take the analog port's.
    if (intel_de_read(dev, DDI_BUF_CTL(PORT_A)) & DDI_A_4_LANES)
        return false;
    // The VBT comes last, so it can deny an analog port the hardware allows but cannot bring back
    // one ruled out above.
    return dev->vbt.int_crt_support;
}

// Creation must finish before the masks are filled, because each clone mask is built from the
// whole encoder list. Filling it as encoders appear would leave later partners out of the earlier
// encoders' masks.
void intel_outputs_setup(vyra_device* dev)
{
    outputs_create(dev);
    for (drm_kms_encoder* base : drm_list_entries(&dev->drm.mode_config.encoder_list, &drm_kms_encoder::head)) {
        intel_encoder* encoder = to_intel_encoder(base);
        base->possible_crtcs = outputs_possible_crtcs(dev, encoder);
        base->possible_clones = outputs_possible_clones(dev, encoder);
    }
}

}  // namespace vmod
