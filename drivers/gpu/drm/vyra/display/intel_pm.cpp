// The common front of the watermark code: memory latencies, the watermark
// hooks, SAGV around the plane updates, IPC, and the clock-gating hook.
#include "drivers/gpu/drm/vyra/display/intel_pm.h"

#include "drivers/gpu/drm/vyra/display/intel_bw.h"
#include "drivers/gpu/drm/vyra/display/intel_cdclk_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_clock_gating_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_pm_regs.h"
#include "drivers/gpu/drm/vyra/display/skl_watermark.h"
#include "drivers/gpu/drm/vyra/display/skl_watermark_regs.h"
#include "drivers/gpu/drm/vyra/intel_pcode.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_print.h>
#include <vantu/bitops.h>
#include <vantu/errno.h>
#include <vantu/pci.h>
#include <vantu/string.h>

namespace vmod {

namespace {

// Chooses, by platform, the functions that compute and program watermarks, and gathers the memory
// latencies they work from. intel_init_pm reads the memory frequencies where a later step needs
// them, then runs one family's init, which stores latencies or limits in vyra_device and fills
// slots of the display hook table. At run time a commit brackets its plane updates with the two
// SAGV calls, which compare old and new bandwidth state and talk to pcode. The cached sagv_state
// and ipc_on record what was last decided, so the SAGV and IPC code depends on them being set up
// before use.
constexpr u32 pm_pcode_read_mem_latency = 0x6;
constexpr u32 pm_pcode_sagv_control = 0x21;
constexpr u32 pm_pcode_sagv_block_time = 0x23;
constexpr u32 pm_sagv_disable = 0x0;
constexpr u32 pm_sagv_enable = 0x3;
// A disable request is answered through a reply: it counts as done once the reply under this mask
// equals pm_sagv_reply_disabled. Enabling uses a plain write and checks no reply.
constexpr u32 pm_sagv_reply_mask = 0x1;
constexpr u32 pm_sagv_reply_disabled = 0x1;

bool pm_is(const vyra_device* dev, intel_platform p) { return IS_PLATFORM(dev, p); }

void pm_error(const vyra_device* dev, const char* fmt, int value)
{
    dev_print_err(&dev->pdev->dev, fmt, value);
}

// Besides the platform tests this consults sagv_state. Once SAGV_STATE_NOT_CONTROLLED is stored
// there, the SAGV entry points in this file return early from then on.
bool pm_has_sagv(const vyra_device* dev)
{
    return DISPLAY_VER(dev) >= 9 && !INTEL_INFO(dev)->is_lp && dev->sagv_state != SAGV_STATE_NOT_CONTROLLED;
}

}  // namespace

// Returns an index and not a count, so callers loop with <= and need one more array slot than the
// value: 7 means eight levels.
int intel_wm_max_level(const vyra_device* dev)
{
    if (DISPLAY_VER(dev) >= 13)
        return INTEL_INFO(dev)->is_dgfx ? 7 : 5;
    if (DISPLAY_VER(dev) >= 9)
        return 7;
    // Must come before the version 6 test, which these two platforms would also pass and which
    // would hide their fifth level.
    if (pm_is(dev, INTEL_HASWELL) || pm_is(dev, INTEL_BROADWELL))
        return 4;
    if (DISPLAY_VER(dev) >= 6)
        return 3;
    return 2;
}

// kHz times 0.1 us gives units of 1/10000 pixel, hence the 10000 in the divisor. The quotient is
// the number of full lines scanned out during the latency, and the + 1 covers the line in
// progress. With 148500 kHz, htotal 2200, width 1920, cpp 4 and latency 300, 44550000 / 22000000
// gives 2, so 3 lines or 23040 bytes. The products are 32-bit, so the inputs must keep them below
// 2^32.
u32 intel_wm_method2(u32 pixel_rate_khz, u32 htotal, u32 width, u32 cpp, u32 latency)
{
    // A zero htotal would divide by zero below; it is reported once and replaced by 1, which
    // yields a very large result instead.
    if (WARN_ONCE(htotal == 0, "%s\n", "WARN_ON_ONCE(htotal == 0)"))
        htotal = 1;
    return (pixel_rate_khz * latency / (htotal * 10000) + 1) * width * cpp;
}

// ---------------------------------------------------------------------------
// Latencies.

namespace {

// Two mailbox reads return four latencies each, one per byte, in whole microseconds. The raw
// values are then cut at the first gap and adjusted, in that order. wm must have eight slots. If a
// read fails the function returns at once, with the levels not yet read left as the caller had
// them and no adjustment made.
void skl_wm_latencies_read(vyra_device* dev, u16* wm)
{
    int max_level = DISPLAY_VER(dev) >= 13 && !INTEL_INFO(dev)->is_dgfx ? 5 : 7;
    for (u32 data = 0; data < 2; data++) {
        // val carries the request in and the answer out: 0 asks for levels 0 to 3, 1 for levels 4
        // to 7. It has to be reloaded on each pass because the read overwrites it.
        u32 val = data;
        int err = pcode_mbox_read(dev, pm_pcode_read_mem_latency, &val, nullptr);
        if (err) {
            pm_error(dev, "[drm] *ERROR* SKL Mailbox read error = %d\n", err);
            return;
        }
        for (u32 n = 0; n < 4; n++) {
            // For data 1 and n 1 this is level 5, taken from bits 8 to 15. With a max_level of 5
            // the bytes for levels 6 and 7 are dropped.
            int level = static_cast<int>(4 * data + n);
            if (level <= max_level)
                wm[level] = static_cast<u16>((val >> (8 * n)) & 0xff);
        }
    }
    // Slots past the platform's last level are cleared so that they hold no stale latency.
    for (int level = max_level + 1; level < 8; level++)
        wm[level] = 0;

    // A zero level makes it and every level above invalid.
    for (int level = 1; level <= max_level; level++) {
        if (wm[level] != 0)
            continue;
        for (int i = level + 1; i <= max_level; i++)
            wm[i] = 0;
        // Lowering max_level keeps the increment below away from the invalid levels; adding to
        // their zeros would make them look usable. Latencies 2, 4, 0, 9 become 2, 4, 0, 0 with
        // max_level 1.
        max_level = level - 1;
        break;
    }
    // A zero at level 0 does not invalidate it, which is why the scan above starts at 1. It means
    // instead that every valid level needs a fixed addition: on version 9, latencies 0, 5, 10
    // become 2, 7, 12.
    if (wm[0] == 0) {
        u16 inc = DISPLAY_VER(dev) >= 12 ? 3 : 2;
        for (int level = 0; level <= max_level; level++)
            wm[level] = static_cast<u16>(wm[level] + inc);
    }
    // This comes after the zero test, which has to see the value as pcode gave it. Only level 0
    // gets the extra microsecond.
    if (dev->dram_info.wm_level0_adjust)
        wm[0] = static_cast<u16>(wm[0] + 1);
}

// The PCH platforms: levels 0 to 4 from the memory controller.
void pch_wm_latencies_read(vyra_device* dev, u16* wm)
{
    if (pm_is(dev, INTEL_HASWELL) || pm_is(dev, INTEL_BROADWELL)) {
        u64 sskpd = intel_uncore_read64(&dev->uncore, MCH_SSKPD);
        // Level 0 is taken from the top byte, and from the low four bits only if that byte is
        // zero.
        wm[0] = static_cast<u16>(sskpd >> 56);
        if (wm[0] == 0)
            wm[0] = static_cast<u16>(sskpd & 0xf);
        // The fields differ in width: 8 bits for levels 1 and 2, 9 bits for levels 3 and 4. Level
        // 4 lies above bit 31, hence the 64-bit read.
        wm[1] = static_cast<u16>((sskpd >> 4) & 0xff);
        wm[2] = static_cast<u16>((sskpd >> 12) & 0xff);
        wm[3] = static_cast<u16>((sskpd >> 20) & 0x1ff);
        wm[4] = static_cast<u16>((sskpd >> 32) & 0x1ff);
    } else if (DISPLAY_VER(dev) >= 6) {
        u32 sskpd = intel_uncore_read(&dev->uncore, MCH_SSKPD);
        // Each level has its own byte, of which only the low six bits are used.
        for (int level = 0; level < 4; level++)
            wm[level] = static_cast<u16>((sskpd >> (8 * level)) & 0x3f);
    } else if (DISPLAY_VER(dev) == 5) {
        u32 mltr = intel_uncore_read(&dev->uncore, MLTR_ILK);
        // The register supplies only levels 1 and 2 here; level 0 is a constant 0.7 us. Levels 3
        // and up are not written.
        wm[0] = 7;
        wm[1] = static_cast<u16>(field_get(MLTR_WM1, mltr));
        wm[2] = static_cast<u16>(field_get(MLTR_WM2, mltr));
    } else {
        VYRA_MISSING_CASE("((&(dev_priv)->__runtime)->device_id)", dev->__runtime.device_id);
    }
}

// The memory latencies of every watermark level: from pcode on display
// version 9 and later, from the memory controller before.
void intel_wm_latencies_read(vyra_device* dev, u16* wm)
{
    if (DISPLAY_VER(dev) >= 9)
        skl_wm_latencies_read(dev, wm);
    else
        pch_wm_latencies_read(dev, wm);
}

// A zero level is logged as not provided and the loop goes on, so the log shows each level up to
// the platform's highest.
void intel_wm_latencies_log(vyra_device* dev, const char* label, const u16* wm)
{
    int max_level = intel_wm_max_level(dev);
    for (int level = 0; level <= max_level; level++) {
        u32 latency = wm[level];
        if (!latency) {
            drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "%s WM%d latency not provided\n", label, level);
            continue;
        }
        // Converts to tenths of a microsecond for printing. From version 9 the unit is 1 us;
        // before it, level 0 is in 0.1 us and the higher levels in 0.5 us. So 12 prints as 1.2 at
        // level 0, but 32 at level 1 becomes 160 and prints as 16.0.
        u32 tenths = DISPLAY_VER(dev) >= 9 ? latency * 10 : (level ? latency * 5 : latency);
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "%s WM%d latency %u (%u.%u usec)\n", label, level, latency,
                         tenths / 10, tenths % 10);
    }
}

void pch_wm_latencies_log(vyra_device* dev)
{
    intel_wm_latencies_log(dev, "Primary", dev->primary_latency);
    intel_wm_latencies_log(dev, "Sprite", dev->sprite_latency);
    intel_wm_latencies_log(dev, "Cursor", dev->cursor_latency);
}

// SANDYBRIDGE's firmware latencies are too short: level 0 at least 1.2 us,
// the others at least 1.5 us.
bool snb_raise_wm_latency(vyra_device* dev, u16* wm)
{
    // Level 0 alone decides: if it is already 1.2 us or more, the higher levels are left untouched
    // even when they are short.
    if (wm[0] >= 12)
        return false;
    wm[0] = 12;
    int max_level = intel_wm_max_level(dev);
    // The higher levels count in 0.5 us, so 3 is the 1.5 us minimum.
    for (int level = 1; level <= max_level; level++)
        if (wm[level] < 3)
            wm[level] = 3;
    return true;
}

void snb_wm_latencies_fix(vyra_device* dev)
{
    bool changed = snb_raise_wm_latency(dev, dev->primary_latency);
    // The |= form calls the function for each table regardless of earlier results; a
    // short-circuiting || would skip the later tables once one had changed.
    changed |= snb_raise_wm_latency(dev, dev->sprite_latency);
    changed |= snb_raise_wm_latency(dev, dev->cursor_latency);
    if (changed) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "WM latency values increased to avoid potential underruns\n");
        pch_wm_latencies_log(dev);
    }
    // LP3 can lose interrupts on these parts.
    if (!dev->primary_latency[3] && !dev->sprite_latency[3] && !dev->cursor_latency[3])
        return;
    // Clearing must follow the raising above, which would otherwise lift a zero level 3 back to 3.
    dev->primary_latency[3] = dev->sprite_latency[3] = dev->cursor_latency[3] = 0;
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "LP3 watermarks disabled due to potential for lost interrupts\n");
    pch_wm_latencies_log(dev);
}

// The level whose latencies must all be known for the PCH hooks.
bool pch_wm_latencies_valid(const vyra_device* dev)
{
    // On version 5 level 0 is always a nonzero constant and proves nothing, so the test uses level
    // 1, the first one read from the register.
    int level = DISPLAY_VER(dev) == 5 ? 1 : 0;
    return dev->primary_latency[level] && dev->sprite_latency[level] && dev->cursor_latency[level];
}

// Reads one latency table, copies it for sprites and cursors, applies the per-version corrections,
// and installs the hooks only if the result is usable. On failure the hook slots stay as they
// were, so code calling them must cope with empty slots.
void pch_wm_init(vyra_device* dev)
{
    intel_wm_latencies_read(dev, dev->primary_latency);
    // The copies must precede the version 5 overrides below, or they would overwrite the 1.3 us
    // values.
    memcpy(dev->sprite_latency, dev->primary_latency, sizeof(dev->sprite_latency));
    memcpy(dev->cursor_latency, dev->primary_latency, sizeof(dev->cursor_latency));
    if (DISPLAY_VER(dev) == 5) {
        // 1.3 us for the sprite and cursor at level 0.
        dev->sprite_latency[0] = 13;
        dev->cursor_latency[0] = 13;
    }
    pch_wm_latencies_log(dev);
    if (DISPLAY_VER(dev) == 6)
        snb_wm_latencies_fix(dev);

    if (!pch_wm_latencies_valid(dev)) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Failed to read display plane latency. Disable CxSR\n");
        return;
    }
    intel_display_hook_table* hooks = &dev->display;
    hooks->compute_pipe_wm = ilk_wm_pipe_compute;
    hooks->compute_transition_wm = ilk_wm_intermediate_compute;
    hooks->program_initial_wm = ilk_wm_initial_program;
    hooks->program_final_wm = ilk_wm_optimize_program;
}

// The register fields index the tables directly: a value of 2 means an 800 MHz FSB or 667 MHz
// memory. A field value without an entry leaves the frequency in vyra_device unchanged.
// pnv_pm_init later uses all three results as its lookup key.
void pnv_mem_freq_read(vyra_device* dev)
{
    static constexpr u32 fsb[4] = {400, 533, 800, 667};
    static constexpr u32 mem[4] = {0, 533, 667, 800};
    u32 clkcfg = intel_uncore_read(&dev->uncore, CLKCFG);
    u32 f = field_get(CLKCFG_FSB, clkcfg);
    if (f < 4)
        dev->fsb_mhz = fsb[f];
    u32 m = field_get(CLKCFG_MEM, clkcfg);
    if (m >= 1 && m < 4)
        dev->mem_mhz = mem[m];
    dev->ddr3_memory = (intel_uncore_read(&dev->uncore, CSHRDDR3CTL) & CSHRDDR3CTL_DDR3) ? 1 : 0;
}

// A code and the frequency it stands for.
struct pm_freq_code {
    u16 code;
    u16 mhz;
};

constexpr pm_freq_code ilk_mem_freqs[] = {{0x0c, 800}, {0x10, 1066}, {0x14, 1333}, {0x18, 1600}};
constexpr pm_freq_code ilk_fsb_freqs[] = {{0x0c, 3200}, {0x0e, 3733}, {0x10, 4266}, {0x12, 4800},
                                          {0x14, 5333}, {0x16, 5866}, {0x18, 6400}};

// Linear search for an exact code. Zero means not found, and the callers test for it, so no row
// may have a frequency of 0.
template <int N>
u32 pm_freq_lookup(const pm_freq_code (&table)[N], u32 code)
{
    for (const pm_freq_code& row : table)
        if (row.code == code)
            return row.mhz;
    return 0;
}

void ilk_mem_freq_read(vyra_device* dev)
{
    // The two ratios need separate tables, since the same code differs in meaning: 0x10 is 1066
    // for memory but 4266 for the FSB. An unknown code is logged and stored as 0.
    u32 mem = field_get(MEMPLL_RATIO, intel_uncore_read16(&dev->uncore, MEMPLL_CTL));
    u32 csi = field_get(CSIPLL0_FSB_RATIO, intel_uncore_read16(&dev->uncore, CSIPLL0));
    dev->mem_mhz = pm_freq_lookup(ilk_mem_freqs, mem);
    if (!dev->mem_mhz)
        drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "unknown memory frequency 0x%02x\n", mem);
    dev->fsb_mhz = pm_freq_lookup(ilk_fsb_freqs, csi);
    if (!dev->fsb_mhz)
        drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "unknown fsb frequency 0x%04x\n", csi);
}

void skl_pm_init(vyra_device* dev)
{
    // pm_has_sagv's version test is not repeated, because intel_init_pm calls this only for
    // version 9 and later. Where SAGV is absent the block time is not written.
    if (!INTEL_INFO(dev)->is_lp && dev->sagv_state != SAGV_STATE_NOT_CONTROLLED) {
        if (DISPLAY_VER(dev) >= 12) {
            u32 val = 0;
            if (pcode_mbox_read(dev, pm_pcode_sagv_block_time, &val, nullptr)) {
                drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "Couldn't read SAGV block time!\n");
                // A failed read is not fatal; the block time is then recorded as 0, whatever val
                // holds after the call.
                val = 0;
            }
            dev->sagv_block_us = val;
        } else if (DISPLAY_VER(dev) == 11) {
            dev->sagv_block_us = 10;
        } else if (DISPLAY_VER(dev) == 10) {
            dev->sagv_block_us = 20;
        } else {
            dev->sagv_block_us = 30;
        }
    }
    intel_wm_latencies_read(dev, dev->plane_latency);
    intel_wm_latencies_log(dev, "Gen9 Plane", dev->plane_latency);
    // This family fills a single device-wide slot and not the per-pipe ones the older families
    // use.
    dev->display.compute_device_wm = skl_wm_global_check;
}

void vlv_pm_init(vyra_device* dev)
{
    dev->primary_latency[0] = 3;
    // The maximum is an index, so 0 means only level 0 exists. CHERRYVIEW raises it to 2 along
    // with the two extra latencies, and the two must be kept in step.
    dev->vlv_g4x_max_level = 0;
    if (pm_is(dev, INTEL_CHERRYVIEW)) {
        dev->primary_latency[1] = 12;
        dev->primary_latency[2] = 33;
        dev->vlv_g4x_max_level = 2;
    }
    intel_display_hook_table* hooks = &dev->display;
    hooks->compute_pipe_wm = vlv_wm_pipe_compute;
    hooks->compute_transition_wm = vlv_wm_intermediate_compute;
    hooks->program_initial_wm = vlv_wm_initial_program;
    // Of the families set up here, only this one also has work to do in the middle of a commit.
    hooks->update_wm_in_commit = vlv_fifo_split_program;
    hooks->program_final_wm = vlv_wm_optimize_program;
}

void g4x_pm_init(vyra_device* dev)
{
    dev->primary_latency[0] = 5;
    dev->primary_latency[1] = 12;
    dev->primary_latency[2] = 35;
    dev->vlv_g4x_max_level = 2;
    intel_display_hook_table* hooks = &dev->display;
    hooks->compute_pipe_wm = g4x_wm_pipe_compute;
    hooks->compute_transition_wm = g4x_wm_intermediate_compute;
    hooks->program_initial_wm = g4x_wm_initial_program;
    hooks->program_final_wm = g4x_wm_optimize_program;
}

// Relies on pnv_mem_freq_read having run. The hook is installed only when the memory type and both
// frequencies match a known row; otherwise self-refresh is switched off and the slot stays empty,
// which makes intel_wm_legacy_update a no-op.
void pnv_pm_init(vyra_device* dev)
{
    if (pnv_find_cxsr_latency(!INTEL_INFO(dev)->is_mobile, dev->ddr3_memory, dev->fsb_mhz, dev->mem_mhz)) {
        dev->display.update_wm_legacy = pnv_wm_legacy_update;
        return;
    }
    dev_print_info(&dev->pdev->dev,
                   "[drm] failed to find known CxSR latency (found ddr%s fsb freq %d, mem freq %d), disabling CxSR\n",
                   dev->ddr3_memory == 1 ? "3" : "2", static_cast<int>(dev->fsb_mhz), static_cast<int>(dev->mem_mhz));
    (void)intel_wm_set_self_refresh(dev, false);
}

// Graphics versions 2 to 4 (PINEVIEW has its own row); false for any other.
bool gmch_legacy_pm_init(vyra_device* dev)
{
    intel_display_hook_table* hooks = &dev->display;
    // Versions 2 and 3 also need a FIFO size reader, which version 4 does not get here.
    switch (GRAPHICS_VER(dev)) {
    case 4:
        hooks->update_wm_legacy = i965_wm_legacy_update;
        return true;
    case 3:
        hooks->plane_fifo_size = i9xx_fifo_size_read;
        hooks->update_wm_legacy = i9xx_wm_legacy_update;
        return true;
    case 2:
        // Version 2 is split by pipe count: a single bit in pipe_mask selects the i845 functions,
        // while parts with more pipes share the update function of version 3.
        if (popcount16(INTEL_INFO(dev)->pipe_mask) == 1) {
            hooks->plane_fifo_size = i845_fifo_size_read;
            hooks->update_wm_legacy = i845_wm_legacy_update;
        } else {
            hooks->plane_fifo_size = i830_fifo_size_read;
            hooks->update_wm_legacy = i9xx_wm_legacy_update;
        }
        return true;
    default:
        return false;
    }
}

}  // namespace

void intel_init_pm(vyra_device* dev)
{
    // Has to run before the family init, because pnv_pm_init looks up its latency row by these
    // frequencies.
    if (pm_is(dev, INTEL_PINEVIEW))
        pnv_mem_freq_read(dev);
    else if (GRAPHICS_VER(dev) == 5)
        ilk_mem_freq_read(dev);

    // The first match wins, so order matters. Version 9 and later parts can have a PCH too and
    // must be caught before the PCH test, and PINEVIEW, a version 3 part, before the generic init.
    // The last condition does the init itself and returns false only if no version matched.
    if (DISPLAY_VER(dev) >= 9)
        skl_pm_init(dev);
    else if (dev->pch_type != PCH_NONE)
        pch_wm_init(dev);
    else if (IS_VLV_OR_CHV(dev))
        vlv_pm_init(dev);
    else if (IS_G4X(dev))
        g4x_pm_init(dev);
    else if (pm_is(dev, INTEL_PINEVIEW))
        pnv_pm_init(dev);
    else if (!gmch_legacy_pm_init(dev))
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* unexpected fall-through in %s\n", "intel_init_pm");
}

void intel_wm_legacy_update(intel_crtc* crtc)
{
    vyra_device* dev = to_vyra_device(crtc->base.dev);
    // The slot is empty on platforms using the atomic hooks, and on PINEVIEW without a known
    // latency row; the call then does nothing.
    if (dev->display.update_wm_legacy)
        dev->display.update_wm_legacy(crtc);
}

// The order of the tests matters: G4X and VALLEYVIEW/CHERRYVIEW come first.
void intel_wm_readout_and_sanitize(vyra_device* dev)
{
    // In each pair the readout runs before the sanitising step. Platforms matching no branch, such
    // as those with only the legacy update hook, are left alone.
    if (IS_G4X(dev)) {
        g4x_wm_readout(dev);
        g4x_wm_sanitize(dev);
    } else if (IS_VLV_OR_CHV(dev)) {
        vlv_wm_readout(dev);
        vlv_wm_sanitize(dev);
    } else if (DISPLAY_VER(dev) >= 9) {
        skl_wm_readout(dev);
        skl_dbuf_sanitize(dev);
    } else if (dev->pch_type != PCH_NONE) {
        ilk_wm_readout(dev);
    }
}

// ---------------------------------------------------------------------------
// SAGV.

bool intel_sagv_allowed(const vyra_device* dev, const intel_bw_global_state* bw_state)
{
    // Up to version 10, more than one active pipe rules SAGV out by itself: active_pipes 0b011
    // counts 2 and is refused. Otherwise a single pipe's bit in pipe_sagv_reject is enough to
    // refuse it.
    if (DISPLAY_VER(dev) <= 10 && popcount16(bw_state->active_pipes) > 1)
        return false;
    return bw_state->pipe_sagv_reject == 0;
}

namespace {

// sagv_state changes only on a definite outcome. Success stores DISABLED, so repeated calls return
// early, while an ordinary error leaves the state alone and the next call tries again.
void skl_sagv_disable(vyra_device* dev)
{
    if (!pm_has_sagv(dev) || dev->sagv_state == SAGV_STATE_DISABLED)
        return;
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Disabling SAGV\n");
    int err = pcode_request_with_retry(dev, pm_pcode_sagv_control, pm_sagv_disable, pm_sagv_reply_mask,
                                       pm_sagv_reply_disabled, 1);
    // On SKYLAKE this error means there is no SAGV to control. Storing NOT_CONTROLLED stops
    // further requests, since pm_has_sagv is false from here on.
    if (pm_is(dev, INTEL_SKYLAKE) && err == -ENXIO) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "No SAGV found on system, ignoring\n");
        dev->sagv_state = SAGV_STATE_NOT_CONTROLLED;
        return;
    }
    if (err < 0) {
        pm_error(dev, "[drm] *ERROR* Failed to disable SAGV (%d)\n", err);
        return;
    }
    dev->sagv_state = SAGV_STATE_DISABLED;
}

// Mirrors skl_sagv_disable, with the same early return, the same SKYLAKE case and the same retry
// on a later call after an error.
void skl_sagv_enable(vyra_device* dev)
{
    if (!pm_has_sagv(dev) || dev->sagv_state == SAGV_STATE_ENABLED)
        return;
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Enabling SAGV\n");
    int err = pcode_mbox_write_timed(dev, pm_pcode_sagv_control, pm_sagv_enable, 500, 0);
    if (pm_is(dev, INTEL_SKYLAKE) && err == -ENXIO) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "No SAGV found on system, ignoring\n");
        dev->sagv_state = SAGV_STATE_NOT_CONTROLLED;
        return;
    }
    if (err < 0) {
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* Failed to enable SAGV\n");
        return;
    }
    dev->sagv_state = SAGV_STATE_ENABLED;
}

}  // namespace

// Only tightens: before the planes change, SAGV may be turned off or more QGV points masked, but
// nothing is relaxed until intel_sagv_after_plane_update. A commit without new bandwidth state
// changes nothing.
void intel_sagv_before_plane_update(display_atomic_state* state)
{
    vyra_device* dev = to_vyra_device(state->base.dev);
    if (!pm_has_sagv(dev))
        return;
    const intel_bw_global_state* new_bw = intel_bw_new_state(state);
    if (!new_bw)
        return;
    if (DISPLAY_VER(dev) < 11 && !intel_sagv_allowed(dev, new_bw)) {
        skl_sagv_disable(dev);
        return;
    }
    const intel_bw_global_state* old_bw = intel_bw_old_state(state);
    u16 old_mask = old_bw ? old_bw->qgv_points_mask : 0;
    if (old_mask == new_bw->qgv_points_mask)
        return;
    // The union holds the restrictions of both states while old and new plane settings overlap.
    // Going from mask 0x1 to 0x2, this step applies 0x3 and the later one 0x2.
    u32 mask = old_mask | new_bw->qgv_points_mask;
    if (mask)
        (void)intel_bw_restrict_qgv(dev, mask);
}

// Counterpart that relaxes: SAGV is enabled, or the mask narrowed to the new state's own, only
// once the planes no longer need the old settings.
void intel_sagv_after_plane_update(display_atomic_state* state)
{
    vyra_device* dev = to_vyra_device(state->base.dev);
    if (!pm_has_sagv(dev))
        return;
    const intel_bw_global_state* new_bw = intel_bw_new_state(state);
    if (!new_bw)
        return;
    if (DISPLAY_VER(dev) < 11 && intel_sagv_allowed(dev, new_bw)) {
        skl_sagv_enable(dev);
        return;
    }
    const intel_bw_global_state* old_bw = intel_bw_old_state(state);
    u16 old_mask = old_bw ? old_bw->qgv_points_mask : 0;
    if (old_mask != new_bw->qgv_points_mask)
        (void)intel_bw_restrict_qgv(dev, new_bw->qgv_points_mask);
}

// ---------------------------------------------------------------------------
// IPC.

void intel_ipc_program(vyra_device* dev)
{
    if (!INTEL_INFO(dev)->display.has_ipc)
        return;
    // Read-modify-write, so the register's other bits are kept. Only ipc_on decides the outcome,
    // so this can be called again to restore the setting.
    u32 v = intel_de_read(dev, DISP_ARB_CTL2);
    if (dev->ipc_on)
        v |= DISP_IPC_ENABLE;
    else
        v &= ~DISP_IPC_ENABLE;
    intel_de_write(dev, DISP_ARB_CTL2, v);
}

// Overwrites the count without looking at it, so calling this while references are held would lose
// them.
void intel_runtime_pm_state_reset(vyra_device* dev)
{
    dev->runtime_pm.suspended = false;
    dev->runtime_pm.wakeref_count = 0;
}

void intel_ipc_setup(vyra_device* dev)
{
    if (!INTEL_INFO(dev)->display.has_ipc)
        return;
    if (pm_is(dev, INTEL_SKYLAKE))
        dev->ipc_on = false;
    else if (pm_is(dev, INTEL_KABYLAKE) || pm_is(dev, INTEL_COFFEELAKE) || pm_is(dev, INTEL_COMETLAKE))
        dev->ipc_on = dev->dram_info.symmetric;
    else
        dev->ipc_on = true;
    intel_ipc_program(dev);
}

// ---------------------------------------------------------------------------
// Clock gating.

void intel_apply_clock_gating(vyra_device* dev)
{
    // The slot is optional; with no function installed, nothing is programmed.
    if (dev->display.setup_clock_gating)
        dev->display.setup_clock_gating(dev);
}

void intel_pch_clock_gating_suspend(vyra_device* dev)
{
    // Restricted to the low-power LYNXPOINT variant, recognised by the masked PCH id. The call
    // clears bit 12 and sets none.
    if (dev->pch_type == PCH_LYNXPOINT && (dev->pch_id & CG_PCH_ID_LP_MASK) == CG_LPT_LP_PCH_ID)
        intel_de_rmw(dev, SOUTH_DSPCLK_GATE_D, 1u << 12, 0);
}

}  // namespace vmod
