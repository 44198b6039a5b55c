/*
 * Declares the compressor's registers for the platform at hand and counts requests to recompress.
 * The constructor picks one register model, stores its control word's offset in control_ and hooks
 * the writes that ask for a recompression. From then on compressing() reads the enable bit live
 * from the register file, and both the hooks and the status read go through it, so no separate
 * running state has to be kept in step.
 */
#include "display_fbc.h"

namespace sim::gpu {

namespace {

constexpr u32 enable = 1u << 31;
// FBC1 and GM45.
constexpr u32 fbc_cfb_base = 0x3200, fbc_ll_base = 0x3204, fbc_control = 0x3208, fbc_status = 0x3210;
constexpr u32 fbc_control2 = 0x3214, fbc_fence_off = 0x3218, fbc_tag0 = 0x3300, fbc_tags = 49;
// Display version 5 on.
constexpr u32 dpfc_cb_base = 0x43200, dpfc_control = 0x43208, dpfc_fence_yoff = 0x43218;
constexpr u32 dpfc_ctl_sa = 0x100100, dpfc_cpu_fence_offset = 0x100104;
constexpr u32 chicken_misc_4 = 0x4208c;
constexpr u32 msg_fbc_rend_state = 0x50380, rend_nuke = 1u << 2;
// The primary planes' surface address registers (A, B): DSPADDR below
// display version 4, DSPSURF from 4.
constexpr u32 dspaddr[2] = {0x70184, 0x71184};
constexpr u32 dspsurf[2] = {0x7019c, 0x7119c};

}  // namespace

display_fbc::display_fbc(regfile& regs, const display_layout& l) : regs_(regs)
{
    if (l.family == dfamily::gmch) {
        // Without a compressor, no register is added and control_ stays 0, which compressing()
        // never looks up because it tests present_ first.
        present_ = l.mobile && l.kind != platform_kind::i830;
        if (!present_)
            return;
        control_ = fbc_control;
        regs_.add({.offset = fbc_cfb_base, .name = l.g4x ? "DPFC_CB_BASE" : "FBC_CFB_BASE"});
        regs_.add({.offset = fbc_control, .name = l.g4x ? "DPFC_CONTROL" : "FBC_CONTROL"});
        regs_.add({.offset = fbc_fence_off, .name = l.g4x ? "DPFC_FENCE_YOFF" : "FBC_FENCE_OFF"});
        if (!l.g4x) {
            regs_.add({.offset = fbc_ll_base, .name = "FBC_LL_BASE"});
            regs_.add({.offset = fbc_control2, .name = "FBC_CONTROL2"});
            for (u32 i = 0; i < fbc_tags; i++)
                regs_.add({.offset = fbc_tag0 + 4 * i, .name = "FBC_TAG"});
            // Compressing while enabled; the last line finishes at once.
            regs_.add({.offset = fbc_status, .writable = 0, .name = "FBC_STATUS"});
            // Worked out at each read, so clearing the enable bit shows in the very next status
            // read.
            regs_.on_read(fbc_status, [this](u32 off) { regs_.set(off, compressing() ? enable : 0); });
        }
        // Both planes are hooked, and a surface write on either one counts while the compressor is
        // enabled.
        for (u32 p = 0; p < 2; p++)
            regs_.on_write(l.display_ver >= 4 ? dspsurf[p] : dspaddr[p], [this](u32, u32, u32) {
                if (compressing())
                    recompressions_++;
            });
        return;
    }
    present_ = true;
    control_ = dpfc_control;
    regs_.add({.offset = dpfc_cb_base, .name = "ILK_DPFC_CB_BASE"});
    regs_.add({.offset = dpfc_control, .name = "ILK_DPFC_CONTROL"});
    if (l.display_ver <= 6)
        regs_.add({.offset = dpfc_fence_yoff, .name = "ILK_DPFC_FENCE_YOFF"});
    if (l.display_ver >= 6) {
        regs_.add({.offset = dpfc_ctl_sa, .name = "SNB_DPFC_CTL_SA"});
        regs_.add({.offset = dpfc_cpu_fence_offset, .name = "DPFC_CPU_FENCE_OFFSET"});
        // The message is taken at once: the register reads back empty.
        regs_.add({.offset = msg_fbc_rend_state, .writable = 0, .name = "MSG_FBC_REND_STATE"});
        // The register has no writable bits and keeps nothing, so the request has to be taken from
        // the written value here. A nuke sent while the compressor is disabled is not counted.
        regs_.on_write(msg_fbc_rend_state, [this](u32, u32, u32 written) {
            if ((written & rend_nuke) && compressing())
                recompressions_++;
        });
    } else {
        // Display version 5 is the one that gets here, as it has no message register; its surface
        // address writes count instead.
        for (u32 p = 0; p < 2; p++)
            regs_.on_write(dspsurf[p], [this](u32, u32, u32) {
                if (compressing())
                    recompressions_++;
            });
    }
    if (l.display_ver == 9)
        regs_.add({.offset = chicken_misc_4, .name = "CHICKEN_MISC_4"});
}

bool display_fbc::compressing() { return present_ && (regs_.get(control_) & enable); }

}  // namespace sim::gpu
