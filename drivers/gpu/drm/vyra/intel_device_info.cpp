// Platform names and the constant description of every product variant.
//
// Each record below is one line of the hardware table: the columns appear
// in the same order (platform, gt, versions, engines, DMA width, per-process
// GTT, page sizes, display base, pipes/transcoders/aboxes, display version,
// display buffer, offset layout, LUTs, general flags, display flags), and
// the shared parts are the named layouts L1-L8 and flag sets F1-F24, D1-D19.
// Everything here is constant-initialised: no constructor runs at load.
#include "drivers/gpu/drm/vyra/intel_device_info.h"

#include "drivers/gpu/drm/vyra/display/intel_cdclk.h"
#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/intel_step.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_reg.h"

#include <drm/drm_drv.h>
#include <drm/drm_print.h>
#include <vantu/pci.h>
#include <vantu/printk.h>
#include <vantu/string.h>

namespace vmod {

// Holds the static description of each GPU variant and turns it into per-device facts at probe.
// Each info_row is packed by make_info at compile time into a device_info_record. At run time the
// code works on a device's own writable __info, picked from those records, and on its __runtime.
// intel_device_info_set_subplatform derives platform and subplatform bits from the PCI id;
// intel_device_info_finish_runtime then fills the plane counts, removes what the fuses disable and
// strips display from a device left without pipes. The stepping, the PCH type and the PCI id have
// to be in place before those steps read them. The dump functions print the results.
const char* const platform_names[INTEL_MAX_PLATFORMS] = {
    nullptr,
    "I830",
    "I845G",
    "I85X",
    "I865G",
    "VYRAG",
    "VYRAGM",
    "I945G",
    "I945GM",
    "G33",
    "PINEVIEW",
    "I965G",
    "I965GM",
    "G45",
    "GM45",
    "IRONLAKE",
    "SANDYBRIDGE",
    "IVYBRIDGE",
    "VALLEYVIEW",
    "HASWELL",
    "BROADWELL",
    "CHERRYVIEW",
    "SKYLAKE",
    "BROXTON",
    "KABYLAKE",
    "GEMINILAKE",
    "COFFEELAKE",
    "COMETLAKE",
    "ICELAKE",
    "ELKHARTLAKE",
    "JASPERLAKE",
    "TIGERLAKE",
    "ROCKETLAKE",
    "DG1",
    "ALDERLAKE_S",
    "ALDERLAKE_P",
    "XEHPSDV",
    "DG2",
};

const char* intel_platform_label(u32 platform)
{
    // Both tests are needed: the bound keeps the index inside the table, and the null check
    // catches slot 0 as well as a platform added to the enum without a name, since an array
    // shorter than its bound is padded with null.
    if (platform < INTEL_MAX_PLATFORMS && platform_names[platform])
        return platform_names[platform];
    // Callers print whatever value a record or a register gave them, so a
    // bad one is reported once and shown as unknown rather than indexed.
    WARN_ONCE(true, "WARN_ON_ONCE(platform >= INTEL_MAX_PLATFORMS || !platform_names[platform])\n");
    // Callers can pass the result straight to a %s format, because no path returns null.
    return "<unknown>";
}

const char* vyra_platform_label(u32 platform)
{
    return intel_platform_label(platform);
}

namespace {

// GTT page sizes.
constexpr u32 page_4k = 0x1000;
// A page size is a single bit, its own byte count, so sizes can be ORed into one set and tested
// individually.
constexpr u32 page_64k = 0x10000;
constexpr u32 page_2m = 0x200000;

// Memory regions: every platform here has system memory and stolen memory
// carved out of it.
constexpr u32 region_smem = 1u << 0;
// With region_smem this gives the fixed memory_regions value 0x5 that make_info stores in every
// record.
constexpr u32 region_stolen_smem = 1u << 2;

// General flags, one bit each in the record's declared order.
namespace gf {
// The bit positions matter just within these tables, because make_info unpacks every flag into a
// named field. A new flag needs a free bit below 32, a place in the sets that want it and a line
// in make_info; without that line the field stays 0 whatever the sets say.
constexpr u32 is_mobile = 1u << 0;
constexpr u32 is_lp = 1u << 1;
constexpr u32 require_force_probe = 1u << 2;
constexpr u32 is_dgfx = 1u << 3;
constexpr u32 has_64bit_reloc = 1u << 4;
constexpr u32 gpu_reset_clobbers_display = 1u << 5;
constexpr u32 has_reset_engine = 1u << 6;
constexpr u32 has_global_mocs = 1u << 7;
constexpr u32 has_gt_uc = 1u << 8;
constexpr u32 has_l3_dpf = 1u << 9;
constexpr u32 has_llc = 1u << 10;
constexpr u32 has_logical_ring_contexts = 1u << 11;
constexpr u32 has_logical_ring_elsq = 1u << 12;
constexpr u32 has_mslices = 1u << 13;
constexpr u32 has_pooled_eu = 1u << 14;
constexpr u32 has_rc6 = 1u << 15;
constexpr u32 has_rc6p = 1u << 16;
constexpr u32 has_rps = 1u << 17;
constexpr u32 has_runtime_pm = 1u << 18;
constexpr u32 has_snoop = 1u << 19;
constexpr u32 has_coherent_ggtt = 1u << 20;
constexpr u32 unfenced_needs_alignment = 1u << 21;
constexpr u32 hws_needs_physical = 1u << 22;
}  // namespace gf

// Display flags, likewise.
namespace df {
// Both flag namespaces count from bit 0 and are plain u32, so mixing them up compiles silently:
// bit 2 is require_force_probe in a general set but has_dmc in a display set.
constexpr u32 cursor_needs_physical = 1u << 0;
constexpr u32 has_cdclk_crawl = 1u << 1;
constexpr u32 has_dmc = 1u << 2;
constexpr u32 has_ddi = 1u << 3;
constexpr u32 has_dp_mst = 1u << 4;
constexpr u32 has_dsb = 1u << 5;
constexpr u32 has_dsc = 1u << 6;
constexpr u32 has_fbc = 1u << 7;
constexpr u32 has_fpga_dbg = 1u << 8;
constexpr u32 has_gmch = 1u << 9;
constexpr u32 has_hotplug = 1u << 10;
constexpr u32 has_hti = 1u << 11;
constexpr u32 has_ipc = 1u << 12;
constexpr u32 has_modular_fia = 1u << 13;
constexpr u32 has_overlay = 1u << 14;
constexpr u32 has_psr = 1u << 15;
constexpr u32 has_psr_hw_tracking = 1u << 16;
constexpr u32 overlay_needs_physical = 1u << 17;
constexpr u32 supports_tv = 1u << 18;
}  // namespace df

// Clearing a flag the set does not hold changes nothing, so a derived set stays valid if its
// parent later loses that flag.
constexpr u32 without(u32 set, u32 flags)
{
    return set & ~flags;
}

// General flag sets.
constexpr u32 F1 = gf::require_force_probe | gf::has_64bit_reloc | gf::has_reset_engine | gf::has_global_mocs |
                   gf::has_gt_uc | gf::has_llc | gf::has_logical_ring_contexts | gf::has_logical_ring_elsq |
                   gf::has_rc6 | gf::has_rps | gf::has_runtime_pm;
// The sets are chained, F1 to F2 to F3, so a flag added to F1 also reaches Rocketlake and
// Tigerlake through F2 and the three version 11 records through F3: seven records in all.
constexpr u32 F2 = without(F1, gf::require_force_probe);
constexpr u32 F3 = without(F2, gf::has_global_mocs);
// Against F3 this drops has_logical_ring_elsq and adds has_coherent_ggtt. It serves the version 9
// records that have an LLC; Broadwell takes it without has_gt_uc as F7.
constexpr u32 F4 = gf::has_64bit_reloc | gf::has_reset_engine | gf::has_gt_uc | gf::has_llc |
                   gf::has_logical_ring_contexts | gf::has_rc6 | gf::has_rps | gf::has_runtime_pm |
                   gf::has_coherent_ggtt;
// The low-power parts have no LLC and set has_snoop instead; has_coherent_ggtt is absent as well.
// Broxton and Geminilake use this set, and Cherryview uses it without has_gt_uc as F6.
constexpr u32 F5 = gf::is_lp | gf::has_64bit_reloc | gf::has_reset_engine | gf::has_gt_uc |
                   gf::has_logical_ring_contexts | gf::has_rc6 | gf::has_rps | gf::has_runtime_pm | gf::has_snoop;
constexpr u32 F6 = without(F5, gf::has_gt_uc);
constexpr u32 F7 = without(F4, gf::has_gt_uc);
// The Haswell set. Compared with F10 for Ivybridge it has runtime power management but not
// has_rc6p.
constexpr u32 F8 = gf::has_reset_engine | gf::has_l3_dpf | gf::has_llc | gf::has_rc6 | gf::has_rps |
                   gf::has_runtime_pm | gf::has_coherent_ggtt;
// Valleyview: like F5 it is low power with snooping and no LLC, but without 64-bit relocations,
// logical ring contexts or the GT microcontrollers.
constexpr u32 F9 = gf::is_lp | gf::has_reset_engine | gf::has_rc6 | gf::has_rps | gf::has_runtime_pm | gf::has_snoop;
constexpr u32 F10 = gf::has_reset_engine | gf::has_l3_dpf | gf::has_llc | gf::has_rc6 | gf::has_rc6p | gf::has_rps |
                    gf::has_coherent_ggtt;
// Mobile and desktop variants share one set apart from is_mobile, here and in the F12/F13,
// F17/F18, F19/F20, F21/F22 and F23/F24 pairs. Deriving one from the other keeps the rest of each
// pair equal.
constexpr u32 F11 = F10 | gf::is_mobile;
constexpr u32 F12 = gf::is_mobile | gf::has_llc | gf::has_rc6 | gf::has_rps | gf::has_coherent_ggtt;
constexpr u32 F13 = without(F12, gf::is_mobile);
// The Ironlake pair is not a plain mobile split: the mobile part also gets has_rps, which the
// desktop set F15 lacks.
constexpr u32 F14 = gf::is_mobile | gf::has_rps | gf::has_snoop | gf::has_coherent_ggtt;
constexpr u32 F15 = gf::has_snoop | gf::has_coherent_ggtt;
constexpr u32 F16 = gf::is_mobile | gf::has_snoop | gf::has_coherent_ggtt;
// From F17 to F24 each set carries gpu_reset_clobbers_display, so a full GPU reset on these parts
// takes the display state with it.
constexpr u32 F17 = gf::is_mobile | gf::gpu_reset_clobbers_display | gf::has_coherent_ggtt | gf::hws_needs_physical;
constexpr u32 F18 = without(F17, gf::is_mobile);
constexpr u32 F19 = gf::is_mobile | gf::gpu_reset_clobbers_display | gf::has_snoop | gf::has_coherent_ggtt;
constexpr u32 F20 = without(F19, gf::is_mobile);
constexpr u32 F21 = gf::is_mobile | gf::gpu_reset_clobbers_display | gf::has_snoop | gf::has_coherent_ggtt |
                    gf::unfenced_needs_alignment | gf::hws_needs_physical;
constexpr u32 F22 = without(F21, gf::is_mobile);
// Unlike F22 this has no has_coherent_ggtt, so it is written out in full rather than derived.
constexpr u32 F23 = gf::gpu_reset_clobbers_display | gf::has_snoop | gf::unfenced_needs_alignment |
                    gf::hws_needs_physical;
constexpr u32 F24 = F23 | gf::is_mobile;

// Display flag sets.
constexpr u32 D1 = df::has_cdclk_crawl | df::has_dmc | df::has_ddi | df::has_dp_mst | df::has_dsb | df::has_dsc |
                   df::has_fbc | df::has_fpga_dbg | df::has_hotplug | df::has_ipc | df::has_modular_fia | df::has_psr;
constexpr u32 D2 = df::has_dmc | df::has_ddi | df::has_dp_mst | df::has_dsc | df::has_fbc | df::has_fpga_dbg |
                   df::has_hotplug | df::has_hti | df::has_ipc | df::has_psr;
constexpr u32 D3 = df::has_dmc | df::has_ddi | df::has_dp_mst | df::has_dsc | df::has_fbc | df::has_fpga_dbg |
                   df::has_hotplug | df::has_ipc | df::has_modular_fia | df::has_psr | df::has_psr_hw_tracking;
// D3, D4 and D5 form a chain: D4 loses the modular FIA and D5 loses DSC too. An edit to D3
// therefore reaches Tigerlake, the version 11 records and, through D5, the version 9 ones and
// Geminilake.
constexpr u32 D4 = without(D3, df::has_modular_fia);
constexpr u32 D5 = without(D4, df::has_dsc);
constexpr u32 D6 = df::has_gmch | df::has_hotplug;
// Haswell and Broadwell: DDI outputs as in D5, but neither has_dmc nor has_ipc.
constexpr u32 D7 = df::has_ddi | df::has_dp_mst | df::has_fbc | df::has_fpga_dbg | df::has_hotplug | df::has_psr |
                   df::has_psr_hw_tracking;
constexpr u32 D8 = df::has_fbc | df::has_hotplug;
constexpr u32 D9 = df::has_hotplug;
constexpr u32 D10 = df::has_fbc | df::has_gmch | df::has_hotplug | df::supports_tv;
constexpr u32 D11 = D10 | df::has_overlay;
constexpr u32 D12 = df::has_gmch | df::has_hotplug | df::has_overlay;
// The overlay and the cursor both need physical addresses in this set; D14 is the same without FBC
// and TV output.
constexpr u32 D13 = df::cursor_needs_physical | df::has_fbc | df::has_gmch | df::has_hotplug | df::has_overlay |
                    df::overlay_needs_physical | df::supports_tv;
constexpr u32 D14 = df::cursor_needs_physical | df::has_gmch | df::has_hotplug | df::has_overlay |
                    df::overlay_needs_physical;
// Taking away has_hotplug is the sole difference between the VYRAGM and I945GM display sets.
constexpr u32 D15 = without(D13, df::has_hotplug);
constexpr u32 D16 = without(D14, df::has_hotplug);
constexpr u32 D17 = df::has_fbc | df::has_gmch | df::has_overlay | df::overlay_needs_physical;
constexpr u32 D18 = D17 | df::cursor_needs_physical;
constexpr u32 D19 = df::has_gmch | df::has_overlay | df::overlay_needs_physical;

// Register block layouts: pipe and transcoder blocks by transcoder (A, B, C,
// D, EDP, DSI A, DSI C), cursor blocks by pipe (A-D); 0 = absent.
struct offset_layout {
    // Indexed by transcoder number, the same numbering as the bits of the transcoder mask: slot 4
    // is EDP, slots 5 and 6 are DSI A and DSI C. A wrong column would send register accesses to
    // another transcoder's block.
    s32 pipe[VYRA_MAX_TRANSCODERS];
    s32 trans[VYRA_MAX_TRANSCODERS];
    s32 cursor[VYRA_MAX_PIPES];
};

// The regular pattern: pipe n sits at 0x70000 + n * 0x1000, its transcoder at 0x60000 + n * 0x1000
// and its cursor 0x80 above the pipe block. Pipe C (n = 2) gives 0x72000, 0x62000 and 0x72080.
constexpr offset_layout L1 = {
    {0x70000, 0x71000, 0x72000, 0x73000, 0, 0, 0},
    {0x60000, 0x61000, 0x62000, 0x63000, 0, 0, 0},
    {0x70080, 0x71080, 0x72080, 0x73080},
};
// Adds the two DSI transcoders, which lie 0x800 apart instead of 0x1000. A layout may describe
// more than a part has: Rocketlake uses this one with a transcoder mask of 0x7, which leaves pipe
// D and both DSI blocks unused.
constexpr offset_layout L2 = {
    {0x70000, 0x71000, 0x72000, 0x73000, 0, 0x7b000, 0x7b800},
    {0x60000, 0x61000, 0x62000, 0x63000, 0, 0x6b000, 0x6b800},
    {0x70080, 0x71080, 0x72080, 0x73080},
};
// Version 11 has an EDP transcoder and no pipe D, so slot 3 is 0 while slot 4 is filled.
constexpr offset_layout L3 = {
    {0x70000, 0x71000, 0x72000, 0, 0x7f000, 0x7b000, 0x7b800},
    {0x60000, 0x61000, 0x62000, 0, 0x6f000, 0x6b000, 0x6b800},
    {0x70080, 0x71080, 0x72080, 0},
};
constexpr offset_layout L4 = {
    {0x70000, 0x71000, 0x72000, 0, 0x7f000, 0, 0},
    {0x60000, 0x61000, 0x62000, 0, 0x6f000, 0, 0},
    {0x70080, 0x71080, 0x72080, 0},
};
// Pipe C's blocks do not follow the A/B stride here.
constexpr offset_layout L5 = {
    {0x70000, 0x71000, 0x74000, 0, 0, 0, 0},
    {0x60000, 0x61000, 0x63000, 0, 0, 0, 0},
    {0x70080, 0x700c0, 0x700e0, 0},
};
// Cursor B lies just 0x40 above cursor A here, not at the 0x71080 that L7 uses. Two-pipe parts
// therefore cannot share L7 even though their pipe and transcoder offsets agree with it.
constexpr offset_layout L6 = {
    {0x70000, 0x71000, 0, 0, 0, 0, 0},
    {0x60000, 0x61000, 0, 0, 0, 0, 0},
    {0x70080, 0x700c0, 0, 0},
};
constexpr offset_layout L7 = {
    {0x70000, 0x71000, 0x72000, 0, 0, 0, 0},
    {0x60000, 0x61000, 0x62000, 0, 0, 0, 0},
    {0x70080, 0x71080, 0x72080, 0},
};
constexpr offset_layout L8 = {
    {0x70000, 0, 0, 0, 0, 0, 0},
    {0x60000, 0, 0, 0, 0, 0, 0},
    {0x70080, 0, 0, 0},
};

// A size of 0 states no table of that kind. The checks are bit sets of the rules a table must
// pass, and 0 means no rule.
struct lut_info {
    u32 degamma_size;
    u32 gamma_size;
    u32 degamma_checks;
    u32 gamma_checks;
};

// The check bits can be ORed: Geminilake asks its degamma table for both equal channels and
// non-decreasing entries.
constexpr u32 lut_eq = intel_lut_equal_channels;
constexpr u32 lut_nd = intel_lut_non_decreasing;

// One line of the hardware table.
struct info_row {
    // Rows are filled by position, so the member order is the column order. Swapping two integer
    // columns still compiles, whereas a constant too large for its member, such as 256 for a u8,
    // is rejected as narrowing.
    intel_platform platform;
    u8 gt;
    u8 graphics_ver;
    u8 media_ver;
    u32 engines;
    u32 dma_bits;
    intel_ppgtt_type ppgtt;
    u32 ppgtt_bits;
    u32 pages;
    // Base of the display registers within the MMIO space. It is 0x180000 for Valleyview and
    // Cherryview and 0 for all other rows.
    u32 display_base;
    u8 pipes;
    // One bit per transcoder, numbered as in offset_layout. 0x17 is A, B, C and EDP; 0x6f is A to
    // D plus both DSI transcoders.
    u8 transcoders;
    u8 aboxes;
    u8 display_ver;
    u16 dbuf_size;
    // A mask, not a count: 0x3 stands for two slices and 0xf for four. Rows for display versions
    // below 9 give 0 for both size and slices.
    u8 dbuf_slices;
    offset_layout layout;
    lut_info luts;
    u32 flags;
    u32 display_flags;
};

// Comparing with 0 yields a real bool. Storing the masked value itself would lose a high flag such
// as 1u << 22 in a field narrower than that.
constexpr bool has(u32 set, u32 flag)
{
    return (set & flag) != 0;
}

// Being constexpr and used for constexpr records, this runs in the compiler and costs nothing at
// load. It is the single place where columns become record fields, so a column added to info_row
// has no effect until it is copied here.
constexpr device_info_record make_info(const info_row& row)
{
    // Value-initialised, so a field that is not assigned below reads as 0 instead of holding
    // garbage; constant evaluation would also refuse to read an uninitialised one.
    device_info_record r{};
    r.graphics_ver = row.graphics_ver;
    r.graphics_rel = 0;
    r.media_ver = row.media_ver;
    r.media_rel = 0;
    r.engine_mask = row.engines;
    r.platform = row.platform;
    r.dma_mask_size = row.dma_bits;
    r.ppgtt_type = row.ppgtt;
    r.ppgtt_size = row.ppgtt_bits;
    r.page_sizes = row.pages;
    r.memory_regions = region_smem | region_stolen_smem;
    r.display_mmio_offset = row.display_base;
    r.gt = row.gt;
    r.pipe_mask = row.pipes;
    r.transcoder_mask = row.transcoders;
    r.abox_mask = row.aboxes;

    // Each packed bit becomes a field of its own. With F2, for example, has_llc becomes 1 and
    // require_force_probe becomes 0.
    const u32 f = row.flags;
    r.is_mobile = has(f, gf::is_mobile);
    r.is_lp = has(f, gf::is_lp);
    r.require_force_probe = has(f, gf::require_force_probe);
    r.is_dgfx = has(f, gf::is_dgfx);
    r.has_64bit_reloc = has(f, gf::has_64bit_reloc);
    r.gpu_reset_clobbers_display = has(f, gf::gpu_reset_clobbers_display);
    r.has_reset_engine = has(f, gf::has_reset_engine);
    r.has_global_mocs = has(f, gf::has_global_mocs);
    r.has_gt_uc = has(f, gf::has_gt_uc);
    r.has_l3_dpf = has(f, gf::has_l3_dpf);
    r.has_llc = has(f, gf::has_llc);
    r.has_logical_ring_contexts = has(f, gf::has_logical_ring_contexts);
    r.has_logical_ring_elsq = has(f, gf::has_logical_ring_elsq);
    r.has_mslices = has(f, gf::has_mslices);
    r.has_pooled_eu = has(f, gf::has_pooled_eu);
    r.has_rc6 = has(f, gf::has_rc6);
    r.has_rc6p = has(f, gf::has_rc6p);
    r.has_rps = has(f, gf::has_rps);
    r.has_runtime_pm = has(f, gf::has_runtime_pm);
    r.has_snoop = has(f, gf::has_snoop);
    r.has_coherent_ggtt = has(f, gf::has_coherent_ggtt);
    r.unfenced_needs_alignment = has(f, gf::unfenced_needs_alignment);
    r.hws_needs_physical = has(f, gf::hws_needs_physical);

    // Everything under r.display can later be wiped as one block for a device without pipes. The
    // masks, offsets, display buffer and LUT data are stored outside it and survive that.
    const u32 d = row.display_flags;
    r.display.ver = row.display_ver;
    r.display.cursor_needs_physical = has(d, df::cursor_needs_physical);
    r.display.has_cdclk_crawl = has(d, df::has_cdclk_crawl);
    r.display.has_dmc = has(d, df::has_dmc);
    r.display.has_ddi = has(d, df::has_ddi);
    r.display.has_dp_mst = has(d, df::has_dp_mst);
    r.display.has_dsb = has(d, df::has_dsb);
    r.display.has_dsc = has(d, df::has_dsc);
    r.display.has_fbc = has(d, df::has_fbc);
    r.display.has_fpga_dbg = has(d, df::has_fpga_dbg);
    r.display.has_gmch = has(d, df::has_gmch);
    r.display.has_hotplug = has(d, df::has_hotplug);
    r.display.has_hti = has(d, df::has_hti);
    r.display.has_ipc = has(d, df::has_ipc);
    r.display.has_modular_fia = has(d, df::has_modular_fia);
    r.display.has_overlay = has(d, df::has_overlay);
    r.display.has_psr = has(d, df::has_psr);
    r.display.has_psr_hw_tracking = has(d, df::has_psr_hw_tracking);
    r.display.overlay_needs_physical = has(d, df::overlay_needs_physical);
    r.display.supports_tv = has(d, df::supports_tv);

    r.dbuf.size = row.dbuf_size;
    r.dbuf.slice_mask = row.dbuf_slices;
    // Pipe and transcoder offsets share the transcoder bound, because the pipe table also has
    // slots for EDP and DSI. Cursors exist per pipe and need the shorter loop that follows.
    for (int i = 0; i < VYRA_MAX_TRANSCODERS; i++) {
        r.pipe_offsets[i] = row.layout.pipe[i];
        r.trans_offsets[i] = row.layout.trans[i];
    }
    for (int i = 0; i < VYRA_MAX_PIPES; i++)
        r.cursor_offsets[i] = row.layout.cursor[i];

    r.color.degamma_lut_size = row.luts.degamma_size;
    r.color.gamma_lut_size = row.luts.gamma_size;
    r.color.degamma_lut_checks = row.luts.degamma_checks;
    r.color.gamma_lut_checks = row.luts.gamma_checks;
    return r;
}

constexpr auto FULL = INTEL_PPGTT_FULL;
constexpr auto ALIASING = INTEL_PPGTT_ALIASING;
constexpr auto NO_PPGTT = INTEL_PPGTT_NONE;

// Worked out, the three sets are 0x1000, 0x11000 and 0x211000; the dump prints them in this
// hexadecimal form.
constexpr u32 pages_4k = page_4k;
constexpr u32 pages_4k_64k = page_4k | page_64k;
constexpr u32 pages_4k_64k_2m = page_4k | page_64k | page_2m;

}  // namespace

// Columns: platform, gt, graphics and media version, engines, DMA bits,
// per-process GTT kind and bits, GTT page sizes, display base, pipes,
// transcoders, aboxes, display version, display buffer blocks and slices,
// offset layout, LUTs {degamma, gamma, degamma checks, gamma checks},
// general flags, display flags.
// clang-format off
constexpr device_info_record alderlake_p_info = make_info({
    INTEL_ALDERLAKE_P, 0, 12, 12, 0x417, 39, FULL, 48, pages_4k_64k_2m, 0, 0xf, 0xf, 0x3, 13, 4096, 0xf, L1,
    {0, 0, 0, 0}, F1, D1});
// Same row as Tigerlake except for the force-probe bit from F1 and the display set, where D2 has
// HTI but no modular FIA and no hardware tracking for PSR.
constexpr device_info_record alderlake_s_info = make_info({
    INTEL_ALDERLAKE_S, 0, 12, 12, 0x417, 39, FULL, 48, pages_4k_64k_2m, 0, 0xf, 0x6f, 0x6, 12, 2048, 0x3, L2,
    {33, 262145, 0, 0}, F1, D2});
// Three pipes and three transcoders although the layout knows more. Display version 12 would mean
// six sprites per pipe, but set_sprites singles this platform out for four.
constexpr device_info_record rocketlake_info = make_info({
    INTEL_ROCKETLAKE, 0, 12, 12, 0x407, 39, FULL, 48, pages_4k_64k_2m, 0, 0x7, 0x7, 0x1, 12, 2048, 0x3, L2,
    {33, 262145, 0, 0}, F2, D2});
constexpr device_info_record tigerlake_info = make_info({
    INTEL_TIGERLAKE, 0, 12, 12, 0x417, 39, FULL, 48, pages_4k_64k_2m, 0, 0xf, 0x6f, 0x6, 12, 2048, 0x3, L2,
    {33, 262145, 0, 0}, F2, D3});
// Equal to the Elkhartlake row in everything but the platform. Both have a 36-bit per-process
// address space, against 48 bits on Icelake.
constexpr device_info_record jasperlake_info = make_info({
    INTEL_JASPERLAKE, 0, 11, 11, 0x407, 39, FULL, 36, pages_4k_64k_2m, 0, 0x7, 0x77, 0x1, 11, 2048, 0x3, L3,
    {33, 262145, 0, 0}, F3, D4});
constexpr device_info_record elkhartlake_info = make_info({
    INTEL_ELKHARTLAKE, 0, 11, 11, 0x407, 39, FULL, 36, pages_4k_64k_2m, 0, 0x7, 0x77, 0x1, 11, 2048, 0x3, L3,
    {33, 262145, 0, 0}, F3, D4});
constexpr device_info_record icelake_info = make_info({
    INTEL_ICELAKE, 0, 11, 11, 0x417, 39, FULL, 48, pages_4k_64k_2m, 0, 0x7, 0x77, 0x1, 11, 2048, 0x3, L3,
    {33, 262145, 0, 0}, F3, D4});
// In the version 9 families with GT variants, GT1 and GT2 differ just in the gt number, while GT3
// and Skylake's GT4 also gain engine bit 3 (0x407 becomes 0x40f).
constexpr device_info_record cometlake_gt2_info = make_info({
    INTEL_COMETLAKE, 2, 9, 9, 0x407, 39, FULL, 48, pages_4k_64k, 0, 0x7, 0x17, 0, 9, 892, 0x1, L4,
    {1024, 1024, 0, 0}, F4, D5});
constexpr device_info_record cometlake_gt1_info = make_info({
    INTEL_COMETLAKE, 1, 9, 9, 0x407, 39, FULL, 48, pages_4k_64k, 0, 0x7, 0x17, 0, 9, 892, 0x1, L4,
    {1024, 1024, 0, 0}, F4, D5});
constexpr device_info_record coffeelake_gt3_info = make_info({
    INTEL_COFFEELAKE, 3, 9, 9, 0x40f, 39, FULL, 48, pages_4k_64k, 0, 0x7, 0x17, 0, 9, 892, 0x1, L4,
    {1024, 1024, 0, 0}, F4, D5});
constexpr device_info_record coffeelake_gt2_info = make_info({
    INTEL_COFFEELAKE, 2, 9, 9, 0x407, 39, FULL, 48, pages_4k_64k, 0, 0x7, 0x17, 0, 9, 892, 0x1, L4,
    {1024, 1024, 0, 0}, F4, D5});
constexpr device_info_record coffeelake_gt1_info = make_info({
    INTEL_COFFEELAKE, 1, 9, 9, 0x407, 39, FULL, 48, pages_4k_64k, 0, 0x7, 0x17, 0, 9, 892, 0x1, L4,
    {1024, 1024, 0, 0}, F4, D5});
constexpr device_info_record kabylake_gt3_info = make_info({
    INTEL_KABYLAKE, 3, 9, 9, 0x40f, 39, FULL, 48, pages_4k_64k, 0, 0x7, 0x17, 0, 9, 892, 0x1, L4,
    {1024, 1024, 0, 0}, F4, D5});
constexpr device_info_record kabylake_gt2_info = make_info({
    INTEL_KABYLAKE, 2, 9, 9, 0x407, 39, FULL, 48, pages_4k_64k, 0, 0x7, 0x17, 0, 9, 892, 0x1, L4,
    {1024, 1024, 0, 0}, F4, D5});
constexpr device_info_record kabylake_gt1_info = make_info({
    INTEL_KABYLAKE, 1, 9, 9, 0x407, 39, FULL, 48, pages_4k_64k, 0, 0x7, 0x17, 0, 9, 892, 0x1, L4,
    {1024, 1024, 0, 0}, F4, D5});
// Display version 10 on a version-9 GT.
constexpr device_info_record geminilake_info = make_info({
    INTEL_GEMINILAKE, 0, 9, 9, 0x407, 39, FULL, 48, pages_4k_64k, 0, 0x7, 0x77, 0, 10, 1020, 0x1, L4,
    {33, 1024, lut_eq | lut_nd, 0}, F5, D5});
// A version 9 display, unlike Geminilake, so set_sprites needs its own branch to give this part 2,
// 2 and 1 sprites.
constexpr device_info_record broxton_info = make_info({
    INTEL_BROXTON, 0, 9, 9, 0x407, 39, FULL, 48, pages_4k_64k, 0, 0x7, 0x77, 0, 9, 508, 0x1, L4,
    {1024, 1024, 0, 0}, F5, D5});
constexpr device_info_record skylake_gt4_info = make_info({
    INTEL_SKYLAKE, 4, 9, 9, 0x40f, 39, FULL, 48, pages_4k_64k, 0, 0x7, 0x17, 0, 9, 892, 0x1, L4,
    {1024, 1024, 0, 0}, F4, D5});
constexpr device_info_record skylake_gt3_info = make_info({
    INTEL_SKYLAKE, 3, 9, 9, 0x40f, 39, FULL, 48, pages_4k_64k, 0, 0x7, 0x17, 0, 9, 892, 0x1, L4,
    {1024, 1024, 0, 0}, F4, D5});
constexpr device_info_record skylake_gt2_info = make_info({
    INTEL_SKYLAKE, 2, 9, 9, 0x407, 39, FULL, 48, pages_4k_64k, 0, 0x7, 0x17, 0, 9, 892, 0x1, L4,
    {1024, 1024, 0, 0}, F4, D5});
constexpr device_info_record skylake_gt1_info = make_info({
    INTEL_SKYLAKE, 1, 9, 9, 0x407, 39, FULL, 48, pages_4k_64k, 0, 0x7, 0x17, 0, 9, 892, 0x1, L4,
    {1024, 1024, 0, 0}, F4, D5});
// The display version is 8 and the GT version is 8, yet there is no PCH flag in the row: the fuse
// straps are read according to the pch_type found at probe.
constexpr device_info_record cherryview_info = make_info({
    INTEL_CHERRYVIEW, 0, 8, 8, 0x407, 39, FULL, 32, pages_4k, 0x180000, 0x7, 0x7, 0, 8, 0, 0, L5,
    {65, 257, lut_nd, lut_nd}, F6, D6});
// The two GT3 records differ only in the second video decode engine.
constexpr device_info_record broadwell_gt3_info = make_info({
    INTEL_BROADWELL, 3, 8, 8, 0x40f, 39, FULL, 48, pages_4k, 0, 0x7, 0x17, 0, 8, 0, 0, L4,
    {1024, 1024, 0, 0}, F7, D7});
constexpr device_info_record broadwell_gt3_one_vcs_info = make_info({
    INTEL_BROADWELL, 3, 8, 8, 0x407, 39, FULL, 48, pages_4k, 0, 0x7, 0x17, 0, 8, 0, 0, L4,
    {1024, 1024, 0, 0}, F7, D7});
constexpr device_info_record broadwell_gt2_info = make_info({
    INTEL_BROADWELL, 2, 8, 8, 0x407, 39, FULL, 48, pages_4k, 0, 0x7, 0x17, 0, 8, 0, 0, L4,
    {1024, 1024, 0, 0}, F7, D7});
constexpr device_info_record broadwell_gt1_info = make_info({
    INTEL_BROADWELL, 1, 8, 8, 0x407, 39, FULL, 48, pages_4k, 0, 0x7, 0x17, 0, 8, 0, 0, L4,
    {1024, 1024, 0, 0}, F7, D7});
// The three Haswell rows differ in the gt number alone. An aliasing per-process GTT of 31 bits
// spans 2 GiB, against 256 TiB for the 48-bit full kind.
constexpr device_info_record haswell_gt3_info = make_info({
    INTEL_HASWELL, 3, 7, 7, 0x407, 40, ALIASING, 31, pages_4k, 0, 0x7, 0x17, 0, 7, 0, 0, L4,
    {1024, 1024, 0, 0}, F8, D7});
constexpr device_info_record haswell_gt2_info = make_info({
    INTEL_HASWELL, 2, 7, 7, 0x407, 40, ALIASING, 31, pages_4k, 0, 0x7, 0x17, 0, 7, 0, 0, L4,
    {1024, 1024, 0, 0}, F8, D7});
constexpr device_info_record haswell_gt1_info = make_info({
    INTEL_HASWELL, 1, 7, 7, 0x407, 40, ALIASING, 31, pages_4k, 0, 0x7, 0x17, 0, 7, 0, 0, L4,
    {1024, 1024, 0, 0}, F8, D7});
// Degamma size 0 with gamma size 129, and the gamma table has to be non-decreasing, the same LUT
// column as the version 4 parts.
constexpr device_info_record valleyview_info = make_info({
    INTEL_VALLEYVIEW, 0, 7, 7, 0x7, 40, ALIASING, 31, pages_4k, 0x180000, 0x3, 0x3, 0, 7, 0, 0, L6,
    {0, 129, 0, lut_nd}, F9, D6});
// A GT2 part sold without display: no pipes, so probe runs it headless.
constexpr device_info_record ivybridge_no_display_info = make_info({
    INTEL_IVYBRIDGE, 2, 7, 7, 0x7, 40, ALIASING, 31, pages_4k, 0, 0, 0, 0, 7, 0, 0, L7,
    {1024, 1024, 0, 0}, F10, D8});
// The m rows take F11 and the d rows F10, so is_mobile is what separates them at the same GT
// level.
constexpr device_info_record ivybridge_m_gt2_info = make_info({
    INTEL_IVYBRIDGE, 2, 7, 7, 0x7, 40, ALIASING, 31, pages_4k, 0, 0x7, 0x7, 0, 7, 0, 0, L7,
    {1024, 1024, 0, 0}, F11, D8});
constexpr device_info_record ivybridge_m_gt1_info = make_info({
    INTEL_IVYBRIDGE, 1, 7, 7, 0x7, 40, ALIASING, 31, pages_4k, 0, 0x7, 0x7, 0, 7, 0, 0, L7,
    {1024, 1024, 0, 0}, F11, D8});
constexpr device_info_record ivybridge_d_gt2_info = make_info({
    INTEL_IVYBRIDGE, 2, 7, 7, 0x7, 40, ALIASING, 31, pages_4k, 0, 0x7, 0x7, 0, 7, 0, 0, L7,
    {1024, 1024, 0, 0}, F10, D8});
constexpr device_info_record ivybridge_d_gt1_info = make_info({
    INTEL_IVYBRIDGE, 1, 7, 7, 0x7, 40, ALIASING, 31, pages_4k, 0, 0x7, 0x7, 0, 7, 0, 0, L7,
    {1024, 1024, 0, 0}, F10, D8});
constexpr device_info_record sandybridge_m_gt2_info = make_info({
    INTEL_SANDYBRIDGE, 2, 6, 6, 0x7, 40, ALIASING, 31, pages_4k, 0, 0x3, 0x3, 0, 6, 0, 0, L6,
    {0, 1024, 0, 0}, F12, D8});
constexpr device_info_record sandybridge_m_gt1_info = make_info({
    INTEL_SANDYBRIDGE, 1, 6, 6, 0x7, 40, ALIASING, 31, pages_4k, 0, 0x3, 0x3, 0, 6, 0, 0, L6,
    {0, 1024, 0, 0}, F12, D8});
constexpr device_info_record sandybridge_d_gt2_info = make_info({
    INTEL_SANDYBRIDGE, 2, 6, 6, 0x7, 40, ALIASING, 31, pages_4k, 0, 0x3, 0x3, 0, 6, 0, 0, L6,
    {0, 1024, 0, 0}, F13, D8});
constexpr device_info_record sandybridge_d_gt1_info = make_info({
    INTEL_SANDYBRIDGE, 1, 6, 6, 0x7, 40, ALIASING, 31, pages_4k, 0, 0x3, 0x3, 0, 6, 0, 0, L6,
    {0, 1024, 0, 0}, F13, D8});
// The mobile part has RPS and FBC through F14 and D8; the desktop row below has neither.
constexpr device_info_record ironlake_m_info = make_info({
    INTEL_IRONLAKE, 0, 5, 5, 0x5, 36, NO_PPGTT, 0, pages_4k, 0, 0x3, 0x3, 0, 5, 0, 0, L6,
    {0, 1024, 0, 0}, F14, D8});
constexpr device_info_record ironlake_d_info = make_info({
    INTEL_IRONLAKE, 0, 5, 5, 0x5, 36, NO_PPGTT, 0, pages_4k, 0, 0x3, 0x3, 0, 5, 0, 0, L6,
    {0, 1024, 0, 0}, F15, D9});
// GM45 adds is_mobile, FBC and TV output to what G45 offers; the other columns match apart from
// the platform.
constexpr device_info_record gm45_info = make_info({
    INTEL_GM45, 0, 4, 4, 0x5, 36, NO_PPGTT, 0, pages_4k, 0, 0x3, 0x3, 0, 4, 0, 0, L6,
    {0, 129, 0, lut_nd}, F16, D10});
constexpr device_info_record g45_info = make_info({
    INTEL_G45, 0, 4, 4, 0x5, 36, NO_PPGTT, 0, pages_4k, 0, 0x3, 0x3, 0, 4, 0, 0, L6,
    {0, 129, 0, lut_nd}, F15, D6});
constexpr device_info_record i965gm_info = make_info({
    INTEL_I965GM, 0, 4, 4, 0x1, 36, NO_PPGTT, 0, pages_4k, 0, 0x3, 0x3, 0, 4, 0, 0, L6,
    {0, 129, 0, lut_nd}, F17, D11});
constexpr device_info_record i965g_info = make_info({
    INTEL_I965G, 0, 4, 4, 0x1, 36, NO_PPGTT, 0, pages_4k, 0, 0x3, 0x3, 0, 4, 0, 0, L6,
    {0, 129, 0, lut_nd}, F18, D12});
constexpr device_info_record pineview_m_info = make_info({
    INTEL_PINEVIEW, 0, 3, 3, 0x1, 36, NO_PPGTT, 0, pages_4k, 0, 0x3, 0x3, 0, 3, 0, 0, L6,
    {0, 256, 0, 0}, F19, D12});
constexpr device_info_record pineview_d_info = make_info({
    INTEL_PINEVIEW, 0, 3, 3, 0x1, 36, NO_PPGTT, 0, pages_4k, 0, 0x3, 0x3, 0, 3, 0, 0, L6,
    {0, 256, 0, 0}, F20, D12});
// Same contents as the desktop Pineview row under another platform value.
constexpr device_info_record g33_info = make_info({
    INTEL_G33, 0, 3, 3, 0x1, 36, NO_PPGTT, 0, pages_4k, 0, 0x3, 0x3, 0, 3, 0, 0, L6,
    {0, 256, 0, 0}, F20, D12});
// The DMA width drops to 32 bits for this row and all those after it, so buffers must lie below 4
// GiB; G33 and Pineview, of the same version, reach 36 bits.
constexpr device_info_record i945gm_info = make_info({
    INTEL_I945GM, 0, 3, 3, 0x1, 32, NO_PPGTT, 0, pages_4k, 0, 0x3, 0x3, 0, 3, 0, 0, L6,
    {0, 256, 0, 0}, F21, D13});
constexpr device_info_record i945g_info = make_info({
    INTEL_I945G, 0, 3, 3, 0x1, 32, NO_PPGTT, 0, pages_4k, 0, 0x3, 0x3, 0, 3, 0, 0, L6,
    {0, 256, 0, 0}, F22, D14});
constexpr device_info_record vyragm_info = make_info({
    INTEL_VYRAGM, 0, 3, 3, 0x1, 32, NO_PPGTT, 0, pages_4k, 0, 0x3, 0x3, 0, 3, 0, 0, L6,
    {0, 256, 0, 0}, F21, D15});
constexpr device_info_record vyrag_info = make_info({
    INTEL_VYRAG, 0, 3, 3, 0x1, 32, NO_PPGTT, 0, pages_4k, 0, 0x3, 0x3, 0, 3, 0, 0, L6,
    {0, 256, 0, 0}, F23, D16});
// One pipe, so the masks are 0x1 and layout L8 fills just the first slot of each column. I845G is
// the other part built this way.
constexpr device_info_record i865g_info = make_info({
    INTEL_I865G, 0, 2, 2, 0x1, 32, NO_PPGTT, 0, pages_4k, 0, 0x1, 0x1, 0, 2, 0, 0, L8,
    {0, 256, 0, 0}, F23, D17});
constexpr device_info_record i85x_info = make_info({
    INTEL_I85X, 0, 2, 2, 0x1, 32, NO_PPGTT, 0, pages_4k, 0, 0x3, 0x3, 0, 2, 0, 0, L6,
    {0, 256, 0, 0}, F24, D18});
constexpr device_info_record i845g_info = make_info({
    INTEL_I845G, 0, 2, 2, 0x1, 32, NO_PPGTT, 0, pages_4k, 0, 0x1, 0x1, 0, 2, 0, 0, L8,
    {0, 256, 0, 0}, F23, D19});
constexpr device_info_record i830_info = make_info({
    INTEL_I830, 0, 2, 2, 0x1, 32, NO_PPGTT, 0, pages_4k, 0, 0x3, 0x3, 0, 2, 0, 0, L6,
    {0, 256, 0, 0}, F24, D16});
// clang-format on

// Device ids that set a subplatform bit; the first list that holds the id
// wins.
const u16 subplatform_ult_ids[subplatform_ult_id_count] = {
    // HASWELL
    0x0a02, 0x0a06, 0x0a0a, 0x0a0b, 0x0a12, 0x0a16, 0x0a1a, 0x0a1b, 0x0a22, 0x0a26, 0x0a2a, 0x0a2b, 0x0a2e,
    // BROADWELL
    0x1606, 0x160b, 0x1616, 0x161b, 0x1626, 0x162b, 0x1636, 0x163b,
    // SKYLAKE
    0x1906, 0x1913, 0x1916, 0x1921, 0x1923, 0x1926, 0x1927,
    // KABYLAKE
    0x5906, 0x5913, 0x5916, 0x5921, 0x5926,
    // COFFEELAKE
    0x3ea9, 0x3ea5, 0x3ea6, 0x3ea7, 0x3ea8, 0x3ea1, 0x3ea4, 0x3ea0, 0x3ea3, 0x3ea2,
    // COMETLAKE
    0x9b21, 0x9baa, 0x9bac, 0x9b41, 0x9bca, 0x9bcc,
};

// The array bound comes from a declared constant, so the two must change together. Too many ids do
// not compile, but a constant larger than the list pads it with zero ids that id_listed would
// compare like real ones.
const u16 subplatform_ulx_ids[subplatform_ulx_id_count] = {
    0x0a0e, 0x0a1e,                          // HASWELL
    0x160e, 0x161e, 0x162e, 0x163e,          // BROADWELL
    0x190e, 0x1915, 0x191e,                  // SKYLAKE
    0x590e, 0x5915, 0x591e, 0x591c, 0x87c0,  // KABYLAKE
    0x87ca,                                  // COFFEELAKE
};

// ICELAKE parts that wire up port F.
const u16 subplatform_portf_ids[subplatform_portf_id_count] = {
    0x8a50, 0x8a52, 0x8a53, 0x8a54, 0x8a56, 0x8a57, 0x8a58, 0x8a59, 0x8a5a, 0x8a5b, 0x8a5c, 0x8a70, 0x8a71,
};

// ---------------------------------------------------------------------------
// Probe.

namespace {

// Taking the array by reference keeps its length N, so the loop needs no terminator. The scan is
// linear over a few dozen ids and runs during probe.
template <usize N>
bool id_listed(const u16 (&ids)[N], u16 id)
{
    for (u16 listed : ids)
        if (listed == id)
            return true;
    return false;
}

// The first device the host lists on the GPU's bus: the root port, whose
// id tells the TIGERLAKE parts apart. The GPU itself ends the search.
const zuv_pci_dev* tgl_root_port(const vyra_device* dev)
{
    const zuv_pci_dev* pdev = dev->pdev;
    // devfn is slot * 8 + function. For a GPU in slot 2, function 0, the loop tries 0 to 15 and
    // stops at the first device present.
    for (u32 devfn = 0; devfn < pdev->devfn; devfn++)
        if (const zuv_pci_dev* found = pci_dev_get_by_slot(0, pdev->bus->number, devfn))
            return found;
    // Reached when nothing precedes the GPU, which includes a GPU at devfn 0. The result is never
    // null, so the caller can read its device id directly.
    return pdev;
}

// Compared with the low four bits of the root port's id: 0x9a02 means ULX and 0x9a04 means ULT,
// and an id with another low digit sets no subplatform.
constexpr u32 tgl_root_ulx_low = 0x2;
constexpr u32 tgl_root_ult_low = 0x4;

}  // namespace

// Needs the platform in __info and the PCI id in __runtime. For a Haswell with id 0x0a0e, the ULT
// list misses, the ULX list hits, and the mask ends up with both the ULX and ULT bits next to the
// platform bit.
void intel_device_info_set_subplatform(vyra_device* dev)
{
    runtime_info_record* rt = &dev->__runtime;
    const intel_platform p = dev->__info.platform;
    const u16 id = rt->device_id;
    const u32 word = intel_platform_mask_word(p);

    // An assignment, not an OR, so running this again drops the old subplatform bits of this word
    // before new ones are added. The other words are left as they were.
    rt->platform_mask[word] = intel_platform_mask_bit(p);

    u32 mask = 0;
    if (id_listed(subplatform_ult_ids, id)) {
        mask = 1u << INTEL_SUBPLATFORM_ULT;
    } else if (id_listed(subplatform_ulx_ids, id)) {
        mask = 1u << INTEL_SUBPLATFORM_ULX;
        // These ULX parts are ULT parts too.
        if (p == INTEL_HASWELL || p == INTEL_BROADWELL)
            mask |= 1u << INTEL_SUBPLATFORM_ULT;
    } else if (id_listed(subplatform_portf_ids, id)) {
        mask = 1u << INTEL_SUBPLATFORM_PORTF;
    }

    // Tigerlake's own ids say nothing about the subplatform, so the lists should not have matched;
    // the first warning reports it if one did. Neither warning stops the switch, which overwrites
    // mask on a known root id and keeps it otherwise.
    if (p == INTEL_TIGERLAKE) {
        const zuv_pci_dev* root = tgl_root_port(dev);
        vyra_warn_on(dev, mask, "drm_WARN_ON(mask)");
        vyra_warn_on(dev, (root->device & 0xff00) != 0x9a00, "drm_WARN_ON((root->device & 0xFF00) != 0x9A00)");
        switch (root->device & 0xf) {
        case tgl_root_ulx_low:
            mask = 1u << INTEL_SUBPLATFORM_ULX;
            break;
        case tgl_root_ult_low:
            mask = 1u << INTEL_SUBPLATFORM_ULT;
            break;
        default:
            break;
        }
    }

    // Platform and subplatform bits share one word, which lets a single word answer both
    // questions. It has to follow the assignment above, which would otherwise erase these bits.
    rt->platform_mask[word] |= mask;
}

namespace {

// Writes just the pipes named in the mask. Slots of absent pipes keep their earlier value, so the
// caller relies on the array having started out zeroed.
void fill_counts(u8 (&counts)[VYRA_MAX_PIPES], u8 pipe_mask, u8 each)
{
    for (int pipe = PIPE_A; pipe < VYRA_MAX_PIPES; pipe++)
        if (pipe_mask & (1u << pipe))
            counts[pipe] = each;
}

// Runs before the fuses are read and thus sees the table's pipe mask. A pipe fused off later keeps
// its count, so a nonzero count does not prove the pipe exists.
void set_scalers(vyra_device* dev)
{
    const device_info_record& info = dev->__info;
    runtime_info_record& rt = dev->__runtime;
    if (IS_PLATFORM(dev, INTEL_ALDERLAKE_S)) {
        // The stepping has to be resolved by now. With STEP_NONE this warns and the part is then
        // treated like a later stepping, with two scalers per pipe.
        vyra_warn_on(dev, rt.step.display_step == STEP_NONE,
                     "drm_WARN_ON(((&(dev_priv)->__runtime)->step.display_step) == STEP_NONE)");
        // The first steppings' scalers are unusable.
        if (rt.step.display_step == STEP_A0 || rt.step.display_step == STEP_A1) {
            // Returning here matters: falling through to the version test would set the count back
            // to 2, as this platform has display version 12.
            fill_counts(rt.num_scalers, info.pipe_mask, 0);
            return;
        }
    }
    if (info.display.ver >= 11) {
        fill_counts(rt.num_scalers, info.pipe_mask, 2);
    } else if (info.display.ver >= 9) {
        // Versions 9 and 10 have uneven counts, so the three pipes are set by hand and the pipe
        // mask is not consulted. Below version 9 nothing is written.
        rt.num_scalers[PIPE_A] = 2;
        rt.num_scalers[PIPE_B] = 2;
        rt.num_scalers[PIPE_C] = 1;
    }
}

// The order of the tests decides the result. Rocketlake and Alderlake S are display version 12 and
// must be caught before the branch that gives six; Broxton, Valleyview and Cherryview fall within
// versions 5 to 9 and must be caught before the branch that gives one.
void set_sprites(vyra_device* dev)
{
    const device_info_record& info = dev->__info;
    runtime_info_record& rt = dev->__runtime;
    const u32 dver = info.display.ver;
    if (dver >= 13 || IS_PLATFORM(dev, INTEL_ROCKETLAKE) || IS_PLATFORM(dev, INTEL_ALDERLAKE_S)) {
        fill_counts(rt.num_sprites, info.pipe_mask, 4);
    } else if (dver == 11 || dver == 12) {
        fill_counts(rt.num_sprites, info.pipe_mask, 6);
    } else if (dver == 10) {
        fill_counts(rt.num_sprites, info.pipe_mask, 3);
    } else if (IS_PLATFORM(dev, INTEL_BROXTON)) {
        rt.num_sprites[PIPE_A] = 2;
        rt.num_sprites[PIPE_B] = 2;
        rt.num_sprites[PIPE_C] = 1;
    } else if (IS_VLV_OR_CHV(dev)) {
        fill_counts(rt.num_sprites, info.pipe_mask, 2);
    } else if ((dver >= 5 && dver <= 9) || IS_G4X(dev)) {
        // G4X has display version 4 and is named separately for that reason. Other parts below
        // version 5 match no branch and keep the count they had.
        fill_counts(rt.num_sprites, info.pipe_mask, 1);
    }
}

// Works because transcoders A to D carry the same bit numbers as their pipes. Dropping pipe C
// turns masks 0x7 and 0x17 into 0x3 and 0x13; the EDP and DSI bits are not touched.
void drop_pipe(device_info_record& info, int pipe)
{
    info.pipe_mask &= ~(1u << pipe);
    info.transcoder_mask &= ~(1u << pipe);
}

// Gen 7/8 with a PCH: the CPU and south straps.
void apply_straps(vyra_device* dev)
{
    device_info_record& info = dev->__info;
    u32 fuse = intel_de_read(dev, FUSE_STRAP);
    u32 sfuse = intel_de_read(dev, SFUSE_STRAP);
    // Any one of three signs turns the whole display off: the CPU strap, the PCH strap, or, on a
    // Cougarpoint PCH, a fuse lock bit that is not set. On that PCH a cleared lock therefore
    // counts as disabled, even if both disable bits are clear.
    if ((fuse & ILK_INTERNAL_DISPLAY_DISABLE) || (sfuse & SFUSE_STRAP_DISPLAY_DISABLED) ||
        (dev->pch_type == PCH_COUGARPOINT && !(sfuse & SFUSE_STRAP_FUSE_LOCK))) {
        dev_print_info(&dev->pdev->dev, "[drm] Display fused off, disabling\n");
        // Clearing both masks is all that is needed here; intel_device_info_finish_runtime sees
        // the empty pipe mask and does the rest.
        info.pipe_mask = 0;
        info.transcoder_mask = 0;
    } else if (fuse & IVB_PIPE_C_DISABLE) {
        // Checked in the else branch, since a display that is entirely off has no pipe C left to
        // drop.
        dev_print_info(&dev->pdev->dev, "[drm] PipeC fused off\n");
        drop_pipe(info, PIPE_C);
    }
}

// Display version 9 on: the display fuse register.
void apply_dfsm(vyra_device* dev)
{
    device_info_record& info = dev->__info;
    const u32 dver = info.display.ver;
    const u32 dfsm = intel_de_read(dev, SKL_DFSM);
    // Fuses can just take away: every test clears a bit or flag that the table may have set, and
    // none adds one. Dropping a pipe already absent from the mask is harmless.
    if (dfsm & SKL_DFSM_PIPE_A_DISABLE)
        drop_pipe(info, PIPE_A);
    if (dfsm & SKL_DFSM_PIPE_B_DISABLE)
        drop_pipe(info, PIPE_B);
    if (dfsm & SKL_DFSM_PIPE_C_DISABLE)
        drop_pipe(info, PIPE_C);
    // The version guards here and below keep an older display from losing a pipe or feature over a
    // bit that this code reads only from a later version on. A version 11 part, for instance,
    // never tests the pipe D bit.
    if (dver >= 12 && (dfsm & TGL_DFSM_PIPE_D_DISABLE))
        drop_pipe(info, PIPE_D);
    if (dfsm & SKL_DFSM_DISPLAY_FBC_DISABLE)
        info.display.has_fbc = 0;
    if (dver >= 11 && (dfsm & ICL_DFSM_DMC_DISABLE))
        info.display.has_dmc = 0;
    if (dver >= 10 && (dfsm & GLK_DFSM_DISPLAY_DSC_DISABLE))
        info.display.has_dsc = 0;
}

}  // namespace

// Changes __info itself, so the device needs its own copy and not the shared constant record. It
// reads pch_type and the display stepping, and it reads hardware registers, so all three must be
// available before the call.
void intel_device_info_finish_runtime(vyra_device* dev)
{
    device_info_record& info = dev->__info;
    runtime_info_record& rt = dev->__runtime;

    set_scalers(dev);
    set_sprites(dev);

    // A row that starts without pipes, such as the Ivybridge part without display, skips the fuse
    // registers and goes on to the headless steps below.
    if (info.pipe_mask) {
        const u32 ver = info.graphics_ver;
        // Straps are chosen by GT version and PCH, the fuse register by display version.
        // Geminilake (GT 9, display 10) takes the second path; a version 7 or 8 part without a PCH
        // takes neither, because its display version is below 9.
        if ((ver == 7 || ver == 8) && dev->pch_type != PCH_NONE)
            apply_straps(dev);
        else if (info.display.ver >= 9)
            apply_dfsm(dev);
    }

    // Done while info.display is still intact and for headless devices too, so the runtime dump
    // has a value in both cases.
    rt.rawclk_freq = intel_read_rawclk(dev);
    drm_device_debug(&dev->drm, DRM_DBG_CAT_DRIVER, "rawclk rate: %d kHz\n", static_cast<int>(rt.rawclk_freq));

    // Every pipe fused off: the device goes on without display.
    if (!info.pipe_mask) {
        // This mask belongs to the one drm_device, so another GPU bound to the same driver keeps
        // its modesetting.
        dev->drm.driver_features &= ~(DRIVER_MODESET | DRIVER_ATOMIC);
        // This sets display.ver to 0 along with the flags, so it must stay after the last step
        // here that branches on the version. Later version tests then treat the device as having
        // no display features.
        memset(&info.display, 0, sizeof(info.display));
        memset(rt.num_sprites, 0, sizeof(rt.num_sprites));
        // The counts were filled from the table's mask before the fuses were known, so they have
        // to be cleared explicitly.
        memset(rt.num_scalers, 0, sizeof(rt.num_scalers));
    }
}

// ---------------------------------------------------------------------------
// Printouts.

namespace {

const char* yes_no(bool v) { return v ? "yes" : "no"; }

// A release is padded to two digits, so 12 with release 5 prints as 12.05 and cannot be mistaken
// for 12.50. Release 0, which make_info sets for every record, prints the bare version.
void print_version(drm_print_sink* p, const char* what, u32 ver, u32 rel)
{
    if (rel)
        drm_printer_printf(p, "%s version: %u.%02u\n", what, ver, rel);
    else
        drm_printer_printf(p, "%s version: %u\n", what, ver);
}

}  // namespace

// Given a device's __info after intel_device_info_finish_runtime, this shows the state left by the
// fuses; a headless device prints display version 0 and "no" for each display flag.
void intel_device_info_dump(const device_info_record* info, drm_print_sink* p)
{
    print_version(p, "graphics", info->graphics_ver, info->graphics_rel);
    print_version(p, "media", info->media_ver, info->media_rel);
    drm_printer_printf(p, "display version: %u\n", info->display.ver);
    drm_printer_printf(p, "gt: %d\n", info->gt);
    drm_printer_printf(p, "iommu: %s\n", "n/a");
    drm_printer_printf(p, "memory-regions: %x\n", info->memory_regions);
    drm_printer_printf(p, "page-sizes: %x\n", info->page_sizes);
    // Going through the label function makes a corrupt platform value print as unknown instead of
    // reading past the name table.
    drm_printer_printf(p, "platform: %s\n", intel_platform_label(info->platform));
    drm_printer_printf(p, "ppgtt-size: %d\n", static_cast<int>(info->ppgtt_size));
    drm_printer_printf(p, "ppgtt-type: %d\n", static_cast<int>(info->ppgtt_type));
    drm_printer_printf(p, "dma_mask_size: %u\n", info->dma_mask_size);

// The flag lists call this macro once per flag, and #name prints the field's own name, so a flag
// added to a list shows up here by itself. It is defined twice because display flags sit one level
// deeper, in info->display.
#define VYRA_PRINT_FLAG(name) drm_printer_printf(p, "%s: %s\n", #name, yes_no(info->name));
    VYRA_GENERAL_FLAGS(VYRA_PRINT_FLAG)
#undef VYRA_PRINT_FLAG
#define VYRA_PRINT_FLAG(name) drm_printer_printf(p, "%s: %s\n", #name, yes_no(info->display.name));
    VYRA_DISPLAY_FLAGS(VYRA_PRINT_FLAG)
#undef VYRA_PRINT_FLAG
}

void intel_runtime_info_dump(const runtime_info_record* rt, drm_print_sink* p)
{
    drm_printer_printf(p, "rawclk rate: %u kHz\n", rt->rawclk_freq);
}

void intel_driver_caps_dump(const intel_driver_caps* caps, drm_print_sink* p)
{
    drm_printer_printf(p, "Has logical contexts? %s\n", yes_no(caps->has_logical_contexts));
    // Printed in hexadecimal since the value is a set of capability bits, not a number to read as
    // a count.
    drm_printer_printf(p, "scheduler: %x\n", caps->scheduler);
}

}  // namespace vmod
