// CD clock readout of every platform, the HPLL VCO of the older chipsets,
// the dump and comparison of configurations, and the raw clock.
#include "drivers/gpu/drm/vyra/display/intel_cdclk.h"

#include "drivers/gpu/drm/vyra/display/intel_cdclk_hw.h"
#include "drivers/gpu/drm/vyra/display/intel_cdclk_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display.h"
#include "drivers/gpu/drm/vyra/display/intel_dpll_regs.h"
#include "drivers/gpu/drm/vyra/display/intel_gmbus_regs.h"
#include "drivers/gpu/drm/vyra/intel_sideband.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_reg.h"

#include <drm/drm_print.h>
#include <vantu/device.h>
#include <vantu/pci.h>

namespace vmod {

namespace {

// Works out the CD clock and the raw clock in kHz from registers, PCI configuration words, straps
// and fuses. intel_cdclk_read_hw calls the read_cdclk hook to fill dev->cdclk.hw, and the readers
// here fill such a configuration. The older ones look the clock up by a select code or divide the
// VCO that intel_hpll_vco finds; the newest go from reference to VCO to CD clock to voltage level,
// each step needing the one before. Several older readers write only some fields, so the others
// keep what the caller left there. intel_read_rawclk also programs the divider on newer PCHs.
constexpr u32 cdread_div_closest(u32 n, u32 d) { return (n + d / 2) / d; }

bool cdread_is(const vyra_device* dev, intel_platform p) { return IS_PLATFORM(dev, p); }

// The read status is dropped and val starts at 0, so a read that stores nothing yields 0, which
// the callers decode like an ordinary word.
u16 cdread_gcfgc(vyra_device* dev)
{
    u16 val = 0;
    (void)pci_cfg_read_u16(dev->pdev, GCFGC, &val);
    return val;
}

zuv_device* cdread_host(vyra_device* dev) { return &dev->pdev->dev; }

// HPLL VCO tables (kHz) by the low three bits of the VCO code; 0 marks a
// code the chipset does not have.
constexpr u32 g33_hpll_vco[8] = {3200000, 4000000, 5333333, 4800000, 6400000};
// Array elements without an initialiser are zero, so codes 5 to 7 get the "not there" mark here
// without being spelled out.
constexpr u32 pnv_hpll_vco[8] = {3200000, 4000000, 5333333, 4800000, 2666667};
constexpr u32 i965gm_hpll_vco[8] = {3200000, 4000000, 5333333, 6400000, 3333333, 3566667, 4266667};
constexpr u32 g45_hpll_vco[8] = {3200000, 4000000, 5333333, 4800000};
constexpr u32 gm45_hpll_vco[8] = {3200000, 4000000, 5333333, 6400000, 2666667, 4266667};

// Ties a platform to its VCO table. The pointer refers to a constant array of eight entries with
// static storage, so a three-bit code always indexes inside it.
struct hpll_vco_table_row {
    intel_platform platform;
    const u32* vco;
};

constexpr hpll_vco_table_row hpll_vco_tables[] = {
    {INTEL_GM45, gm45_hpll_vco},     {INTEL_G45, g45_hpll_vco}, {INTEL_I965GM, i965gm_hpll_vco},
    {INTEL_PINEVIEW, pnv_hpll_vco}, {INTEL_G33, g33_hpll_vco},
};

// CD clock dividers of the HPLL VCO, by VCO.
struct hpll_divider_row {
    u32 vco;
    // Indexed by the divider select from GCFGC. The i965gm rows fill only three entries and leave
    // the others 0, so the reader must bound its index to keep a zero divisor out.
    u8 div[6];
};

constexpr hpll_divider_row i965gm_dividers[] = {
    {3200000, {16, 10, 8}},
    {4000000, {20, 12, 10}},
    {5333333, {24, 16, 14}},
};

constexpr hpll_divider_row g33_dividers[] = {
    {3200000, {12, 10, 8, 7, 5, 16}},
    {4000000, {14, 12, 10, 8, 6, 20}},
    {4800000, {20, 14, 12, 10, 8, 24}},
    {5333333, {20, 16, 12, 12, 8, 28}},
};

// Needs an exact VCO match. A VCO of 0 matches no row, so a failed intel_hpll_vco arrives at the
// reader as a null pointer and ends in its fallback clock.
template <usize N>
const u8* hpll_dividers_of(const hpll_divider_row (&rows)[N], u32 vco)
{
    for (const hpll_divider_row& row : rows)
        if (row.vco == vco)
            return row.div;
    return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// GMCH chipsets.

void i85x_cdclk_read(vyra_device* dev, cdclk_config* out)
{
    // The 852GM/852GMV run at 133 MHz.
    if (dev->pdev->revision == 1) {
        out->cdclk = 133333;
        return;
    }
    // Starting from 0 means that a read which stores nothing selects entry 0, 200000 kHz. The mask
    // of 0x7 fits the eight entries of the table.
    u16 hpllcc = 0;
    (void)pci_bus_read_u16(dev->pdev->bus, pci_devfn(I85X_HPLLCC_DEVFN_SLOT, I85X_HPLLCC_DEVFN_FUNCTION),
                           I85X_HPLLCC, &hpllcc);
    static constexpr u32 khz[8] = {200000, 200000, 133333, 266667, 200000, 266667, 266667, 250000};
    out->cdclk = khz[hpllcc & I85X_GC_CLOCK_MASK];
}

namespace {

// VYRAGM and I945GM: the low-frequency bit, then the display clock select.
void gm_cdclk_read(vyra_device* dev, cdclk_config* out, u32 high, u32 low)
{
    // The low-frequency bit wins over the select field: 0x0040 gives the high clock, while 0x00c0
    // has both set and gives 133333 kHz. Any select other than 0x40 gives the low clock.
    u16 gcfgc = cdread_gcfgc(dev);
    if (gcfgc & GC_LOW_FREQUENCY_ENABLE)
        out->cdclk = 133333;
    else
        out->cdclk = (gcfgc & GC_DISPLAY_CLOCK_MASK) == GC_DISPLAY_CLOCK_333_320_MHZ ? high : low;
}

}  // namespace

void vyragm_cdclk_read(vyra_device* dev, cdclk_config* out) { gm_cdclk_read(dev, out, 333333, 190000); }

void i945gm_cdclk_read(vyra_device* dev, cdclk_config* out) { gm_cdclk_read(dev, out, 320000, 200000); }

void pnv_cdclk_read(vyra_device* dev, cdclk_config* out)
{
    u16 gcfgc = cdread_gcfgc(dev);
    // Indexed by bits 6:4 of the word; the zeros at 3 and 4 mark codes without a clock. A word of
    // 0x0050 is code 5, 200000 kHz.
    static constexpr u32 khz[8] = {266667, 333333, 444444, 0, 0, 200000, 133333, 166667};
    u32 cdclk = khz[(gcfgc >> 4) & 7];
    if (!cdclk) {
        dev_print_err(cdread_host(dev), "[drm] *ERROR* Unknown pnv display core clock 0x%04x\n", gcfgc);
        // The lowest clock in the table stands in for an unknown code, so callers never see 0.
        cdclk = 133333;
    }
    out->cdclk = cdclk;
}

// Returns the VCO in kHz, or 0 when the platform has no table or its table has no entry for the
// code. The CD clock readers store that 0 in out->vco and turn to their own fallback.
u32 intel_hpll_vco(vyra_device* dev)
{
    const u32* table = nullptr;
    for (const hpll_vco_table_row& row : hpll_vco_tables) {
        if (cdread_is(dev, row.platform)) {
            table = row.vco;
            break;
        }
    }
    if (!table)
        return 0;
    // PINEVIEW is tested by name, so it takes the mobile register whatever is_mobile says.
    gmch_clock_reg reg = cdread_is(dev, INTEL_PINEVIEW) || INTEL_INFO(dev)->is_mobile ? HPLLVCO_MOBILE : HPLLVCO;
    u32 code = intel_de_read(dev, reg);
    // The field is the low three bits, so the index stays below 8. The same code means different
    // rates by chipset: code 4 is 6400000 kHz on G33 but 2666667 kHz on PINEVIEW.
    u32 vco = table[field_get(HPLLVCO_CODE, code)];
    if (!vco) {
        dev_print_err(cdread_host(dev), "[drm] *ERROR* Bad HPLL VCO (HPLLVCO=0x%02x)\n", code & 0xff);
        return 0;
    }
    drm_device_debug(&dev->drm, DRM_DBG_CAT_KMS, "HPLL VCO %u kHz\n", vco);
    return vco;
}

void i965gm_cdclk_read(vyra_device* dev, cdclk_config* out)
{
    u32 vco = intel_hpll_vco(dev);
    out->vco = vco;
    u16 gcfgc = cdread_gcfgc(dev);
    // The field counts from 1, so 0 becomes -1 and is rejected below. With a VCO of 3200000 and a
    // field of 3, index 2 picks divider 8 and the clock is 400000 kHz.
    int index = ((gcfgc >> 8) & 0x1f) - 1;
    const u8* div = hpll_dividers_of(i965gm_dividers, vco);
    // Has to come before the division: div may be null, and entries 3 to 5 of these rows are zero.
    if (index < 0 || index > 2 || !div) {
        dev_print_err(cdread_host(dev), "[drm] *ERROR* Unable to determine CDCLK. HPLL VCO=%u kHz, CFGC=0x%04x\n", vco,
                      gcfgc);
        out->cdclk = 200000;
        return;
    }
    out->cdclk = cdread_div_closest(vco, div[index]);
}

void g33_cdclk_read(vyra_device* dev, cdclk_config* out)
{
    u32 vco = intel_hpll_vco(dev);
    out->vco = vco;
    u16 gcfgc = cdread_gcfgc(dev);
    // This field counts from 0, unlike the one on I965GM, and 6 and 7 have no divider. A VCO of
    // 4000000 with index 0 gives (4000000 + 7) / 14 = 285714 kHz.
    u32 index = (gcfgc >> 4) & 7;
    const u8* div = hpll_dividers_of(g33_dividers, vco);
    if (index > 5 || !div) {
        dev_print_err(cdread_host(dev), "[drm] *ERROR* Unable to determine CDCLK. HPLL VCO=%u kHz, CFGC=0x%08x\n", vco,
                      gcfgc);
        // Equals a VCO of 5333333 over 28, the lowest clock that g33_dividers can produce.
        out->cdclk = 190476;
        return;
    }
    out->cdclk = cdread_div_closest(vco, div[index]);
}

void gm45_cdclk_read(vyra_device* dev, cdclk_config* out)
{
    u32 vco = intel_hpll_vco(dev);
    out->vco = vco;
    // One bit chooses between two clocks, so no divider table is needed; the VCO only decides
    // which pair applies.
    bool high = cdread_gcfgc(dev) & GM45_GC_HIGH_CLOCK;
    switch (vco) {
    case 3200000:
        out->cdclk = high ? 320000 : 228571;
        break;
    case 2666667:
    case 4000000:
    case 5333333:
        out->cdclk = high ? 333333 : 222222;
        break;
    // A VCO of 0 lands here too, so a failed VCO readout logs a second error and still yields a
    // usable clock.
    default:
        dev_print_err(cdread_host(dev), "[drm] *ERROR* Unable to determine CDCLK. HPLL VCO=%u, CFGC=0x%04x\n", vco,
                      cdread_gcfgc(dev));
        out->cdclk = 222222;
        break;
    }
}

// ---------------------------------------------------------------------------
// VALLEYVIEW, CHERRYVIEW, HASWELL, BROADWELL.

void vlv_cdclk_read(vyra_device* dev, cdclk_config* out)
{
    // Both sideband units stay held across the three reads. The VCO comes first because the CD
    // clock is derived from it, and the voltage field can be decoded after the release since val
    // is a local copy.
    u32 units = 1u << VLV_IOSF_SB_CCK | 1u << VLV_IOSF_SB_PUNIT;
    vlv_iosf_sb_acquire(dev, units);
    out->vco = vlv_hpll_vco_khz(dev);
    out->cdclk = vlv_cck_divided_clock(dev, "cdclk", CCK_DISPLAY_CLOCK_CONTROL, out->vco);
    u32 val = vlv_punit_reg_read(dev, PUNIT_REG_DSPSSPM);
    vlv_iosf_sb_release(dev, units);
    // The same register has two layouts: two bits from bit 14 on VALLEYVIEW, five bits from bit 8
    // otherwise. On VALLEYVIEW a val of 0x8000 is level 2.
    if (cdread_is(dev, INTEL_VALLEYVIEW))
        out->voltage_level = static_cast<u8>((val & DSPFREQGUAR_MASK) >> DSPFREQGUAR_SHIFT);
    else
        out->voltage_level = static_cast<u8>((val & DSPFREQGUAR_MASK_CHV) >> DSPFREQGUAR_SHIFT_CHV);
}

void hsw_cdclk_read(vyra_device* dev, cdclk_config* out)
{
    // The tests run in order of priority: the FCLK source overrides the rest, then the fuse limit
    // caps the clock at 450000 kHz, and only then does the frequency select count.
    u32 lcpll = intel_de_read(dev, LCPLL_CTL);
    if (lcpll & LCPLL_CD_SOURCE_FCLK)
        out->cdclk = 800000;
    else if (intel_de_read(dev, FUSE_STRAP) & HSW_CDCLK_LIMIT)
        out->cdclk = 450000;
    else if (field_get(LCPLL_CLK_FREQ, lcpll) == LCPLL_CLK_FREQ_450)
        out->cdclk = 450000;
    else if (IS_SUBPLATFORM(dev, INTEL_HASWELL, INTEL_SUBPLATFORM_ULT))
        out->cdclk = 337500;
    else
        out->cdclk = 540000;
}

void bdw_cdclk_read(vyra_device* dev, cdclk_config* out)
{
    u32 lcpll = intel_de_read(dev, LCPLL_CTL);
    if (lcpll & LCPLL_CD_SOURCE_FCLK) {
        out->cdclk = 800000;
        out->voltage_level = 2;
        return;
    }
    if (intel_de_read(dev, FUSE_STRAP) & HSW_CDCLK_LIMIT) {
        out->cdclk = 450000;
        out->voltage_level = 0;
        return;
    }
    // One select indexes both tables, and the levels do not follow the clock: code 2 is the
    // slowest clock, 337500 kHz, yet needs level 2.
    static constexpr u32 khz[4] = {450000, 540000, 337500, 675000};
    static constexpr u8 level[4] = {0, 1, 2, 3};
    u32 select = field_get(LCPLL_CLK_FREQ, lcpll);
    out->cdclk = khz[select];
    out->voltage_level = level[select];
}

// ---------------------------------------------------------------------------
// Display version 9 and BROXTON on: every field.

void skl_cdclk_read(vyra_device* dev, cdclk_config* out)
{
    out->ref = 24000;
    // A VCO of 0 stands for a PLL that cannot be used. It stays 0 unless the enable, lock and
    // link-rate checks below all pass, and the clock is then reported as the bypass.
    out->vco = 0;
    u32 ctl = intel_de_read(dev, SKL_DPLL_CTL(0));
    if (ctl & SKL_DPLL_ENABLE) {
        if (!vyra_warn_on(dev, !(ctl & SKL_DPLL0_LOCK), "drm_WARN_ON((val & (1 << 30)) == 0)")) {
            u32 val = intel_de_read(dev, DPLL_CTRL1);
            u32 mask = DPLL_CTRL1_HDMI_MODE | DPLL_CTRL1_SSC | DPLL_CTRL1_OVERRIDE;
            // The link rate counts only with the override bit set and the HDMI and SSC bits clear;
            // any other mix warns and leaves the VCO at 0.
            if (!vyra_warn_on(dev, (val & mask) != DPLL_CTRL1_OVERRIDE,
                              "drm_WARN_ON((val & ((1 << ((0) * 6 + 5)) | (1 << ((0) * 6 + 4)) | (1 << ((0) * 6)))) "
                              "!= (1 << ((0) * 6)))")) {
                u32 rate = field_get(DPLL_CTRL1_LINK_RATE, val);
                if (rate <= 3)
                    out->vco = 8100000;
                else if (rate <= 5)
                    out->vco = 8640000;
                else
                    VYRA_MISSING_CASE("val & (7 << ((0) * 6 + 1))", val & DPLL_CTRL1_LINK_RATE.mask);
            }
        }
    }

    out->bypass = out->ref;
    out->cdclk = out->bypass;
    if (out->vco) {
        static constexpr u32 khz_8640[4] = {432000, 540000, 308571, 617143};
        static constexpr u32 khz_8100[4] = {450000, 540000, 337500, 675000};
        // The select means nothing without the VCO: code 2 is 308571 kHz from 8640000 but 337500
        // kHz from 8100000.
        u32 select = intel_de_read_field(dev, CDCLK_CTL, CDCLK_FREQ_SEL);
        out->cdclk = out->vco == 8640000 ? khz_8640[select] : khz_8100[select];
    }
    out->voltage_level = skl_cdclk_voltage_level(static_cast<int>(out->cdclk));
}

void bxt_cdclk_read(vyra_device* dev, cdclk_config* out)
{
    if (cdread_is(dev, INTEL_DG2)) {
        out->ref = 38400;
    } else if (DISPLAY_VER(dev) <= 10) {
        out->ref = 19200;
    } else {
        u32 strap = intel_de_read_field(dev, SKL_DSSM, ICL_DSSM_CDCLK_PLL_REFCLK);
        static constexpr u32 refs[3] = {24000, 19200, 38400};
        // The bound keeps the index inside the three references; a higher strap is reported and
        // read as 24000 kHz.
        if (strap < 3) {
            out->ref = refs[strap];
        } else {
            VYRA_MISSING_CASE("dssm", strap);
            out->ref = 24000;
        }
    }

    u32 pll = intel_de_read(dev, BXT_DE_PLL_ENABLE);
    u32 on = BXT_DE_PLL_PLL_ENABLE | BXT_DE_PLL_LOCK;
    // Enable alone is not enough: a PLL that is on but not yet locked counts as off, and the clock
    // is then the bypass.
    if ((pll & on) == on) {
        u32 ratio = DISPLAY_VER(dev) >= 11 ? field_get(ICL_CDCLK_PLL_RATIO, pll)
                                           : intel_de_read_field(dev, BXT_DE_PLL_CTL, BXT_DE_PLL_RATIO);
        // For example, a ratio of 60 on a 19200 kHz reference gives 1152000 kHz.
        out->vco = ratio * out->ref;
    } else {
        out->vco = 0;
    }

    if (DISPLAY_VER(dev) >= 12)
        out->bypass = out->ref / 2;
    else if (DISPLAY_VER(dev) == 11)
        out->bypass = 50000;
    else
        out->bypass = out->ref;

    if (out->vco == 0) {
        out->cdclk = out->bypass;
    } else {
        // Twice the CD2X dividers 1, 1.5, 2 and 4, which keeps them whole numbers. A VCO of
        // 1152000 with code 1 gives 1152000 / 3 = 384000 kHz.
        static constexpr u32 div[4] = {2, 3, 4, 8};
        out->cdclk = cdread_div_closest(out->vco, div[intel_de_read_field(dev, CDCLK_CTL, BXT_CDCLK_CD2X_DIV_SEL)]);
    }
    // Goes through a hook, which must be installed before this reader runs, and needs the final
    // cdclk.
    out->voltage_level = dev->display.cdclk_voltage_level(static_cast<int>(out->cdclk));
}

// ---------------------------------------------------------------------------

void intel_cdclk_read_hw(vyra_device* dev)
{
    // The hook updates the stored state in place and must be set by now. The GMBUS write below
    // needs the fresh value and rounds up, so 266667 kHz becomes 267.
    dev->display.read_cdclk(dev, &dev->cdclk.hw);
    // GMBUS counts its bus clock in CD clock MHz.
    if (IS_VLV_OR_CHV(dev))
        intel_de_write(dev, GMBUSFREQ_VLV, (dev->cdclk.hw.cdclk + 999) / 1000);
}

void intel_cdclk_dump(vyra_device* dev, const cdclk_config* config, const char* label)
{
    drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "%s %d kHz, VCO %d kHz, ref %d kHz, bypass %d kHz, voltage level %d\n",
                     label, static_cast<int>(config->cdclk), static_cast<int>(config->vco),
                     static_cast<int>(config->ref), static_cast<int>(config->bypass), config->voltage_level);
}

bool intel_cdclk_needs_modeset(const cdclk_config* a, const cdclk_config* b)
{
    // Bypass and voltage level are left out, so configurations that differ only in those two give
    // false.
    return a->cdclk != b->cdclk || a->vco != b->vco || a->ref != b->ref;
}

// ---------------------------------------------------------------------------
// The raw clock.

namespace {

u32 cnp_rawclk(vyra_device* dev)
{
    if (intel_de_read(dev, SFUSE_STRAP) & SFUSE_STRAP_RAW_FREQUENCY) {
        // 0x18 is 24, the whole divider for 24 MHz, so no fraction is needed.
        intel_de_write(dev, PCH_RAWCLK_FREQ, field_prep(CNP_RAWCLK_DIV, 0x18));
        return 24000;
    }
    // 19 plus a fraction of 1 / (4 + 1) makes 19.2 MHz; the denominator is stored less one. The
    // numerator field is written only for PCH types after PCH_CANNONLAKE.
    u32 val = field_prep(CNP_RAWCLK_DIV, 0x13) | field_prep(CNP_RAWCLK_DEN, 4);
    if (dev->pch_type > PCH_CANNONLAKE)
        val |= field_prep(ICP_RAWCLK_NUM, 1);
    intel_de_write(dev, PCH_RAWCLK_FREQ, val);
    return 19200;
}

u32 gmch_rawclk(vyra_device* dev)
{
    if (IS_VLV_OR_CHV(dev))
        return vlv_cck_clock(dev, "hrawclk", CCK_DISPLAY_REF_CLOCK_CONTROL);
    if (DISPLAY_VER(dev) < 3)
        return 0;
    // The front-side bus clock.
    static constexpr u32 mobile[8] = {100000, 133333, 200000, 166667, 0, 0, 266667, 333333};
    // No entry is 0, so this table is returned without a check. The mobile one has gaps at codes 4
    // and 5, which are reported and read as 133333 kHz.
    static constexpr u32 desktop[8] = {266667, 133333, 200000, 166667, 333333, 100000, 400000, 133333};
    u32 fsb = intel_de_read_field(dev, CLKCFG, CLKCFG_FSB);
    if (!INTEL_INFO(dev)->is_mobile)
        return desktop[fsb];
    if (!mobile[fsb]) {
        VYRA_MISSING_CASE("clkcfg", fsb);
        return 133333;
    }
    return mobile[fsb];
}

}  // namespace

u32 intel_read_rawclk(vyra_device* dev)
{
    u32 khz;
    // The tests go from the newest PCH down and rely on the order of the enum: a DG1 type would
    // pass the later tests as well.
    if (dev->pch_type >= PCH_DG1) {
        intel_de_write(dev, PCH_RAWCLK_FREQ,
                       field_prep(CNP_RAWCLK_DIV, 0x25) | field_prep(CNP_RAWCLK_DEN, 4) |
                           field_prep(ICP_RAWCLK_NUM, 2));
        khz = 38400;
    } else if (dev->pch_type >= PCH_CANNONLAKE) {
        khz = cnp_rawclk(dev);
    } else if (dev->pch_type >= PCH_IBEXPEAK) {
        khz = intel_de_read_field(dev, PCH_RAWCLK_FREQ, RAWCLK_FREQ_MHZ) * 1000;
    } else {
        khz = gmch_rawclk(dev);
    }
    // The panel power sequencer, AUX and GMBUS divide it: a zero reading
    // on hardware that has the clock must not go unnoticed.
    if (khz == 0 && DISPLAY_VER(dev) >= 3)
        WARN_ONCE(true, "%s %s: raw clock reads 0 kHz\n", vyra_dev_label(dev), vyra_dev_name(dev));
    return khz;
}

}  // namespace vmod
