// FIFO underrun reporting: the per-CRTC flags that switch reporting off
// after the first underrun of a pipe, the masks and status registers behind
// them per platform, the interrupt side and the polls of platforms whose
// underruns may go unsignalled.
#include "drivers/gpu/drm/vyra/display/intel_fifo_underrun.h"

#include "drivers/gpu/drm/vyra/display/intel_crtc.h"
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_fbc.h"
#include "drivers/gpu/drm/vyra/display/intel_pipe_regs.h"
#include "drivers/gpu/drm/vyra/intel_pch.h"
#include "drivers/gpu/drm/vyra/vyra_display_irq.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_irq.h"
#include "drivers/gpu/drm/vyra/vyra_irq_regs.h"

#include <drm/drm_print.h>
#include <vantu/sched.h>

namespace vmod {

namespace {

constexpr const char* fifo_display_types_label = "drivers/gpu/drm/vyra/display/intel_display_types";
constexpr int fifo_pipe_mask_warn_line = 1779;

// The CRTC of a pipe, warning for a pipe the device lacks.
intel_crtc* fifo_crtc_of(vyra_device* dev, pipe pipe)
{
    // The range test comes first so that the shift and the CRTC lookup never see a pipe outside 0
    // to VYRA_MAX_PIPES - 1. Both report setters treat the null result as "reporting was not on"
    // and touch no register.
    if (pipe < 0 || pipe >= VYRA_MAX_PIPES || !(dev->__info.pipe_mask & (1u << pipe))) {
        vyra_dev_warn(dev, fifo_display_types_label, fifo_pipe_mask_warn_line, "%s\n",
                      "drm_WARN_ON(!((&(dev_priv)->__info)->pipe_mask & ((((1UL))) << (pipe))))");
        return nullptr;
    }
    return intel_crtc_for_pipe(dev, pipe);
}

// Every pipe of the device has its reporting of that kind on.
bool fifo_all_reporting_on(vyra_device* dev, bool pch)
{
    // Pipes missing from pipe_mask are skipped, so a mask of 0x5 makes pipes A and C decide the
    // answer. The callers ask because one interrupt enable serves every pipe. They store the new
    // flag before asking, so the pipe being switched on already counts as on.
    for (int p = PIPE_A; p < VYRA_MAX_PIPES; p++) {
        if (!(dev->__info.pipe_mask & (1u << p)))
            continue;
        intel_crtc* crtc = intel_crtc_for_pipe(dev, static_cast<pipe>(p));
        if (crtc && (pch ? crtc->pch_fifo_underrun_disabled : crtc->cpu_fifo_underrun_disabled))
            return false;
    }
    return true;
}

// The soft, hard and port bits join the mask from display version 13 on. The same mask serves to
// clear stale status before enabling and to pick the causes out in the interrupt path.
u32 icl_pipestatus_underrun_bits(const vyra_device* dev)
{
    u32 bits = PIPESTATUS_UNDERRUN;
    if (DISPLAY_VER(dev) >= 13)
        bits |= PIPESTATUS_SOFT_UNDERRUN_XELPD | PIPESTATUS_HARD_UNDERRUN_XELPD | PIPESTATUS_PORT_UNDERRUN_XELPD;
    return bits;
}

// There is no separate underrun mask to change here: switching on just clears the latched status,
// and switching off logs an underrun that is still latched if reporting had been on until now.
void gmch_underrun_set(vyra_device* dev, pipe pipe, bool enable, bool old)
{
    pipestat_reg reg = PIPESTAT(dev->__info, pipe);
    if (enable) {
        // The enable bits share the register with the status bits, so they are computed and
        // written back together with the status bit being cleared. Writing the status bit alone
        // would turn the pipe's other interrupts off.
        intel_de_write(dev, reg, vyra_pipestat_compute_enable_mask(dev, pipe) | PIPE_FIFO_UNDERRUN_STATUS);
        intel_de_posting_read(dev, reg);
    } else if (old && (intel_de_read(dev, reg) & PIPE_FIFO_UNDERRUN_STATUS)) {
        drm_error_print("pipe %c underrun\n", pipe_name(pipe));
    }
}

// All pipes share one error interrupt on display version 7. Switching one pipe off therefore
// silences the others too, and their underruns are found by the poll until every pipe is back on.
void ivb_underrun_set(vyra_device* dev, pipe pipe, bool enable, bool old)
{
    if (enable) {
        // The pipe's stale bit is cleared before the interrupt can be unmasked, otherwise an
        // underrun from the time reporting was off would be raised at once.
        intel_de_write(dev, GEN7_ERR_INT, ERR_INT_FIFO_UNDERRUN(pipe));
        if (!fifo_all_reporting_on(dev, false))
            return;
        ilk_display_irq_mask_update(dev, DE_ERR_INT_IVB, DE_ERR_INT_IVB);
    } else {
        // The interrupt is masked before the status is read. A bit found now has not been cleared
        // by a handler, and it is logged only if reporting was on before this call.
        ilk_display_irq_mask_update(dev, DE_ERR_INT_IVB, 0);
        if (old && (intel_de_read(dev, GEN7_ERR_INT) & ERR_INT_FIFO_UNDERRUN(pipe)))
            drm_error_print("uncleared fifo underrun on pipe %c\n", pipe_name(pipe));
    }
}

// Each pipe has its own underrun bits here, so no other pipe's flag has to be consulted. From
// version 11 on, the latched causes are cleared before the bits are unmasked.
void bdw_underrun_set(vyra_device* dev, pipe pipe, bool enable)
{
    if (enable && DISPLAY_VER(dev) >= 11)
        intel_de_write(dev, ICL_PIPESTATUS(dev->__info, pipe), icl_pipestatus_underrun_bits(dev));
    u32 bits = gen8_pipe_underrun_bits(dev);
    bdw_pipe_irq_mask_update(dev, pipe, bits, enable ? bits : 0);
}

// The PCH counterpart of the display version 7 scheme: one SDE_ERROR_CPT interrupt covers all
// transcoders, so it is unmasked once each of them has reporting on and masked as soon as one goes
// off.
void cpt_pch_underrun_set(vyra_device* dev, pipe trans, bool enable, bool old)
{
    if (enable) {
        intel_de_write(dev, SERR_INT, SERR_INT_TRANS_FIFO_UNDERRUN(trans));
        if (!fifo_all_reporting_on(dev, true))
            return;
        pch_irq_mask_update(dev, SDE_ERROR_CPT, SDE_ERROR_CPT);
    } else {
        pch_irq_mask_update(dev, SDE_ERROR_CPT, 0);
        if (old && (intel_de_read(dev, SERR_INT) & SERR_INT_TRANS_FIFO_UNDERRUN(trans)))
            drm_error_print("uncleared pch fifo underrun on pch transcoder %c\n", pipe_name(trans));
    }
}

}  // namespace

bool intel_cpu_fifo_underrun_report_set(vyra_device* dev, pipe pipe, bool enable)
{
    irq_lock_guard section;
    intel_crtc* crtc = fifo_crtc_of(dev, pipe);
    if (!crtc)
        return false;
    // The flag is stored inverted, so a clear flag means reporting is on. Flag and hardware mask
    // change within one interrupt-lock section, and the old value is returned so that a caller can
    // restore it later or tell a first underrun from a repeat.
    bool old = !crtc->cpu_fifo_underrun_disabled;
    crtc->cpu_fifo_underrun_disabled = !enable;
    if (dev->__info.display.has_gmch)
        gmch_underrun_set(dev, pipe, enable, old);
    else if (DISPLAY_VER(dev) == 5 || DISPLAY_VER(dev) == 6)
        ilk_display_irq_mask_update(dev, DE_PIPE_FIFO_UNDERRUN(pipe), enable ? DE_PIPE_FIFO_UNDERRUN(pipe) : 0);
    else if (DISPLAY_VER(dev) == 7)
        ivb_underrun_set(dev, pipe, enable, old);
    else if (DISPLAY_VER(dev) >= 8)
        bdw_underrun_set(dev, pipe, enable);
    return old;
}

bool intel_pch_fifo_underrun_report_set(vyra_device* dev, pipe pch_transcoder, bool enable)
{
    irq_lock_guard section;
    intel_crtc* crtc = fifo_crtc_of(dev, pch_transcoder);
    if (!crtc)
        return false;
    bool old = !crtc->pch_fifo_underrun_disabled;
    crtc->pch_fifo_underrun_disabled = !enable;
    // IBEXPEAK has a separate mask bit per transcoder, and any index other than PIPE_A selects the
    // bit of transcoder B. With PCH_NONE or PCH_NOP just the flag changes.
    if (dev->pch_type == PCH_IBEXPEAK) {
        u32 bit = pch_transcoder == PIPE_A ? SDE_TRANSA_FIFO_UNDER : SDE_TRANSB_FIFO_UNDER;
        pch_irq_mask_update(dev, bit, enable ? bit : 0);
    } else if (dev->pch_type != PCH_NONE && dev->pch_type != PCH_NOP) {
        cpt_pch_underrun_set(dev, pch_transcoder, enable, old);
    }
    return old;
}

// Reporting switches itself off on the first underrun, so a pipe that keeps underrunning logs one
// line rather than one per interrupt. It stays off until a caller enables it again.
void intel_cpu_fifo_underrun_interrupt(vyra_device* dev, pipe pipe)
{
    if (pipe < 0 || pipe >= VYRA_MAX_PIPES)
        return;
    intel_crtc* crtc = intel_crtc_for_pipe(dev, pipe);
    if (!crtc)
        return;
    // On GMCH platforms the underrun status may be seen while reporting is off, so the flag is
    // tested here before anything else is done.
    if (dev->__info.display.has_gmch && crtc->cpu_fifo_underrun_disabled)
        return;
    u32 status = 0;
    if (DISPLAY_VER(dev) >= 11) {
        pipe_reg reg = ICL_PIPESTATUS(dev->__info, pipe);
        status = intel_de_read(dev, reg) & icl_pipestatus_underrun_bits(dev);
        // Writing back exactly the bits that were read clears those causes and leaves one that
        // latched in between for a later read.
        intel_de_write(dev, reg, status);
    }
    // The setter returns the previous state, which makes this both the switch-off and the test for
    // a first underrun. With the soft and transcoder bits set, the line ends in
    // "soft,transcoder,".
    if (intel_cpu_fifo_underrun_report_set(dev, pipe, false)) {
        if (DISPLAY_VER(dev) >= 11)
            drm_error_print("CPU pipe %c FIFO underrun: %s%s%s%s\n", pipe_name(pipe),
                            status & PIPESTATUS_SOFT_UNDERRUN_XELPD ? "soft," : "",
                            status & PIPESTATUS_HARD_UNDERRUN_XELPD ? "hard," : "",
                            status & PIPESTATUS_PORT_UNDERRUN_XELPD ? "port," : "",
                            status & PIPESTATUS_UNDERRUN ? "transcoder," : "");
        else
            drm_error_print("CPU pipe %c FIFO underrun\n", pipe_name(pipe));
    }
    // FBC is told of every underrun that gets this far, including those no longer logged.
    intel_fbc_handle_underrun(dev);
}

void intel_pch_fifo_underrun_interrupt(vyra_device* dev, pipe pch_transcoder)
{
    // A transcoder without a CRTC also yields false, so nothing is logged for it beyond the
    // setter's warning.
    if (intel_pch_fifo_underrun_report_set(dev, pch_transcoder, false))
        drm_error_print("PCH transcoder %c FIFO underrun\n", pipe_name(pch_transcoder));
}

// Unlike the interrupt path, the poll leaves reporting on, so a pipe that underruns again is
// logged again at the next poll. Platforms that are neither GMCH nor display version 7 pass
// through the loop without a register access.
void intel_cpu_fifo_underrun_poll(vyra_device* dev)
{
    irq_lock_guard section;
    for (int p = PIPE_A; p < VYRA_MAX_PIPES; p++) {
        pipe pipe = static_cast<vmod::pipe>(p);
        intel_crtc* crtc = intel_crtc_for_pipe(dev, pipe);
        if (!crtc || crtc->cpu_fifo_underrun_disabled)
            continue;
        if (dev->__info.display.has_gmch) {
            pipestat_reg reg = PIPESTAT(dev->__info, pipe);
            if (!(intel_de_read(dev, reg) & PIPE_FIFO_UNDERRUN_STATUS))
                continue;
            intel_de_write(dev, reg, vyra_pipestat_compute_enable_mask(dev, pipe) | PIPE_FIFO_UNDERRUN_STATUS);
            intel_de_posting_read(dev, reg);
            drm_error_print("pipe %c underrun\n", pipe_name(pipe));
        } else if (DISPLAY_VER(dev) == 7) {
            // The register is read anew for each pipe and just that pipe's bit is written back, so
            // errors of other pipes stay latched for their own turn or for the interrupt handler.
            if (!(intel_de_read(dev, GEN7_ERR_INT) & ERR_INT_FIFO_UNDERRUN(pipe)))
                continue;
            intel_de_write(dev, GEN7_ERR_INT, ERR_INT_FIFO_UNDERRUN(pipe));
            intel_de_posting_read(dev, GEN7_ERR_INT);
            drm_error_print("fifo underrun on pipe %c\n", pipe_name(pipe));
        }
    }
}

void intel_pch_fifo_underrun_poll(vyra_device* dev)
{
    // Of the PCH types that share the SERR_INT scheme in the setter, just PCH_COUGARPOINT is
    // polled.
    if (dev->pch_type != PCH_COUGARPOINT)
        return;
    irq_lock_guard section;
    for (int p = PIPE_A; p < VYRA_MAX_PIPES; p++) {
        pipe trans = static_cast<pipe>(p);
        intel_crtc* crtc = intel_crtc_for_pipe(dev, trans);
        if (!crtc || crtc->pch_fifo_underrun_disabled)
            continue;
        if (!(intel_de_read(dev, SERR_INT) & SERR_INT_TRANS_FIFO_UNDERRUN(trans)))
            continue;
        // The bit is cleared after the flag test above, so a transcoder with reporting off keeps
        // its latched status.
        intel_de_write(dev, SERR_INT, SERR_INT_TRANS_FIFO_UNDERRUN(trans));
        intel_de_posting_read(dev, SERR_INT);
        drm_error_print("pch fifo underrun on pch transcoder %c\n", pipe_name(trans));
    }
}

}  // namespace vmod
