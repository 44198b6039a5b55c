// Every PCI id of the table, on a simulated machine of its own: the record
// probe copies, the platform mask with its subplatform bits and the
// runtime information, compared field by field with the hardware table.
#include "machine_jobs.h"
#include "info_flags.h"
#include "vyra_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <sstream>

using namespace vmod;
using namespace vyra_test;

namespace {

using flag_set = std::set<std::string>;

// Checks the result of an early probe for each PCI id against a hand-written table of hardware
// records. Rows in records name their flag sets and register layouts by key, and all_ids expands
// their id strings into one case per id. Each case gets a simulated machine of its own; its job
// copies the device's info, runtime info and feature bits into a probe_result, and expect_matches
// compares them after the machines have run. Flags are compared as sets of words, so their order
// in the text doesn't matter. The index i ties a case, its machine and its outcome together.
flag_set words(const std::string& text)
{
    flag_set out;
    std::istringstream in(text);
    for (std::string w; in >> w;)
        out.insert(w);
    return out;
}

// Takes the set by value, so the base set stays as it was and can serve for further variants.
flag_set with(flag_set s, const std::string& add)
{
    for (auto& w : words(add))
        s.insert(w);
    return s;
}

// Dropping a word that the base lacks does nothing and raises no error, so a misspelled flag here
// shows up only later as a mismatch in expect_matches.
flag_set without(flag_set s, const std::string& drop)
{
    for (auto& w : words(drop))
        s.erase(w);
    return s;
}

// The general and display flag sets of the hardware table.
std::map<std::string, flag_set> flag_sets()
{
    // Sets are built in order because derived ones read their base from the same map. Asking for a
    // base that isn't filled yet would quietly create an empty set instead of failing.
    std::map<std::string, flag_set> f;
    f["F1"] = words("require_force_probe has_64bit_reloc has_reset_engine has_global_mocs has_gt_uc has_llc "
                    "has_logical_ring_contexts has_logical_ring_elsq has_rc6 has_rps has_runtime_pm");
    f["F2"] = without(f["F1"], "require_force_probe");
    // Derived from F2, so this set lacks both require_force_probe and has_global_mocs compared
    // with F1.
    f["F3"] = without(f["F2"], "has_global_mocs");
    f["F4"] = words("has_64bit_reloc has_reset_engine has_gt_uc has_llc has_logical_ring_contexts has_rc6 has_rps "
                    "has_runtime_pm has_coherent_ggtt");
    f["F5"] = words("is_lp has_64bit_reloc has_reset_engine has_gt_uc has_logical_ring_contexts has_rc6 has_rps "
                    "has_runtime_pm has_snoop");
    f["F6"] = without(f["F5"], "has_gt_uc");
    f["F7"] = without(f["F4"], "has_gt_uc");
    f["F8"] = words("has_reset_engine has_l3_dpf has_llc has_rc6 has_rps has_runtime_pm has_coherent_ggtt");
    f["F9"] = words("is_lp has_reset_engine has_rc6 has_rps has_runtime_pm has_snoop");
    f["F10"] = words("has_reset_engine has_l3_dpf has_llc has_rc6 has_rc6p has_rps has_coherent_ggtt");
    // Several pairs differ in is_mobile alone: F10 and F11, F12 and F13, and the pairs from F17 to
    // F24. A flag changed in the base of such a pair changes its partner too.
    f["F11"] = with(f["F10"], "is_mobile");
    f["F12"] = words("is_mobile has_llc has_rc6 has_rps has_coherent_ggtt");
    f["F13"] = without(f["F12"], "is_mobile");
    f["F14"] = words("is_mobile has_rps has_snoop has_coherent_ggtt");
    f["F15"] = words("has_snoop has_coherent_ggtt");
    f["F16"] = words("is_mobile has_snoop has_coherent_ggtt");
    f["F17"] = words("is_mobile gpu_reset_clobbers_display has_coherent_ggtt hws_needs_physical");
    f["F18"] = without(f["F17"], "is_mobile");
    f["F19"] = words("is_mobile gpu_reset_clobbers_display has_snoop has_coherent_ggtt");
    f["F20"] = without(f["F19"], "is_mobile");
    f["F21"] = words("is_mobile gpu_reset_clobbers_display has_snoop has_coherent_ggtt unfenced_needs_alignment "
                     "hws_needs_physical");
    f["F22"] = without(f["F21"], "is_mobile");
    // The same flags as F22 except has_coherent_ggtt, written out in full instead of being
    // derived.
    f["F23"] = words("gpu_reset_clobbers_display has_snoop unfenced_needs_alignment hws_needs_physical");
    f["F24"] = with(f["F23"], "is_mobile");

    // The D sets are matched with display_flags and the F sets with general_flags, so a flag
    // placed in the wrong family fails the comparison.
    f["D1"] = words("has_cdclk_crawl has_dmc has_ddi has_dp_mst has_dsb has_dsc has_fbc has_fpga_dbg has_hotplug "
                    "has_ipc has_modular_fia has_psr");
    f["D2"] = words("has_dmc has_ddi has_dp_mst has_dsc has_fbc has_fpga_dbg has_hotplug has_hti has_ipc has_psr");
    f["D3"] = words("has_dmc has_ddi has_dp_mst has_dsc has_fbc has_fpga_dbg has_hotplug has_ipc has_modular_fia "
                    "has_psr has_psr_hw_tracking");
    f["D4"] = without(f["D3"], "has_modular_fia");
    // The third step of a chain: D3 loses has_modular_fia to give D4, and D4 loses has_dsc to give
    // D5. An edit to D3 therefore reaches the rows that use D4 and D5.
    f["D5"] = without(f["D4"], "has_dsc");
    f["D6"] = words("has_gmch has_hotplug");
    f["D7"] = words("has_ddi has_dp_mst has_fbc has_fpga_dbg has_hotplug has_psr has_psr_hw_tracking");
    f["D8"] = words("has_fbc has_hotplug");
    f["D9"] = words("has_hotplug");
    f["D10"] = words("has_fbc has_gmch has_hotplug supports_tv");
    f["D11"] = with(f["D10"], "has_overlay");
    f["D12"] = words("has_gmch has_hotplug has_overlay");
    f["D13"] = words("cursor_needs_physical has_fbc has_gmch has_hotplug has_overlay overlay_needs_physical "
                     "supports_tv");
    f["D14"] = words("cursor_needs_physical has_gmch has_hotplug has_overlay overlay_needs_physical");
    // D15 and D16 are D13 and D14 without has_hotplug; D14 itself is D13 without has_fbc and
    // supports_tv.
    f["D15"] = without(f["D13"], "has_hotplug");
    f["D16"] = without(f["D14"], "has_hotplug");
    f["D17"] = words("has_fbc has_gmch has_overlay overlay_needs_physical");
    f["D18"] = with(f["D17"], "cursor_needs_physical");
    f["D19"] = words("has_gmch has_overlay overlay_needs_physical");
    return f;
}

// Register blocks: pipe and transcoder blocks by transcoder A, B, C, D,
// EDP, DSI A, DSI C; cursors by pipe A-D.
struct layout {
    // Indexed by transcoder, not by pipe, which is why there are seven entries for at most four
    // pipes. 0 means that the record lists no block there.
    s32 pipe[7];
    s32 trans[7];
    // Indexed by pipe. The spacing varies: the second cursor is at 0x71080 in L1 but at 0x700c0 in
    // L5 and L6.
    s32 cursor[4];
};

// A layout holds what the record lists, whatever its masks say. ROCKETLAKE uses L2 with its fourth
// pipe block at 0x73000 although its pipe mask 0x7 stops at the third pipe.
const std::map<std::string, layout> layouts = {
    {"L1",
     {{0x70000, 0x71000, 0x72000, 0x73000, 0, 0, 0},
      {0x60000, 0x61000, 0x62000, 0x63000, 0, 0, 0},
      {0x70080, 0x71080, 0x72080, 0x73080}}},
    {"L2",
     {{0x70000, 0x71000, 0x72000, 0x73000, 0, 0x7b000, 0x7b800},
      {0x60000, 0x61000, 0x62000, 0x63000, 0, 0x6b000, 0x6b800},
      {0x70080, 0x71080, 0x72080, 0x73080}}},
    {"L3",
     {{0x70000, 0x71000, 0x72000, 0, 0x7f000, 0x7b000, 0x7b800},
      {0x60000, 0x61000, 0x62000, 0, 0x6f000, 0x6b000, 0x6b800},
      {0x70080, 0x71080, 0x72080, 0}}},
    {"L4",
     {{0x70000, 0x71000, 0x72000, 0, 0x7f000, 0, 0},
      {0x60000, 0x61000, 0x62000, 0, 0x6f000, 0, 0},
      {0x70080, 0x71080, 0x72080, 0}}},
    {"L5",
     {{0x70000, 0x71000, 0x74000, 0, 0, 0, 0}, {0x60000, 0x61000, 0x63000, 0, 0, 0, 0}, {0x70080, 0x700c0, 0x700e0, 0}}},
    {"L6", {{0x70000, 0x71000, 0, 0, 0, 0, 0}, {0x60000, 0x61000, 0, 0, 0, 0, 0}, {0x70080, 0x700c0, 0, 0}}},
    {"L7",
     {{0x70000, 0x71000, 0x72000, 0, 0, 0, 0}, {0x60000, 0x61000, 0x62000, 0, 0, 0, 0}, {0x70080, 0x71080, 0x72080, 0}}},
    {"L8", {{0x70000, 0, 0, 0, 0, 0, 0}, {0x60000, 0, 0, 0, 0, 0, 0}, {0x70080, 0, 0, 0}}},
};

// One record of the hardware table with what probe adds to it on a
// machine without fuses: sprites and scalers per pipe A-D. The ids are the
// table rows that select it.
struct record_row {
    // Used only in the trace printed with a failure; the comparisons don't read it.
    const char* name;
    intel_platform platform;
    // 0 in rows that aren't split by GT level; the record is expected to hold 0 there as well.
    u8 gt;
    u8 gfx;  // media version is the same everywhere
    // A bit mask. The two BROADWELL GT3 rows differ in it, 0x40f against 0x407, which is bit 3,
    // and that is why they are separate rows.
    u32 engines;
    u32 dma;
    u32 ppgtt_type, ppgtt_size;
    u32 pages;
    u32 display_base;
    // Masks, not counts. Transcoder bits follow the order of the layout arrays: 0x17 is A, B, C
    // and EDP, 0x77 adds both DSI transcoders, and 0x6f is A to D with both DSI ones and no EDP.
    u8 pipes, transcoders, aboxes;
    // Kept apart from gfx because the two can differ: GEMINILAKE has graphics version 9 with
    // display version 10, and ALDERLAKE_P has 12 with 13.
    u8 dver;
    u16 dbuf_size;
    u8 dbuf_slices;
    // Key into layouts, read with at(), so an unknown key throws instead of comparing with zeros.
    const char* layout;
    u32 luts[4];  // degamma size, gamma size, degamma checks, gamma checks
    // Keys into the result of flag_sets, an F set here and a D set for the display flags below.
    // They are also read with at().
    const char* flags;
    const char* display_flags;
    // Part of the runtime information, not of the copied record. Entries for pipes outside the
    // mask are 0: SANDYBRIDGE with mask 0x3 has {1, 1, 0, 0}.
    u8 sprites[4];
    u8 scalers[4];
    // Hex device ids separated by blanks. An id may carry a subsystem as "@vendor:device", four
    // digits each; without one the simulated GPU gets subsystem 0:0.
    const char* ids;
};

// clang-format off
const record_row records[] = {
    {"ALDERLAKE_P", INTEL_ALDERLAKE_P, 0, 12, 0x417, 39, 2, 48, 0x211000, 0, 0xf, 0xf, 0x3, 13, 4096, 0xf, "L1", {0, 0, 0, 0}, "F1", "D1", {4, 4, 4, 4}, {2, 2, 2, 2},
     "46a0 46a1 46a2 46a3 46a6 46a8 46aa 462a 4626 4628 46b0 46b1 46b2 46b3 46c0 46c1 46c2 46c3"},
    {"ALDERLAKE_S", INTEL_ALDERLAKE_S, 0, 12, 0x417, 39, 2, 48, 0x211000, 0, 0xf, 0x6f, 0x6, 12, 2048, 0x3, "L2", {33, 262145, 0, 0}, "F1", "D2", {4, 4, 4, 4}, {2, 2, 2, 2},
     "4680 4681 4682 4683 4688 4689 4690 4691 4692 4693"},
    {"ROCKETLAKE", INTEL_ROCKETLAKE, 0, 12, 0x407, 39, 2, 48, 0x211000, 0, 0x7, 0x7, 0x1, 12, 2048, 0x3, "L2", {33, 262145, 0, 0}, "F2", "D2", {4, 4, 4, 0}, {2, 2, 2, 0},
     "4c80 4c8a 4c8b 4c8c 4c90 4c9a"},
    {"TIGERLAKE", INTEL_TIGERLAKE, 0, 12, 0x417, 39, 2, 48, 0x211000, 0, 0xf, 0x6f, 0x6, 12, 2048, 0x3, "L2", {33, 262145, 0, 0}, "F2", "D3", {6, 6, 6, 6}, {2, 2, 2, 2},
     "9a60 9a68 9a70 9a40 9a49 9a59 9a78 9ac0 9ac9 9ad9 9af8"},
    {"JASPERLAKE", INTEL_JASPERLAKE, 0, 11, 0x407, 39, 2, 36, 0x211000, 0, 0x7, 0x77, 0x1, 11, 2048, 0x3, "L3", {33, 262145, 0, 0}, "F3", "D4", {6, 6, 6, 0}, {2, 2, 2, 0},
     "4e51 4e55 4e57 4e61 4e71"},
    {"ELKHARTLAKE", INTEL_ELKHARTLAKE, 0, 11, 0x407, 39, 2, 36, 0x211000, 0, 0x7, 0x77, 0x1, 11, 2048, 0x3, "L3", {33, 262145, 0, 0}, "F3", "D4", {6, 6, 6, 0}, {2, 2, 2, 0},
     "4541 4551 4555 4557 4571"},
    {"ICELAKE", INTEL_ICELAKE, 0, 11, 0x417, 39, 2, 48, 0x211000, 0, 0x7, 0x77, 0x1, 11, 2048, 0x3, "L3", {33, 262145, 0, 0}, "F3", "D4", {6, 6, 6, 0}, {2, 2, 2, 0},
     "8a50 8a52 8a53 8a54 8a56 8a57 8a58 8a59 8a5a 8a5b 8a5c 8a70 8a71 8a51 8a5d"},
    {"COMETLAKE GT2", INTEL_COMETLAKE, 2, 9, 0x407, 39, 2, 48, 0x11000, 0, 0x7, 0x17, 0, 9, 892, 0x1, "L4", {1024, 1024, 0, 0}, "F4", "D5", {1, 1, 1, 0}, {2, 2, 1, 0},
     "9bc2 9bc4 9bc5 9bc6 9bc8 9be6 9bf6 9b41 9bca 9bcc"},
    {"COMETLAKE GT1", INTEL_COMETLAKE, 1, 9, 0x407, 39, 2, 48, 0x11000, 0, 0x7, 0x17, 0, 9, 892, 0x1, "L4", {1024, 1024, 0, 0}, "F4", "D5", {1, 1, 1, 0}, {2, 2, 1, 0},
     "9ba2 9ba4 9ba5 9ba8 9b21 9baa 9bac"},
    {"COFFEELAKE GT3", INTEL_COFFEELAKE, 3, 9, 0x40f, 39, 2, 48, 0x11000, 0, 0x7, 0x17, 0, 9, 892, 0x1, "L4", {1024, 1024, 0, 0}, "F4", "D5", {1, 1, 1, 0}, {2, 2, 1, 0},
     "3ea5 3ea6 3ea7 3ea8 3ea2"},
    {"COFFEELAKE GT2", INTEL_COFFEELAKE, 2, 9, 0x407, 39, 2, 48, 0x11000, 0, 0x7, 0x17, 0, 9, 892, 0x1, "L4", {1024, 1024, 0, 0}, "F4", "D5", {1, 1, 1, 0}, {2, 2, 1, 0},
     "3e91 3e92 3e96 3e98 3e9a 3e94 3e9b 3ea9 3ea0 3ea3 87ca"},
    {"COFFEELAKE GT1", INTEL_COFFEELAKE, 1, 9, 0x407, 39, 2, 48, 0x11000, 0, 0x7, 0x17, 0, 9, 892, 0x1, "L4", {1024, 1024, 0, 0}, "F4", "D5", {1, 1, 1, 0}, {2, 2, 1, 0},
     "3e90 3e93 3e99 3e9c 3ea1 3ea4"},
    {"KABYLAKE GT3", INTEL_KABYLAKE, 3, 9, 0x40f, 39, 2, 48, 0x11000, 0, 0x7, 0x17, 0, 9, 892, 0x1, "L4", {1024, 1024, 0, 0}, "F4", "D5", {1, 1, 1, 0}, {2, 2, 1, 0},
     "5926 5923 5927 593b"},
    {"KABYLAKE GT2", INTEL_KABYLAKE, 2, 9, 0x407, 39, 2, 48, 0x11000, 0, 0x7, 0x17, 0, 9, 892, 0x1, "L4", {1024, 1024, 0, 0}, "F4", "D5", {1, 1, 1, 0}, {2, 2, 1, 0},
     "5916 5921 591e 5912 5917 591a 591b 591d 591c 87c0"},
    {"KABYLAKE GT1", INTEL_KABYLAKE, 1, 9, 0x407, 39, 2, 48, 0x11000, 0, 0x7, 0x17, 0, 9, 892, 0x1, "L4", {1024, 1024, 0, 0}, "F4", "D5", {1, 1, 1, 0}, {2, 2, 1, 0},
     "5906 5913 590e 5915 5902 5908 590a 590b"},
    {"GEMINILAKE", INTEL_GEMINILAKE, 0, 9, 0x407, 39, 2, 48, 0x11000, 0, 0x7, 0x77, 0, 10, 1020, 0x1, "L4", {33, 1024, 3, 0}, "F5", "D5", {3, 3, 3, 0}, {2, 2, 1, 0},
     "3184 3185"},
    {"BROXTON", INTEL_BROXTON, 0, 9, 0x407, 39, 2, 48, 0x11000, 0, 0x7, 0x77, 0, 9, 508, 0x1, "L4", {1024, 1024, 0, 0}, "F5", "D5", {2, 2, 1, 0}, {2, 2, 1, 0},
     "0a84 1a84 1a85 5a84 5a85"},
    {"SKYLAKE GT4", INTEL_SKYLAKE, 4, 9, 0x40f, 39, 2, 48, 0x11000, 0, 0x7, 0x17, 0, 9, 892, 0x1, "L4", {1024, 1024, 0, 0}, "F4", "D5", {1, 1, 1, 0}, {2, 2, 1, 0},
     "1932 193a 193b 193d"},
    {"SKYLAKE GT3", INTEL_SKYLAKE, 3, 9, 0x40f, 39, 2, 48, 0x11000, 0, 0x7, 0x17, 0, 9, 892, 0x1, "L4", {1024, 1024, 0, 0}, "F4", "D5", {1, 1, 1, 0}, {2, 2, 1, 0},
     "1923 1926 1927 192a 192b 192d"},
    {"SKYLAKE GT2", INTEL_SKYLAKE, 2, 9, 0x407, 39, 2, 48, 0x11000, 0, 0x7, 0x17, 0, 9, 892, 0x1, "L4", {1024, 1024, 0, 0}, "F4", "D5", {1, 1, 1, 0}, {2, 2, 1, 0},
     "1916 1921 191e 1912 191a 191b 191d"},
    {"SKYLAKE GT1", INTEL_SKYLAKE, 1, 9, 0x407, 39, 2, 48, 0x11000, 0, 0x7, 0x17, 0, 9, 892, 0x1, "L4", {1024, 1024, 0, 0}, "F4", "D5", {1, 1, 1, 0}, {2, 2, 1, 0},
     "1906 1913 190e 1915 1902 190a 190b 1917"},
    {"CHERRYVIEW", INTEL_CHERRYVIEW, 0, 8, 0x407, 39, 2, 32, 0x1000, 0x180000, 0x7, 0x7, 0, 8, 0, 0, "L5", {65, 257, 2, 2}, "F6", "D6", {2, 2, 2, 0}, {0, 0, 0, 0},
     "22b0 22b1 22b2 22b3"},
    {"BROADWELL GT3", INTEL_BROADWELL, 3, 8, 0x40f, 39, 2, 48, 0x1000, 0, 0x7, 0x17, 0, 8, 0, 0, "L4", {1024, 1024, 0, 0}, "F7", "D7", {1, 1, 1, 0}, {0, 0, 0, 0},
     "1626 162b 162e 1622 162a 162d"},
    {"BROADWELL GT3, one VCS", INTEL_BROADWELL, 3, 8, 0x407, 39, 2, 48, 0x1000, 0, 0x7, 0x17, 0, 8, 0, 0, "L4", {1024, 1024, 0, 0}, "F7", "D7", {1, 1, 1, 0}, {0, 0, 0, 0},
     "1636 163b 163e 1632 163a 163d"},
    {"BROADWELL GT2", INTEL_BROADWELL, 2, 8, 0x407, 39, 2, 48, 0x1000, 0, 0x7, 0x17, 0, 8, 0, 0, "L4", {1024, 1024, 0, 0}, "F7", "D7", {1, 1, 1, 0}, {0, 0, 0, 0},
     "1616 161b 161e 1612 161a 161d"},
    {"BROADWELL GT1", INTEL_BROADWELL, 1, 8, 0x407, 39, 2, 48, 0x1000, 0, 0x7, 0x17, 0, 8, 0, 0, "L4", {1024, 1024, 0, 0}, "F7", "D7", {1, 1, 1, 0}, {0, 0, 0, 0},
     "1606 160b 160e 1602 160a 160d"},
    {"HASWELL GT3", INTEL_HASWELL, 3, 7, 0x407, 40, 1, 31, 0x1000, 0, 0x7, 0x17, 0, 7, 0, 0, "L4", {1024, 1024, 0, 0}, "F8", "D7", {1, 1, 1, 0}, {0, 0, 0, 0},
     "0a22 0a26 0a2a 0a2b 0a2e 0422 0426 042a 042b 042e 0c22 0c26 0c2a 0c2b 0c2e 0d22 0d26 0d2a 0d2b 0d2e"},
    {"HASWELL GT2", INTEL_HASWELL, 2, 7, 0x407, 40, 1, 31, 0x1000, 0, 0x7, 0x17, 0, 7, 0, 0, "L4", {1024, 1024, 0, 0}, "F8", "D7", {1, 1, 1, 0}, {0, 0, 0, 0},
     "0a12 0a16 0a1a 0a1b 0a1e 0412 0416 041a 041b 041e 0c12 0c16 0c1a 0c1b 0c1e 0d12 0d16 0d1a 0d1b 0d1e"},
    {"HASWELL GT1", INTEL_HASWELL, 1, 7, 0x407, 40, 1, 31, 0x1000, 0, 0x7, 0x17, 0, 7, 0, 0, "L4", {1024, 1024, 0, 0}, "F8", "D7", {1, 1, 1, 0}, {0, 0, 0, 0},
     "0a02 0a06 0a0a 0a0b 0a0e 0402 0406 040a 040b 040e 0c02 0c06 0c0a 0c0b 0c0e 0d02 0d06 0d0a 0d0b 0d0e"},
    {"VALLEYVIEW", INTEL_VALLEYVIEW, 0, 7, 0x7, 40, 1, 31, 0x1000, 0x180000, 0x3, 0x3, 0, 7, 0, 0, "L6", {0, 129, 0, 2}, "F9", "D6", {2, 2, 0, 0}, {0, 0, 0, 0},
     "0f30 0f31 0f32 0f33"},
    // The headless board (subsystem 152d:8990 only): probe clears the
    // display; see the no-display expectations below.
    {"IVYBRIDGE without display", INTEL_IVYBRIDGE, 2, 7, 0x7, 40, 1, 31, 0x1000, 0, 0, 0, 0, 7, 0, 0, "L7", {1024, 1024, 0, 0}, "F10", "D8", {0, 0, 0, 0}, {0, 0, 0, 0},
     "016a@152d:8990"},
    {"IVYBRIDGE mobile GT2", INTEL_IVYBRIDGE, 2, 7, 0x7, 40, 1, 31, 0x1000, 0, 0x7, 0x7, 0, 7, 0, 0, "L7", {1024, 1024, 0, 0}, "F11", "D8", {1, 1, 1, 0}, {0, 0, 0, 0},
     "0166"},
    {"IVYBRIDGE mobile GT1", INTEL_IVYBRIDGE, 1, 7, 0x7, 40, 1, 31, 0x1000, 0, 0x7, 0x7, 0, 7, 0, 0, "L7", {1024, 1024, 0, 0}, "F11", "D8", {1, 1, 1, 0}, {0, 0, 0, 0},
     "0156"},
    {"IVYBRIDGE desktop GT2", INTEL_IVYBRIDGE, 2, 7, 0x7, 40, 1, 31, 0x1000, 0, 0x7, 0x7, 0, 7, 0, 0, "L7", {1024, 1024, 0, 0}, "F10", "D8", {1, 1, 1, 0}, {0, 0, 0, 0},
     "0162 016a"},
    {"IVYBRIDGE desktop GT1", INTEL_IVYBRIDGE, 1, 7, 0x7, 40, 1, 31, 0x1000, 0, 0x7, 0x7, 0, 7, 0, 0, "L7", {1024, 1024, 0, 0}, "F10", "D8", {1, 1, 1, 0}, {0, 0, 0, 0},
     "0152 015a"},
    {"SANDYBRIDGE mobile GT2", INTEL_SANDYBRIDGE, 2, 6, 0x7, 40, 1, 31, 0x1000, 0, 0x3, 0x3, 0, 6, 0, 0, "L6", {0, 1024, 0, 0}, "F12", "D8", {1, 1, 0, 0}, {0, 0, 0, 0},
     "0116 0126"},
    {"SANDYBRIDGE mobile GT1", INTEL_SANDYBRIDGE, 1, 6, 0x7, 40, 1, 31, 0x1000, 0, 0x3, 0x3, 0, 6, 0, 0, "L6", {0, 1024, 0, 0}, "F12", "D8", {1, 1, 0, 0}, {0, 0, 0, 0},
     "0106"},
    {"SANDYBRIDGE desktop GT2", INTEL_SANDYBRIDGE, 2, 6, 0x7, 40, 1, 31, 0x1000, 0, 0x3, 0x3, 0, 6, 0, 0, "L6", {0, 1024, 0, 0}, "F13", "D8", {1, 1, 0, 0}, {0, 0, 0, 0},
     "0112 0122"},
    {"SANDYBRIDGE desktop GT1", INTEL_SANDYBRIDGE, 1, 6, 0x7, 40, 1, 31, 0x1000, 0, 0x3, 0x3, 0, 6, 0, 0, "L6", {0, 1024, 0, 0}, "F13", "D8", {1, 1, 0, 0}, {0, 0, 0, 0},
     "0102 010a"},
    {"IRONLAKE mobile", INTEL_IRONLAKE, 0, 5, 0x5, 36, 0, 0, 0x1000, 0, 0x3, 0x3, 0, 5, 0, 0, "L6", {0, 1024, 0, 0}, "F14", "D8", {1, 1, 0, 0}, {0, 0, 0, 0},
     "0046"},
    {"IRONLAKE desktop", INTEL_IRONLAKE, 0, 5, 0x5, 36, 0, 0, 0x1000, 0, 0x3, 0x3, 0, 5, 0, 0, "L6", {0, 1024, 0, 0}, "F15", "D9", {1, 1, 0, 0}, {0, 0, 0, 0},
     "0042"},
    {"GM45", INTEL_GM45, 0, 4, 0x5, 36, 0, 0, 0x1000, 0, 0x3, 0x3, 0, 4, 0, 0, "L6", {0, 129, 0, 2}, "F16", "D10", {1, 1, 0, 0}, {0, 0, 0, 0},
     "2a42"},
    {"G45", INTEL_G45, 0, 4, 0x5, 36, 0, 0, 0x1000, 0, 0x3, 0x3, 0, 4, 0, 0, "L6", {0, 129, 0, 2}, "F15", "D6", {1, 1, 0, 0}, {0, 0, 0, 0},
     "2e02 2e12 2e22 2e32 2e42 2e92"},
    {"I965GM", INTEL_I965GM, 0, 4, 0x1, 36, 0, 0, 0x1000, 0, 0x3, 0x3, 0, 4, 0, 0, "L6", {0, 129, 0, 2}, "F17", "D11", {0, 0, 0, 0}, {0, 0, 0, 0},
     "2a02 2a12"},
    {"I965G", INTEL_I965G, 0, 4, 0x1, 36, 0, 0, 0x1000, 0, 0x3, 0x3, 0, 4, 0, 0, "L6", {0, 129, 0, 2}, "F18", "D12", {0, 0, 0, 0}, {0, 0, 0, 0},
     "2972 2982 2992 29a2"},
    {"PINEVIEW mobile", INTEL_PINEVIEW, 0, 3, 0x1, 36, 0, 0, 0x1000, 0, 0x3, 0x3, 0, 3, 0, 0, "L6", {0, 256, 0, 0}, "F19", "D12", {0, 0, 0, 0}, {0, 0, 0, 0},
     "a011"},
    {"PINEVIEW desktop", INTEL_PINEVIEW, 0, 3, 0x1, 36, 0, 0, 0x1000, 0, 0x3, 0x3, 0, 3, 0, 0, "L6", {0, 256, 0, 0}, "F20", "D12", {0, 0, 0, 0}, {0, 0, 0, 0},
     "a001"},
    {"G33", INTEL_G33, 0, 3, 0x1, 36, 0, 0, 0x1000, 0, 0x3, 0x3, 0, 3, 0, 0, "L6", {0, 256, 0, 0}, "F20", "D12", {0, 0, 0, 0}, {0, 0, 0, 0},
     "29b2 29c2 29d2"},
    {"I945GM", INTEL_I945GM, 0, 3, 0x1, 32, 0, 0, 0x1000, 0, 0x3, 0x3, 0, 3, 0, 0, "L6", {0, 256, 0, 0}, "F21", "D13", {0, 0, 0, 0}, {0, 0, 0, 0},
     "27a2 27ae"},
    {"I945G", INTEL_I945G, 0, 3, 0x1, 32, 0, 0, 0x1000, 0, 0x3, 0x3, 0, 3, 0, 0, "L6", {0, 256, 0, 0}, "F22", "D14", {0, 0, 0, 0}, {0, 0, 0, 0},
     "2772"},
    {"VYRAGM", INTEL_VYRAGM, 0, 3, 0x1, 32, 0, 0, 0x1000, 0, 0x3, 0x3, 0, 3, 0, 0, "L6", {0, 256, 0, 0}, "F21", "D15", {0, 0, 0, 0}, {0, 0, 0, 0},
     "2592"},
    {"VYRAG", INTEL_VYRAG, 0, 3, 0x1, 32, 0, 0, 0x1000, 0, 0x3, 0x3, 0, 3, 0, 0, "L6", {0, 256, 0, 0}, "F23", "D16", {0, 0, 0, 0}, {0, 0, 0, 0},
     "2582 258a"},
    {"I865G", INTEL_I865G, 0, 2, 0x1, 32, 0, 0, 0x1000, 0, 0x1, 0x1, 0, 2, 0, 0, "L8", {0, 256, 0, 0}, "F23", "D17", {0, 0, 0, 0}, {0, 0, 0, 0},
     "2572"},
    {"I85X", INTEL_I85X, 0, 2, 0x1, 32, 0, 0, 0x1000, 0, 0x3, 0x3, 0, 2, 0, 0, "L6", {0, 256, 0, 0}, "F24", "D18", {0, 0, 0, 0}, {0, 0, 0, 0},
     "3582 358e"},
    {"I845G", INTEL_I845G, 0, 2, 0x1, 32, 0, 0, 0x1000, 0, 0x1, 0x1, 0, 2, 0, 0, "L8", {0, 256, 0, 0}, "F23", "D19", {0, 0, 0, 0}, {0, 0, 0, 0},
     "2562"},
    {"I830", INTEL_I830, 0, 2, 0x1, 32, 0, 0, 0x1000, 0, 0x3, 0x3, 0, 2, 0, 0, "L6", {0, 256, 0, 0}, "F24", "D16", {0, 0, 0, 0}, {0, 0, 0, 0},
     "3577"},
};
// clang-format on

// Subplatform lists of the hardware table.
const flag_set ult_ids = words(
    "0a02 0a06 0a0a 0a0b 0a12 0a16 0a1a 0a1b 0a22 0a26 0a2a 0a2b 0a2e 1606 160b 1616 161b 1626 162b 1636 163b "
    "1906 1913 1916 1921 1923 1926 1927 5906 5913 5916 5921 5926 3ea9 3ea5 3ea6 3ea7 3ea8 3ea1 3ea4 3ea0 3ea3 "
    "3ea2 9b21 9baa 9bac 9b41 9bca 9bcc");
// No id is in both this list and ult_ids, so the order of the lookups in expected_subplatform
// doesn't change a result.
const flag_set ulx_ids = words("0a0e 0a1e 160e 161e 162e 163e 190e 1915 191e 590e 5915 591e 591c 87c0 87ca");
// The ICELAKE row also lists 8a51 and 8a5d, which are left out here, so those two are expected
// without a subplatform bit.
const flag_set portf_ids = words("8a50 8a52 8a53 8a54 8a56 8a57 8a58 8a59 8a5a 8a5b 8a5c 8a70 8a71");

// A TIGERLAKE machine's root port: 9a14 makes the part a ULT.
constexpr u16 tgl_root_port = 0x9a14;

// Gives the low two bits of the platform word. For example 0a02 gives 1, the HASWELL id 0a0e gives
// 3, the SKYLAKE id 190e gives 2 and 8a51 gives 0. The id must be in lower case hex as in the
// table, because the lists are searched as text.
u32 expected_subplatform(const record_row& r, const std::string& id)
{
    // For this platform the bit comes from the root port and not from the device id. The test puts
    // tgl_root_port into each TIGERLAKE machine, so the answer is the same for the whole row.
    if (r.platform == INTEL_TIGERLAKE)
        return 1u << 0;
    if (ult_ids.count(id))
        return 1u << 0;
    // HASWELL and BROADWELL ids of this list are expected to carry the ULT bit as well, hence 3
    // (bits 0 and 1); the other platforms get bit 1 alone.
    if (ulx_ids.count(id))
        return r.platform == INTEL_HASWELL || r.platform == INTEL_BROADWELL ? 3u : 2u;
    if (portf_ids.count(id))
        return 1u << 0;
    return 0;
}

// Holds copies of the device's data, because the early_probe that gives access to the device is
// local to the machine's job and gone by the time the results are compared.
struct probe_result {
    // Empty when the probe succeeded. A longer message is cut to 119 characters by snprintf.
    char error[120];
    device_info_record info;
    runtime_info_record rt;
    u32 features;
};

struct id_case {
    // Points into the static records array, so it stays valid however the vector of cases is moved
    // or copied.
    const record_row* row;
    // Kept as text beside the number because the subplatform lists are searched by string.
    std::string id;  // 4 hex digits
    u16 device, subvendor, subdevice;
};

// Walks the rows in table order and keeps repeated ids. 016a comes out twice, once with the
// headless board's subsystem and once without, and the two cases expect different records.
std::vector<id_case> all_ids()
{
    std::vector<id_case> out;
    for (const record_row& r : records) {
        std::istringstream in(r.ids);
        for (std::string w; in >> w;) {
            id_case c{&r, w.substr(0, 4), 0, 0, 0};
            c.device = static_cast<u16>(std::strtoul(c.id.c_str(), nullptr, 16));
            // For "016a@152d:8990" the sign is at index 4, so the vendor is read from index 5 and
            // the device from index 10. The fixed offsets rely on a four-digit vendor and one
            // separator.
            if (auto at = w.find('@'); at != std::string::npos) {
                c.subvendor = static_cast<u16>(std::strtoul(w.substr(at + 1, 4).c_str(), nullptr, 16));
                c.subdevice = static_cast<u16>(std::strtoul(w.substr(at + 6, 4).c_str(), nullptr, 16));
            }
            out.push_back(c);
        }
    }
    return out;
}

// Uses EXPECT checks throughout, so one run reports the mismatches of an id together. The caller's
// trace names the row and the device, which these messages don't repeat.
void expect_matches(const id_case& c, const probe_result& got, const std::map<std::string, flag_set>& sets)
{
    const record_row& r = *c.row;
    const device_info_record& i = got.info;
    // True just for the IVYBRIDGE row without display, the one row whose pipe mask is 0.
    const bool headless = r.pipes == 0;

    EXPECT_EQ(i.platform, r.platform);
    EXPECT_EQ(i.gt, r.gt);
    EXPECT_EQ(i.graphics_ver, r.gfx);
    EXPECT_EQ(i.graphics_rel, 0);
    EXPECT_EQ(i.media_ver, r.gfx);
    EXPECT_EQ(i.media_rel, 0);
    EXPECT_EQ(i.engine_mask, r.engines);
    EXPECT_EQ(i.dma_mask_size, r.dma);
    EXPECT_EQ(static_cast<u32>(i.ppgtt_type), r.ppgtt_type);
    EXPECT_EQ(i.ppgtt_size, r.ppgtt_size);
    EXPECT_EQ(i.page_sizes, r.pages);
    // The same value for all rows, so it is written here and not in the table.
    EXPECT_EQ(i.memory_regions, 5u);
    EXPECT_EQ(i.display_mmio_offset, r.display_base);
    EXPECT_EQ(i.pipe_mask, r.pipes);
    EXPECT_EQ(i.transcoder_mask, r.transcoders);
    EXPECT_EQ(i.abox_mask, r.aboxes);
    EXPECT_EQ(i.dbuf.size, r.dbuf_size);
    EXPECT_EQ(i.dbuf.slice_mask, r.dbuf_slices);
    const layout& l = layouts.at(r.layout);
    // The offsets are compared on the headless board too: probe is expected to clear its masks but
    // to leave the register layout L7 in the record.
    for (int t = 0; t < 7; t++) {
        EXPECT_EQ(i.pipe_offsets[t], l.pipe[t]) << "pipe block " << t;
        EXPECT_EQ(i.trans_offsets[t], l.trans[t]) << "transcoder block " << t;
    }
    for (int p = 0; p < 4; p++)
        EXPECT_EQ(i.cursor_offsets[p], l.cursor[p]) << "cursor " << p;
    EXPECT_EQ(i.color.degamma_lut_size, r.luts[0]);
    EXPECT_EQ(i.color.gamma_lut_size, r.luts[1]);
    EXPECT_EQ(i.color.degamma_lut_checks, r.luts[2]);
    EXPECT_EQ(i.color.gamma_lut_checks, r.luts[3]);
    // Both sides are sets, so a missing flag and an extra flag each make them unequal.
    EXPECT_EQ(words(general_flags(i)), sets.at(r.flags));
    // Without pipes probe runs the device headless: no display version,
    // no display flags, no mode setting.
    EXPECT_EQ(i.display.ver, headless ? 0 : r.dver);
    EXPECT_EQ(words(display_flags(i)), headless ? flag_set{} : sets.at(r.display_flags));
    // The headless device loses bits 1 and 4, in DRM DRIVER_MODESET and DRIVER_ATOMIC; otherwise
    // no feature bit may be masked out.
    EXPECT_EQ(got.features, headless ? ~0x12u : ~0u);

    const runtime_info_record& rt = got.rt;
    // Each 32-bit word of the mask holds 30 platforms, as its low two bits are reserved for the
    // subplatform. Platform number 31 would be in word 1 at bit 3, which is 31 % 30 + 2.
    const u32 word = r.platform / 30;
    const u32 bit = 1u << (r.platform % 30 + 2);
    // An exact comparison, so a stray subplatform bit fails just as a missing one does.
    EXPECT_EQ(rt.platform_mask[word], bit | expected_subplatform(r, c.id));
    // Indexing with 1 - word works because the mask has two words, which means platform numbers
    // must stay below 60.
    EXPECT_EQ(rt.platform_mask[1 - word], 0u);
    EXPECT_EQ(rt.device_id, c.device);
    for (int p = 0; p < 4; p++) {
        EXPECT_EQ(rt.num_sprites[p], r.sprites[p]) << "sprites of pipe " << p;
        EXPECT_EQ(rt.num_scalers[p], r.scalers[p]) << "scalers of pipe " << p;
    }
}

}  // namespace

// Guards the table itself. Without these counts, a row or an id lost in an edit would just make
// the test below check less and still pass.
TEST(PciIdProbe, TheHardwareTableListsThreeHundredIds)
{
    EXPECT_EQ(all_ids().size(), 300u);
    EXPECT_EQ(std::size(records), 56u);
}

// One machine per id, one after the other.
TEST(PciIdProbe, EveryIdProbesToItsRecord)
{
    // Built once before the machines run; the sets are needed only for the comparison, while the
    // cases also feed the machine setup.
    const auto sets = flag_sets();
    const auto ids = all_ids();
    // The first callable describes machine i, and the second runs on that machine and fills its
    // result. Comparison waits until all outcomes are back.
    auto outcomes = run_on_machines<probe_result>(
        ids.size(),
        [&](size_t i) {
            const id_case& c = ids[i];
            auto g = gpu_of(c.device);
            // The subsystem decides between the two 016a rows: 152d:8990 must select the record
            // without display, and 0:0 the ordinary desktop GT2 one.
            g.subsystem_vendor = c.subvendor;
            g.subsystem_id = c.subdevice;
            // TIGERLAKE needs its own root port because expected_subplatform counts on the ULT bit
            // that this port brings.
            return pc_with(g, c.row->platform == INTEL_TIGERLAKE ? tgl_root_port : 0x0100);
        },
        [](size_t, sim::machine&, probe_result& r) {
            early_probe probe;
            std::string err = probe.run();
            std::snprintf(r.error, sizeof(r.error), "%s", err.c_str());
            // The info fields aren't filled after a failed probe. That does no harm, since the
            // loop below stops at a non-empty error before it compares them.
            if (!err.empty())
                return;
            // Copied while probe is still alive, as the device is reached through it.
            r.info = probe.dev->__info;
            r.rt = probe.dev->__runtime;
            r.features = probe.dev->drm.driver_features;
        });
    for (size_t i = 0; i < ids.size(); i++) {
        const id_case& c = ids[i];
        // Adds the row and the id to each failure message of this pass, including those raised
        // inside expect_matches.
        SCOPED_TRACE(c.row->name + std::string(" device ") + c.id);
        // The order matters: first that the machine ran, then that the probe gave no error, and
        // only then the fields. Either ASSERT ends the whole test at that id, while field
        // mismatches let the loop go on to the next one.
        ASSERT_TRUE(outcomes[i].ok) << outcomes[i].failure;
        ASSERT_STREQ(outcomes[i].result.error, "");
        expect_matches(c, outcomes[i].result, sets);
    }
}
