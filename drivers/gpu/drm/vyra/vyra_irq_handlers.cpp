// The interrupt top halves, one per platform family: each reads and
// acknowledges its banks in a fixed order and hands the events on: to the
// GT, to vblank counting and flip completion, FIFO underrun reporting and
// self-refresh, to the AUX and GMBUS waiters, to the OpRegion's ASLE
// requests and to hot-plug processing.
//
// The host runs them for the line and every tick from its polling thread:
// with nothing pending a pass reads its status registers and writes
// nothing. A master control is only switched off around the work once it
// says something is pending.
#include "drivers/gpu/drm/vyra/vyra_irq.h"

#include "drivers/gpu/drm/vyra/display/intel_audio.h"
#include "drivers/gpu/drm/vyra/display/intel_lpe_audio.h"
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_fifo_underrun.h"
#include "drivers/gpu/drm/vyra/display/intel_hotplug.h"
#include "drivers/gpu/drm/vyra/display/intel_opregion.h"
#include "drivers/gpu/drm/vyra/display/intel_psr.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_irq.h"
#include "drivers/gpu/drm/vyra/gt/intel_rps.h"
#include "drivers/gpu/drm/vyra/gt/intel_rps_ilk.h"
#include "drivers/gpu/drm/vyra/vyra_display_irq.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_print.h>
#include <drm/drm_vblank.h>
#include <vantu/device.h>
#include <vantu/pci.h>
#include <vantu/sched.h>
#include <vantu/wait.h>

namespace vmod {

namespace {

// Where the hot-plug status and flip-done warnings point.
constexpr int irq_hotplug_stat_line = 1589;
constexpr char irq_display_types_label[] = "drivers/gpu/drm/vyra/display/intel_display_types";
constexpr int irq_flip_done_line = 1779;
// Upper bound on the clear attempts in i9xx_hotplug_status_ack, so that a status bit which never
// goes away cannot keep the processor inside the top half.
constexpr int irq_hotplug_ack_rounds = 10;

vyra_device* irq_dev(void* arg) { return static_cast<vyra_device*>(arg); }
intel_uncore_unit* irq_uc(vyra_device* dev) { return &dev->uncore; }
bool irq_pipe_present(const vyra_device* dev, int p) { return INTEL_INFO(dev)->pipe_mask & (1u << p); }
// False for both PCH_NONE and PCH_NOP, so the callers skip the south bank in either case.
bool irq_pch_present(const vyra_device* dev) { return dev->pch_type != PCH_NONE && dev->pch_type != PCH_NOP; }
bool irq_bxt_glk(const vyra_device* dev)
{
    return IS_PLATFORM(dev, INTEL_BROXTON) || IS_PLATFORM(dev, INTEL_GEMINILAKE);
}

// The hardware is touched without a runtime-PM reference of its own: the
// counts say it is held for the pass, so the access checks stay quiet.
class irq_rpm_bracket {
public:
    // The constructor and destructor change the count by the same amount, so an early return from
    // a top half restores it as well. Brackets may nest, as when a caller that already holds one
    // reaches another.
    explicit irq_rpm_bracket(vyra_device* dev) : rpm_(&dev->runtime_pm) { rpm_->wakeref_count += rpm_wakelock_and_raw; }
    ~irq_rpm_bracket() { rpm_->wakeref_count -= rpm_wakelock_and_raw; }
    // A copy would run the destructor a second time and subtract from the count more than was
    // added.
    irq_rpm_bracket(const irq_rpm_bracket&) = delete;
    irq_rpm_bracket& operator=(const irq_rpm_bracket&) = delete;

private:
    runtime_pm_record* rpm_;
};

// The text goes through %s, so a percent sign in it is printed as it stands. The caller supplies
// the trailing newline.
void irq_error(vyra_device* dev, const char* text) { dev_print_err(&dev->pdev->dev, "[drm] *ERROR* %s", text); }

// One queue serves the AUX waiters as well as the GMBUS ones, and the dispatchers call this for
// either kind of event. A wake-up therefore does not tell which transfer has finished: a waiter
// has to check its own condition again.
void irq_wake_gmbus(vyra_device* dev) { wait_queue_wake(&dev->gmbus_wait_queue, TASK_NORMAL, 0, nullptr); }

// A pipe can raise an event while no CRTC is registered for it; the event is then dropped without
// a message.
void irq_vblank(vyra_device* dev, pipe p)
{
    if (intel_crtc* crtc = dev->display_core.pipe_to_crtc[p])
        drm_crtc_vblank_irq(&crtc->base);
}

// Completes the page flip waiting on the pipe's CRTC by taking the event out of the CRTC state and
// delivering it. A pipe missing from the device's mask only draws a warning; what ends the call
// early is a missing CRTC, a missing state or the absence of a pending event.
void intel_pipe_flip_done(vyra_device* dev, pipe p)
{
    if (!irq_pipe_present(dev, p))
        vyra_dev_warn(dev, irq_display_types_label, irq_flip_done_line, "%s\n",
                      "drm_WARN_ON(!((&(dev_priv)->__info)->pipe_mask & ((((1UL))) << (pipe))))");
    intel_crtc* crtc = dev->display_core.pipe_to_crtc[p];
    if (!crtc)
        return;
    // The event is looked up, detached and delivered under one lock, so nothing that takes the
    // same lock can see it half handed over.
    irq_lock_guard event_lock;
    drm_kms_crtc_state* state = crtc->base.state;
    if (!state || !state->pending_vblank_event)
        return;
    drm_kms_vblank_event* e = state->pending_vblank_event;
    // Cleared before the delivery: a second flip-done interrupt then finds no event and cannot
    // deliver the same one twice.
    state->pending_vblank_event = nullptr;
    drm_crtc_deliver_vblank_event(&crtc->base, e);
}

// Pipe CRC capture is not offered: the results are read and dropped.
void i9xx_pipe_crc_collect(vyra_device* dev, pipe p)
{
    // The number of result registers grows with the display version: version 2 has three read,
    // version 3 four, version 4 four or, on G4X, five, and version 5 on five.
    for (u32 i = 0; i < 3; i++)
        intel_de_read(dev, PIPE_CRC_RES(dev->__info, p, i));
    if (DISPLAY_VER(dev) >= 3)
        intel_de_read(dev, PIPE_CRC_RES(dev->__info, p, 3));
    if (IS_G4X(dev) || DISPLAY_VER(dev) >= 5)
        intel_de_read(dev, PIPE_CRC_RES(dev->__info, p, PIPE_CRC_RES_G4X_EXTRA));
}

// ---------------------------------------------------------------------------
// Hot-plug pins.

using hpd_long_pulse_fn = bool (*)(u32 pin, u32 val);

// The long-pulse functions share one signature so that intel_hpd_collect_pins can take any of
// them. Each gets a pin and the value of the register that holds its pulse fields, and returns
// false for a pin this register does not describe.
bool ilk_hpd_long_pulse(u32 pin, u32 val) { return pin == HPD_PIN_PORT_A && (val & DIGITAL_PORTA_HOTPLUG_LONG_DETECT); }

// Ports B to D, which are the pins one to three above HPD_PIN_PORT_A. The masked value turns into
// a bool, so any bit of the long-detect mask counts as a long pulse.
bool pch_hpd_long_pulse(u32 pin, u32 val)
{
    switch (pin) {
    case HPD_PIN_PORT_A + 1:
        return val & PORTB_HOTPLUG_LONG_DETECT_PCH;
    case HPD_PIN_PORT_A + 2:
        return val & PORTC_HOTPLUG_LONG_DETECT_PCH;
    case HPD_PIN_PORT_A + 3:
        return val & PORTD_HOTPLUG_LONG_DETECT_PCH;
    default:
        return false;
    }
}

// Adds port A to the ports of pch_hpd_long_pulse. Port E has its pulse bits in a second register
// and is decoded by spt_hpd2_long_pulse, so here it comes out as false.
bool spt_hpd_long_pulse(u32 pin, u32 val)
{
    if (pin == HPD_PIN_PORT_A)
        return val & PORTA_HOTPLUG_LONG_DETECT;
    return pch_hpd_long_pulse(pin, val);
}

bool spt_hpd2_long_pulse(u32 pin, u32 val) { return pin == HPD_PIN_PORT_A + 4 && (val & PORTE_HOTPLUG_LONG_DETECT); }

// The same layout as spt_hpd_long_pulse but cut off after port C: port D, three above
// HPD_PIN_PORT_A, is false whatever the register says.
bool bxt_hpd_long_pulse(u32 pin, u32 val) { return pin <= HPD_PIN_PORT_A + 2 && spt_hpd_long_pulse(pin, val); }

// For the GMCH family, where val is the acknowledged hot-plug status itself and not a separate
// control register.
bool i9xx_hpd_long_pulse(u32 pin, u32 val)
{
    switch (pin) {
    case HPD_PIN_PORT_A + 1:
        return val & PORTB_HOTPLUG_LONG_DETECT;
    case HPD_PIN_PORT_A + 2:
        return val & PORTC_HOTPLUG_LONG_DETECT;
    case HPD_PIN_PORT_A + 3:
        return val & PORTD_HOTPLUG_LONG_DETECT;
    default:
        return false;
    }
}

// The range test stands first, so the per-pin mask is only worked out for the four pins from
// HPD_PIN_PORT_A to HPD_PIN_PORT_A + 3. The Type-C pins belong to icp_tc_hpd_long_pulse and
// another register.
bool icp_ddi_hpd_long_pulse(u32 pin, u32 val)
{
    return pin >= HPD_PIN_PORT_A && pin <= HPD_PIN_PORT_A + 3 && (val & ICP_DDI_HPD_LONG_DETECT(pin));
}

bool icp_tc_hpd_long_pulse(u32 pin, u32 val)
{
    return pin >= HPD_PIN_TC1 && pin < HPD_NUM_PINS && (val & ICP_TC_HPD_LONG_DETECT(pin));
}

// The same fields on the CPU's Type-C and Thunderbolt control.
bool gen11_tc_hpd_long_pulse(u32 pin, u32 val) { return icp_tc_hpd_long_pulse(pin, val); }

// The pins a dispatch found, accumulated over its registers.
struct hpd_pins {
    // Bit n stands for pin n. A dispatcher that reads two registers passes the same record for
    // both and so reports its pins in one call.
    u32 pin_mask = 0;
    // A subset of pin_mask: a bit is set here only together with the one there, so a pin in
    // pin_mask alone had a short pulse.
    u32 long_mask = 0;
};

// Turns the interrupt bits of one bank into pin numbers. The trigger says which pins fired,
// through the platform's table, and val says how long the pulse was, through long_pulse; the two
// must belong to the same register. Results are added to what out already holds. With pins 4 and 5
// firing and only 5 long, pin_mask gains 0x30 and long_mask 0x20.
void intel_hpd_collect_pins(vyra_device* dev, hpd_pins* out, u32 trigger, u32 val, const u32* table,
                            hpd_long_pulse_fn long_pulse)
{
    // Pin 0 is not a real pin and is left out. A null table yields no pins at all, and an entry of
    // zero can never match the trigger. The pin is also a shift count for a 32-bit mask, so
    // HPD_NUM_PINS must not exceed 32.
    for (u32 pin = 1; table && pin < HPD_NUM_PINS; pin++) {
        if (!(trigger & table[pin]))
            continue;
        out->pin_mask |= 1u << pin;
        if (long_pulse(pin, val))
            out->long_mask |= 1u << pin;
    }
    drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER,
                     "hotplug event received, stat 0x%08x, dig 0x%08x, pins 0x%08x, long 0x%08x\n", trigger, val,
                     out->pin_mask, out->long_mask);
}

// Reads a hot-plug control register and writes it back, which clears its
// status bits: the value read.
template <typename Block>
u32 irq_hotplug_ctl_ack(vyra_device* dev, hw_reg<Block> reg)
{
    u32 val = intel_de_read(dev, reg);
    intel_de_write(dev, reg, val);
    return val;
}

void ilk_cpu_hotplug_dispatch(vyra_device* dev, u32 trigger)
{
    // The control register is acknowledged before the pins are handed on, so a pulse that arrives
    // during the processing sets its status again. The old value is kept because the pulse length
    // is read from it.
    u32 val = irq_hotplug_ctl_ack(dev, DIGITAL_PORT_HOTPLUG_CNTRL);
    hpd_pins pins;
    intel_hpd_collect_pins(dev, &pins, trigger, val, dev->hotplug.cpu_hpd_bits, ilk_hpd_long_pulse);
    intel_hpd_handle_pin_irqs(dev, pins.pin_mask, pins.long_mask);
}

void pch_hotplug_dispatch(vyra_device* dev, u32 trigger)
{
    u32 val = intel_de_read(dev, PCH_PORT_HOTPLUG);
    if (!trigger) {
        // The PCH only lets go of its interrupt once the register is
        // touched, even without a pin to report.
        intel_de_write(dev, PCH_PORT_HOTPLUG, val & ~PCH_HOTPLUG_STATUS_FIELDS);
        return;
    }
    // Here the status fields are left in the written value on purpose, since writing them back
    // clears them. The branch above strips them so that it does not discard a pin status that
    // nobody has looked at.
    intel_de_write(dev, PCH_PORT_HOTPLUG, val);
    hpd_pins pins;
    intel_hpd_collect_pins(dev, &pins, trigger, val, dev->hotplug.pch_hpd_bits, pch_hpd_long_pulse);
    intel_hpd_handle_pin_irqs(dev, pins.pin_mask, pins.long_mask);
}

// ---------------------------------------------------------------------------
// The GMCH family.

void i9xx_pipestat_collect(vyra_device* dev, u32 iir, u32 status[VYRA_MAX_PIPES])
{
    // Keeps the wanted status bits, the enable mask and the register in step: the code that
    // changes PIPESTAT runs under the same lock. When the display interrupts are off the array
    // stays as the caller initialised it, all zero, and the later dispatch finds nothing to do.
    irq_lock_guard section;
    if (!dev->irq.display_irqs_on)
        return;
    for (int p = 0; p < VYRA_MAX_PIPES; p++) {
        if (!irq_pipe_present(dev, p))
            continue;
        const pipe pp = static_cast<pipe>(p);
        // Underrun status is collected on each pass, even when the identity register names no
        // event for this pipe. The other bits count only if the pipe's event bit is set and
        // somebody has asked for them.
        u32 wanted = PIPE_FIFO_UNDERRUN_STATUS;
        if (iir & GEN3_DISPLAY_PIPE_EVENT_INTERRUPT(pp))
            wanted |= dev->irq.pipestat_status_bits[p];
        const pipestat_reg reg = PIPESTAT(dev->__info, pp);
        // Bits outside the wanted set are neither reported nor acknowledged, so the dispatchers
        // never see an event that was not enabled, apart from the underrun.
        status[p] = intel_de_read(dev, reg) & wanted;
        if (!status[p])
            continue;
        // The status write drops the enables for a moment: an event still
        // pending raises a fresh edge in the identity register when they
        // come back.
        intel_de_write(dev, reg, status[p]);
        // The write above held status bits only and so left the enables off; this one puts them
        // back. Leaving it out would silence the pipe after its first event.
        intel_de_write(dev, reg, vyra_pipestat_compute_enable_mask(dev, pp));
    }
}

u32 i9xx_hotplug_status_ack(vyra_device* dev)
{
    // Shared by all devices and never reset: the warning below appears once for as long as the
    // driver is loaded.
    static bool warned;
    const bool g4x = IS_G4X(dev) || IS_VLV_OR_CHV(dev);
    const u32 mask = g4x ? HOTPLUG_INT_STATUS_G4X : HOTPLUG_INT_STATUS_GEN3;
    const gmch_hotplug_reg stat = PORT_HOTPLUG_STAT(dev->__info);
    u32 status = 0;
    // Repeats read and clear until the register reads zero, because a bit can come up again
    // between the two. If the first read shows A, the second B and the third nothing, the result
    // is A | B after two writes.
    for (int round = 0; round < irq_hotplug_ack_rounds; round++) {
        u32 val = intel_de_read(dev, stat) & mask;
        if (!val)
            return status;
        status |= val;
        // Writes everything seen so far, not only the bits of this round, so an earlier bit that
        // came back is cleared too.
        intel_de_write(dev, stat, status);
    }
    if (!warned) {
        warned = true;
        vyra_dev_warn(dev, vyra_irq_source_label, irq_hotplug_stat_line, "PORT_HOTPLUG_STAT did not clear (0x%08x)\n",
                      intel_de_read(dev, stat));
    }
    // Reached only when the bits would not clear. What was collected is still returned, so the
    // hot-plug event is processed and not lost.
    return status;
}

void i9xx_hotplug_dispatch(vyra_device* dev, u32 status)
{
    hpd_pins pins;
    if (IS_G4X(dev) || IS_VLV_OR_CHV(dev)) {
        if (u32 trigger = status & HOTPLUG_TRIGGER_G4X) {
            // The masked status serves both as trigger and as the value for the pulse length; the
            // control register is not read here. The status was already cleared by
            // i9xx_hotplug_status_ack, which makes this copy the only record of the event.
            intel_hpd_collect_pins(dev, &pins, trigger, trigger, dev->hotplug.cpu_hpd_bits, i9xx_hpd_long_pulse);
            intel_hpd_handle_pin_irqs(dev, pins.pin_mask, pins.long_mask);
        }
        if (status & DP_AUX_CHANNEL_MASK_INT_STATUS_G4X)
            irq_wake_gmbus(dev);
        return;
    }
    if (u32 trigger = status & HOTPLUG_INT_STATUS_GEN3) {
        intel_hpd_collect_pins(dev, &pins, trigger, trigger, dev->hotplug.cpu_hpd_bits, i9xx_hpd_long_pulse);
        intel_hpd_handle_pin_irqs(dev, pins.pin_mask, pins.long_mask);
    }
}

void i9xx_error_ack(vyra_device* dev, u32* eir, u32* stuck)
{
    *eir = intel_de_read(dev, GMCH_EIR);
    // Writing the value back clears the errors just read. The second read then shows which of them
    // are still asserted at their source.
    intel_de_write(dev, GMCH_EIR, *eir);
    *stuck = intel_de_read(dev, GMCH_EIR);
    if (!*stuck)
        return;
    // Bits that stay set are masked from now on.
    u32 emr = intel_de_read(dev, GMCH_EMR);
    // Everything is masked for a moment before the new mask goes in, so that an error still
    // pending and not masked makes a fresh edge. The new mask only adds to the old one: an old
    // mask of 0x10 and a stuck bit 0x02 give 0x12.
    intel_de_write(dev, GMCH_EMR, ~0u);
    intel_de_write(dev, GMCH_EMR, emr | *stuck);
}

void i9xx_error_report(vyra_device* dev, u32 eir, u32 stuck)
{
    drm_device_debug(&dev->drm, DRM_DBG_CAT_CORE, "Master Error, EIR 0x%08x\n", eir);
    if (stuck)
        drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "EIR stuck: 0x%08x, masked\n", stuck);
}

// The same steps as i9xx_error_ack with 16-bit accesses, hence the mask of 0xffff for
// "everything".
void gen2_error_ack(vyra_device* dev, u16* eir, u16* stuck)
{
    intel_uncore_unit* uc = irq_uc(dev);
    *eir = intel_uncore_read16(uc, GMCH_EIR);
    intel_uncore_write16(uc, GMCH_EIR, *eir);
    *stuck = intel_uncore_read16(uc, GMCH_EIR);
    if (!*stuck)
        return;
    u16 emr = intel_uncore_read16(uc, GMCH_EMR);
    intel_uncore_write16(uc, GMCH_EMR, 0xffff);
    intel_uncore_write16(uc, GMCH_EMR, emr | *stuck);
}

// The identity value is passed on whole for the engine's hook to interpret. If the device has no
// such engine the interrupt is ignored; the callers have cleared it by then.
void irq_render_user_interrupt(vyra_device* dev, u32 iir)
{
    if (gt_engine* engine = intel_engine_find_uabi(dev, ENGINE_CLASS_RENDER, 0))
        intel_engine_irq_hook(engine, iir);
}

void irq_video_user_interrupt(vyra_device* dev, u32 iir)
{
    if (gt_engine* engine = intel_engine_find_uabi(dev, ENGINE_CLASS_VIDEO, 0))
        intel_engine_irq_hook(engine, iir);
}

void vlv_pipestat_dispatch(vyra_device* dev, const u32 status[VYRA_MAX_PIPES])
{
    // Works on the copy taken by i9xx_pipestat_collect, after the registers have been cleared and
    // the master is back on. A pipe that had no wanted event has a zero here and falls through all
    // the tests.
    for (int p = 0; p < VYRA_MAX_PIPES; p++) {
        if (!irq_pipe_present(dev, p))
            continue;
        const pipe pp = static_cast<pipe>(p);
        if (status[p] & PIPE_START_VBLANK_INTERRUPT_STATUS)
            irq_vblank(dev, pp);
        if (status[p] & PLANE_FLIP_DONE_INT_STATUS_VLV)
            intel_pipe_flip_done(dev, pp);
        if (status[p] & PIPE_CRC_DONE_INTERRUPT_STATUS)
            i9xx_pipe_crc_collect(dev, pp);
        if (status[p] & PIPE_FIFO_UNDERRUN_STATUS)
            intel_cpu_fifo_underrun_interrupt(dev, pp);
    }
    // The GMBUS event is signalled through pipe A's status only, so it is tested once outside the
    // loop. Should pipe A be absent, its entry is still zero.
    if (status[PIPE_A] & PIPE_GMBUS_EVENT_STATUS)
        irq_wake_gmbus(dev);
}

// Versions 2 to 4 after the acknowledgement: vblank, CRC, underrun and the
// legacy backlight event per pipe; true when a backlight event was seen.
bool i9xx_pipestat_dispatch(vyra_device* dev, const u32 status[VYRA_MAX_PIPES], u32 vblank_bit)
{
    bool blc_event = false;
    for (int p = 0; p < VYRA_MAX_PIPES; p++) {
        if (!irq_pipe_present(dev, p))
            continue;
        const pipe pp = static_cast<pipe>(p);
        // The bit that marks a vblank differs between the versions, so the caller chooses it:
        // gen34_irq_top_half passes the start-of-vblank bit for version 4 and the plain vblank bit
        // for version 3, and gen2_irq_top_half uses the latter too.
        if (status[p] & vblank_bit)
            irq_vblank(dev, pp);
        if (status[p] & PIPE_LEGACY_BLC_EVENT_STATUS)
            blc_event = true;
        if (status[p] & PIPE_CRC_DONE_INTERRUPT_STATUS)
            i9xx_pipe_crc_collect(dev, pp);
        if (status[p] & PIPE_FIFO_UNDERRUN_STATUS)
            intel_cpu_fifo_underrun_interrupt(dev, pp);
    }
    return blc_event;
}

irq_result gen34_irq_top_half(vyra_device* dev, bool gen4)
{
    // Hardware is touched without a wakeref from here on.
    irq_rpm_bracket rpm(dev);
    // The line is shared and also polled, so a zero here is the normal idle case; nothing has been
    // written up to this point.
    u32 iir = intel_de_read(dev, GMCH_IRQ_BANK.iir);
    if (!iir)
        return IRQ_NONE;
    u32 hotplug_status = 0;
    bool port_event = iir & GEN3_DISPLAY_PORT_INTERRUPT;
    // The status is acknowledged before the identity register, which gathers it. Version 3
    // includes parts without hot-plug support, and their status register is left untouched.
    if (port_event && (gen4 || INTEL_INFO(dev)->display.has_hotplug))
        hotplug_status = i9xx_hotplug_status_ack(dev);
    u32 status[VYRA_MAX_PIPES] = {};
    i9xx_pipestat_collect(dev, iir, status);
    u32 eir = 0, stuck = 0;
    if (iir & GEN3_MASTER_ERROR_INTERRUPT)
        i9xx_error_ack(dev, &eir, &stuck);
    // Cleared after the port, pipe and error registers that feed it, and before the handlers run.
    // In the other order a source that is still set could leave a stale bit behind. Only the bits
    // read are written, so an event that arrived since then stays pending for the next pass.
    intel_de_write(dev, GMCH_IRQ_BANK.iir, iir);
    if (iir & GEN3_USER_INTERRUPT)
        irq_render_user_interrupt(dev, iir);
    if (gen4 && (iir & GEN3_BSD_USER_INTERRUPT))
        irq_video_user_interrupt(dev, iir);
    if (iir & GEN3_MASTER_ERROR_INTERRUPT)
        i9xx_error_report(dev, eir, stuck);
    if (hotplug_status)
        i9xx_hotplug_dispatch(dev, hotplug_status);
    u32 vblank_bit = gen4 ? PIPE_START_VBLANK_INTERRUPT_STATUS : PIPE_VBLANK_INTERRUPT_STATUS;
    bool blc_event = i9xx_pipestat_dispatch(dev, status, vblank_bit);
    // The backlight event from PIPESTAT and the ASLE bit lead to the same request. With both set
    // in one pass the OpRegion is still called only once.
    if (blc_event || (iir & GEN3_ASLE_INTERRUPT))
        intel_opregion_asle_irq(dev);
    if (gen4 && (status[PIPE_A] & PIPE_GMBUS_EVENT_STATUS))
        irq_wake_gmbus(dev);
    dev->irq.irq_count++;
    return IRQ_HANDLED;
}

// ---------------------------------------------------------------------------
// Versions 5 to 7.

void ibx_irq_dispatch(vyra_device* dev, u32 pch_iir)
{
    // Called even when no hot-plug bit is set: the register has to be touched in that case too,
    // which pch_hotplug_dispatch does for a zero trigger.
    pch_hotplug_dispatch(dev, pch_iir & SDE_HOTPLUG_MASK);
    if (pch_iir & SDE_AUDIO_POWER_MASK) {
        // The field is shifted down and the position of its lowest set bit, counted from 1, is
        // reported: 0b100 gives 3 and 0b110 gives 2. If several ports changed at once, only the
        // lowest is named.
        int port = __builtin_ffs(static_cast<int>((pch_iir & SDE_AUDIO_POWER_MASK) >> SDE_AUDIO_POWER_SHIFT));
        drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "PCH audio power change on port %d\n", port);
    }
    if (pch_iir & (SDE_AUX_MASK | SDE_GMBUS))
        irq_wake_gmbus(dev);
    if (pch_iir & SDE_AUDIO_HDCP_MASK)
        drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "PCH transcoder audio interrupt\n");
    if (pch_iir & SDE_POISON)
        irq_error(dev, "PCH poison interrupt\n");
    if (pch_iir & SDE_FDI_MASK)
        for (int p = 0; p < VYRA_MAX_PIPES; p++)
            if (irq_pipe_present(dev, p))
                drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "  pipe %c FDI IIR: 0x%08x\n",
                                 pipe_name(static_cast<pipe>(p)),
                                 intel_de_read(dev, FDI_RX_IIR(static_cast<pipe>(p))));
    if (pch_iir & SDE_TRANS_CRC_DONE_MASK)
        drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "PCH transcoder CRC done interrupt\n");
    if (pch_iir & SDE_TRANS_CRC_ERROR_MASK)
        drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "PCH transcoder CRC error interrupt\n");
    if (pch_iir & SDE_TRANSA_FIFO_UNDER)
        intel_pch_fifo_underrun_interrupt(dev, PIPE_A);
    if (pch_iir & SDE_TRANSB_FIFO_UNDER)
        intel_pch_fifo_underrun_interrupt(dev, PIPE_B);
}

// The error register behind the single error bit of the south bank. It tells poison from the FIFO
// underrun of each transcoder, and the latter go to the PCH underrun reporting and not to the CPU
// pipe's.
void cpt_serr_int_dispatch(vyra_device* dev)
{
    u32 serr = intel_de_read(dev, SERR_INT);
    if (serr & SERR_INT_POISON)
        irq_error(dev, "PCH poison interrupt\n");
    for (int p = 0; p < VYRA_MAX_PIPES; p++)
        if (irq_pipe_present(dev, p) && (serr & SERR_INT_TRANS_FIFO_UNDERRUN(static_cast<pipe>(p))))
            intel_pch_fifo_underrun_interrupt(dev, static_cast<pipe>(p));
    // The value read at the top is written back, not a new one, so an error latched during the
    // loop is not cleared unseen.
    intel_de_write(dev, SERR_INT, serr);
}

void cpt_pch_irq_dispatch(vyra_device* dev, u32 pch_iir)
{
    pch_hotplug_dispatch(dev, pch_iir & SDE_HOTPLUG_MASK_CPT);
    if (pch_iir & SDE_AUDIO_POWER_MASK_CPT) {
        // The position counts from 1 and is added to 'A', so the lowest bit of the field prints as
        // port B and the next one as port C.
        int port = __builtin_ffs(static_cast<int>((pch_iir & SDE_AUDIO_POWER_MASK_CPT) >> SDE_AUDIO_POWER_SHIFT_CPT));
        drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "PCH audio power change on port %c\n",
                         static_cast<char>('A' + port));
    }
    if (pch_iir & (SDE_AUX_MASK_CPT | SDE_GMBUS_CPT))
        irq_wake_gmbus(dev);
    if (pch_iir & SDE_AUDIO_CP_REQ_CPT)
        drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "Audio CP request interrupt\n");
    if (pch_iir & SDE_AUDIO_CP_CHG_CPT)
        drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "Audio CP change interrupt\n");
    if (pch_iir & SDE_FDI_MASK_CPT)
        for (int p = 0; p < VYRA_MAX_PIPES; p++)
            if (irq_pipe_present(dev, p))
                drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "  pipe %c FDI IIR: 0x%08x\n",
                                 pipe_name(static_cast<pipe>(p)),
                                 intel_de_read(dev, FDI_RX_IIR(static_cast<pipe>(p))));
    if (pch_iir & SDE_ERROR_CPT)
        cpt_serr_int_dispatch(dev);
}

// The south bank behind the CPU's PCH event bit: cleared before the CPU
// bit so that a new south event shows again.
void ilk_pch_event(vyra_device* dev, bool cpt)
{
    // A zero is not filtered out: the dispatch below still reaches pch_hotplug_dispatch, whose
    // register write is needed even without a pin.
    u32 pch_iir = intel_de_read(dev, SDE_IRQ_BANK.iir);
    if (cpt)
        cpt_pch_irq_dispatch(dev, pch_iir);
    else
        ibx_irq_dispatch(dev, pch_iir);
    // By now the dispatch has acknowledged the registers below this one, such as the hot-plug
    // control and SERR_INT. A south bit that came up meanwhile is not in pch_iir and remains set.
    intel_de_write(dev, SDE_IRQ_BANK.iir, pch_iir);
}

// The first encoder with self-refresh takes the eDP transcoder's PSR
// interrupts (display versions 7 to 11).
void irq_edp_psr(vyra_device* dev)
{
    intel_dp* dp = intel_psr_dp_at(dev, 0);
    // Without a self-refresh encoder nobody can interpret the bits, so the register is neither
    // read nor cleared.
    if (!dp)
        return;
    u32 psr_iir = intel_de_read(dev, EDP_PSR_IIR);
    intel_psr_irq_handler(dp, psr_iir);
    intel_de_write(dev, EDP_PSR_IIR, psr_iir);
}

void ilk_display_irq_dispatch(vyra_device* dev, u32 de_iir)
{
    // Just the one port A bit is passed as trigger, not the whole identity value: other bits could
    // match entries of the pin table by accident.
    if (de_iir & DE_DP_A_HOTPLUG)
        ilk_cpu_hotplug_dispatch(dev, DE_DP_A_HOTPLUG);
    if (de_iir & DE_AUX_CHANNEL_A)
        irq_wake_gmbus(dev);
    if (de_iir & DE_GSE)
        intel_opregion_asle_irq(dev);
    if (de_iir & DE_POISON)
        irq_error(dev, "Poison interrupt\n");
    for (int p = 0; p < VYRA_MAX_PIPES; p++) {
        if (!irq_pipe_present(dev, p))
            continue;
        const pipe pp = static_cast<pipe>(p);
        if (de_iir & DE_PIPE_VBLANK(pp))
            irq_vblank(dev, pp);
        if (de_iir & DE_PLANE_FLIP_DONE(pp))
            intel_pipe_flip_done(dev, pp);
        if (de_iir & DE_PIPE_FIFO_UNDERRUN(pp))
            intel_cpu_fifo_underrun_interrupt(dev, pp);
        if (de_iir & DE_PIPE_CRC_DONE(pp))
            i9xx_pipe_crc_collect(dev, pp);
    }
    // Cougar Point arranges the bits of the south bank differently from the PCH before it, so the
    // type picks the dispatcher. On version 7 ivb_display_irq_dispatch always uses the Cougar
    // Point form.
    if (de_iir & DE_PCH_EVENT)
        ilk_pch_event(dev, dev->pch_type == PCH_COUGARPOINT);
    // Only graphics version 5 announces frequency changes through the display bank. From version 6
    // on they come through the PM bank, which ilk_irq_top_half reads separately.
    if (GRAPHICS_VER(dev) == 5 && (de_iir & DE_PCU_EVENT))
        ilk_rps_change_irq(&to_gt(dev)->rps);
}

void ivb_err_int_dispatch(vyra_device* dev)
{
    // Version 7 gathers poison, underruns and CRC completion of all pipes behind one bit of the
    // display bank; this register separates them. It is written back at the end with the value
    // read here.
    u32 err = intel_de_read(dev, GEN7_ERR_INT);
    if (err & ERR_INT_POISON)
        irq_error(dev, "Poison interrupt\n");
    for (int p = 0; p < VYRA_MAX_PIPES; p++) {
        if (!irq_pipe_present(dev, p))
            continue;
        const pipe pp = static_cast<pipe>(p);
        if (err & ERR_INT_FIFO_UNDERRUN(pp))
            intel_cpu_fifo_underrun_interrupt(dev, pp);
        if (err & ERR_INT_PIPE_CRC_DONE(pp)) {
            // Ivy Bridge has five results, indices 1 to 5, and the other parts served here one. As
            // in i9xx_pipe_crc_collect the values are dropped.
            intel_de_read(dev, PIPE_CRC_RES(dev->__info, pp, 1));
            if (IS_PLATFORM(dev, INTEL_IVYBRIDGE))
                for (u32 i = 2; i < 6; i++)
                    intel_de_read(dev, PIPE_CRC_RES(dev->__info, pp, i));
        }
    }
    intel_de_write(dev, GEN7_ERR_INT, err);
}

void ivb_display_irq_dispatch(vyra_device* dev, u32 de_iir)
{
    if (de_iir & DE_DP_A_HOTPLUG_IVB)
        ilk_cpu_hotplug_dispatch(dev, DE_DP_A_HOTPLUG_IVB);
    if (de_iir & DE_ERR_INT_IVB)
        ivb_err_int_dispatch(dev);
    if (de_iir & DE_EDP_PSR_INT_HSW)
        irq_edp_psr(dev);
    if (de_iir & DE_AUX_CHANNEL_A_IVB)
        irq_wake_gmbus(dev);
    if (de_iir & DE_GSE_IVB)
        intel_opregion_asle_irq(dev);
    for (int p = 0; p < VYRA_MAX_PIPES; p++) {
        if (!irq_pipe_present(dev, p))
            continue;
        const pipe pp = static_cast<pipe>(p);
        if (de_iir & DE_PIPE_VBLANK_IVB(pp))
            irq_vblank(dev, pp);
        if (de_iir & DE_PLANE_FLIP_DONE_IVB(pp))
            intel_pipe_flip_done(dev, pp);
    }
    // Both conditions count: with PCH_NONE or PCH_NOP the south registers must not be read,
    // whatever the event bit says.
    if ((de_iir & DE_PCH_EVENT_IVB) && irq_pch_present(dev))
        ilk_pch_event(dev, true);
}

// ---------------------------------------------------------------------------
// Versions 8 on.

void icp_irq_dispatch(vyra_device* dev, u32 pch_iir)
{
    // Filled from up to two registers and handed on once, so a pass with a DDI and a Type-C event
    // results in a single call to the hot-plug code.
    hpd_pins pins;
    if (u32 trigger = pch_iir & SDE_DDI_HOTPLUG_MASK_ICP) {
        // The control register is read and acknowledged only when its own trigger bits are set.
        // Each value must go with its own long-pulse function, because the two registers place the
        // pulse bits differently.
        u32 val = irq_hotplug_ctl_ack(dev, PCH_PORT_HOTPLUG);
        intel_hpd_collect_pins(dev, &pins, trigger, val, dev->hotplug.pch_hpd_bits, icp_ddi_hpd_long_pulse);
    }
    if (u32 trigger = pch_iir & SDE_TC_HOTPLUG_MASK_ICP) {
        u32 val = irq_hotplug_ctl_ack(dev, SHOTPLUG_CTL_TC);
        intel_hpd_collect_pins(dev, &pins, trigger, val, dev->hotplug.pch_hpd_bits, icp_tc_hpd_long_pulse);
    }
    if (pins.pin_mask)
        intel_hpd_handle_pin_irqs(dev, pins.pin_mask, pins.long_mask);
    if (pch_iir & SDE_GMBUS_ICP)
        irq_wake_gmbus(dev);
}

void spt_irq_dispatch(vyra_device* dev, u32 pch_iir)
{
    hpd_pins pins;
    if (u32 trigger = pch_iir & SDE_HOTPLUG_MASK_SPT) {
        u32 val = irq_hotplug_ctl_ack(dev, PCH_PORT_HOTPLUG);
        intel_hpd_collect_pins(dev, &pins, trigger, val, dev->hotplug.pch_hpd_bits, spt_hpd_long_pulse);
    }
    if (u32 trigger = pch_iir & SDE_PORTE_HOTPLUG_SPT) {
        // Port E lives in a second control register; this value would mean nothing to
        // spt_hpd_long_pulse, hence the separate function.
        u32 val = irq_hotplug_ctl_ack(dev, PCH_PORT_HOTPLUG2);
        intel_hpd_collect_pins(dev, &pins, trigger, val, dev->hotplug.pch_hpd_bits, spt_hpd2_long_pulse);
    }
    if (pins.pin_mask)
        intel_hpd_handle_pin_irqs(dev, pins.pin_mask, pins.long_mask);
    if (pch_iir & SDE_GMBUS_CPT)
        irq_wake_gmbus(dev);
}

void gen11_dsi_te_dispatch(vyra_device* dev, u32 port_iir)
{
    const u32 dsi_port = (port_iir & DSI1_TE) ? 1 : 0;
    const transcoder dsi_trans = dsi_port ? TRANSCODER_DSI_C : TRANSCODER_DSI_A;
    // Only in command mode does the panel's tearing-effect signal stand in for the vblank. In any
    // other mode the event is reported and not counted.
    if (!(intel_de_read(dev, DSI_TRANS_FUNC_CONF(dsi_port)) & DSI_OP_MODE_COMMAND)) {
        irq_error(dev, "DSI trancoder not configured in command mode\n");
        return;
    }
    // No pipe is tied to a DSI transcoder for good, so the one feeding it now is read back from
    // the routing field. The vblank has to be counted on that pipe; an input value not listed
    // below yields no pipe to count on.
    u32 input = intel_de_read(dev, DSI_TRANS_DDI_FUNC_CTL(dev->__info, dsi_trans)) & TRANS_DDI_EDP_INPUT_MASK.mask;
    pipe p;
    switch (input) {
    case TRANS_DDI_EDP_INPUT_A_ON:
        p = PIPE_A;
        break;
    case TRANS_DDI_EDP_INPUT_B_ONOFF:
        p = PIPE_B;
        break;
    case TRANS_DDI_EDP_INPUT_C_ONOFF:
        p = PIPE_C;
        break;
    default:
        irq_error(dev, "Invalid PIPE\n");
        return;
    }
    irq_vblank(dev, p);
    irq_hotplug_ctl_ack(dev, DSI_INTR_IDENT_REG(dsi_port));
}

bool gen8_de_misc_dispatch(vyra_device* dev)
{
    // The identity is read here although the master control announced the bank. False means that
    // it was empty after all; true means that something was acknowledged, even if no branch below
    // recognised it.
    u32 iir = intel_de_read(dev, GEN8_DE_MISC_IRQ_BANK.iir);
    if (!iir) {
        irq_error(dev, "The master control interrupt lied (DE MISC)!\n");
        return false;
    }
    intel_de_write(dev, GEN8_DE_MISC_IRQ_BANK.iir, iir);
    bool found = false;
    if (iir & GEN8_DE_MISC_GSE) {
        intel_opregion_asle_irq(dev);
        found = true;
    }
    if (iir & GEN8_DE_EDP_PSR) {
        // Below display version 12 the eDP transcoder's one bank serves
        // the first encoder only.
        for (int n = 0;; n++) {
            // Walks the self-refresh encoders by index until there are none left. From display
            // version 12 each has the bank of its own transcoder, so all of them are asked; one
            // announcement may concern several.
            intel_dp* dp = intel_psr_dp_at(dev, n);
            if (!dp)
                break;
            const psr_irq_reg reg =
                DISPLAY_VER(dev) >= 12 ? TRANS_PSR_IIR(dev->__info, intel_psr_dp_transcoder(dp)) : EDP_PSR_IIR;
            u32 psr_iir = intel_de_read(dev, reg);
            intel_de_write(dev, reg, psr_iir);
            // An encoder whose bank is empty is normal here and does not count as the source. Only
            // if every bank was empty, and no GSE event was seen, is the interrupt reported as
            // unexpected.
            if (psr_iir)
                found = true;
            intel_psr_irq_handler(dp, psr_iir);
            if (DISPLAY_VER(dev) < 12)
                break;
        }
    }
    if (!found)
        irq_error(dev, "Unexpected DE Misc interrupt\n");
    return true;
}

bool gen11_de_hpd_dispatch(vyra_device* dev)
{
    u32 iir = intel_de_read(dev, GEN11_DE_HPD_IRQ_BANK.iir);
    if (!iir) {
        irq_error(dev, "The master control interrupt lied, (DE HPD)!\n");
        return false;
    }
    intel_de_write(dev, GEN11_DE_HPD_IRQ_BANK.iir, iir);
    // Type-C and Thunderbolt have separate control registers but the same pin table and pulse
    // layout. A pin that shows in both is simply set twice in the mask and reported once.
    hpd_pins pins;
    if (u32 trigger = iir & GEN11_DE_TC_HOTPLUG_MASK) {
        u32 val = irq_hotplug_ctl_ack(dev, GEN11_TC_HOTPLUG_CTL);
        intel_hpd_collect_pins(dev, &pins, trigger, val, dev->hotplug.cpu_hpd_bits, gen11_tc_hpd_long_pulse);
    }
    if (u32 trigger = iir & GEN11_DE_TBT_HOTPLUG_MASK) {
        u32 val = irq_hotplug_ctl_ack(dev, GEN11_TBT_HOTPLUG_CTL);
        intel_hpd_collect_pins(dev, &pins, trigger, val, dev->hotplug.cpu_hpd_bits, gen11_tc_hpd_long_pulse);
    }
    if (pins.pin_mask)
        intel_hpd_handle_pin_irqs(dev, pins.pin_mask, pins.long_mask);
    else
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* Unexpected DE HPD interrupt 0x%08x\n", iir);
    return true;
}

bool gen8_de_port_dispatch(vyra_device* dev)
{
    u32 iir = intel_de_read(dev, GEN8_DE_PORT_IRQ_BANK.iir);
    if (!iir) {
        irq_error(dev, "The master control interrupt lied (DE PORT)!\n");
        return false;
    }
    // Cleared at bank level before the hot-plug and DSI registers are served, with the local copy
    // deciding what to do. An event that follows sets the bank again and is found by a later pass.
    intel_de_write(dev, GEN8_DE_PORT_IRQ_BANK.iir, iir);
    bool found = false;
    if (iir & gen8_de_port_aux_mask(dev)) {
        irq_wake_gmbus(dev);
        found = true;
    }
    // On Broxton and Gemini Lake the ports' hot-plug bits arrive in this bank, so they are looked
    // up in the CPU's pin table even though the control register carries a PCH name. Broadwell has
    // port A alone here, served as on versions 5 to 7.
    if (irq_bxt_glk(dev)) {
        if (u32 trigger = iir & BXT_DE_PORT_HOTPLUG_MASK) {
            u32 val = irq_hotplug_ctl_ack(dev, PCH_PORT_HOTPLUG);
            hpd_pins pins;
            intel_hpd_collect_pins(dev, &pins, trigger, val, dev->hotplug.cpu_hpd_bits, bxt_hpd_long_pulse);
            intel_hpd_handle_pin_irqs(dev, pins.pin_mask, pins.long_mask);
            found = true;
        }
    } else if (IS_PLATFORM(dev, INTEL_BROADWELL) && (iir & GEN8_PORT_DP_A_HOTPLUG)) {
        ilk_cpu_hotplug_dispatch(dev, GEN8_PORT_DP_A_HOTPLUG);
        found = true;
    }
    if (irq_bxt_glk(dev) && (iir & BXT_DE_PORT_GMBUS)) {
        irq_wake_gmbus(dev);
        found = true;
    }
    if (DISPLAY_VER(dev) >= 11 && (iir & DSI_TE_EVENTS)) {
        gen11_dsi_te_dispatch(dev, iir);
        found = true;
    }
    if (!found)
        irq_error(dev, "Unexpected DE Port interrupt\n");
    return true;
}

bool gen8_de_pipe_dispatch(vyra_device* dev, pipe p)
{
    const irq_bank bank = GEN8_DE_PIPE_IRQ_BANK(p);
    u32 iir = intel_de_read(dev, bank.iir);
    if (!iir) {
        irq_error(dev, "The master control interrupt lied (DE PIPE)!\n");
        return false;
    }
    // Cleared first, then handled from the copy: a vblank or flip that completes during the
    // handlers below raises its bit again and is not lost.
    intel_de_write(dev, bank.iir, iir);
    if (iir & GEN8_PIPE_VBLANK)
        irq_vblank(dev, p);
    // The position of the flip-done bit moved with display version 9; testing the other version's
    // bit would miss completions or misread another event.
    u32 flip_done = DISPLAY_VER(dev) >= 9 ? GEN9_PIPE_PLANE1_FLIP_DONE : GEN8_PIPE_PRIMARY_FLIP_DONE;
    if (iir & flip_done)
        intel_pipe_flip_done(dev, p);
    if (iir & GEN8_PIPE_CDCLK_CRC_DONE)
        intel_de_read(dev, PIPE_CRC_RES(dev->__info, p, 1));
    if (iir & gen8_pipe_underrun_bits(dev))
        intel_cpu_fifo_underrun_interrupt(dev, p);
    if (u32 fault = iir & gen8_de_pipe_fault_mask(dev))
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* Fault errors on pipe %c: 0x%08x\n", pipe_name(p), fault);
    return true;
}

bool gen8_sde_dispatch(vyra_device* dev)
{
    u32 iir = intel_de_read(dev, SDE_IRQ_BANK.iir);
    if (!iir) {
        // South interrupts are shared with other devices on some parts.
        drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "The master control interrupt lied (SDE)!\n");
        return false;
    }
    intel_de_write(dev, SDE_IRQ_BANK.iir, iir);
    // Depends on the order of the PCH type values, since everything from PCH_ICELAKE upwards takes
    // the first branch. The types that are not named fall to the Cougar Point form. PCH_NONE and
    // PCH_NOP are kept out by the caller.
    if (dev->pch_type >= PCH_ICELAKE)
        icp_irq_dispatch(dev, iir);
    else if (dev->pch_type == PCH_SUNRISEPOINT || dev->pch_type == PCH_CANNONLAKE)
        spt_irq_dispatch(dev, iir);
    else
        cpt_pch_irq_dispatch(dev, iir);
    return true;
}

bool gen8_display_irq_dispatch(vyra_device* dev, u32 master_ctl)
{
    static bool no_display_warned;
    if (!HAS_DISPLAY(dev) && !no_display_warned) {
        no_display_warned = true;
        vyra_dev_warn(dev, VMOD_FILE_LABEL, __LINE__, "%s\n",
                      "drm_WARN_ON_ONCE(!((&(dev_priv)->__info)->pipe_mask != 0))");
    }
    // Collected with |=, which does not stop at the first true: each bank announced in the master
    // value is served in the same pass. Banks that turn out empty leave it false.
    bool handled = false;
    if (master_ctl & GEN8_DE_MISC_IRQ)
        handled |= gen8_de_misc_dispatch(dev);
    if (DISPLAY_VER(dev) >= 11 && (master_ctl & GEN11_DE_HPD_IRQ))
        handled |= gen11_de_hpd_dispatch(dev);
    if (master_ctl & GEN8_DE_PORT_IRQ)
        handled |= gen8_de_port_dispatch(dev);
    for (int p = 0; p < VYRA_MAX_PIPES; p++)
        if (irq_pipe_present(dev, p) && (master_ctl & GEN8_DE_PIPE_IRQ(static_cast<pipe>(p))))
            handled |= gen8_de_pipe_dispatch(dev, static_cast<pipe>(p));
    if (irq_pch_present(dev) && (master_ctl & GEN8_PCH_IRQ))
        handled |= gen8_sde_dispatch(dev);
    return handled;
}

void gen11_display_irq_dispatch(vyra_device* dev)
{
    intel_uncore_unit* uc = irq_uc(dev);
    irq_rpm_bracket rpm(dev);
    // The display has a master of its own below the graphics master. It is read, switched off for
    // the dispatch and switched on again, while the graphics master or, on DG1, the tile master is
    // still off around the whole call.
    u32 disp_ctl = intel_uncore_read_fw(uc, GEN8_MASTER_IRQ);
    intel_uncore_write_fw(uc, GEN8_MASTER_IRQ, 0);
    gen8_display_irq_dispatch(dev, disp_ctl);
    intel_uncore_write_fw(uc, GEN8_MASTER_IRQ, MASTER_IRQ);
}

// The graphics master's sources of version 11 on: the GT, the display and
// the GU; the GU's GSE event, to be passed on once the master is back on.
u32 gen11_master_dispatch(vyra_device* dev, u32 master_ctl)
{
    // The GT comes first and gets the full master value to pick its own sources from. The display
    // and GU bits in it are tested afterwards.
    gen11_gt_handle_interrupts(to_gt(dev), master_ctl);
    if (master_ctl & GEN11_DISPLAY_IRQ)
        gen11_display_irq_dispatch(dev);
    if (!(master_ctl & GEN11_GU_MISC_IRQ))
        return 0;
    u32 gu_misc = intel_de_read(dev, GEN11_GU_MISC_IRQ_BANK.iir);
    if (!gu_misc)
        return 0;
    // All the bits read are cleared, though only the GSE bit is returned: any others in this bank
    // are acknowledged without further action.
    intel_de_write(dev, GEN11_GU_MISC_IRQ_BANK.iir, gu_misc);
    return gu_misc & GEN11_GU_MISC_GSE;
}

// A master control of the gen8, gen11 and dg1 families: nothing pending
// leaves it alone; otherwise it goes off, is read again, and what it then
// says (with the enable bit clear) is the pass's work. 0: nothing after
// all, the master back on.
u32 irq_master_take(intel_uncore_unit* uc, irq_master_reg reg)
{
    // The enable bit is normally set and must not count as an event. A register holding only that
    // bit gives zero, and the idle poll ends without a write.
    if (!(intel_uncore_read_fw(uc, reg) & ~MASTER_IRQ))
        return 0;
    intel_uncore_write_fw(uc, reg, 0);
    // Read again after switching off, since sources may have come or gone since the first look.
    // This second value is the one the caller works from.
    u32 value = intel_uncore_read_fw(uc, reg);
    // On a zero result the caller returns at once, so the master has to be switched on here. For
    // any other result that duty passes to the caller, on every path it takes; otherwise no
    // further interrupt would arrive.
    if (!value)
        intel_uncore_write_fw(uc, reg, MASTER_IRQ);
    return value;
}

}  // namespace

// ---------------------------------------------------------------------------
// The top halves.

irq_result gen2_irq_top_half(u32, void* arg)
{
    vyra_device* dev = irq_dev(arg);
    // Each top half makes this test before its first register access. The line is shared and the
    // polling thread keeps calling, so a call can come while the device is suspended.
    if (!intel_irqs_enabled(dev))
        return IRQ_NONE;
    // Hardware is touched without a wakeref from here on.
    irq_rpm_bracket rpm(dev);
    intel_uncore_unit* uc = irq_uc(dev);
    // Version 2 has the identity, error and mask registers in 16-bit form, so the error path uses
    // gen2_error_ack. PIPESTAT goes through the same helpers as on the later versions.
    u16 iir = intel_uncore_read16(uc, GMCH_IRQ_BANK.iir);
    if (!iir)
        return IRQ_NONE;
    u32 status[VYRA_MAX_PIPES] = {};
    i9xx_pipestat_collect(dev, iir, status);
    u16 eir = 0, stuck = 0;
    if (iir & GEN3_MASTER_ERROR_INTERRUPT)
        gen2_error_ack(dev, &eir, &stuck);
    // The same order as in gen34_irq_top_half: pipe and error registers first, then the identity,
    // then the handlers working from the copies.
    intel_uncore_write16(uc, GMCH_IRQ_BANK.iir, iir);
    if (iir & GEN3_USER_INTERRUPT)
        irq_render_user_interrupt(dev, iir);
    if (iir & GEN3_MASTER_ERROR_INTERRUPT) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_CORE, "Master Error: EIR 0x%04x\n", eir);
        if (stuck)
            drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "EIR stuck: 0x%04x, masked\n", stuck);
    }
    i9xx_pipestat_dispatch(dev, status, PIPE_VBLANK_INTERRUPT_STATUS);
    dev->irq.irq_count++;
    return IRQ_HANDLED;
}

irq_result gen3_irq_top_half(u32, void* arg)
{
    vyra_device* dev = irq_dev(arg);
    if (!intel_irqs_enabled(dev))
        return IRQ_NONE;
    return gen34_irq_top_half(dev, false);
}

irq_result gen4_irq_top_half(u32, void* arg)
{
    vyra_device* dev = irq_dev(arg);
    if (!intel_irqs_enabled(dev))
        return IRQ_NONE;
    return gen34_irq_top_half(dev, true);
}

irq_result vlv_irq_top_half(u32, void* arg)
{
    vyra_device* dev = irq_dev(arg);
    if (!intel_irqs_enabled(dev))
        return IRQ_NONE;
    // Hardware is touched without a wakeref from here on.
    irq_rpm_bracket rpm(dev);
    // All three identities are read before anything is switched off, and the pass ends here
    // without a write if all are zero. These values also decide what is handled below; events
    // arriving later are left for another pass.
    u32 gt_iir = intel_de_read(dev, GT_IRQ_BANK.iir);
    u32 pm_iir = intel_de_read(dev, PM_IRQ_BANK.iir);
    u32 iir = intel_de_read(dev, VLV_DISPLAY_IRQ_BANK.iir);
    if (!gt_iir && !pm_iir && !iir)
        return IRQ_NONE;
    // With the master and the display enables off, whatever arrives from
    // here on raises a fresh edge once they are back.
    intel_de_write(dev, VLV_MASTER_IER, 0);
    // The enables are saved and put back as found, not computed anew, so the pass does not disturb
    // what vlv_display_irqs_on or vlv_display_irqs_off has set up.
    u32 ier = intel_de_read(dev, VLV_DISPLAY_IRQ_BANK.ier);
    intel_de_write(dev, VLV_DISPLAY_IRQ_BANK.ier, 0);
    // The GT and PM banks are only acknowledged while the master is off. Their handlers run from
    // the copies after it is back on, which keeps the time without interrupts short.
    if (gt_iir)
        intel_de_write(dev, GT_IRQ_BANK.iir, gt_iir);
    if (pm_iir)
        intel_de_write(dev, PM_IRQ_BANK.iir, pm_iir);
    u32 hotplug_status = (iir & GEN3_DISPLAY_PORT_INTERRUPT) ? i9xx_hotplug_status_ack(dev) : 0;
    u32 status[VYRA_MAX_PIPES] = {};
    // Runs even with a zero display identity, when only the GT or PM bank had an event: underruns
    // are collected regardless of it.
    i9xx_pipestat_collect(dev, iir, status);
    if (iir & (GEN3_LPE_PIPE_A_INTERRUPT | GEN3_LPE_PIPE_B_INTERRUPT))
        intel_lpe_audio_irq_handler(dev);
    // The display IIR mirrors PIPESTAT and PORT_HOTPLUG_STAT: it goes last.
    if (iir)
        intel_de_write(dev, VLV_DISPLAY_IRQ_BANK.iir, iir);
    // The enables return before the master, so by the time the master opens, the display sources
    // can already signal through it.
    intel_de_write(dev, VLV_DISPLAY_IRQ_BANK.ier, ier);
    intel_de_write(dev, VLV_MASTER_IER, MASTER_IRQ);
    if (gt_iir)
        gen6_gt_handle_interrupts(to_gt(dev), gt_iir);
    if (pm_iir)
        gen6_rps_handle_pm_iir(to_gt(dev), pm_iir);
    if (hotplug_status)
        i9xx_hotplug_dispatch(dev, hotplug_status);
    vlv_pipestat_dispatch(dev, status);
    dev->irq.irq_count++;
    return IRQ_HANDLED;
}

irq_result chv_irq_top_half(u32, void* arg)
{
    vyra_device* dev = irq_dev(arg);
    if (!intel_irqs_enabled(dev))
        return IRQ_NONE;
    // Hardware is touched without a wakeref from here on.
    irq_rpm_bracket rpm(dev);
    // The enable bit is removed so that an idle device gives zero. The display identity is tested
    // as well, because the display events have no part in the GT dispatch by master bits below.
    u32 master_ctl = intel_de_read(dev, GEN8_MASTER_IRQ) & ~MASTER_IRQ;
    u32 iir = intel_de_read(dev, VLV_DISPLAY_IRQ_BANK.iir);
    if (!master_ctl && !iir)
        return IRQ_NONE;
    intel_de_write(dev, GEN8_MASTER_IRQ, 0);
    u32 ier = intel_de_read(dev, VLV_DISPLAY_IRQ_BANK.ier);
    intel_de_write(dev, VLV_DISPLAY_IRQ_BANK.ier, 0);
    // Other than on VALLEYVIEW, the GT is served before the master is back on: its handler is told
    // the sources by the master value and not by identity copies taken beforehand.
    gen8_gt_handle_interrupts(to_gt(dev), master_ctl);
    u32 hotplug_status = (iir & GEN3_DISPLAY_PORT_INTERRUPT) ? i9xx_hotplug_status_ack(dev) : 0;
    u32 status[VYRA_MAX_PIPES] = {};
    i9xx_pipestat_collect(dev, iir, status);
    if (iir & (GEN3_LPE_PIPE_A_INTERRUPT | GEN3_LPE_PIPE_B_INTERRUPT | GEN3_LPE_PIPE_C_INTERRUPT))
        intel_lpe_audio_irq_handler(dev);
    if (iir)
        intel_de_write(dev, VLV_DISPLAY_IRQ_BANK.iir, iir);
    // The same closing order as in vlv_irq_top_half: sources, identity, display enables, master;
    // the display handlers follow from the copies.
    intel_de_write(dev, VLV_DISPLAY_IRQ_BANK.ier, ier);
    intel_de_write(dev, GEN8_MASTER_IRQ, MASTER_IRQ);
    if (hotplug_status)
        i9xx_hotplug_dispatch(dev, hotplug_status);
    vlv_pipestat_dispatch(dev, status);
    dev->irq.irq_count++;
    return IRQ_HANDLED;
}

irq_result ilk_irq_top_half(u32, void* arg)
{
    vyra_device* dev = irq_dev(arg);
    if (!intel_irqs_enabled(dev))
        return IRQ_NONE;
    // Hardware is touched without a wakeref from here on.
    irq_rpm_bracket rpm(dev);
    // With PCH_NOP the south registers are left alone throughout the pass, both in the test below
    // and around the work.
    const bool pch = dev->pch_type != PCH_NOP;
    const bool has_pm = GRAPHICS_VER(dev) >= 6;
    // Nothing pending in any bank: no master switching either.
    if (!intel_de_read(dev, DE_IRQ_BANK.iir) && !intel_de_read(dev, GT_IRQ_BANK.iir) &&
        !(has_pm && intel_de_read(dev, PM_IRQ_BANK.iir)) && !(pch && intel_de_read(dev, SDE_IRQ_BANK.iir)))
        return IRQ_NONE;
    u32 de_ier = intel_de_read(dev, DE_IRQ_BANK.ier);
    // Only the master control bit is taken out; the individual enables stay as they were. The
    // saved value, master bit included, goes back at the end.
    intel_de_write(dev, DE_IRQ_BANK.ier, de_ier & ~DE_MASTER_IRQ_CONTROL);
    // With the south enables off, a south event that arrives meanwhile
    // gives the CPU's PCH event bit a fresh edge when they come back.
    u32 sde_ier = 0;
    if (pch) {
        sde_ier = intel_de_read(dev, SDE_IRQ_BANK.ier);
        intel_de_write(dev, SDE_IRQ_BANK.ier, 0);
    }
    bool handled = false;
    // Read afresh now that the master is off: the reads above only answered whether anything was
    // pending, and more may have come since. Each bank is cleared before its handler runs, so an
    // event during the handling stays visible.
    if (u32 gt_iir = intel_de_read(dev, GT_IRQ_BANK.iir)) {
        intel_de_write(dev, GT_IRQ_BANK.iir, gt_iir);
        if (GRAPHICS_VER(dev) >= 6)
            gen6_gt_handle_interrupts(to_gt(dev), gt_iir);
        else
            gen5_gt_handle_interrupts(to_gt(dev), gt_iir);
        handled = true;
    }
    if (u32 de_iir = intel_de_read(dev, DE_IRQ_BANK.iir)) {
        intel_de_write(dev, DE_IRQ_BANK.iir, de_iir);
        // The display bank has a new bit layout from version 7 on, so the display version picks
        // the decoder, while the GT bank above goes by the graphics version.
        if (DISPLAY_VER(dev) >= 7)
            ivb_display_irq_dispatch(dev, de_iir);
        else
            ilk_display_irq_dispatch(dev, de_iir);
        handled = true;
    }
    if (has_pm) {
        if (u32 pm_iir = intel_de_read(dev, PM_IRQ_BANK.iir)) {
            intel_de_write(dev, PM_IRQ_BANK.iir, pm_iir);
            gen6_rps_handle_pm_iir(to_gt(dev), pm_iir);
            handled = true;
        }
    }
    intel_de_write(dev, DE_IRQ_BANK.ier, de_ier);
    // A zero means that there was no south bank to touch or that its enables were off already. The
    // register holds zero in both cases where it was written, so nothing needs restoring.
    if (sde_ier)
        intel_de_write(dev, SDE_IRQ_BANK.ier, sde_ier);
    // Possible although the first test found something: the south bank counts there but is not
    // handled directly. It is reached through the display bank's PCH event, which the restored
    // enables can raise for the next pass.
    if (!handled)
        return IRQ_NONE;
    dev->irq.irq_count++;
    return IRQ_HANDLED;
}

irq_result gen8_irq_top_half(u32, void* arg)
{
    vyra_device* dev = irq_dev(arg);
    if (!intel_irqs_enabled(dev))
        return IRQ_NONE;
    intel_uncore_unit* uc = irq_uc(dev);
    // From here on a non-zero value means that the master is off and that this function has to
    // switch it on again.
    u32 master_ctl = irq_master_take(uc, GEN8_MASTER_IRQ);
    if (!master_ctl)
        return IRQ_NONE;
    gen8_gt_handle_interrupts(to_gt(dev), master_ctl);
    // The runtime-PM bracket covers the display part alone; a pass with only GT work does without
    // it. The display handlers get the same master value, which names their banks.
    if (master_ctl & GEN8_DE_IRQS) {
        irq_rpm_bracket rpm(dev);
        gen8_display_irq_dispatch(dev, master_ctl);
    }
    intel_uncore_write_fw(uc, GEN8_MASTER_IRQ, MASTER_IRQ);
    dev->irq.irq_count++;
    return IRQ_HANDLED;
}

irq_result gen11_irq_top_half(u32, void* arg)
{
    vyra_device* dev = irq_dev(arg);
    if (!intel_irqs_enabled(dev))
        return IRQ_NONE;
    intel_uncore_unit* uc = irq_uc(dev);
    u32 master_ctl = irq_master_take(uc, GEN11_GFX_MSTR_IRQ);
    if (!master_ctl)
        return IRQ_NONE;
    // Serves everything while the master is off, and returns the GSE event instead of passing it
    // on, so that the OpRegion is called after the master is on again.
    u32 gse = gen11_master_dispatch(dev, master_ctl);
    intel_uncore_write_fw(uc, GEN11_GFX_MSTR_IRQ, MASTER_IRQ);
    if (gse)
        intel_opregion_asle_irq(dev);
    dev->irq.irq_count++;
    return IRQ_HANDLED;
}

irq_result dg1_irq_top_half(u32, void* arg)
{
    vyra_device* dev = irq_dev(arg);
    if (!intel_irqs_enabled(dev))
        return IRQ_NONE;
    intel_uncore_unit* uc = irq_uc(dev);
    // DG1 puts a tile level above the graphics master. Switching this level off is enough, so the
    // graphics master below is read and written back but not disabled.
    u32 tiles = irq_master_take(uc, DG1_MSTR_TILE_INTR);
    if (!tiles)
        return IRQ_NONE;
    // Writing the tile bits back acknowledges them. It happens before the tile's own master is
    // read, so a later event in the tile marks its bit again.
    intel_uncore_write_fw(uc, DG1_MSTR_TILE_INTR, tiles);
    if (!(tiles & DG1_MSTR_TILE_0)) {
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* Tile not supported: 0x%08x\n", tiles);
        // This early way out must switch the tile master on too, or the device would stay silent
        // after one event from another tile.
        intel_uncore_write_fw(uc, DG1_MSTR_TILE_INTR, MASTER_IRQ);
        return IRQ_NONE;
    }
    // The tile's pending sources are taken and acknowledged in one go; the copy then drives the
    // same dispatch as on version 11.
    u32 master_ctl = intel_uncore_read_fw(uc, GEN11_GFX_MSTR_IRQ);
    intel_uncore_write_fw(uc, GEN11_GFX_MSTR_IRQ, master_ctl);
    u32 gse = gen11_master_dispatch(dev, master_ctl);
    intel_uncore_write_fw(uc, DG1_MSTR_TILE_INTR, MASTER_IRQ);
    if (gse)
        intel_opregion_asle_irq(dev);
    dev->irq.irq_count++;
    return IRQ_HANDLED;
}

}  // namespace vmod
