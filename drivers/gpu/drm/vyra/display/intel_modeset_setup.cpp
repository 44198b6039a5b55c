// Reading the display state back from the hardware and repairing what the
// driver cannot keep: planes on the wrong pipe, encoders with connectors
// but no pipe, pipes without encoders, PLLs no pipe uses.
#include "drivers/gpu/drm/vyra/display/intel_modeset_setup.h"

#include "drivers/gpu/drm/vyra/display/intel_atomic.h"
#include "drivers/gpu/drm/vyra/display/intel_bw.h"
#include "drivers/gpu/drm/vyra/display/intel_cdclk.h"
#include "drivers/gpu/drm/vyra/display/intel_clock_gating_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_crtc.h"
#include "drivers/gpu/drm/vyra/display/intel_crtc_state.h"
#include "drivers/gpu/drm/vyra/display/intel_ddi.h"
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_dpll_mgr.h"
#include "drivers/gpu/drm/vyra/display/intel_fbc.h"
#include "drivers/gpu/drm/vyra/display/intel_link_m_n.h"
#include "drivers/gpu/drm/vyra/display/intel_opregion.h"
#include "drivers/gpu/drm/vyra/display/intel_output_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_pipe_enable.h"
#include "drivers/gpu/drm/vyra/display/intel_pipe_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_color_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_pm.h"
#include "drivers/gpu/drm/vyra/display/intel_transcoder.h"
#include "drivers/gpu/drm/vyra/display/intel_vga.h"
#include "drivers/gpu/drm/vyra/display/skl_watermark.h"
#include "drivers/gpu/drm/vyra/intel_pch.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_atomic_helper.h>
#include <drm/drm_atomic.h>
#include <drm/drm_atomic_state_helper.h>
#include <drm/drm_connector.h>
#include <drm/drm_mode_object.h>
#include <drm/drm_modes.h>
#include <drm/drm_print.h>
#include <drm/drm_property.h>
#include <drm/drm_vblank.h>
#include <drm/drm_mode_config.h>
#include <vantu/errno.h>
#include <vantu/string.h>

namespace vmod {

namespace {

const char* hwro_onoff(bool on) { return on ? "enabled" : "disabled"; }

// Gets from the generic state head to the structure that embeds it. Null while the object has no
// state yet, which is why each user of the three wrappers below tests the pointer first.
template <typename T>
T* hwro_head_state(intel_global_object* obj, intel_global_state_head T::*member)
{
    return obj->state ? container_of(obj->state, member) : nullptr;
}

intel_cdclk_global_state* hwro_cdclk(vyra_device* dev) { return hwro_head_state(&dev->cdclk.obj, &intel_cdclk_global_state::base); }
intel_dbuf_global_state* hwro_dbuf(vyra_device* dev) { return hwro_head_state(&dev->dbuf.obj, &intel_dbuf_global_state::base); }
intel_bw_global_state* hwro_bw(vyra_device* dev) { return hwro_head_state(&dev->bw.obj, &intel_bw_global_state::base); }

auto hwro_crtcs(vyra_device* dev) { return drm_list_entries(&dev->drm.mode_config.crtc_list, &drm_kms_crtc::head); }
auto hwro_planes(vyra_device* dev) { return drm_list_entries(&dev->drm.mode_config.plane_list, &drm_kms_plane::head); }
auto hwro_encoders(vyra_device* dev) { return drm_list_entries(&dev->drm.mode_config.encoder_list, &drm_kms_encoder::head); }
auto hwro_connectors(vyra_device* dev)
{
    return drm_list_entries(&dev->drm.mode_config.connector_list, &drm_kms_connector::head);
}

// Warns as well as answering, so a pipe number that the device lacks shows up in the log. Callers
// skip the object concerned.
bool hwro_pipe_valid(vyra_device* dev, pipe p)
{
    // The range tests come first and short-circuit, so the shift is only evaluated with an
    // in-range pipe number.
    return !vyra_warn_on(dev, p < PIPE_A || p >= VYRA_MAX_PIPES || !(INTEL_INFO(dev)->pipe_mask & (1u << p)),
                         "drm_WARN_ON(!((&(dev_priv)->__info)->pipe_mask & ((((1UL))) << (pipe))))");
}

// Early register workarounds.
void hwro_early_workarounds(vyra_device* dev)
{
    u32 ver = DISPLAY_VER(dev);
    // A clear mask of 0 with a set mask of one bit leaves the other bits of the register as they
    // were.
    if (ver >= 10 && ver <= 12)
        intel_de_rmw(dev, GEN9_CLKGATE_DIS_0, 0, 1u << 27);
    if (IS_PLATFORM(dev, INTEL_HASWELL))
        intel_de_rmw(dev, CHICKEN_PAR1_1, 0, 1u << 14);
    if (IS_PLATFORM(dev, INTEL_KABYLAKE) || IS_PLATFORM(dev, INTEL_COFFEELAKE) || IS_PLATFORM(dev, INTEL_COMETLAKE)) {
        u32 old = intel_de_read(dev, CHICKEN_PAR1_1);
        // Written only when the bit is not already set.
        if ((old | 1u << 22) != old)
            intel_de_write(dev, CHICKEN_PAR1_1, old | 1u << 22);
        old = intel_de_read(dev, CHICKEN_PAR1_1_2);
        // Replaces the two-bit field at bits 13 and 14 with binary 10: an old value of 0x2000
        // becomes 0x4000, and bits outside the field are kept.
        u32 val = (old & ~0x6000u) | 0x4000u;
        if (val != old)
            intel_de_write(dev, CHICKEN_PAR1_1_2, val);
    }
}

void ibx_pch_ports_sanitize(vyra_device* dev)
{
    pch_port_pipe_select_sanitize(dev, PCH_DP_B, PORT_B, pch_port_kind::dp);
    pch_port_pipe_select_sanitize(dev, PCH_DP_C, PORT_C, pch_port_kind::dp);
    pch_port_pipe_select_sanitize(dev, PCH_DP_D, PORT_D, pch_port_kind::dp);
    pch_port_pipe_select_sanitize(dev, PCH_HDMIB, PORT_B, pch_port_kind::hdmi);
    pch_port_pipe_select_sanitize(dev, PCH_HDMIC, PORT_C, pch_port_kind::hdmi);
    pch_port_pipe_select_sanitize(dev, PCH_HDMID, PORT_D, pch_port_kind::hdmi);
}

// Rebuilds each CRTC's software state from the registers. It has to precede the plane, encoder and
// connector readouts, because those add their bits and configuration to the states that are
// cleared here.
void hwro_crtcs_read(vyra_device* dev)
{
    u8 active_pipes = 0;
    for (drm_kms_crtc* base : hwro_crtcs(dev)) {
        intel_crtc* crtc = to_intel_crtc(base);
        crtc_state* cs = crtc->current_state;

        // The old state's references are dropped before the clear overwrites the pointers to them;
        // in the other order they would leak.
        drm_atomic_helper_crtc_state_teardown(&cs->uapi);
        intel_crtc_state_put_hw_blobs(cs);
        crtc_state_clear_to_defaults(cs, crtc);
        crtc->base.state = &cs->uapi;

        intel_crtc_read_pipe_config(crtc, cs);
        // The hardware has no separate notion of enabled but inactive, so both flags take the
        // value that was read.
        cs->hw.enable = cs->hw.active;
        crtc->base.enabled = cs->hw.enable;
        crtc->active = cs->hw.active;
        // One bit per pipe: with pipes A and C running the mask becomes 0b101, or 5.
        if (cs->hw.active)
            active_pipes |= static_cast<u8>(1u << crtc->pipe);
        drm_debug_print(DRM_DBG_CAT_KMS, "[CRTC:%d:%s] hw state readout: %s\n", crtc->base.base.id, crtc->base.name,
                        hwro_onoff(cs->hw.active));
    }
    // The same mask is kept in three places. hwro_crtc_disable_noatomic clears a pipe's bit in
    // each of them, and a change to one must be made to the others.
    dev->display_core.active_pipes = active_pipes;
    if (intel_cdclk_global_state* c = hwro_cdclk(dev))
        c->active_pipes = active_pipes;
    if (intel_dbuf_global_state* d = hwro_dbuf(dev))
        d->active_pipes = active_pipes;
}

// Records which planes are scanning out, and on which pipe. The plane is credited to the pipe that
// the hardware reports, which need not be plane->pipe.
void hwro_planes_read(vyra_device* dev)
{
    for (drm_kms_plane* base : hwro_planes(dev)) {
        intel_plane* plane = to_intel_plane(base);
        pipe p = PIPE_A;
        bool visible = plane->hook_read_hw_state(plane, &p);
        // A plane with an unusable pipe is left out altogether: neither its visible flag nor any
        // plane mask changes.
        if (!hwro_pipe_valid(dev, p))
            continue;
        intel_crtc* crtc = intel_crtc_for_pipe(dev, p);
        if (!crtc)
            continue;
        to_plane_state(base->state)->uapi.visible = visible;
        crtc_state* cs = crtc->current_state;
        if (visible)
            cs->uapi.plane_mask |= drm_plane_mask(base);
        else
            cs->uapi.plane_mask &= ~drm_plane_mask(base);
        drm_debug_print(DRM_DBG_CAT_KMS, "[PLANE:%d:%s] hw state readout: %s, pipe %c\n", base->base.id, base->name,
                        hwro_onoff(visible), pipe_name(p));
    }
    // A second pass, because a CRTC's derived masks can only be computed once every plane has set
    // or cleared its bit in uapi.plane_mask.
    for (drm_kms_crtc* base : hwro_crtcs(dev))
        crtc_state_plane_masks_from_uapi(to_intel_crtc(base)->current_state);
}

// Links each running encoder to its CRTC and lets it complete that CRTC's state. The base->crtc
// link set here is what the connector readout and both sanitising passes go by.
void hwro_encoders_read(vyra_device* dev)
{
    for (drm_kms_encoder* base : hwro_encoders(dev)) {
        intel_encoder* encoder = to_intel_encoder(base);
        pipe p = PIPE_A;
        crtc_state* cs = nullptr;
        // An encoder without a readout hook counts as off.
        bool on = encoder->read_hw_state && encoder->read_hw_state(encoder, &p);
        if (on && hwro_pipe_valid(dev, p) && intel_crtc_for_pipe(dev, p)) {
            intel_crtc* crtc = intel_crtc_for_pipe(dev, p);
            cs = crtc->current_state;
            base->crtc = &crtc->base;
            if (encoder->read_config)
                encoder->read_config(encoder, cs);
            // Runs after read_config, so that the derived values take in what the encoder has just
            // filled in.
            crtc_state_derive_from_readout(cs);
            // The encoder is linked to the master CRTC only, so the linked slave's state has to be
            // filled from here as well.
            if (cs->bigjoiner) {
                vyra_warn_on(dev, cs->bigjoiner_slave, "WARN_ON(crtc_state->bigjoiner_slave)");
                if (intel_crtc* slave = cs->bigjoiner_linked_crtc) {
                    if (encoder->read_config)
                        encoder->read_config(encoder, slave->current_state);
                    crtc_state_derive_from_readout(slave->current_state);
                }
            }
        } else {
            // Also reached when the encoder claims to be on but names a pipe that cannot be used;
            // it is then treated as off and keeps no CRTC link.
            on = false;
            base->crtc = nullptr;
        }
        // Called in both cases; the state passed is null when the encoder is off.
        if (encoder->sync_sw_state)
            encoder->sync_sw_state(encoder, cs);
        drm_debug_print(DRM_DBG_CAT_KMS, "[ENCODER:%d:%s] hw state readout: %s, pipe %c\n", base->base.id,
                        base->name, hwro_onoff(on), pipe_name(p));
    }
}

// Follows connector to encoder to CRTC, so it depends on the links left by hwro_encoders_read.
void hwro_connectors_read(vyra_device* dev)
{
    for (drm_kms_connector* base : hwro_connectors(dev)) {
        driver_connector* connector = to_driver_connector(base);
        bool on = connector->get_hw_state && connector->get_hw_state(connector);
        // A connector that reports on without having an encoder is recorded as off.
        if (on && connector->encoder) {
            base->dpms = DRM_MODE_DPMS_ON;
            intel_encoder* encoder = connector->encoder;
            base->encoder = &encoder->base;
            if (drm_kms_crtc* crtc = encoder->base.crtc) {
                crtc_state* cs = to_intel_crtc(crtc)->current_state;
                // The masks are only filled for a running pipe. A connector on an inactive CRTC
                // keeps its encoder link, and hwro_encoder_sanitize deals with that mismatch
                // later.
                if (cs->hw.active) {
                    cs->uapi.connector_mask |= drm_connector_mask(base);
                    cs->uapi.encoder_mask |= drm_encoder_mask(&encoder->base);
                }
            }
        } else {
            on = false;
            base->dpms = DRM_MODE_DPMS_OFF;
            base->encoder = nullptr;
        }
        drm_debug_print(DRM_DBG_CAT_KMS, "[CONNECTOR:%d:%s] hw state readout: %s\n", base->base.id, base->name,
                        hwro_onoff(on));
    }
}

// With two pixels per clock, half the pixel rate is enough, rounded up so that the clock never
// falls short: 148501 kHz needs 74251 kHz. Otherwise the clock must match the pixel rate.
int hwro_plane_min_cdclk(const crtc_state* cs)
{
    vyra_device* dev = crtc_device(crtc_of_state(cs));
    if (cs->double_wide || DISPLAY_VER(dev) >= 10)
        return (cs->pixel_rate + 1) / 2;
    return cs->pixel_rate;
}

// Publishes one CRTC's readout: first to its own uapi state, then to the device-wide clock and
// bandwidth states. A bigjoiner master does this for its slave too, so it must not be called for
// the slave itself.
void hwro_crtc_globals(vyra_device* dev, intel_crtc* crtc, crtc_state* cs)
{
    if (cs->hw.active) {
        cs->from_firmware = true;
        intel_crtc_latch_timings(cs);
        cs->uapi.enable = cs->hw.enable;
        cs->uapi.active = cs->hw.active;
        // The mode goes through the helper, not a plain copy, because the uapi state also carries
        // the mode as a property blob that must match it.
        vyra_warn_on(dev, drm_atomic_set_mode_for_crtc(&cs->uapi, &cs->hw.mode) < 0,
                     "drm_WARN_ON(drm_atomic_set_mode_for_crtc(&crtc_state->uapi, &crtc_state->hw.mode) < 0)");
        cs->uapi.adjusted_mode = cs->hw.adjusted_mode;
        cs->uapi.scaling_filter_value = cs->hw.scaling_filter;
        drm_property_blob_swap(&cs->uapi.degamma_lut_blob, cs->hw.degamma_lut);
        drm_property_blob_swap(&cs->uapi.gamma_lut_blob, cs->hw.gamma_lut);
        drm_property_blob_swap(&cs->uapi.ctm_blob, cs->hw.ctm);
    }

    for (drm_kms_plane* base : hwro_planes(dev)) {
        intel_plane* plane = to_intel_plane(base);
        if (plane->pipe != crtc->pipe)
            continue;
        const plane_state* ps = to_plane_state(base->state);
        if (!ps->uapi.visible)
            continue;
        // Counts four bytes per pixel whatever the plane's real format is: a pixel rate of 148500
        // kHz gives 594000.
        cs->data_rate[plane->id] = static_cast<u32>(cs->pixel_rate) * 4;
        if (plane->hook_min_cdclk) {
            // The hook serves only as a sign that the plane has a clock requirement; the number
            // comes from the pipe's pixel rate.
            cs->min_cdclk[plane->id] = hwro_plane_min_cdclk(cs);
            drm_debug_print(DRM_DBG_CAT_KMS, "[PLANE:%d:%s] min_cdclk %d kHz\n", base->base.id, base->name,
                            cs->min_cdclk[plane->id]);
        }
    }

    // An inactive pipe stores zero, so it puts no demand on the shared clock. A negative result is
    // warned about and stored as zero too.
    int min_cdclk = 0;
    if (cs->hw.active) {
        min_cdclk = intel_crtc_min_cdclk(cs);
        if (vyra_warn_on(dev, min_cdclk < 0, "drm_WARN_ON(min_cdclk < 0)"))
            min_cdclk = 0;
    }
    if (intel_cdclk_global_state* c = hwro_cdclk(dev)) {
        c->min_cdclk[crtc->pipe] = min_cdclk;
        c->pipe_min_voltage[crtc->pipe] = cs->min_voltage_level;
    }
    // Comes after the plane loop, so the data rates are already in the state that is handed over.
    if (intel_bw_global_state* bw = hwro_bw(dev))
        intel_bw_crtc_update(bw, cs);
    if (cs->has_pch_encoder)
        intel_fdi_dotclock_check(dev, cs);

    // The caller skips slaves, so their share of the global state is filled in here, from the
    // master's finished state.
    if (cs->bigjoiner && cs->hw.active && cs->bigjoiner_linked_crtc) {
        intel_crtc* slave = cs->bigjoiner_linked_crtc;
        crtc_state* ss = slave->current_state;
        // A non-zero result means that the copy failed; the slave's global entries are then left
        // as they were.
        if (crtc_state_copy_bigjoiner_master(ss, cs))
            return;
        slave->base.mode = crtc->base.mode;
        if (intel_cdclk_global_state* c = hwro_cdclk(dev)) {
            // The slave takes over the master's clock and voltage figures instead of having its
            // own worked out.
            c->min_cdclk[slave->pipe] = min_cdclk;
            c->pipe_min_voltage[slave->pipe] = cs->min_voltage_level;
        }
        for (drm_kms_plane* base : hwro_planes(dev)) {
            intel_plane* plane = to_intel_plane(base);
            // Writes zero for hidden planes, where the master's loop leaves their entries alone.
            if (plane->pipe == slave->pipe)
                ss->data_rate[plane->id] = to_plane_state(base->state)->uapi.visible ? ss->pixel_rate * 4 : 0;
        }
        if (intel_bw_global_state* bw = hwro_bw(dev))
            intel_bw_crtc_update(bw, ss);
        drm_crtc_vblank_set_timing(&slave->base, &ss->hw.adjusted_mode);
    }
}

// *first is written only when the result is true, so the caller must initialise it.
bool hwro_encoder_has_connectors(vyra_device* dev, intel_encoder* encoder, drm_kms_connector** first)
{
    for (drm_kms_connector* base : hwro_connectors(dev))
        if (base->encoder == &encoder->base) {
            *first = base;
            return true;
        }
    return false;
}

// Shuts down an encoder that has a connector but no running pipe. It may clear the encoder's CRTC
// link, and the CRTC pass that follows turns off pipes that have lost their encoders that way.
void hwro_encoder_sanitize(vyra_device* dev, intel_encoder* encoder)
{
    drm_kms_connector* connector = nullptr;
    bool has_connectors = hwro_encoder_has_connectors(dev, encoder, &connector);
    crtc_state* cs = encoder->base.crtc ? to_intel_crtc(encoder->base.crtc)->current_state : nullptr;
    bool has_active_pipe = cs && cs->hw.active;

    // A PLL is assigned but the port clock reads 0, so the pipe is treated as inactive although it
    // runs. If a connector is attached, the block below then unlinks the encoder, and
    // hwro_crtc_sanitize switches the pipe off when no other encoder uses it.
    if (cs && cs->hw.active && IS_PLATFORM(dev, INTEL_SANDYBRIDGE) && cs->shared_dpll && cs->port_clock == 0) {
        drm_debug_print(DRM_DBG_CAT_KMS, "BIOS has misprogrammed the hardware. Disabling pipe %c\n",
                        pipe_name(crtc_of_state(cs)->pipe));
        has_active_pipe = false;
    }

    if (has_connectors && !has_active_pipe) {
        drm_debug_print(DRM_DBG_CAT_KMS, "[ENCODER:%d:%s] has active connectors but no active pipe!\n",
                        encoder->base.base.id, encoder->base.name);
        // The hooks need a CRTC state to work from. Without a CRTC there is nothing to pass them,
        // and only the software links are cleared.
        if (cs) {
            drm_debug_print(DRM_DBG_CAT_KMS, "[ENCODER:%d:%s] manually disabled\n", encoder->base.base.id,
                            encoder->base.name);
            drm_kms_connector_state* conn_state = connector->state;
            drm_kms_encoder* routed = conn_state->routed_encoder;
            // The connector state's routing is not yet synchronised with the hardware at this
            // point, so this encoder is put in for the length of the hooks and the old value is
            // restored afterwards. The hooks get null for the atomic state, since no update is in
            // progress.
            conn_state->routed_encoder = &encoder->base;
            if (encoder->disable_output)
                encoder->disable_output(nullptr, encoder, cs, conn_state);
            if (encoder->finish_disable)
                encoder->finish_disable(nullptr, encoder, cs, conn_state);
            conn_state->routed_encoder = routed;
        }
        encoder->base.crtc = nullptr;
        connector->dpms = DRM_MODE_DPMS_OFF;
        connector->encoder = nullptr;
    }

    (void)intel_opregion_encoder_power_notify(&encoder->base, static_cast<intel_output_type>(encoder->type),
                                              encoder->port, has_connectors && has_active_pipe);
    // Comes after the shutdown above, so an encoder that was just disabled is looked at in its
    // final state.
    if (INTEL_INFO(dev)->display.has_ddi || DISPLAY_VER(dev) >= 9)
        intel_ddi_gate_unused_clocks(encoder);
}

// Puts the driver's own frame start delay in place of whatever the firmware left, on the CPU
// transcoder and, where one is in use, on the PCH side with the same value. Each write replaces
// the delay field alone.
void hwro_frame_start_delay(vyra_device* dev, const crtc_state* cs)
{
    transcoder t = cs->cpu_transcoder;
    u32 delay = intel_framestart_delay_field(dev);
    if (transcoder_is_dsi(t))
        return;
    if (DISPLAY_VER(dev) >= 9 || IS_PLATFORM(dev, INTEL_HASWELL) || IS_PLATFORM(dev, INTEL_BROADWELL)) {
        chicken_trans_reg reg = CHICKEN_TRANS(t);
        intel_de_write(dev, reg, field_replace(HSW_FRAME_START_DELAY, intel_de_read(dev, reg), delay));
    } else {
        auto reg = PIPECONF(*INTEL_INFO(dev), t);
        intel_de_write(dev, reg, field_replace(PIPECONF_FRAME_START_DELAY, intel_de_read(dev, reg), delay));
    }
    if (!cs->has_pch_encoder)
        return;
    pipe p = crtc_of_state(cs)->pipe;
    // The field's register depends on the PCH: Ibex Peak has it in the transcoder configuration,
    // later ones in a chicken register. Lynx Point has a single PCH transcoder, so pipe A's
    // register is used whichever pipe drives it.
    if (dev->pch_type == PCH_IBEXPEAK) {
        pch_transcoder_reg reg = PCH_TRANSCONF(p);
        intel_de_write(dev, reg, field_replace(TRANS_FRAME_START_DELAY, intel_de_read(dev, reg), delay));
    } else {
        pch_transcoder_reg reg = TRANS_CHICKEN2(dev->pch_type == PCH_LYNXPOINT ? PIPE_A : p);
        intel_de_write(dev, reg, field_replace(TRANS_CHICKEN2_FRAME_START_DELAY, intel_de_read(dev, reg), delay));
    }
}

// Goes by the encoder links, so the answer is only final once the encoders have been sanitised.
bool hwro_crtc_has_encoders(vyra_device* dev, intel_crtc* crtc)
{
    for (drm_kms_encoder* e : hwro_encoders(dev))
        if (e->crtc == &crtc->base)
            return true;
    return false;
}

// hwro_crtc_sanitize keeps the primary plane so that the firmware's picture stays up;
// hwro_crtc_disable_noatomic passes false, because the whole pipe is going down.
void hwro_planes_of_pipe_off(vyra_device* dev, intel_crtc* crtc, bool keep_primary)
{
    for (drm_kms_plane* base : hwro_planes(dev)) {
        intel_plane* plane = to_intel_plane(base);
        if (plane->pipe != crtc->pipe || !to_plane_state(base->state)->uapi.visible)
            continue;
        if (keep_primary && plane->id == PLANE_PRIMARY)
            continue;
        intel_plane_force_off(crtc, plane);
    }
}

// Turns a pipe off outside a normal commit and then removes every trace of it from the software
// state. If the temporary update cannot be had, it returns early with the planes already off but
// the pipe still marked active.
void hwro_crtc_disable_noatomic(vyra_device* dev, intel_crtc* crtc, drm_kms_acquire_ctx* ctx)
{
    crtc_state* cs = crtc->current_state;

    // The planes go first, so that none is still fetching when the pipe stops.
    hwro_planes_of_pipe_off(dev, crtc, false);

    drm_kms_atomic_state* temp = drm_atomic_state_create(&dev->drm);
    if (!temp) {
        drm_debug_print(DRM_DBG_CAT_KMS, "failed to disable [CRTC:%d:%s], out of memory", crtc->base.base.id,
                        crtc->base.name);
        return;
    }
    // Fetching a CRTC state takes that CRTC's lock through this context, so it must be set before
    // the fetch.
    temp->acquire_ctx = ctx;
    drm_kms_crtc_state* temp_cs = drm_atomic_fetch_crtc_state(temp, &crtc->base);
    // Zero stands in when the fetch failed, so that the connectors are not looked up on an error
    // pointer. Failing to add the connectors only warns, and the sequence still runs.
    int ret = IS_ERR(temp_cs) ? 0 : drm_atomic_add_crtc_connectors(temp, &crtc->base);
    vyra_warn_on(dev, IS_ERR(temp_cs) || ret, "drm_WARN_ON(IS_ERR(temp_crtc_state) || ret)");
    // The sequence works from the CRTC's state in the update: without it the
    // pipe is left running, as when the update itself cannot be had.
    if (IS_ERR(temp_cs)) {
        drm_atomic_state_put(temp);
        return;
    }
    if (dev->display.pipe_disable_sequence)
        dev->display.pipe_disable_sequence(to_display_atomic_state(temp), crtc);
    drm_atomic_state_put(temp);

    drm_debug_print(DRM_DBG_CAT_KMS, "[CRTC:%d:%s] hw state adjusted, was enabled, now disabled\n",
                    crtc->base.base.id, crtc->base.name);
    // The hardware is down from here on; what follows brings the bookkeeping into line with it.
    crtc->active = false;
    crtc->base.enabled = false;
    // A null mode clears the mode held in the uapi state and drops its blob.
    vyra_warn_on(dev, drm_atomic_set_mode_for_crtc(&cs->uapi, nullptr) < 0,
                 "drm_WARN_ON(drm_atomic_set_mode_for_crtc(&crtc_state->uapi, ((void *)0)) < 0)");
    cs->uapi.active = false;
    cs->uapi.connector_mask = 0;
    cs->uapi.encoder_mask = 0;
    // The blob references must be released before the memset wipes the pointers to them.
    intel_crtc_state_put_hw_blobs(cs);
    // This also clears hw.active, which hwro_crtc_sanitize reads again after this function
    // returns.
    memset(&cs->hw, 0, sizeof(cs->hw));
    // Any encoder link left behind would point to a CRTC that no longer runs, and
    // hwro_connector_states would copy it into the connector's state.
    for (drm_kms_encoder* e : hwro_encoders(dev))
        if (e->crtc == &crtc->base)
            e->crtc = nullptr;

    intel_fbc_disable(crtc);
    intel_wm_legacy_update(crtc);
    if (cs->shared_dpll) {
        // Gives up this pipe's claim on the PLL: for pipe B, a mask of 0b011 becomes 0b001. The
        // PLL sanitising that runs later then no longer finds this pipe among the users.
        cs->shared_dpll->state.pipe_mask &= static_cast<u8>(~(1u << crtc->pipe));
        cs->shared_dpll = nullptr;
    }
    // The set's own mask is passed, so all the domains held for this pipe are released.
    intel_power_domain_set_release_mask(dev, &crtc->enabled_power_domains, crtc->enabled_power_domains.mask);

    // Takes the pipe out of the same three masks that hwro_crtcs_read filled, and zeroes its
    // clock, voltage and bandwidth demands so that it no longer counts in device-wide totals.
    u8 bit = static_cast<u8>(1u << crtc->pipe);
    dev->display_core.active_pipes &= static_cast<u8>(~bit);
    if (intel_cdclk_global_state* c = hwro_cdclk(dev)) {
        c->active_pipes &= static_cast<u8>(~bit);
        c->min_cdclk[crtc->pipe] = 0;
        c->pipe_min_voltage[crtc->pipe] = 0;
    }
    if (intel_dbuf_global_state* d = hwro_dbuf(dev))
        d->active_pipes &= static_cast<u8>(~bit);
    if (intel_bw_global_state* bw = hwro_bw(dev)) {
        bw->data_rate[crtc->pipe] = 0;
        bw->num_active_planes[crtc->pipe] = 0;
    }
}

// Tidies a running pipe and switches it off if no encoder feeds from it. It tests hw.active afresh
// at each step, because the switch-off in the middle may change it.
void hwro_crtc_sanitize(vyra_device* dev, intel_crtc* crtc, drm_kms_acquire_ctx* ctx)
{
    crtc_state* cs = crtc->current_state;

    if (cs->hw.active) {
        hwro_frame_start_delay(dev, cs);
        // Leaves at most the primary plane from the firmware's setup.
        hwro_planes_of_pipe_off(dev, crtc, true);
        if (DISPLAY_VER(dev) >= 9)
            intel_de_write(dev, SKL_BOTTOM_COLOR(*INTEL_INFO(dev), crtc->pipe),
                           SKL_BOTTOM_COLOR_GAMMA_ENABLE | SKL_BOTTOM_COLOR_CSC_ENABLE);
    }

    // A bigjoiner slave has no encoder linked to it, since the readout links the encoder to the
    // master, so it must be exempt or a working joined output would lose half its picture.
    if (cs->hw.active && !cs->bigjoiner_slave && !hwro_crtc_has_encoders(dev, crtc))
        hwro_crtc_disable_noatomic(dev, crtc, ctx);

    // Sets software flags only, marking underrun reporting as off. With a GMCH this applies to
    // inactive pipes as well; elsewhere a pipe that was just switched off is skipped.
    if (cs->hw.active || INTEL_INFO(dev)->display.has_gmch) {
        crtc->cpu_fifo_underrun_disabled = true;
        // This PCH has one transcoder, and its underrun flag is kept with pipe A, so other pipes
        // are not marked.
        bool lpt_a = intel_pch_id_is_lpt_h(dev->pch_id) && crtc->pipe == PIPE_A;
        if (dev->pch_type == PCH_IBEXPEAK || dev->pch_type == PCH_COUGARPOINT || lpt_a)
            crtc->pch_fifo_underrun_disabled = true;
    }

    intel_pipe_config_dump(cs, nullptr, "[setup_hw_state]");
}

// Rewrites the connector states from the links that survived sanitising. Running it earlier would
// record encoders and CRTCs that are about to be unlinked.
void hwro_connector_states(vyra_device* dev)
{
    for (drm_kms_connector* base : hwro_connectors(dev)) {
        drm_kms_connector_state* conn_state = base->state;
        // A connector state bound to a CRTC holds a reference on its connector. The old one is
        // dropped here and a new one taken below if the connector is bound again, so a bound
        // connector ends up with exactly one for this state.
        if (conn_state->crtc)
            drm_mode_object_unref(&base->base);
        if (base->encoder) {
            conn_state->routed_encoder = base->encoder;
            conn_state->crtc = base->encoder->crtc;
            if (conn_state->crtc) {
                drm_mode_object_ref(&base->base);
                int bpp = to_intel_crtc(conn_state->crtc)->current_state->pipe_bpp;
                // Three colour components per pixel: a pipe bpp of 30 gives 10 bits each, and 24
                // gives 8. A bpp of 0, meaning none was read, falls back to 8.
                conn_state->max_bpc = static_cast<u8>(bpp ? bpp / 3 : 8);
            } else {
                conn_state->max_bpc = 8;
            }
        } else {
            conn_state->routed_encoder = nullptr;
            conn_state->crtc = nullptr;
        }
    }
}

}  // namespace

// Runs in three stages whose order matters: read everything, publish the results to the global
// states, then repair. The repairs rely on links and masks completed by the readout, and the
// closing steps rely on the repairs.
void intel_modeset_setup_hw_state(vyra_device* dev, drm_kms_acquire_ctx* ctx)
{
    // Held until the end, so that registers can be accessed before the pipes' own power references
    // have been worked out.
    intel_wakeref_t wakeref = intel_display_power_acquire(dev, power_domain::INIT);

    hwro_early_workarounds(dev);
    hwro_crtcs_read(dev);
    hwro_planes_read(dev);
    hwro_encoders_read(dev);
    // Placed after the CRTC and encoder readouts, so the CRTC states they fill are in place by
    // then.
    intel_dpll_readout_all(dev);
    hwro_connectors_read(dev);

    for (drm_kms_crtc* base : hwro_crtcs(dev)) {
        intel_crtc* crtc = to_intel_crtc(base);
        // Slaves are skipped because the call for their master fills in their entries.
        if (!crtc->current_state->bigjoiner_slave)
            hwro_crtc_globals(dev, crtc, crtc->current_state);
    }

    // References for linked encoders are taken before the sanitising steps, which may call the
    // disable hooks of those same encoders.
    for (drm_kms_encoder* e : hwro_encoders(dev)) {
        intel_encoder* encoder = to_intel_encoder(e);
        if (e->crtc && encoder->grab_power_domains)
            encoder->grab_power_domains(encoder, to_intel_crtc(e->crtc)->current_state);
    }

    if (dev->pch_type == PCH_IBEXPEAK)
        ibx_pch_ports_sanitize(dev);

    for (drm_kms_crtc* base : hwro_crtcs(dev)) {
        intel_crtc* crtc = to_intel_crtc(base);
        drm_crtc_vblank_reset_state(base);
        // Every CRTC has its vblank state reset, but only running pipes get vblanks turned on.
        if (crtc->current_state->hw.active)
            intel_crtc_vblank_enable(crtc->current_state);
    }

    // On these versions a plane can be assigned to either pipe, so the firmware may have left a
    // primary plane on the other one.
    if (DISPLAY_VER(dev) < 4) {
        for (drm_kms_crtc* base : hwro_crtcs(dev)) {
            intel_crtc* crtc = to_intel_crtc(base);
            intel_plane* primary = to_intel_plane(base->primary);
            // Starts as the CRTC's own pipe, so a hook that reports no pipe does not look like a
            // mismatch.
            pipe p = crtc->pipe;
            if (primary->hook_read_hw_state(primary, &p) && p != crtc->pipe) {
                drm_debug_print(DRM_DBG_CAT_KMS, "[PLANE:%d:%s] attached to the wrong pipe, disabling plane\n",
                                primary->base.base.id, primary->base.name);
                // Switched off through the CRTC that is actually scanning the plane out, not the
                // one it belongs to.
                if (intel_crtc* other = intel_crtc_for_pipe(dev, p))
                    intel_plane_force_off(other, primary);
            }
        }
    }

    // Encoders go before CRTCs: this pass may unlink an encoder, and the next one switches off a
    // running pipe that is left without any.
    for (drm_kms_encoder* e : hwro_encoders(dev))
        hwro_encoder_sanitize(dev, to_intel_encoder(e));

    for (drm_kms_crtc* base : hwro_crtcs(dev))
        hwro_crtc_sanitize(dev, to_intel_crtc(base), ctx);

    hwro_connector_states(dev);
    // Comes after the CRTC pass, since pipes switched off there have already given up their PLLs.
    intel_dpll_sanitize_all(dev);
    intel_wm_readout_and_sanitize(dev);

    for (drm_kms_crtc* base : hwro_crtcs(dev)) {
        intel_crtc* crtc = to_intel_crtc(base);
        // Takes the domains that the final state needs and returns those that are no longer
        // needed. None are expected at this point; any that turn up are warned about and released,
        // so that they do not stay powered for good.
        u64 put = intel_crtc_power_domains_update(crtc->current_state);
        if (vyra_warn_on(dev, put, "drm_WARN_ON(put_domains)"))
            intel_power_domain_set_release_mask(dev, &crtc->enabled_power_domains, put);
    }

    intel_display_power_release(dev, power_domain::INIT, wakeref);
}

// Reads the mode into a scratch CRTC state, so the driver's current state is not disturbed. The
// caller owns the returned mode; null means that the encoder is off, its pipe is unusable, an
// allocation failed or the pipe configuration could not be read.
drm_kms_mode* intel_encoder_read_active_mode(intel_encoder* encoder)
{
    vyra_device* dev = encoder_device(encoder);
    pipe p = PIPE_A;
    if (!encoder->read_hw_state || !encoder->read_hw_state(encoder, &p))
        return nullptr;
    if (!hwro_pipe_valid(dev, p))
        return nullptr;
    intel_crtc* crtc = intel_crtc_for_pipe(dev, p);
    if (!crtc)
        return nullptr;

    // From here on each failure path has to free the mode, and the scratch state too once that
    // exists.
    drm_kms_mode* mode = drm_mode_alloc(&dev->drm);
    if (!mode)
        return nullptr;
    crtc_state* cs = crtc_state_new(crtc);
    if (!cs) {
        drm_mode_free(&dev->drm, mode);
        return nullptr;
    }
    if (!intel_crtc_read_pipe_config(crtc, cs)) {
        intel_crtc_state_destroy(&crtc->base, &cs->uapi);
        drm_mode_free(&dev->drm, mode);
        return nullptr;
    }
    // Same order as in hwro_encoders_read: pipe configuration, encoder configuration, then the
    // derived values, which need both.
    if (encoder->read_config)
        encoder->read_config(encoder, cs);
    crtc_state_derive_from_readout(cs);
    // Must come before the scratch state is destroyed, since the timings are taken from it.
    intel_mode_user_timings_from_crtc(mode, &cs->hw.adjusted_mode);
    intel_crtc_state_destroy(&crtc->base, &cs->uapi);
    return mode;
}

}  // namespace vmod
