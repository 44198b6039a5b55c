// SKYLAKE-family display PLLs (display version 9 but BROXTON and
// GEMINILAKE): DPLL 0, which the CD clock code runs and which eDP shares,
// and DPLL 1 to 3 with the HDMI DCO search.
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_dpll_mgr.h"
#include "drivers/gpu/drm/vyra/display/intel_dpll_regs.h"

#include <drm/drm_print.h>
#include <vantu/device.h>
#include <vantu/pci.h>
#include <vantu/printk.h>

namespace vmod {

namespace {

// ---------------------------------------------------------------------------
// The HDMI DCO search.

// The DCO's central frequencies (Hz) in the order they are tried, with
// their codes.
struct skl_central_freq {
    u64 hz;
    u32 code;
};
constexpr skl_central_freq skl_central_freqs[] = {
    {8400000000ull, 3},
    {9000000000ull, 1},
    {9600000000ull, 0},
};

constexpr u32 skl_even_dividers[] = {4,  6,  8,  10, 12, 14, 16, 18, 20, 24, 28, 30, 32, 36, 40, 42, 44, 48,
                                     52, 54, 56, 60, 64, 66, 68, 70, 72, 76, 78, 80, 84, 88, 90, 92, 96, 98};
constexpr u32 skl_odd_dividers[] = {3, 5, 7, 9, 15, 21, 35};

// The DCO may run 1% above its central frequency and 6% below, in units
// of 0.01%.
constexpr u64 skl_dco_max_pos_deviation = 100;
constexpr u64 skl_dco_max_neg_deviation = 600;

struct skl_dco_choice {
    u64 deviation;  // 0.01% units
    u32 p;          // 0: none found
    const skl_central_freq* central;
};

// Walks one divider list; a deviation of 0 ends it at once.
void skl_dco_search_list(u64 afe_hz, const u32* dividers, usize count, skl_dco_choice* best)
{
    for (const skl_central_freq& central : skl_central_freqs) {
        for (usize i = 0; i < count; i++) {
            const u64 dco = dividers[i] * afe_hz;
            const bool above = dco >= central.hz;
            const u64 deviation = 10000 * (above ? dco - central.hz : central.hz - dco) / central.hz;
            const u64 limit = above ? skl_dco_max_pos_deviation : skl_dco_max_neg_deviation;
            if (deviation >= limit || deviation >= best->deviation)
                continue;
            *best = {deviation, dividers[i], &central};
            if (deviation == 0)
                return;
        }
    }
}

struct skl_pqk {
    u32 p, q, k;
};

// Splits the divider into the P, Q and K stages. An odd 5 has no P code of
// its own and runs as P 1, K 5.
skl_pqk skl_split_divider(u32 p)
{
    if (p % 2 == 0) {
        const u32 half = p / 2;
        if (half == 1 || half == 2 || half == 3 || half == 5)
            return {2, 1, half};
        if (half % 2 == 0)
            return {2, half / 2, 2};
        if (half % 3 == 0)
            return {3, half / 3, 2};
        if (half % 7 == 0)
            return {7, half / 7, 2};
        return {p, 1, 1};  // not in the even list
    }
    switch (p) {
    case 3:
    case 9:
        return {3, 1, p / 3};
    case 5:
        return {1, 1, 5};
    case 7:
        return {7, 1, 1};
    case 15:
        return {3, 1, 5};
    case 21:
        return {7, 1, 3};
    case 35:
        return {7, 1, 5};
    default:
        return {p, 1, 1};  // not in the odd list
    }
}

u32 skl_pdiv_code(vyra_device* dev, u32 p)
{
    switch (p) {
    case 1:
        return 0;
    case 2:
        return 1;
    case 3:
        return 2;
    case 7:
        return 4;
    default:
        vyra_dev_warn(dev, VMOD_FILE_LABEL, __LINE__, "Incorrect PDiv\n");
        return 0;
    }
}

u32 skl_kdiv_code(vyra_device* dev, u32 k)
{
    switch (k) {
    case 5:
        return 0;
    case 2:
        return 1;
    case 3:
        return 2;
    case 1:
        return 3;
    default:
        vyra_dev_warn(dev, VMOD_FILE_LABEL, __LINE__, "Incorrect KDiv\n");
        return 0;
    }
}

constexpr u32 skl_dco_fraction_scale = 1u << 15;

}  // namespace

bool skl_hdmi_dpll_compute(vyra_device* dev, u32 clock_hz, intel_dpll_hw_state* hw)
{
    const u64 afe_hz = 5ull * clock_hz;
    skl_dco_choice best = {~0ull, 0, nullptr};
    skl_dco_search_list(afe_hz, skl_even_dividers, array_count(skl_even_dividers), &best);
    if (!best.p)
        skl_dco_search_list(afe_hz, skl_odd_dividers, array_count(skl_odd_dividers), &best);
    // The DCO is set in MHz steps of the reference: without a reference
    // clock nothing can be programmed.
    const u64 ref_khz = static_cast<u64>(dev->dpll.ref_clks.nssc > 0 ? dev->dpll.ref_clks.nssc : 0);
    if (!best.p || ref_khz < 1000) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "No valid divider found for %dHz\n",
                         static_cast<int>(clock_hz));
        return false;
    }

    const skl_pqk div = skl_split_divider(best.p);
    const u64 dco = static_cast<u64>(div.p) * div.q * div.k * afe_hz;
    const u64 integer = dco / (ref_khz * 1000);
    const u64 fraction = (dco / (ref_khz / 1000) - integer * 1000000) * skl_dco_fraction_scale / 1000000;

    hw->ctrl1 = DPLL_CTRL1_OVERRIDE | DPLL_CTRL1_HDMI_MODE;
    hw->cfgcr1 = DPLL_CFGCR1_FREQ_ENABLE | field_prep(DPLL_CFGCR1_DCO_FRACTION, static_cast<u32>(fraction)) |
                 field_prep(DPLL_CFGCR1_DCO_INTEGER, static_cast<u32>(integer));
    hw->cfgcr2 = field_prep(DPLL_CFGCR2_QDIV_RATIO, div.q) | (div.q != 1 ? DPLL_CFGCR2_QDIV_MODE : 0) |
                 field_prep(DPLL_CFGCR2_KDIV, skl_kdiv_code(dev, div.k)) |
                 field_prep(DPLL_CFGCR2_PDIV, skl_pdiv_code(dev, div.p)) |
                 field_prep(DPLL_CFGCR2_CENTRAL_FREQ, best.central->code);
    return true;
}

// ---------------------------------------------------------------------------
// Reservation.

namespace {

// DP link clocks (half the port clock, kHz) and their DPLL_CTRL1 codes.
struct skl_link_rate {
    int link_khz;
    u32 code;
};
constexpr skl_link_rate skl_link_rates[] = {
    {81000, DPLL_CTRL1_LINK_RATE_810},   {135000, DPLL_CTRL1_LINK_RATE_1350}, {270000, DPLL_CTRL1_LINK_RATE_2700},
    {162000, DPLL_CTRL1_LINK_RATE_1620}, {108000, DPLL_CTRL1_LINK_RATE_1080}, {216000, DPLL_CTRL1_LINK_RATE_2160},
};

// An unlisted rate runs at 2700.
u32 skl_dp_link_code(int port_clock)
{
    for (const skl_link_rate& r : skl_link_rates)
        if (r.link_khz == port_clock / 2)
            return r.code;
    return DPLL_CTRL1_LINK_RATE_2700;
}

constexpr u32 skl_edp_candidates = 1u << DPLL_ID_SKL_DPLL0;
constexpr u32 skl_other_candidates = 1u << DPLL_ID_SKL_DPLL1 | 1u << DPLL_ID_SKL_DPLL2 | 1u << DPLL_ID_SKL_DPLL3;

}  // namespace

bool skl_dpll_get(display_atomic_state* state, intel_crtc* crtc, intel_encoder*)
{
    vyra_device* dev = crtc_device(crtc);
    crtc_state* cs = intel_atomic_new_crtc_state(state, crtc);
    cs->dpll_hw_state = {};

    if (intel_crtc_has_type(cs, INTEL_OUTPUT_HDMI)) {
        if (!skl_hdmi_dpll_compute(dev, static_cast<u32>(cs->port_clock) * 1000, &cs->dpll_hw_state)) {
            drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Could not get HDMI pll dividers.\n");
            return false;
        }
    } else if (intel_crtc_has_dp_encoder(cs)) {
        cs->dpll_hw_state.ctrl1 =
            DPLL_CTRL1_OVERRIDE | field_prep(DPLL_CTRL1_LINK_RATE, skl_dp_link_code(cs->port_clock));
    } else {
        return false;
    }

    // eDP runs on DPLL 0 beside the CD clock.
    const u32 mask = intel_crtc_has_type(cs, INTEL_OUTPUT_EDP) ? skl_edp_candidates : skl_other_candidates;
    intel_shared_dpll* pll = intel_dpll_find_candidate(state, crtc, &cs->dpll_hw_state, mask);
    if (!pll)
        return false;
    intel_dpll_state_ref(state, crtc, pll, &cs->dpll_hw_state);
    cs->shared_dpll = pll;
    return true;
}

// ---------------------------------------------------------------------------
// The PLL kinds.

namespace {

constexpr u32 skl_dpll_lock_timeout_ms = 5;

u32 skl_pll_id(const intel_shared_dpll* pll) { return static_cast<u32>(pll->info->id); }

// The PLL's group of the shared control register; the override bit stays.
// Callers hold dpll.lock (or run before any commit), so no other PLL's
// group is lost.
void skl_dpll_ctrl1_update(vyra_device* dev, const intel_shared_dpll* pll)
{
    const u32 shift = DPLL_CTRL1_SHIFT(skl_pll_id(pll));
    const u32 group_but_override = DPLL_CTRL1_GROUP & ~DPLL_CTRL1_OVERRIDE;
    u32 val = intel_de_read(dev, DPLL_CTRL1);
    val &= ~(group_but_override << shift);
    val |= pll->state.hw_state.ctrl1 << shift;
    intel_de_write(dev, DPLL_CTRL1, val);
    intel_de_posting_read(dev, DPLL_CTRL1);
}

// The PLL itself is run by the CD clock code.
void skl_dpll0_enable(vyra_device* dev, intel_shared_dpll* pll) { skl_dpll_ctrl1_update(dev, pll); }
void skl_dpll0_disable(vyra_device*, intel_shared_dpll*) {}

void skl_dpll_enable(vyra_device* dev, intel_shared_dpll* pll)
{
    const u32 id = skl_pll_id(pll);
    skl_dpll_ctrl1_update(dev, pll);
    intel_de_write(dev, DPLL_CFGCR1(id), pll->state.hw_state.cfgcr1);
    intel_de_write(dev, DPLL_CFGCR2(id), pll->state.hw_state.cfgcr2);
    intel_de_posting_read(dev, DPLL_CFGCR1(id));
    intel_de_posting_read(dev, DPLL_CFGCR2(id));
    intel_de_rmw(dev, SKL_DPLL_CTL(id), 0, SKL_DPLL_ENABLE);
    if (intel_de_wait_for_set(dev, DPLL_STATUS, DPLL_LOCK(id), skl_dpll_lock_timeout_ms))
        dev_print_err(&dev->pdev->dev, "[drm] *ERROR* DPLL %d not locked\n", static_cast<int>(id));
}

void skl_dpll_disable(vyra_device* dev, intel_shared_dpll* pll)
{
    const skl_dpll_reg ctl = SKL_DPLL_CTL(skl_pll_id(pll));
    intel_de_rmw(dev, ctl, SKL_DPLL_ENABLE, 0);
    intel_de_posting_read(dev, ctl);
}

// Reads with the display core powered; false when it is not.
template <typename Read>
bool skl_with_display_core(vyra_device* dev, Read read)
{
    intel_wakeref_t wakeref = intel_display_power_acquire_if_on(dev, power_domain::DISPLAY_CORE);
    if (!wakeref)
        return false;
    bool on = read();
    intel_display_power_release(dev, power_domain::DISPLAY_CORE, wakeref);
    return on;
}

bool skl_dpll0_read_hw(vyra_device* dev, intel_shared_dpll*, intel_dpll_hw_state* hw)
{
    return skl_with_display_core(dev, [&] {
        const u32 val = intel_de_read(dev, SKL_DPLL_CTL(DPLL_ID_SKL_DPLL0));
        if (vyra_warn_on(dev, !(val & SKL_DPLL_ENABLE), "drm_WARN_ON(!(val & (1 << 31)))"))
            return false;
        hw->ctrl1 = intel_de_read(dev, DPLL_CTRL1) & DPLL_CTRL1_GROUP;
        return true;
    });
}

bool skl_dpll_read_hw(vyra_device* dev, intel_shared_dpll* pll, intel_dpll_hw_state* hw)
{
    const u32 id = skl_pll_id(pll);
    return skl_with_display_core(dev, [&] {
        if (!(intel_de_read(dev, SKL_DPLL_CTL(id)) & SKL_DPLL_ENABLE))
            return false;
        hw->ctrl1 = (intel_de_read(dev, DPLL_CTRL1) >> DPLL_CTRL1_SHIFT(id)) & DPLL_CTRL1_GROUP;
        if (hw->ctrl1 & DPLL_CTRL1_HDMI_MODE) {
            hw->cfgcr1 = intel_de_read(dev, DPLL_CFGCR1(id));
            hw->cfgcr2 = intel_de_read(dev, DPLL_CFGCR2(id));
        }
        return true;
    });
}

// The HDMI port clock the DCO and its dividers give (kHz).
int skl_hdmi_freq(vyra_device* dev, const intel_dpll_hw_state* hw)
{
    const u64 ref = static_cast<u64>(dev->dpll.ref_clks.nssc > 0 ? dev->dpll.ref_clks.nssc : 0);
    u64 p0;
    const u32 pdiv = field_get(DPLL_CFGCR2_PDIV, hw->cfgcr2);
    switch (pdiv) {
    case 0:
        p0 = 1;
        break;
    case 1:
        p0 = 2;
        break;
    case 2:
        p0 = 3;
        break;
    case 5:
        drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "Invalid WRPLL PDIV divider value, fixing it.\n");
        [[fallthrough]];
    case 4:
        p0 = 7;
        break;
    default:
        VYRA_MISSING_CASE("p0", pdiv);
        return 0;
    }
    constexpr u64 kdiv_of[] = {5, 2, 3, 1};
    const u64 p2 = kdiv_of[field_get(DPLL_CFGCR2_KDIV, hw->cfgcr2)];
    const u64 p1 = hw->cfgcr2 & DPLL_CFGCR2_QDIV_MODE ? field_get(DPLL_CFGCR2_QDIV_RATIO, hw->cfgcr2) : 1;
    if (vyra_warn_on(dev, p0 == 0 || p1 == 0 || p2 == 0, "drm_WARN_ON(p0 == 0 || p1 == 0 || p2 == 0)"))
        return 0;
    const u64 dco = ref * field_get(DPLL_CFGCR1_DCO_INTEGER, hw->cfgcr1) +
                    ((ref * field_get(DPLL_CFGCR1_DCO_FRACTION, hw->cfgcr1)) >> 15);
    return static_cast<int>(dco / (p0 * p1 * p2 * 5));
}

int skl_dpll_freq(vyra_device* dev, const intel_shared_dpll*, const intel_dpll_hw_state* hw)
{
    if (hw->ctrl1 & DPLL_CTRL1_HDMI_MODE)
        return skl_hdmi_freq(dev, hw);
    // DP port clocks by link-rate code.
    constexpr int port_khz_of[] = {540000, 270000, 162000, 324000, 216000, 432000};
    const u32 code = field_get(DPLL_CTRL1_LINK_RATE, hw->ctrl1);
    if (code < array_count(port_khz_of))
        return port_khz_of[code];
    vyra_dev_warn(dev, VMOD_FILE_LABEL, __LINE__, "Unsupported link rate\n");
    return 0;
}

}  // namespace

const shared_dpll_ops skl_dpll0_ops = {nullptr, skl_dpll0_enable, skl_dpll0_disable, skl_dpll0_read_hw,
                                       skl_dpll_freq};
const shared_dpll_ops skl_dpll_ops = {nullptr, skl_dpll_enable, skl_dpll_disable, skl_dpll_read_hw, skl_dpll_freq};

// The reference of the DCO is the CD clock's; the spread one is left as it is.
void skl_dpll_ref_clocks(vyra_device* dev) { dev->dpll.ref_clks.nssc = static_cast<int>(dev->cdclk.hw.ref); }

void skl_dpll_dump(const vyra_device* dev, const intel_dpll_hw_state* hw)
{
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "dpll_hw_state: ctrl1: 0x%x, cfgcr1: 0x%x, cfgcr2: 0x%x\n",
                     hw->ctrl1, hw->cfgcr1, hw->cfgcr2);
}

}  // namespace vmod
