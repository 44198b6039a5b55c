// DRAM configuration: the memory controller's DIMM registers (SKYLAKE to
// ICELAKE), the memory units of BROXTON and GEMINILAKE, or the power
// firmware's memory report (graphics version 11 on); the eDRAM size.
#include "drivers/gpu/drm/vyra/intel_dram.h"

#include "drivers/gpu/drm/vyra/gt/intel_gt_regs.h"
#include "drivers/gpu/drm/vyra/intel_pcode.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_reg.h"

#include <drm/drm_print.h>
#include <vantu/device.h>
#include <vantu/errno.h>
#include <vantu/pci.h>

namespace vmod {

namespace {

// Size assumed for HASWELL and BROADWELL, where intel_edram_probe takes only the enable bit from
// the capability register.
constexpr u32 hsw_edram_mb = 128;

const char* yesno(bool v) { return v ? "yes" : "no"; }

// Each rank spans a 64-bit data bus, so it needs 64 / width devices: 2 ranks of X16 make 8. Width
// 0, left by an unrecognised width code, counts as 1 to avoid dividing by zero; 0 ranks give 0
// devices.
u32 dimm_devices(const dram_dimm_info& d)
{
    u32 width = d.width ? d.width : 1;
    return d.ranks * 64u / width;  // 4 ranks of width 1 make 256
}

// A DIMM built from 16 Gb devices needs the watermark adjustment.
bool dimm_is_16gb(const dram_dimm_info& d)
{
    u32 devices = dimm_devices(d);
    // Size is the whole DIMM in Gb, so dividing by the device count gives Gb per device: 128 Gb on
    // one X8 rank is 128 / 8 = 16. An empty DIMM has no devices; the divisor then becomes 1 and
    // the result 0, hence false.
    return d.size / (devices ? devices : 1) == 16;
}

bool dimm_equal(const dram_dimm_info& a, const dram_dimm_info& b)
{
    return a.size == b.size && a.width == b.width && a.ranks == b.ranks;
}

bool channel_equal(const dram_channel_info& a, const dram_channel_info& b)
{
    return dimm_equal(a.dimm_l, b.dimm_l) && dimm_equal(a.dimm_s, b.dimm_s) && a.ranks == b.ranks &&
           a.has_16gb_dimm == b.has_16gb_dimm;
}

// One 16-bit DIMM field of the memory controller.
dram_dimm_info skl_decode_dimm(const vyra_device* dev, u32 v)
{
    // An unrecognised width code only warns and leaves width 0; size and ranks are still decoded.
    dram_dimm_info d = {};
    // Device widths by the width field's value.
    static constexpr u8 widths[] = {8, 16, 32};
    const bool icl = GRAPHICS_VER(dev) >= 11;
    const hw_field<mchbar_block> width_field = icl ? ICL_DRAM_WIDTH : SKL_DRAM_WIDTH;
    const u32 width = field_get(width_field, v);
    if (width < sizeof(widths))
        d.width = widths[width];
    else if (icl)
        VYRA_MISSING_CASE("val & ICL_DRAM_WIDTH_MASK", v & width_field.mask);
    else
        VYRA_MISSING_CASE("val & SKL_DRAM_WIDTH_MASK", v & width_field.mask);
    // The size field counts steps of 4 Gb from version 11 and of 8 Gb before it, so a value of 16
    // means 64 Gb or 128 Gb.
    if (icl) {
        d.size = static_cast<u16>(field_get(ICL_DRAM_SIZE, v) * 4);
        d.ranks = static_cast<u8>(field_get(ICL_DRAM_RANK, v) + 1);
    } else {
        d.size = static_cast<u16>(field_get(SKL_DRAM_SIZE, v) * 8);
        d.ranks = (v & SKL_DRAM_RANK_2) ? 2 : 1;
    }
    // An all-zero field would otherwise decode as one rank of X8. Clearing both keeps an empty
    // slot from counting as a rank in skl_decode_channel, where a lone single-rank DIMM would then
    // appear as two ranks.
    if (d.size == 0) {
        d.width = 0;
        d.ranks = 0;
    }
    return d;
}

// Splits one channel register into its two DIMMs and derives the channel's rank count and 16 Gb
// flag. Only a populated channel increments the device's channel_count, which skl_dram_probe tests
// afterwards.
void skl_decode_channel(vyra_device* dev, u32 channel, u32 v, dram_channel_info* ch)
{
    ch->dimm_l = skl_decode_dimm(dev, field_get(SKL_DRAM_DIMM_L, v));
    ch->dimm_s = skl_decode_dimm(dev, field_get(SKL_DRAM_DIMM_S, v));
    const dram_dimm_info* dimms[] = {&ch->dimm_l, &ch->dimm_s};
    for (u32 i = 0; i < 2; i++) {
        const dram_dimm_info& d = *dimms[i];
        drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER,
                         "CH%u DIMM %c size: %u Gb, width: X%u, ranks: %u, 16Gb DIMMs: %s\n", channel, "LS"[i],
                         d.size, d.width, d.ranks, yesno(dimm_is_16gb(d)));
    }
    // Returning here leaves ranks and has_16gb_dimm as the caller initialised them, so the caller
    // has to pass a zeroed record.
    if (ch->dimm_l.size == 0 && ch->dimm_s.size == 0) {
        drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "CH%u not populated\n", channel);
        return;
    }
    // Two single-rank DIMMs on one channel count as two ranks, the same as one dual-rank DIMM.
    if (ch->dimm_l.ranks == 2 || ch->dimm_s.ranks == 2 || (ch->dimm_l.ranks == 1 && ch->dimm_s.ranks == 1))
        ch->ranks = 2;
    else
        ch->ranks = 1;
    ch->has_16gb_dimm = dimm_is_16gb(ch->dimm_l) || dimm_is_16gb(ch->dimm_s);
    drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "CH%u ranks: %u, 16Gb DIMMs: %s\n", channel, ch->ranks,
                     yesno(ch->has_16gb_dimm));
    dev->dram_info.channel_count++;
}

int skl_dram_probe(vyra_device* dev)
{
    intel_dram_info* info = &dev->dram_info;
    intel_uncore_unit* uncore = &dev->uncore;
    // Indexed by the register's own type code, so the order here must follow that encoding and not
    // the enum's.
    static constexpr intel_dram_type types[] = {INTEL_DRAM_DDR4, INTEL_DRAM_DDR3, INTEL_DRAM_LPDDR3,
                                                INTEL_DRAM_LPDDR4};
    info->type = types[intel_uncore_read_field(uncore, SKL_MAD_INTER_CHANNEL_0_0_0_MCHBAR_MCMAIN, SKL_DRAM_DDR_TYPE)];
    drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "DRAM type: %s\n", intel_dram_type_name(info->type));

    dram_channel_info ch0 = {}, ch1 = {};
    skl_decode_channel(dev, 0, intel_uncore_read(uncore, SKL_MAD_DIMM_CH0_0_0_0_MCHBAR_MCMAIN), &ch0);
    skl_decode_channel(dev, 1, intel_uncore_read(uncore, SKL_MAD_DIMM_CH1_0_0_0_MCHBAR_MCMAIN), &ch1);
    if (info->channel_count == 0) {
        dev_print_info(&dev->pdev->dev, "[drm] Number of memory channels is zero\n");
        return -EINVAL;
    }
    if (ch0.ranks == 0 && ch1.ranks == 0) {
        dev_print_info(&dev->pdev->dev, "[drm] couldn't get memory rank information\n");
        return -EINVAL;
    }
    // Replaces the cautious default from intel_dram_probe; the failure returns above leave that
    // default in force.
    info->wm_level0_adjust = ch0.has_16gb_dimm || ch1.has_16gb_dimm;
    // Both channels must match, and within a channel the S slot must be empty or equal to L.
    // Testing ch0 is enough for the second part because channel_equal has already shown ch1 to be
    // identical.
    info->symmetric = channel_equal(ch0, ch1) && (ch0.dimm_s.size == 0 || dimm_equal(ch0.dimm_s, ch0.dimm_l));
    drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "Memory configuration is symmetric? %s\n",
                     yesno(info->symmetric));
    return 0;
}

// Device size in Gb per DRAM device of one memory unit.
u32 bxt_device_size(u32 v)
{
    static constexpr u8 sizes[] = {4, 6, 8, 12, 16};
    const u32 code = field_get(BXT_DRAM_SIZE, v);
    if (code < sizeof(sizes))
        return sizes[code];
    // The 0 returned here tells bxt_dram_probe to leave this unit's width, ranks, size and type
    // unset.
    VYRA_MISSING_CASE("val & BXT_DRAM_SIZE_MASK", v & BXT_DRAM_SIZE.mask);
    return 0;
}

u8 bxt_ranks(u32 v)
{
    // The codes are not plain counts: 3 means two ranks. Any other code warns and yields 0, which
    // also makes the computed DIMM size 0.
    switch (field_get(BXT_DRAM_RANK, v)) {
    case 1: return 1;
    case 3: return 2;
    default: VYRA_MISSING_CASE("val & BXT_DRAM_RANK_MASK", v & BXT_DRAM_RANK.mask); return 0;
    }
}

intel_dram_type bxt_type(u32 v)
{
    switch (field_get(BXT_DRAM_TYPE, v)) {
    case 0: return INTEL_DRAM_DDR3;
    case 1: return INTEL_DRAM_LPDDR3;
    case 2: return INTEL_DRAM_LPDDR4;
    case 4: return INTEL_DRAM_DDR4;
    default: VYRA_MISSING_CASE("val & BXT_DRAM_TYPE_MASK", v & BXT_DRAM_TYPE.mask); return INTEL_DRAM_UNKNOWN;
    }
}

// Merges all populated memory units into one result. A unit that cannot be decoded still counts as
// a channel, and the probe succeeds as long as some unit gave a type and some unit gave a rank
// count.
int bxt_dram_probe(vyra_device* dev)
{
    intel_dram_info* info = &dev->dram_info;
    u8 ranks_seen = 0;
    for (u32 n = 0; n < BXT_D_CR_DRP0_DUNIT_COUNT; n++) {
        u32 v = intel_uncore_read(&dev->uncore, BXT_D_CR_DRP0_DUNIT8(n));
        if (v == ~0u)
            continue;  // unit not populated
        info->channel_count++;
        dram_dimm_info d = {};
        intel_dram_type type = INTEL_DRAM_UNKNOWN;
        u32 device_size = bxt_device_size(v);
        if (device_size) {
            // Codes 0, 1 and 2 give X8, X16 and X32.
            d.width = static_cast<u8>(8u << field_get(BXT_DRAM_WIDTH, v));
            d.ranks = bxt_ranks(v);
            type = bxt_type(v);
            // Width and ranks must be set first, since dimm_devices reads them. One rank of X16
            // has 4 devices, so 8 Gb devices make a 32 Gb DIMM.
            d.size = static_cast<u16>(device_size * dimm_devices(d));
        }
        // Units that disagree on the type only cause a warning; the assignment below then keeps
        // the later unit's type.
        vyra_warn_on(dev,
                     type != INTEL_DRAM_UNKNOWN && info->type != INTEL_DRAM_UNKNOWN && info->type != type,
                     "drm_WARN_ON(type != INTEL_DRAM_UNKNOWN && dram_info->type != INTEL_DRAM_UNKNOWN && "
                     "dram_info->type != type)");
        drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "CH%u DIMM size: %u Gb, width: X%u, ranks: %u, type: %s\n",
                         n, d.size, d.width, d.ranks, intel_dram_type_name(type));
        if (!ranks_seen)
            ranks_seen = d.ranks;
        // An undecodable unit must not erase the type found by an earlier one.
        if (type != INTEL_DRAM_UNKNOWN)
            info->type = type;
    }
    if (info->type == INTEL_DRAM_UNKNOWN || ranks_seen == 0) {
        dev_print_info(&dev->pdev->dev, "[drm] couldn't get memory information\n");
        return -EINVAL;
    }
    return 0;
}

int pcode_dram_probe(vyra_device* dev)
{
    intel_dram_info* info = &dev->dram_info;
    u32 val = 0;
    if (int err = pcode_mbox_read(dev, SKL_PCODE_MEM_SUBSYSTEM_INFO, &val, nullptr))
        return err;
    // The firmware's type codes depend on the graphics version: code 1 is DDR5 from version 12 on
    // but DDR3 on version 11.
    static constexpr intel_dram_type gen12_types[] = {INTEL_DRAM_DDR4,   INTEL_DRAM_DDR5, INTEL_DRAM_LPDDR5,
                                                      INTEL_DRAM_LPDDR4, INTEL_DRAM_DDR3, INTEL_DRAM_LPDDR3};
    static constexpr intel_dram_type gen11_types[] = {INTEL_DRAM_DDR4, INTEL_DRAM_DDR3, INTEL_DRAM_LPDDR3,
                                                      INTEL_DRAM_LPDDR4};
    u32 code = field_get(SKL_MEM_INFO_DRAM_TYPE, val);
    bool gen12 = GRAPHICS_VER(dev) >= 12;
    u32 known = gen12 ? sizeof(gen12_types) / sizeof(gen12_types[0]) : sizeof(gen11_types) / sizeof(gen11_types[0]);
    // Checked before the table lookup and before anything is stored, so an unknown code leaves
    // dram_info unchanged.
    if (code >= known) {
        VYRA_MISSING_CASE("val & 0xf", code);
        return -EPERM;
    }
    // On version 11 this overwrites the type and channel count that skl_dram_probe read from the
    // memory controller.
    info->type = gen12 ? gen12_types[code] : gen11_types[code];
    info->channel_count = static_cast<u8>(field_get(SKL_MEM_INFO_NUM_CHANNELS, val));
    info->qgv_point_count = static_cast<u8>(field_get(SKL_MEM_INFO_NUM_QGV_POINTS, val));
    info->psf_gv_point_count = static_cast<u8>(field_get(SKL_MEM_INFO_NUM_PSF_GV_POINTS, val));
    return 0;
}

}  // namespace

const char* intel_dram_type_name(intel_dram_type type)
{
    static const char* const names[] = {"UNKNOWN", "DDR3", "DDR4", "LPDDR3", "LPDDR4", "DDR5", "LPDDR5"};
    // Values past the table are reported as UNKNOWN.
    return type < sizeof(names) / sizeof(names[0]) ? names[type] : names[0];
}

// Picks the probe by graphics version. Errors are not passed on: dram_info keeps whatever was set
// before the failure, and only the summary messages are skipped.
void intel_dram_probe(vyra_device* dev)
{
    intel_dram_info* info = &dev->dram_info;
    u32 ver = GRAPHICS_VER(dev);
    if (ver < 9 || IS_PLATFORM(dev, INTEL_DG2) || !HAS_DISPLAY(dev))
        return;
    bool lp = ver == 9 && INTEL_INFO(dev)->is_lp;
    // Assume the adjustment is needed until the DIMMs have been decoded; the low-power version 9
    // parts start, and stay, without it.
    info->wm_level0_adjust = !lp;

    int ret;
    if (ver >= 12) {
        info->wm_level0_adjust = false;
        ret = pcode_dram_probe(dev);
    } else if (ver == 11) {
        // Version 11 needs both sources: the DIMM registers settle the watermark adjustment and
        // symmetry, the firmware supplies the QGV and PSF GV point counts.
        ret = skl_dram_probe(dev);
        if (!ret)
            ret = pcode_dram_probe(dev);
    } else if (lp) {
        ret = bxt_dram_probe(dev);
    } else {
        ret = skl_dram_probe(dev);
    }
    if (ret)
        return;
    drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "DRAM channels: %u\n", info->channel_count);
    drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "Watermark level 0 adjustment needed: %s\n",
                     yesno(info->wm_level0_adjust));
}

void intel_edram_probe(vyra_device* dev)
{
    // Before version 9 only these two platforms are probed; returning here or on a clear enable
    // bit leaves edram_mb untouched.
    if (!IS_PLATFORM(dev, INTEL_HASWELL) && !IS_PLATFORM(dev, INTEL_BROADWELL) && GRAPHICS_VER(dev) < 9)
        return;
    u32 cap = intel_uncore_read(&dev->uncore, HSW_EDRAM_CAP);
    if (!(cap & EDRAM_ENABLED))
        return;
    if (GRAPHICS_VER(dev) < 9) {
        dev->edram_mb = hsw_edram_mb;
    } else {
        static constexpr u8 ways[] = {4, 8, 12, 16, 16, 16, 16, 16};
        static constexpr u8 sets[] = {1, 1, 2, 2};
        // The size in MB is banks * ways * sets, with ways and sets looked up by index: 8 banks,
        // ways index 3 (16) and sets index 0 (1) give 128 MB.
        dev->edram_mb = field_get(EDRAM_NUM_BANKS, cap) * ways[field_get(EDRAM_WAYS_IDX, cap)] *
                        sets[field_get(EDRAM_SETS_IDX, cap)];
    }
    dev_print_info(&dev->pdev->dev, "[drm] Found %uMB of eDRAM\n", dev->edram_mb);
}

}  // namespace vmod
