// Display-side interrupt operations: PIPESTAT enables, the vblank slots of
// the CRTC operation tables, frame counters, scan line and scanout
// position, and the hot-plug detection set-up per PCH and platform.
#include "drivers/gpu/drm/vyra/vyra_display_irq.h"

#include "drivers/gpu/drm/vyra/display/intel_bios.h"
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_hotplug.h"
#include "drivers/gpu/drm/vyra/display/intel_pipe_regs.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_regs.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_irq.h"
#include "drivers/gpu/drm/vyra/vyra_irq_regs.h"

#include <drm/drm_encoder.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_modes.h>
#include <drm/drm_print.h>
#include <drm/drm_vblank.h>
#include <vantu/delay.h>
#include <vantu/ktime.h>
#include <vantu/sched.h>

namespace vmod {

namespace {

// Where the PIPESTAT and scanout-position warnings point.
constexpr int pipestat_blc_line = 488;
constexpr int pipestat_dpst_line = 495;
constexpr int pipestat_status_line = 524;
constexpr int pipestat_irqs_off_line = 527;
constexpr int scanoutpos_no_clock_line = 863;

// A DDI pipe reads scan line 0 for a moment around the start of vblank.
constexpr int scanline_ddi_zero_retries = 100;

vyra_device* crtc_dev(drm_kms_crtc* crtc) { return to_vyra_device(crtc->dev); }
// The mode comes from the vblank record, so the scan line readers work with the timings stored
// there and not with a mode passed in.
const drm_kms_mode* crtc_hwmode(intel_crtc* crtc) { return &drm_crtc_vblank_record(&crtc->base)->hwmode; }

// The enable half comes from the recorded pipestat_status_bits, so a caller must update that
// record before it calls. The status bits in the low half are cleared by writing 1, so the same
// write also drops stale events of status_mask. The posting read pushes the write out to the
// device before the caller goes on.
void pipestat_write(vyra_device* dev, pipe p, u32 status_mask)
{
    const pipestat_reg reg = PIPESTAT(dev->__info, p);
    intel_de_write(dev, reg, vyra_pipestat_compute_enable_mask(dev, p) | status_mask);
    intel_de_posting_read(dev, reg);
}

// ---------------------------------------------------------------------------
// Hot-plug set-up: the pins of the device's encoders, their bits in a pin
// table, all of them or only those whose pin is enabled.

u32 hpd_encoder_pins(vyra_device* dev)
{
    u32 pins = 0;
    const list_head* head = &dev->drm.mode_config.encoder_list;
    for (list_head* p = head->next; p != head; p = p->next) {
        const intel_encoder* encoder = to_intel_encoder(container_of(p, &drm_kms_encoder::head));
        // Encoders without a usable pin (0, negative or past the table) are left out, so the
        // result can index the pin tables without a further check.
        if (encoder->hpd_pin > 0 && encoder->hpd_pin < HPD_NUM_PINS)
            pins |= 1u << encoder->hpd_pin;
    }
    return pins;
}

// Callers use this in pairs: with enabled_only false it gives the interrupt bits to touch, with
// true the ones among them to leave unmasked. With encoders on pins 4 and 5 and pin 5 not
// HPD_ENABLED, the first call gives table[4] | table[5] and the second table[4], so pin 5 ends up
// masked. A null table gives 0, which touches nothing.
u32 hpd_table_bits(vyra_device* dev, const u32* table, bool enabled_only)
{
    if (!table)
        return 0;
    u32 pins = hpd_encoder_pins(dev);
    u32 bits = 0;
    for (int pin = 1; pin < HPD_NUM_PINS; pin++) {
        if (!(pins & (1u << pin)))
            continue;
        if (enabled_only && dev->hotplug.pin_stats[pin].state != HPD_ENABLED)
            continue;
        bits |= table[pin];
    }
    return bits;
}

// Looks only at which pins have an encoder, not at pin_stats. A pin that is not HPD_ENABLED
// therefore keeps its detection enable in the control registers, and it is the interrupt mask
// built by hpd_table_bits that silences it.
bool hpd_pin_used(vyra_device* dev, u32 pin) { return hpd_encoder_pins(dev) & (1u << pin); }

// The enables of the 4-bit-field registers (ICP's DDI and Type-C control,
// the CPU's Type-C and Thunderbolt control) for the encoders' pins.
u32 hpd_field_enables(vyra_device* dev, u32 first_pin, u32 last_pin, u32 (*enable)(u32 pin))
{
    // Both ends of the pin range are included, so callers pass the last pin itself and not the one
    // after it.
    u32 bits = 0;
    for (u32 pin = first_pin; pin <= last_pin; pin++)
        if (hpd_pin_used(dev, pin))
            bits |= enable(pin);
    return bits;
}

u32 hpd_icp_ddi_enable(u32 pin) { return ICP_DDI_HPD_ENABLE(pin); }
u32 hpd_icp_tc_enable(u32 pin) { return ICP_TC_HPD_ENABLE(pin); }

// Holds only while the pins from HPD_PIN_PORT_A on follow the order of the port enumeration
// without gaps.
constexpr u32 hpd_pin_of(port p) { return HPD_PIN_PORT_A + static_cast<u32>(p); }

// The PCH's enables of ports A to D (IBX to LPT, SPT and CNP).
u32 pch_port_enables(vyra_device* dev, bool port_a)
{
    // The caller decides through port_a whether port A's enable belongs in this register. Ports B
    // to D depend only on an encoder using their pin.
    u32 bits = 0;
    if (port_a && hpd_pin_used(dev, hpd_pin_of(PORT_A)))
        bits |= PORTA_HOTPLUG_ENABLE;
    if (hpd_pin_used(dev, hpd_pin_of(PORT_B)))
        bits |= PORTB_HOTPLUG_ENABLE;
    if (hpd_pin_used(dev, hpd_pin_of(PORT_C)))
        bits |= PORTC_HOTPLUG_ENABLE;
    if (hpd_pin_used(dev, hpd_pin_of(PORT_D)))
        bits |= PORTD_HOTPLUG_ENABLE;
    return bits;
}

// Both masks come from the same table, so a pin that is in use but not enabled gets masked
// explicitly instead of keeping its earlier state.
void pch_mask_from_table(vyra_device* dev)
{
    const u32* table = dev->hotplug.pch_hpd_bits;
    pch_irq_mask_update(dev, hpd_table_bits(dev, table, false), hpd_table_bits(dev, table, true));
}

}  // namespace

// ---------------------------------------------------------------------------
// PIPESTAT.

u32 vyra_pipestat_compute_enable_mask(vyra_device* dev, pipe pipe)
{
    // The flags are shared by all devices and pipes: each kind of warning is printed once,
    // whichever pipe raises it first.
    static bool blc_warned, dpst_warned, mask_warned;
    const u32 status_mask = dev->irq.pipestat_status_bits[pipe];
    // An enable bit normally sits 16 above its status bit: status 0x2 gives enable 0x20000.
    u32 enable_mask = status_mask << 16;
    if (DISPLAY_VER(dev) >= 5) {
        // VALLEYVIEW and CHERRYVIEW have neither event.
        if (status_mask & PIPE_LEGACY_BLC_EVENT_STATUS) {
            if (!blc_warned) {
                blc_warned = true;
                vyra_dev_warn(dev, vyra_irq_source_label, pipestat_blc_line, "%s\n",
                              "drm_WARN_ON_ONCE(status_mask & (1UL << 6))");
            }
            // An enable mask of 0 makes pipestat_write switch off every event of the pipe, not
            // just the one that was refused.
            return 0;
        }
        if (status_mask & PIPE_DPST_EVENT_STATUS) {
            if (!dpst_warned) {
                dpst_warned = true;
                vyra_dev_warn(dev, vyra_irq_source_label, pipestat_dpst_line, "%s\n",
                              "drm_WARN_ON_ONCE(status_mask & (1UL << 3))");
            }
            return 0;
        }
        // These enables do not sit 16 above their status bits, so the shifted values are dropped
        // and the two sprite flip enables are put in by hand.
        enable_mask &= ~PIPESTAT_ENABLES_ELSEWHERE_VLV;
        if (status_mask & SPRITE0_FLIP_DONE_INT_STATUS_VLV)
            enable_mask |= SPRITE0_FLIP_DONE_INT_EN_VLV;
        if (status_mask & SPRITE1_FLIP_DONE_INT_STATUS_VLV)
            enable_mask |= SPRITE1_FLIP_DONE_INT_EN_VLV;
    }
    // The check only reports: the mask is returned unchanged even when it has bits outside the
    // allowed ones.
    if (((enable_mask & ~PIPESTAT_INT_ENABLE_MASK) || (status_mask & ~PIPESTAT_INT_STATUS_MASK)) && !mask_warned) {
        mask_warned = true;
        vyra_dev_warn(dev, VMOD_FILE_LABEL, __LINE__, "pipe %c: enable_mask=0x%x, status_mask=0x%x\n",
                      pipe_name(pipe), enable_mask, status_mask);
    }
    return enable_mask;
}

// Adds events to the pipe's record and then programs the register from it. The record is read,
// changed and written back without a lock of its own, so the callers here hold irq_lock_guard
// around the call. Events are not counted: after two calls for the same bit, a single
// vyra_pipestat_clear_bits turns it off.
void vyra_pipestat_set_bits(vyra_device* dev, pipe pipe, u32 status_mask)
{
    static bool warned;
    if ((status_mask & ~PIPESTAT_INT_STATUS_MASK) && !warned) {
        warned = true;
        vyra_dev_warn(dev, vyra_irq_source_label, pipestat_status_line, "pipe %c: status_mask=0x%x\n",
                      pipe_name(pipe), status_mask);
    }
    // Unlike the mask warning this one repeats on each call, and the update still goes ahead.
    if (!intel_irqs_enabled(dev))
        vyra_dev_warn(dev, vyra_irq_source_label, pipestat_irqs_off_line, "%s\n",
                      "drm_WARN_ON(!intel_irqs_enabled(dev_priv))");
    u32& wanted = dev->irq.pipestat_status_bits[pipe];
    // Returns early only if every requested bit is already recorded; a partly new request still
    // rewrites the register.
    if ((wanted & status_mask) == status_mask)
        return;
    wanted |= status_mask;
    pipestat_write(dev, pipe, status_mask);
}

// Counterpart of vyra_pipestat_set_bits, with the same need for the caller to hold the lock. The
// register is left alone only if none of the bits is recorded. Otherwise the write turns the
// enables off and, through the status half, also clears events that were still pending.
void vyra_pipestat_clear_bits(vyra_device* dev, pipe pipe, u32 status_mask)
{
    static bool warned;
    if ((status_mask & ~PIPESTAT_INT_STATUS_MASK) && !warned) {
        warned = true;
        vyra_dev_warn(dev, VMOD_FILE_LABEL, __LINE__, "pipe %c: status_mask=0x%x\n", pipe_name(pipe), status_mask);
    }
    vyra_warn_on(dev, !intel_irqs_enabled(dev), "drm_WARN_ON(!intel_irqs_enabled(dev_priv))");
    u32& wanted = dev->irq.pipestat_status_bits[pipe];
    if (!(wanted & status_mask))
        return;
    wanted &= ~status_mask;
    pipestat_write(dev, pipe, status_mask);
}

void i9xx_asle_pipestat_enable(vyra_device* dev)
{
    if (!dev->opregion.asle)
        return;
    // Only Pinevview and mobile parts go on; on others the call leaves PIPESTAT as it is.
    if (!IS_PLATFORM(dev, INTEL_PINEVIEW) && !INTEL_INFO(dev)->is_mobile)
        return;
    irq_lock_guard section;
    vyra_pipestat_set_bits(dev, PIPE_B, PIPE_LEGACY_BLC_EVENT_STATUS);
    if (GRAPHICS_VER(dev) == 4)
        vyra_pipestat_set_bits(dev, PIPE_A, PIPE_LEGACY_BLC_EVENT_STATUS);
}

// ---------------------------------------------------------------------------
// Frame counters.

u32 gen3_hw_vblank_count(drm_kms_crtc* crtc)
{
    drm_kms_vblank* vblank = drm_crtc_vblank_record(crtc);
    // A maximum of 0 tells the vblank core that there is no usable hardware counter, and 0 is
    // returned without touching the registers.
    if (!vblank->max_vblank_count)
        return 0;
    vyra_device* dev = crtc_dev(crtc);
    pipe p = to_intel_crtc(crtc)->pipe;
    const drm_kms_mode* mode = &vblank->hwmode;
    u32 htotal = mode->crtc_htotal;
    u32 vbl_start = mode->crtc_vblank_start;
    if (mode->flags & DRM_MODE_FLAG_INTERLACE)
        vbl_start = (vbl_start + 1) / 2;
    // The frame count steps at the start of the frame, the vblank at
    // vblank start: count in pixels from there.
    u32 vbl_start_pixels = vbl_start * htotal - (htotal - mode->crtc_hsync_start);
    u32 high1, high2, low;
    {
        irq_lock_guard reading;
        // The count is split over two registers. If the low part wrapped between the reads, high
        // and low would belong to different frames, so the loop repeats until the high part is the
        // same before and after.
        do {
            high1 = intel_de_read_field(dev, PIPEFRAME(dev->__info, p), PIPEFRAME_HIGH);
            low = intel_de_read(dev, PIPEFRAMEPIXEL(dev->__info, p));
            high2 = intel_de_read_field(dev, PIPEFRAME(dev->__info, p), PIPEFRAME_HIGH);
        } while (high1 != high2);
    }
    u32 pixel = field_get(PIPEFRAMEPIXEL_PIXEL, low);
    // Past vblank start the hardware has not yet stepped its count, so 1 is added: high 0x12 and
    // low 0x34 give 0x1234, and 0x1235 once pixel reaches the threshold.
    u32 count = (high1 << 8 | field_get(PIPEFRAMEPIXEL_FRAME_LOW, low)) + (pixel >= vbl_start_pixels ? 1 : 0);
    // The pixel field's mask doubles as the width of the count, so the 1 added to the highest
    // count wraps to 0 instead of leaving the counter's range.
    return count & PIPEFRAMEPIXEL_PIXEL.mask;
}

u32 g4x_hw_vblank_count(drm_kms_crtc* crtc)
{
    if (!drm_crtc_vblank_record(crtc)->max_vblank_count)
        return 0;
    vyra_device* dev = crtc_dev(crtc);
    // The whole count is in one register, so no repeated read is needed to get a consistent value.
    return intel_de_read(dev, PIPE_FRMCOUNT_G4X(dev->__info, to_intel_crtc(crtc)->pipe));
}

// ---------------------------------------------------------------------------
// Vblank interrupts on and off.

int gen2_vblank_on(drm_kms_crtc* crtc)
{
    irq_lock_guard section;
    vyra_pipestat_set_bits(crtc_dev(crtc), to_intel_crtc(crtc)->pipe, PIPE_VBLANK_INTERRUPT_STATUS);
    return 0;
}

void gen2_vblank_off(drm_kms_crtc* crtc)
{
    irq_lock_guard section;
    vyra_pipestat_clear_bits(crtc_dev(crtc), to_intel_crtc(crtc)->pipe, PIPE_VBLANK_INTERRUPT_STATUS);
}

// The vblank interrupt does not wake these parts from their render C
// states: render clock gating stays off while any pipe wants vblanks.
int mobile_gen3_vblank_on(drm_kms_crtc* crtc)
{
    vyra_device* dev = crtc_dev(crtc);
    {
        // The section ends before gen2_vblank_on, which opens its own. Gating is switched off
        // before the interrupt is enabled, so no wanted vblank falls into the time when it could
        // not wake the part.
        irq_lock_guard section;
        // Only the first user writes the register: with pipes A and B the count goes 0 to 1 with a
        // write, then 1 to 2 without one.
        if (dev->irq.vblank_users++ == 0)
            intel_de_write(dev, SCPD0, masked_bit_enable(CSTATE_RENDER_CLOCK_GATE_DISABLE));
    }
    return gen2_vblank_on(crtc);
}

void mobile_gen3_vblank_off(drm_kms_crtc* crtc)
{
    vyra_device* dev = crtc_dev(crtc);
    // The reverse order of switching on: the interrupt goes first, and gating may return only
    // after that.
    gen2_vblank_off(crtc);
    irq_lock_guard section;
    // The test for nonzero keeps a surplus call from wrapping the count. The register is written
    // only when the last user leaves.
    if (dev->irq.vblank_users && --dev->irq.vblank_users == 0)
        intel_de_write(dev, SCPD0, masked_bit_disable(CSTATE_RENDER_CLOCK_GATE_DISABLE));
}

int gen4_vblank_on(drm_kms_crtc* crtc)
{
    irq_lock_guard section;
    vyra_pipestat_set_bits(crtc_dev(crtc), to_intel_crtc(crtc)->pipe, PIPE_START_VBLANK_INTERRUPT_STATUS);
    return 0;
}

void gen4_vblank_off(drm_kms_crtc* crtc)
{
    irq_lock_guard section;
    vyra_pipestat_clear_bits(crtc_dev(crtc), to_intel_crtc(crtc)->pipe, PIPE_START_VBLANK_INTERRUPT_STATUS);
}

namespace {

u32 ilk_vblank_bit(const vyra_device* dev, pipe p)
{
    // Version 7 lays out the per-pipe vblank bits differently, so on and off must both get their
    // bit from here.
    return DISPLAY_VER(dev) == 7 ? DE_PIPE_VBLANK_IVB(p) : DE_PIPE_VBLANK(p);
}

}  // namespace

int ilk_vblank_on(drm_kms_crtc* crtc)
{
    vyra_device* dev = crtc_dev(crtc);
    u32 bit = ilk_vblank_bit(dev, to_intel_crtc(crtc)->pipe);
    {
        irq_lock_guard section;
        ilk_display_irq_mask_update(dev, bit, bit);
    }
    // Self-refresh may have stopped the frame counter meanwhile.
    if (INTEL_INFO(dev)->display.has_psr)
        drm_crtc_vblank_resync_missed(crtc);
    return 0;
}

void ilk_vblank_off(drm_kms_crtc* crtc)
{
    vyra_device* dev = crtc_dev(crtc);
    irq_lock_guard section;
    // The first argument after the device selects the bits to change and the second those to
    // enable, so 0 masks the pipe's vblank.
    ilk_display_irq_mask_update(dev, ilk_vblank_bit(dev, to_intel_crtc(crtc)->pipe), 0);
}

int bdw_vblank_on(drm_kms_crtc* crtc)
{
    intel_crtc* icrtc = to_intel_crtc(crtc);
    // A crtc driven by the DSI tearing-effect event uses that event in place of the pipe's vblank.
    // The pipe interrupt and the resync below are then skipped.
    if (gen11_dsi_te_toggle(icrtc, true))
        return 0;
    vyra_device* dev = crtc_dev(crtc);
    {
        irq_lock_guard section;
        bdw_pipe_irq_mask_update(dev, icrtc->pipe, GEN8_PIPE_VBLANK, GEN8_PIPE_VBLANK);
    }
    if (INTEL_INFO(dev)->display.has_psr)
        drm_crtc_vblank_resync_missed(crtc);
    return 0;
}

void bdw_vblank_off(drm_kms_crtc* crtc)
{
    intel_crtc* icrtc = to_intel_crtc(crtc);
    // Must take the same path as bdw_vblank_on, or the source that was switched on would stay on.
    if (gen11_dsi_te_toggle(icrtc, false))
        return;
    irq_lock_guard section;
    bdw_pipe_irq_mask_update(crtc_dev(crtc), icrtc->pipe, GEN8_PIPE_VBLANK, 0);
}

u32 gen8_pipe_underrun_bits(const vyra_device* dev)
{
    return DISPLAY_VER(dev) >= 13 ? XELPD_PIPE_UNDERRUNS : GEN8_PIPE_FIFO_UNDERRUN;
}

// Returns false without touching a register if the crtc uses no tearing-effect event, which tells
// the vblank functions to use the pipe interrupt. If both flags are set, TE1 decides and port 1 is
// used.
bool gen11_dsi_te_toggle(intel_crtc* crtc, bool enable)
{
    if (!(crtc->mode_flags & (INTEL_MODE_FLAG_DSI_USE_TE0 | INTEL_MODE_FLAG_DSI_USE_TE1)))
        return false;
    vyra_device* dev = crtc_device(crtc);
    const u32 port = (crtc->mode_flags & INTEL_MODE_FLAG_DSI_USE_TE1) ? 1 : 0;
    irq_lock_guard section;
    // This is a mask register: a clear bit lets the event through, so enabling writes 0.
    intel_de_rmw(dev, DSI_INTR_MASK_REG(port), DSI_TE_EVENT, enable ? 0 : DSI_TE_EVENT);
    const dsi_irq_reg ident = DSI_INTR_IDENT_REG(port);
    // Writing back the value just read acknowledges whatever was pending on the port, so an old
    // event is not taken for a new one. This happens on switching off as well.
    intel_de_write(dev, ident, intel_de_read(dev, ident));
    return true;
}

// ---------------------------------------------------------------------------
// Scan line and scanout position.

bool intel_crtc_vblank_time(drm_kms_crtc* crtc, int* max_error, ktime_t* vblank_time, bool in_irq)
{
    return drm_crtc_vblank_timestamp_from_scanout(crtc, max_error, vblank_time, in_irq, intel_crtc_scanout_position);
}

// Gives the number of lines scanned since the frame time stamp, from microseconds and a pixel
// clock in kHz. With 7400 us elapsed, a clock of 148500 and an htotal of 2200, it is 7400 * 148500
// / (1000 * 2200) = 499. The result is not limited to one frame; callers clamp it themselves.
int intel_crtc_scanline_by_timestamp(intel_crtc* crtc)
{
    vyra_device* dev = crtc_device(crtc);
    const drm_kms_mode* mode = crtc_hwmode(crtc);
    const pipe_reg frame_stamp = PIPE_FRMTMSTMP(dev->__info, crtc->pipe);
    u32 t0, now, t1;
    // The frame time stamp is re-read until it did not move meanwhile.
    do {
        t0 = intel_de_read(dev, frame_stamp);
        now = intel_de_read(dev, IVB_TIMESTAMP_CTR);
        t1 = intel_de_read(dev, frame_stamp);
    } while (t0 != t1);
    // Without a recorded mode the division below would be by zero.
    if (!mode->crtc_htotal)
        return 0;
    // The unsigned difference stays right when the 32-bit counter wraps. The product needs 64
    // bits: 16667 us at 594000 kHz is about 9.9 billion.
    u64 pixels = static_cast<u64>(now - t0) * static_cast<u64>(mode->crtc_clock);
    return static_cast<int>(pixels / (1000ull * static_cast<u64>(mode->crtc_htotal)));
}

int intel_crtc_scanline_raw(intel_crtc* crtc)
{
    if (!crtc->active)
        return 0;
    vyra_device* dev = crtc_device(crtc);
    const drm_kms_mode* mode = crtc_hwmode(crtc);
    if (crtc->mode_flags & INTEL_MODE_FLAG_SCANLINE_FROM_TIMESTAMP) {
        int vtotal = mode->crtc_vtotal;
        if (vtotal <= 0)
            return 0;
        int scanline = intel_crtc_scanline_by_timestamp(crtc);
        // A time stamp older than a frame is held at the last line, so it cannot wrap round into a
        // position of the next frame.
        if (scanline > vtotal - 1)
            scanline = vtotal - 1;
        // The time stamp marks vblank start, so the elapsed lines are counted on from there: with
        // a vtotal of 1125 and vblank start at 1084, 100 lines give 1184 % 1125 = 59.
        return (scanline + mode->crtc_vblank_start) % vtotal;
    }
    int vtotal = mode->crtc_vtotal;
    if (mode->flags & DRM_MODE_FLAG_INTERLACE)
        vtotal /= 2;
    const pipe_reg dsl = PIPEDSL(dev->__info, crtc->pipe);
    const auto line = DISPLAY_VER(dev) == 2 ? PIPEDSL_LINE_GEN2 : PIPEDSL_LINE;
    int position = static_cast<int>(intel_de_read_field(dev, dsl, line));
    // Waits about 1 us per try and stops at the first nonzero line. If the register still reads 0
    // after 100 tries, 0 is taken as the real position.
    for (int i = 0; INTEL_INFO(dev)->display.has_ddi && position == 0 && i < scanline_ddi_zero_retries; i++) {
        udelay_us(1);
        position = static_cast<int>(intel_de_read_field(dev, dsl, line));
    }
    // Without a vertical total there is nothing to wrap by, and the modulo below would divide by
    // zero.
    if (vtotal <= 0)
        return position + crtc->scanline_offset;
    return (position + crtc->scanline_offset) % vtotal;
}

int intel_crtc_current_scanline(intel_crtc* crtc)
{
    irq_lock_guard reading;
    return intel_crtc_scanline_raw(crtc);
}

// Reports the position relative to the end of vblank, with the clock read just before and just
// after the registers so that the caller can judge the error. stime and etime may be null, and the
// unnamed flag is ignored. It returns false only for a mode without a pixel clock, and then leaves
// the outputs unset.
bool intel_crtc_scanout_position(drm_kms_crtc* crtc, bool, int* vpos, int* hpos, ktime_t* stime, ktime_t* etime,
                                 const drm_kms_mode* mode)
{
    vyra_device* dev = crtc_dev(crtc);
    intel_crtc* icrtc = to_intel_crtc(crtc);
    if (!mode->crtc_clock) {
        vyra_dev_warn(dev, vyra_irq_source_label, scanoutpos_no_clock_line, "%s\n", "drm_WARN_ON(!mode->crtc_clock)");
        drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "trying to get scanoutpos for disabled pipe %c\n",
                         pipe_name(icrtc->pipe));
        return false;
    }
    const bool vrr = icrtc->mode_flags & INTEL_MODE_FLAG_VRR;
    // That leaves display versions 3 and 4, apart from G4X, with the pixel counter, unless the
    // crtc's flag asks for scan lines.
    const bool use_scanline = DISPLAY_VER(dev) >= 5 || IS_G4X(dev) || DISPLAY_VER(dev) == 2 ||
                              (icrtc->mode_flags & INTEL_MODE_FLAG_USE_SCANLINE_COUNTER);
    int htotal = mode->crtc_htotal;
    int hsync_start = mode->crtc_hsync_start;
    int vtotal = mode->crtc_vtotal;
    int vbl_start = mode->crtc_vblank_start;
    int vbl_end = mode->crtc_vblank_end;
    if (mode->flags & DRM_MODE_FLAG_INTERLACE) {
        // The positions are per field, so the frame's timings are halved; the start of vblank
        // rounds up and the end rounds down.
        vbl_start = (vbl_start + 1) / 2;
        vbl_end /= 2;
        vtotal /= 2;
    }

    int position;
    {
        irq_lock_guard reading;
        if (stime)
            *stime = ktime_now();
        if (vrr) {
            int since_frame = intel_crtc_scanline_by_timestamp(icrtc);
            position = intel_crtc_scanline_raw(icrtc);
            // Past the shortest frame's vblank start the frame stretches:
            // count on from the longest one's.
            if (position >= vbl_start && since_frame < position) {
                // With vbl_start 1084, a position of 1100, 10 lines since the time stamp,
                // vmax_vblank_start 1300 and a vtotal of 1350, the position becomes 1310. If
                // vblank also ends at 1350, the result below is -40.
                position = icrtc->vmax_vblank_start + since_frame;
                if (position > vtotal - 1)
                    position = vtotal - 1;
            }
        } else if (use_scanline) {
            position = intel_crtc_scanline_raw(icrtc);
        } else {
            position = static_cast<int>(intel_de_read_field(dev, PIPEFRAMEPIXEL(dev->__info, icrtc->pipe),
                                                            PIPEFRAMEPIXEL_PIXEL));
            // The counter gives pixels, so the vertical limits are scaled to pixels too; they are
            // split into lines and pixels again at the end.
            vbl_start *= htotal;
            vbl_end *= htotal;
            vtotal *= htotal;
            // The pixel counter runs from the horizontal sync on and may
            // read past the frame's end for a moment.
            if (position > vtotal - 1)
                position = vtotal - 1;
            position = (position + htotal - hsync_start) % vtotal;
        }
        if (etime)
            *etime = ktime_now();
    }

    // Negative inside the vertical blank, up to 0 at its end.
    if (position >= vbl_start)
        position -= vbl_end;
    else
        position += vtotal - vbl_end;
    if (use_scanline || vrr) {
        *vpos = position;
        *hpos = 0;
    } else {
        *vpos = position / htotal;
        *hpos = position - *vpos * htotal;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Hot-plug detection set-up.

void i9xx_hpd_setup(vyra_device* dev)
{
    // Only enabled pins get their detection bit here, since the detection enables themselves are
    // what this register holds.
    u32 enable = hpd_table_bits(dev, hpd_enable_gen3, true);
    if (IS_G4X(dev))
        enable |= CRT_HOTPLUG_ACTIVATION_PERIOD_64;
    enable |= CRT_HOTPLUG_VOLTAGE_COMPARE_50;
    i9xx_hotplug_enable_update(dev, HOTPLUG_SETUP_MASK, enable);
}

void ilk_hpd_setup(vyra_device* dev)
{
    // The CPU's interrupts are set up first, then port A's detection, then the same two steps for
    // the PCH with its own table.
    const u32* cpu = dev->hotplug.cpu_hpd_bits;
    u32 hotplug = hpd_table_bits(dev, cpu, false);
    u32 enabled = hpd_table_bits(dev, cpu, true);
    if (DISPLAY_VER(dev) >= 8)
        bdw_port_irq_mask_update(dev, hotplug, enabled);
    else
        ilk_display_irq_mask_update(dev, hotplug, enabled);
    // Port A: enabled, 2 ms pulse duration (0 in the field).
    intel_de_rmw(dev, DIGITAL_PORT_HOTPLUG_CNTRL, DIGITAL_PORTA_HOTPLUG_ENABLE | DIGITAL_PORTA_PULSE_DURATION.mask,
                 hpd_pin_used(dev, hpd_pin_of(PORT_A)) ? DIGITAL_PORTA_HOTPLUG_ENABLE : 0);

    pch_mask_from_table(dev);
    // Port A is the PCH's only on an LPT low-power PCH.
    intel_de_rmw(dev, PCH_PORT_HOTPLUG, PCH_HOTPLUG_SETUP_CLEAR,
                 pch_port_enables(dev, intel_pch_id_is_lpt_lp(dev->pch_id)));
}

void spt_hpd_setup(vyra_device* dev)
{
    // The comparisons of pch_type here and in icp_hpd_setup rely on the order of the enumeration.
    if (dev->pch_type >= PCH_CANNONLAKE)
        intel_de_write(dev, SHPD_FILTER_CNT, SHPD_FILTER_CNT_500_ADJ);
    pch_mask_from_table(dev);
    if (dev->pch_type == PCH_CANNONLAKE)
        intel_de_rmw(dev, SOUTH_CHICKEN1, 0, SPT_PWM_GRANULARITY_HPD_CNP);
    // Port A is counted as the PCH's here without a condition, while port E has its enable in a
    // second register.
    intel_de_rmw(dev, PCH_PORT_HOTPLUG, SPT_HOTPLUG_ENABLES, pch_port_enables(dev, true));
    intel_de_rmw(dev, PCH_PORT_HOTPLUG2, PORTE_HOTPLUG_ENABLE,
                 hpd_pin_used(dev, hpd_pin_of(PORT_E)) ? PORTE_HOTPLUG_ENABLE : 0);
}

void icp_hpd_setup(vyra_device* dev)
{
    if (dev->pch_type <= PCH_TIGERLAKE)
        intel_de_write(dev, SHPD_FILTER_CNT, SHPD_FILTER_CNT_500_ADJ);
    pch_mask_from_table(dev);
    // HPD_PIN_PORT_A + 3 is port D's pin, the last one with a field in this register.
    intel_de_rmw(dev, PCH_PORT_HOTPLUG, ICP_DDI_HPD_ENABLES,
                 hpd_field_enables(dev, HPD_PIN_PORT_A, HPD_PIN_PORT_A + 3, hpd_icp_ddi_enable));
    // Takes every pin from HPD_PIN_TC1 to the end of the pin range as Type-C, so a pin of another
    // kind added after them would be given a field here.
    intel_de_rmw(dev, SHOTPLUG_CTL_TC, ICP_TC_HPD_ENABLES,
                 hpd_field_enables(dev, HPD_PIN_TC1, HPD_NUM_PINS - 1, hpd_icp_tc_enable));
}

void gen11_hpd_setup(vyra_device* dev)
{
    const u32* cpu = dev->hotplug.cpu_hpd_bits;
    u32 hotplug = hpd_table_bits(dev, cpu, false);
    u32 enabled = hpd_table_bits(dev, cpu, true);
    const irq_bank_reg imr = GEN11_DE_HPD_IRQ_BANK.imr;
    // A set bit masks the interrupt. With hotplug 0b0110 and enabled 0b0010, both bits are cleared
    // and 0b0100 is set again, which leaves only the enabled pin open; bits outside hotplug keep
    // their value.
    intel_de_write(dev, imr, (intel_de_read(dev, imr) & ~hotplug) | (~enabled & hotplug));
    intel_de_posting_read(dev, imr);
    // The Type-C and Thunderbolt registers share one field layout, so the same enables serve both.
    u32 tc_enables = hpd_field_enables(dev, HPD_PIN_TC1, HPD_NUM_PINS - 1, hpd_icp_tc_enable);
    intel_de_rmw(dev, GEN11_TC_HOTPLUG_CTL, ICP_TC_HPD_ENABLES, tc_enables);
    intel_de_rmw(dev, GEN11_TBT_HOTPLUG_CTL, ICP_TC_HPD_ENABLES, tc_enables);
    if (dev->pch_type >= PCH_ICELAKE)
        icp_hpd_setup(dev);
}

void dg1_hpd_setup(vyra_device* dev)
{
    // The inversion is set before icp_hpd_setup turns detection on, so the lines are not first
    // sensed with the wrong polarity.
    intel_de_rmw(dev, SOUTH_CHICKEN1, 0, INVERT_DDIA_TO_D_HPD_DG1);
    icp_hpd_setup(dev);
}

void bxt_hpd_setup(vyra_device* dev)
{
    const u32* cpu = dev->hotplug.cpu_hpd_bits;
    // Both masks come from the CPU's table; pch_mask_from_table is not used, although detection is
    // enabled in PCH_PORT_HOTPLUG.
    bdw_port_irq_mask_update(dev, hpd_table_bits(dev, cpu, false), hpd_table_bits(dev, cpu, true));
    struct bxt_port_bits {
        vmod::port which;
        u32 enable;
        u32 invert;
    };
    constexpr bxt_port_bits ports[] = {
        {PORT_A, PORTA_HOTPLUG_ENABLE, BXT_DDIA_HPD_INVERT},
        {PORT_B, PORTB_HOTPLUG_ENABLE, BXT_DDIB_HPD_INVERT},
        {PORT_C, PORTC_HOTPLUG_ENABLE, BXT_DDIC_HPD_INVERT},
    };
    u32 bits = 0;
    for (const bxt_port_bits& b : ports) {
        // A port without an encoder gets neither its enable nor its inversion, so the VBT is asked
        // only about ports in use.
        if (!hpd_pin_used(dev, hpd_pin_of(b.which)))
            continue;
        bits |= b.enable;
        // The VBT says which ports' hot-plug lines the board inverts.
        if (intel_bios_port_hpd_inverted(dev, b.which))
            bits |= b.invert;
    }
    intel_de_rmw(dev, PCH_PORT_HOTPLUG, BXT_HOTPLUG_SETUP_CLEAR, bits);
}

}  // namespace vmod
