// The DSI PLL of the VALLEYVIEW to GEMINILAKE DSI outputs: the divider
// search (CCK) or ratio (BROXTON/GEMINILAKE) for a mode, on, off, the
// escape clocks, the read-back and the clock bits restored at disable.
#include "drivers/gpu/drm/vyra/display/vlv_dsi_pll.h"

#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_dsi.h"
#include "drivers/gpu/drm/vyra/display/vlv_dsi_pll_regs.h"
#include "drivers/gpu/drm/vyra/display/vlv_dsi_regs.h"
#include "drivers/gpu/drm/vyra/intel_sideband.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"

#include <drm/drm_print.h>
#include <vantu/delay.h>
#include <vantu/errno.h>
#include <vantu/ktime.h>

namespace vmod {

namespace {

// Computes, programs and reads back the PLL that clocks the DSI lanes, in two families: vlv_* over
// the CCK sideband and bxt_* over display registers. A calc function turns the mode's per-lane
// clock into register words in cstate->dsi_pll without programming the PLL, and the matching
// turn_on writes those words and waits for lock. Calc must therefore have succeeded before turn_on
// runs. The read_pclk functions do the same arithmetic backwards from the registers. A lock
// timeout is logged and not returned, so callers of turn_on cannot tell from it that the PLL
// failed to start.
#define pll_kms_debug(dev, ...) drm_device_debug(&(dev)->drm, DRM_DBG_CAT_KMS, __VA_ARGS__)
#define pll_driver_debug(dev, ...) drm_device_debug(&(dev)->drm, DRM_DBG_CAT_DRIVER, __VA_ARGS__)

vyra_device* pll_device(const intel_dsi* intel_dsi) { return encoder_device(&intel_dsi->base); }

// The CCK PLL's M1 seeds, for m = 62 upwards.
constexpr u16 vlv_dsi_m_seeds[] = {0x1aa, 0x1d5, 0xea,  0x175, 0x1ba, 0xdd,  0x6e,  0x137, 0x19b, 0x1cd,
                                   0x1e6, 0xf3,  0x179, 0xbc,  0x15e, 0xaf,  0x157, 0x1ab, 0xd5,  0x6a,
                                   0x35,  0x11a, 0x18d, 0x1c6, 0xe3,  0x71,  0x38,  0x11c, 0x8e,  0x47,
                                   0x23,  0x111, 0x88,  0x144, 0x1a2, 0x1d1, 0x1e8, 0x1f4, 0x1fa};
constexpr u32 vlv_dsi_m_first = 62;
static_assert(sizeof(vlv_dsi_m_seeds) / sizeof(vlv_dsi_m_seeds[0]) == 39);

// The CCK PLL's constants per platform.
struct cck_pll_limits {
    // Reference clock in kHz. The PLL gives m * ref_khz / (n * p), so m = 62 with p = 2 on the
    // 25000 kHz reference is 775000 kHz.
    u32 ref_khz;
    // Must be a power of two, because the divider word stores only its log2.
    u32 n;
    // Both ends must lie within 62 to 100, the range the seed table covers, since m - 62 indexes
    // that table unchecked.
    u32 m_min, m_max;
};
constexpr cck_pll_limits vlv_cck_limits = {25000, 1, 62, 92};
constexpr cck_pll_limits chv_cck_limits = {100000, 4, 70, 96};
constexpr u32 cck_p_min = 2, cck_p_max = 6;
constexpr u32 dsi_clk_min_khz = 300000, dsi_clk_max_khz = 1150000;

const cck_pll_limits& cck_limits(vyra_device* dev)
{
    return IS_PLATFORM(dev, INTEL_CHERRYVIEW) ? chv_cck_limits : vlv_cck_limits;
}

constexpr u32 cck_units = 1u << VLV_IOSF_SB_CCK;
constexpr u32 cck_lock_timeout_us = 20000, cck_lock_first_sleep_us = 10, cck_lock_max_sleep_us = 1000;

// BROXTON/GEMINILAKE ratio limits and the PLL's step.
constexpr u32 bxt_ratio_min = 34, bxt_ratio_max = 125, glk_ratio_max = 111;
// kHz of DSI clock per ratio step: ratio 93 runs the lanes at 892800 kHz.
constexpr u32 bxt_ratio_step_khz = 9600;
constexpr u32 bxt_pvd_ratio_limit = 50;
constexpr u32 bxt_pll_timeout_ms = 1;

// Index of the highest set bit. Zero is handled apart because __builtin_clz(0) is undefined.
u32 log2_u32(u32 v) { return v ? 31 - static_cast<u32>(__builtin_clz(v)) : 0; }

bool is_glk(vyra_device* dev) { return IS_PLATFORM(dev, INTEL_GEMINILAKE); }

const bxt_mipi_clock_fields& bxt_clock_fields(int port)
{
    return port == PORT_C ? BXT_MIPI_CLOCK_PORT_C : BXT_MIPI_CLOCK_PORT_A;
}

// One port's four fields together. Both ports share BXT_MIPI_CLOCK_CTL, so updates clear just this
// mask and leave the other port's clocks alone.
u32 bxt_clock_fields_mask(int port)
{
    const bxt_mipi_clock_fields& f = bxt_clock_fields(port);
    return f.tx_esc.mask | f.rx_upper.mask | f.div_8x3.mask | f.rx_lower.mask;
}

u32 div_round_up(u32 a, u32 b) { return (a + b - 1) / b; }

// GEMINILAKE: the two one-hot escape dividers that bring the PLL's rate
// down to the escape clock.
void glk_escape_dividers(u32 ratio, u32* first, u32* second)
{
    // Half the lane rate over 20000 kHz, rounded to nearest: ratio * 9600 / 2 / 20000 is ratio *
    // 12 / 50, and the 25 does the rounding. Ratio 93 gives v = 22.
    u32 v = (ratio * 12 + 25) / 50;
    u32 f;
    // Each band picks a first divider of at most 10 that leaves a small second one. v = 22 takes
    // the third band: 22 / 4 rounds up to 6, then 22 / 6 rounds up to 4, dividing by 24 in total.
    if (v <= 10)
        f = v;
    else if (v <= 20)
        f = div_round_up(v, 2);
    else if (v <= 30)
        f = div_round_up(v, 4);
    else if (v <= 40)
        f = div_round_up(v, 6);
    else if (v <= 50)
        f = div_round_up(v, 8);
    else
        f = 10;
    // Ratios 0 to 2 round to v = 0, and the division below needs a non-zero divisor.
    if (f == 0)
        f = 1;
    u32 s = div_round_up(v, f);
    *first = f;
    *second = s > 10 ? 10 : s;
}

}  // namespace

u32 dsi_pll_target_khz(const intel_dsi* intel_dsi)
{
    // The product is formed in 64 bits and rounded to nearest when split over the lanes;
    // lane_count must not be 0. A 148500 kHz mode at 24 bpp on 4 lanes needs 891000 kHz.
    u64 bits = static_cast<u64>(intel_dsi->pclk) * intel_dsi_bpp(intel_dsi);
    return static_cast<u32>((bits + intel_dsi->lane_count / 2) / intel_dsi->lane_count);
}

// ---------------------------------------------------------------------------
// VALLEYVIEW, CHERRYVIEW.

int vlv_dsi_pll_calc_dividers(intel_dsi* intel_dsi, crtc_state* cstate)
{
    vyra_device* dev = pll_device(intel_dsi);
    u32 target = dsi_pll_target_khz(intel_dsi);
    if (target < dsi_clk_min_khz || target > dsi_clk_max_khz) {
        drm_error_print("DSI CLK Out of Range\n");
        pll_kms_debug(dev, "dsi_calc_mnp failed\n");
        return -ECHRNG;
    }
    const cck_pll_limits& lim = cck_limits(dev);
    auto distance = [target](u32 clock) { return clock > target ? clock - target : target - clock; };
    u32 best_m = lim.m_min, best_p = cck_p_min;
    // Starts from the first candidate, m_min with p = 2. If that is already exact, delta is 0 and
    // neither loop runs.
    u32 delta = distance(lim.m_min * lim.ref_khz / (2 * lim.n));
    // The first m and the smallest p win a tie.
    for (u32 m = lim.m_min; m <= lim.m_max && delta; m++) {
        // A target of 450000 kHz on the 25000 kHz reference ends at m = 72, p = 4, where the
        // distance reaches 0 and stops both loops.
        for (u32 p = cck_p_min; p <= cck_p_max && delta; p++) {
            u32 d = distance(m * lim.ref_khz / (p * lim.n));
            if (d < delta) {
                delta = d;
                best_m = m;
                best_p = p;
            }
        }
    }
    // P1 is one-hot: p = 2 sets bit 17 and p = 6 sets bit 21.
    cstate->dsi_pll.ctrl = 1u << (CCK_DSI_PLL_P1_BASE + best_p);
    // N1 takes log2 of n, so n = 4 is stored as 2, and the M1 field takes the seed belonging to m,
    // not m itself.
    cstate->dsi_pll.div = log2_u32(lim.n) << CCK_DSI_PLL_N1_SHIFT | vlv_dsi_m_seeds[best_m - vlv_dsi_m_first];
    if (intel_dsi->ports & (1u << PORT_A))
        cstate->dsi_pll.ctrl |= CCK_DSI_PLL_CLK_GATE_DSI0;
    if (intel_dsi->ports & (1u << PORT_C))
        cstate->dsi_pll.ctrl |= CCK_DSI_PLL_CLK_GATE_DSI1;
    cstate->dsi_pll.ctrl |= CCK_DSI_PLL_VCO_EN;
    pll_kms_debug(dev, "dsi pll div %08x, ctrl %08x\n", cstate->dsi_pll.div, cstate->dsi_pll.ctrl);
    return 0;
}

void vlv_dsi_pll_turn_on(intel_dsi* intel_dsi, const crtc_state* cstate)
{
    vyra_device* dev = pll_device(intel_dsi);
    pll_kms_debug(dev, "\n");
    vlv_iosf_sb_acquire(dev, cck_units);
    // Control is zeroed first so that the divider word changes while the VCO is off.
    vlv_cck_reg_write(dev, CCK_DSI_PLL_CONTROL, 0);
    vlv_cck_reg_write(dev, CCK_DSI_PLL_DIVIDER, cstate->dsi_pll.div);
    vlv_cck_reg_write(dev, CCK_DSI_PLL_CONTROL, cstate->dsi_pll.ctrl & ~CCK_DSI_PLL_VCO_EN);
    // The dividers settle before the VCO starts.
    zuv_delay_us(10, 50);
    vlv_cck_reg_write(dev, CCK_DSI_PLL_CONTROL, cstate->dsi_pll.ctrl);

    u64 deadline = zuv_clock_boot_ns() + static_cast<u64>(cck_lock_timeout_us) * 1000;
    u32 sleep_us = cck_lock_first_sleep_us;
    bool locked = false;
    for (;;) {
        if (vlv_cck_reg_read(dev, CCK_DSI_PLL_CONTROL) & CCK_DSI_PLL_LOCK) {
            locked = true;
            break;
        }
        // The time is checked after the lock bit, so a sleep that overruns the deadline is still
        // followed by one last read.
        if (zuv_clock_boot_ns() >= deadline)
            break;
        zuv_delay_us(sleep_us, sleep_us * 2);
        // Doubling stops once the sleep has reached the limit, so the steps run 10, 20, 40 and so
        // on to 640 and then 1280 us.
        if (sleep_us < cck_lock_max_sleep_us)
            sleep_us *= 2;
    }
    vlv_iosf_sb_release(dev, cck_units);
    if (!locked) {
        drm_error_print("DSI PLL lock failed\n");
        return;
    }
    pll_kms_debug(dev, "DSI PLL locked\n");
}

void vlv_dsi_pll_turn_off(intel_dsi* intel_dsi)
{
    vyra_device* dev = pll_device(intel_dsi);
    pll_kms_debug(dev, "\n");
    vlv_iosf_sb_acquire(dev, cck_units);
    u32 ctl = vlv_cck_reg_read(dev, CCK_DSI_PLL_CONTROL);
    // The gate bit set here is cleared again by the zero that vlv_dsi_pll_turn_on writes first.
    vlv_cck_reg_write(dev, CCK_DSI_PLL_CONTROL, (ctl & ~CCK_DSI_PLL_VCO_EN) | CCK_DSI_PLL_LDO_GATE);
    vlv_iosf_sb_release(dev, cck_units);
}

u32 vlv_dsi_pll_read_pclk(intel_dsi* intel_dsi, crtc_state* cstate)
{
    vyra_device* dev = pll_device(intel_dsi);
    pll_kms_debug(dev, "\n");
    vlv_iosf_sb_acquire(dev, cck_units);
    u32 ctl = vlv_cck_reg_read(dev, CCK_DSI_PLL_CONTROL);
    u32 div = vlv_cck_reg_read(dev, CCK_DSI_PLL_DIVIDER);
    vlv_iosf_sb_release(dev, cck_units);
    // LOCK is status and not a setting, so it is left out to give the word the form
    // vlv_dsi_pll_calc_dividers builds.
    cstate->dsi_pll.ctrl = ctl & ~CCK_DSI_PLL_LOCK;
    cstate->dsi_pll.div = div;

    u32 p1 = (ctl & CCK_DSI_PLL_P1_POST_DIV_MASK) >> CCK_DSI_PLL_P1_POST_DIV_SHIFT;
    // Bit 17 is p = 2; no bit at all reads as the smallest divider.
    u32 p = p1 ? log2_u32(p1) + 2 : 2;
    u32 seed = div & CCK_DSI_PLL_M1_SEED_MASK;
    u32 m = 0;
    // The seeds are in no numeric order, hence the linear search. m = 0 can stand for not found
    // because real values start at 62.
    for (u32 i = 0; i < sizeof(vlv_dsi_m_seeds) / sizeof(vlv_dsi_m_seeds[0]); i++) {
        if (vlv_dsi_m_seeds[i] == seed) {
            m = vlv_dsi_m_first + i;
            break;
        }
    }
    if (!m) {
        drm_error_print("wrong m_seed programmed\n");
        return 0;
    }
    u32 n = 1u << ((div & CCK_DSI_PLL_N1_MASK) >> CCK_DSI_PLL_N1_SHIFT);
    u32 bpp = intel_dsi_bpp(intel_dsi);
    u32 dsi_clock = m * cck_limits(dev).ref_khz / (n * p);
    // The inverse of dsi_pll_target_khz, rounded to nearest: 450000 kHz on 4 lanes at 24 bpp is a
    // pixel clock of 75000 kHz.
    return (dsi_clock * intel_dsi->lane_count + bpp / 2) / bpp;
}

void vlv_dsi_reset_clocks_regs(intel_dsi* intel_dsi, int port)
{
    vyra_device* dev = pll_device(intel_dsi);
    intel_de_rmw_field(dev, MIPI_CTRL(VLV_MIPI_BASE, static_cast<enum port>(port)), ESCAPE_CLOCK_DIVIDER,
                       intel_dsi->escape_clock_select);
}

// ---------------------------------------------------------------------------
// BROXTON, GEMINILAKE.

int bxt_dsi_pll_calc_ratio(intel_dsi* intel_dsi, crtc_state* cstate)
{
    vyra_device* dev = pll_device(intel_dsi);
    u32 target = dsi_pll_target_khz(intel_dsi);
    // Rounded up so that the lanes are not slower than the mode needs: 891000 kHz gives 1782000 /
    // 19200 = 92.8, so ratio 93.
    u64 ratio = (static_cast<u64>(target) * 2 + 2 * bxt_ratio_step_khz - 1) / (2 * bxt_ratio_step_khz);
    u32 max = is_glk(dev) ? glk_ratio_max : bxt_ratio_max;
    // The whole ratio is checked: cut to its 8 bits first, one far out of
    // range could wrap into it.
    if (ratio < bxt_ratio_min || ratio > max) {
        drm_error_print("Can't get a suitable ratio from DSI PLL ratios\n");
        return -ECHRNG;
    }
    pll_kms_debug(dev, "DSI PLL calculation is Done!!\n");
    cstate->dsi_pll.ctrl = field_prep(BXT_DSI_PLL_RATIO, static_cast<u32>(ratio)) | BXT_DSIA_16X_BY2 | BXT_DSIC_16X_BY2;
    if (IS_PLATFORM(dev, INTEL_BROXTON) && ratio <= bxt_pvd_ratio_limit)
        cstate->dsi_pll.ctrl |= BXT_DSI_PLL_PVD_RATIO_1;
    return 0;
}

void bxt_dsi_pll_turn_on(intel_dsi* intel_dsi, const crtc_state* cstate)
{
    vyra_device* dev = pll_device(intel_dsi);
    pll_kms_debug(dev, "\n");
    intel_de_write(dev, BXT_DSI_PLL_CTL, cstate->dsi_pll.ctrl);
    // Flushes the ratio to the hardware before the dividers and the enable bit are written.
    intel_de_posting_read(dev, BXT_DSI_PLL_CTL);

    u32 ratio = field_get(BXT_DSI_PLL_RATIO, cstate->dsi_pll.ctrl);
    u32 rate = ratio * bxt_ratio_step_khz;
    if (is_glk(dev)) {
        u32 first, second;
        glk_escape_dividers(ratio, &first, &second);
        intel_de_write(dev, MIPIO_TX_ESC_CLK_DIV1, (1u << (first - 1)) & GLK_TX_ESC_CLK_DIV_MASK);
        intel_de_write(dev, MIPIO_TX_ESC_CLK_DIV2, (1u << (second - 1)) & GLK_TX_ESC_CLK_DIV_MASK);
    } else {
        for_each_dsi_port(port, intel_dsi->ports)
        {
            // Dividers are rounded up, which keeps the escape clocks at or below 20000 and 150000
            // kHz, and are stored less one. Ratio 93 runs at 892800 kHz and gives tx = 44 and rx =
            // 5.
            u32 tx = div_round_up(rate, 20000) - 1;
            u32 rx = div_round_up(rate, 150000) - 1;
            const bxt_mipi_clock_fields& f = bxt_clock_fields(port);
            u32 v = intel_de_read(dev, BXT_MIPI_CLOCK_CTL) & ~bxt_clock_fields_mask(port);
            // The four bits of rx are split over two fields: 5 is stored as lower 1 and upper 1.
            v |= field_prep(f.div_8x3, BXT_MIPI_8X_BY3_DIVIDER_2) | field_prep(f.tx_esc, tx) |
                 field_prep(f.rx_lower, rx & 3) | field_prep(f.rx_upper, (rx & 0xc) >> 2);
            intel_de_write(dev, BXT_MIPI_CLOCK_CTL, v);
        }
    }

    // Enabled last, once the ratio and the escape dividers are in place.
    intel_de_rmw(dev, BXT_DSI_PLL_ENABLE, 0, BXT_DSI_PLL_DO_ENABLE);
    if (intel_de_wait_for_set(dev, BXT_DSI_PLL_ENABLE, BXT_DSI_PLL_LOCKED, bxt_pll_timeout_ms)) {
        drm_error_print("Timed out waiting for DSI PLL to lock\n");
        return;
    }
    pll_kms_debug(dev, "DSI PLL locked\n");
}

void bxt_dsi_pll_turn_off(intel_dsi* intel_dsi)
{
    vyra_device* dev = pll_device(intel_dsi);
    pll_kms_debug(dev, "\n");
    intel_de_rmw(dev, BXT_DSI_PLL_ENABLE, BXT_DSI_PLL_DO_ENABLE, 0);
    if (intel_de_wait_for_clear(dev, BXT_DSI_PLL_ENABLE, BXT_DSI_PLL_LOCKED, bxt_pll_timeout_ms))
        drm_error_print("Timeout waiting for PLL lock deassertion\n");
}

bool bxt_dsi_pll_running(vyra_device* dev)
{
    // Both bits are required, so a PLL that is enabled but not yet locked counts as not running.
    constexpr u32 on = BXT_DSI_PLL_DO_ENABLE | BXT_DSI_PLL_LOCKED;
    if ((intel_de_read(dev, BXT_DSI_PLL_ENABLE) & on) != on)
        return false;
    u32 ctl = intel_de_read(dev, BXT_DSI_PLL_CTL);
    bool selects = field_get(BXT_DSIA_16X, ctl) != 0;
    if (IS_PLATFORM(dev, INTEL_BROXTON))
        selects = selects && field_get(BXT_DSIC_16X, ctl) != 0;
    if (!selects)
        pll_driver_debug(dev, "Invalid PLL divider (%08x)\n", ctl);
    return selects;
}

u32 bxt_dsi_pll_read_pclk(intel_dsi* intel_dsi, crtc_state* cstate)
{
    vyra_device* dev = pll_device(intel_dsi);
    cstate->dsi_pll.ctrl = intel_de_read(dev, BXT_DSI_PLL_CTL);
    u32 ratio = field_get(BXT_DSI_PLL_RATIO, cstate->dsi_pll.ctrl);
    u32 bpp = intel_dsi_bpp(intel_dsi);
    // Gives the rate the ratio really produces, which may differ from the mode's: 148500 kHz asked
    // for with 24 bpp on 4 lanes becomes ratio 93 and reads back as 148800.
    u32 pclk = (ratio * bxt_ratio_step_khz * intel_dsi->lane_count + bpp / 2) / bpp;
    pll_driver_debug(dev, "Calculated pclk=%u\n", pclk);
    return pclk;
}

void bxt_dsi_reset_clocks_regs(intel_dsi* intel_dsi, int port)
{
    vyra_device* dev = pll_device(intel_dsi);
    if (is_glk(dev)) {
        // These two dividers are not per port, so closing either port clears them for both.
        intel_de_rmw(dev, MIPIO_TX_ESC_CLK_DIV1, GLK_TX_ESC_CLK_DIV_MASK, 0);
        intel_de_rmw(dev, MIPIO_TX_ESC_CLK_DIV2, GLK_TX_ESC_CLK_DIV_MASK, 0);
    } else {
        intel_de_rmw(dev, BXT_MIPI_CLOCK_CTL, bxt_clock_fields_mask(port), 0);
    }
    intel_de_write(dev, MIPI_EOT_DISABLE(BXT_MIPI_BASE, static_cast<enum port>(port)), CLOCKSTOP);
}

#undef pll_kms_debug
#undef pll_driver_debug

}  // namespace vmod
