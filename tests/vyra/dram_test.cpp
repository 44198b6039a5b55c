// DRAM and eDRAM detection against the simulated memory controller, memory
// units and power firmware: goldens of each method, the 16 Gb DIMM rule,
// symmetry, unpopulated units and the firmware's type codes.
#include "vyra_support.h"

#include "drivers/gpu/drm/vyra/intel_dram.h"

using namespace vmod;
using namespace vyra_test;

namespace {

// What the probe should leave in dev()->dram_info. Golden compares each of these fields, so a new
// one needs both a value in every row and a check there.
struct dram_expect {
    intel_dram_type type;
    u8 channels;
    bool symmetric;
    bool wm_level0_adjust;
    u8 qgv_points;
    u8 psf_gv_points;
};

// One machine and what the probe should make of it. The registers and the firmware's answers go
// into the simulated GPU before it starts; expect, lines and absent are checked after the probe. A
// row whose family ignores the firmware leaves its four firmware numbers at 0.
struct dram_case {
    const char* name;
    u16 gpu;
    std::map<u32, u32> registers;  // memory controller or memory units
    u8 pcode_type;                 // the firmware's own code
    u8 pcode_channels;
    u8 qgv_points;
    u8 psf_points;
    dram_expect expect;
    // Each entry is matched as a substring after the end of the previous match, so other output
    // may stand between two of them. A row may list just the lines that matter to it.
    std::vector<std::string> lines;  // board lines, in order
    // Null skips the check.
    const char* absent;              // a line that must not appear
};

constexpr u32 dram_mad_type = 0x145000, dram_mad_ch0 = 0x14500c, dram_mad_ch1 = 0x145010;
// The units' registers lie 0x200 apart, so unit 2 is at 0x141400.
constexpr u32 dram_dunit(u32 n) { return 0x141000 + 0x200 * n; }

// On version 9 each channel register holds two DIMMs of 16 bits, L in the low half and S in the
// high half. 0x00080010 is thus L with 0x10 units of 8 Gb, 128 Gb, and S with 64 Gb. The 16 Gb
// rule divides the size by the number of devices, which is 64 / width x ranks: 128 Gb of X8 with
// one rank is 8 devices of 16 Gb, yes; 64 Gb gives 8 Gb each, no. In 0x0502 the size is 2, the
// width code 1 (X16) and bit 10 set (two ranks).
const dram_case dram_cases[] = {
    // Graphics version 9: 8 Gb units, X8/X16/X32 in bits 8-9, ranks bit 10.
    {"skl_one_dimm", 0x1912, {{dram_mad_type, 0}, {dram_mad_ch0, 0x8}}, 0, 0, 0, 0,
     {INTEL_DRAM_DDR4, 1, false, false, 0, 0},
     {"DRAM type: DDR4", "CH0 DIMM L size: 64 Gb, width: X8, ranks: 1, 16Gb DIMMs: no",
      "CH0 DIMM S size: 0 Gb, width: X0, ranks: 0, 16Gb DIMMs: no", "CH0 ranks: 1, 16Gb DIMMs: no",
      "CH1 not populated", "Memory configuration is symmetric? no", "DRAM channels: 1",
      "Watermark level 0 adjustment needed: no"},
     "Number of memory channels"},
    // 128 Gb of X8, one rank: eight devices of 16 Gb.
    {"skl_16gb_devices_symmetric", 0x1912, {{dram_mad_type, 3}, {dram_mad_ch0, 0x10}, {dram_mad_ch1, 0x10}}, 0, 0, 0, 0,
     {INTEL_DRAM_LPDDR4, 2, true, true, 0, 0},
     {"DRAM type: LPDDR4", "CH0 DIMM L size: 128 Gb, width: X8, ranks: 1, 16Gb DIMMs: yes",
      "CH0 ranks: 1, 16Gb DIMMs: yes", "CH1 ranks: 1, 16Gb DIMMs: yes", "Memory configuration is symmetric? yes",
      "DRAM channels: 2", "Watermark level 0 adjustment needed: yes"},
     nullptr},
    // 16 Gb, X16, two ranks: 8 devices of 2 Gb, not a 16 Gb DIMM.
    {"skl_x16_dual_rank", 0x1912, {{dram_mad_type, 1}, {dram_mad_ch0, 0x05020502}}, 0, 0, 0, 0,
     {INTEL_DRAM_DDR3, 1, false, false, 0, 0},
     {"CH0 DIMM L size: 16 Gb, width: X16, ranks: 2, 16Gb DIMMs: no",
      "CH0 DIMM S size: 16 Gb, width: X16, ranks: 2, 16Gb DIMMs: no", "CH0 ranks: 2, 16Gb DIMMs: no",
      "Watermark level 0 adjustment needed: no"},
     nullptr},
    // Two single-rank DIMMs make a dual-rank channel; one 16 Gb DIMM is enough.
    {"skl_mixed_dimms", 0x1912, {{dram_mad_type, 2}, {dram_mad_ch0, 0x00080010}}, 0, 0, 0, 0,
     {INTEL_DRAM_LPDDR3, 1, false, true, 0, 0},
     {"CH0 ranks: 2, 16Gb DIMMs: yes", "Watermark level 0 adjustment needed: yes"}, nullptr},
    {"skl_no_channels", 0x1912, {{dram_mad_type, 0}}, 0, 0, 0, 0, {INTEL_DRAM_DDR4, 0, false, true, 0, 0},
     {"CH0 not populated", "CH1 not populated", "[drm] Number of memory channels is zero"}, "DRAM channels:"},
    {"skl_width_missing_case", 0x1912, {{dram_mad_type, 0}, {dram_mad_ch0, 0x308}}, 0, 0, 0, 0,
     {INTEL_DRAM_DDR4, 1, false, false, 0, 0}, {"Missing case (val & SKL_DRAM_WIDTH_MASK == 768)"}, nullptr},
    // Graphics version 11: 4 Gb units, width in bits 7-8, ranks in bits 9-10;
    // then the firmware's report replaces type and channels.
    {"icl_controller_then_firmware", 0x8a52, {{dram_mad_type, 0}, {dram_mad_ch0, 0x290}}, 3, 2, 3, 2,
     {INTEL_DRAM_LPDDR4, 2, false, false, 3, 2},
     {"DRAM type: DDR4", "CH0 DIMM L size: 64 Gb, width: X16, ranks: 2, 16Gb DIMMs: no", "DRAM channels: 2"},
     nullptr},
    // Four ranks with the invalid width code: 256 devices of a 16 Gb DIMM,
    // not one 16 Gb device.
    {"icl_four_ranks_width_missing_case", 0x8a52, {{dram_mad_type, 0}, {dram_mad_ch0, 0x784}}, 3, 2, 3, 2,
     {INTEL_DRAM_LPDDR4, 2, false, false, 3, 2},
     {"Missing case (val & ICL_DRAM_WIDTH_MASK == 384)",
      "CH0 DIMM L size: 16 Gb, width: X0, ranks: 4, 16Gb DIMMs: no", "CH0 ranks: 1, 16Gb DIMMs: no"},
     nullptr},
    // BROXTON: one memory unit per channel; units not fitted read all ones.
    {"bxt_two_units", 0x5a84, {{dram_dunit(0), 0x800093}, {dram_dunit(1), 0x800093}}, 0, 0, 0, 0,
     {INTEL_DRAM_LPDDR4, 2, false, false, 0, 0},
     {"CH0 DIMM size: 64 Gb, width: X16, ranks: 2, type: LPDDR4",
      "CH1 DIMM size: 64 Gb, width: X16, ranks: 2, type: LPDDR4", "DRAM channels: 2",
      "Watermark level 0 adjustment needed: no"},
     "CH2 DIMM"},
    {"bxt_single_rank_ddr3", 0x5a84, {{dram_dunit(2), 0x000101}}, 0, 0, 0, 0, {INTEL_DRAM_DDR3, 1, false, false, 0, 0},
     {"CH2 DIMM size: 128 Gb, width: X8, ranks: 1, type: DDR3", "DRAM channels: 1"}, nullptr},
    {"bxt_type_conflict", 0x5a84, {{dram_dunit(0), 0x800093}, {dram_dunit(1), 0x1000093}}, 0, 0, 0, 0,
     {INTEL_DRAM_DDR4, 2, false, false, 0, 0},
     {"drm_WARN_ON(type != INTEL_DRAM_UNKNOWN && dram_info->type != INTEL_DRAM_UNKNOWN && dram_info->type != type)",
      "CH1 DIMM size: 64 Gb, width: X16, ranks: 2, type: DDR4"},
     nullptr},
    {"bxt_no_units", 0x5a84, {}, 0, 0, 0, 0, {INTEL_DRAM_UNKNOWN, 0, false, false, 0, 0},
     {"[drm] couldn't get memory information"}, "DRAM channels:"},
    // Graphics version 12: the firmware alone.
    {"tgl_firmware", 0x9a49, {}, 2, 4, 2, 3, {INTEL_DRAM_LPDDR5, 4, false, false, 2, 3},
     {"DRAM channels: 4", "Watermark level 0 adjustment needed: no"}, "DRAM type:"},
    // Before graphics version 9 nothing is read.
    {"hsw_not_probed", 0x0d22, {{dram_mad_type, 3}, {dram_mad_ch0, 0x8}}, 0, 0, 0, 0, {INTEL_DRAM_UNKNOWN, 0, false, false, 0, 0},
     {}, "DRAM"},
};

// Builds a machine from the row alone, so that the probe's inputs are the memory registers and the
// firmware's answers and nothing carries over from another row.
class DramProbe : public VyraTest, public testing::WithParamInterface<dram_case> {
protected:
    sim::machine_config config() override
    {
        const dram_case& c = GetParam();
        auto g = gpu_of(c.gpu, c.registers);
        g.pcode.dram_type = c.pcode_type;
        g.pcode.dram_channels = c.pcode_channels;
        // The probe is checked on how many points it counts, not on what they hold, so default
        // entries are enough here and for the PSF clocks.
        g.pcode.qgv.resize(c.qgv_points);
        g.pcode.psf_clocks.resize(c.psf_points);
        return pc_with(g, 0x9a14);
    }
};

}  // namespace

// Runs the DRAM probe by itself on a probed device and checks both its results and what it
// printed.
TEST_P(DramProbe, Golden)
{
    const dram_case& c = GetParam();
    run([&] {
        show_driver_debug();
        probe_now();
        // Marks the end of what probe_now has printed. The search below sees the text after this
        // point, so a line from device start-up can neither satisfy an expected line nor trip the
        // absent one.
        size_t from = board().size();
        // The probe reads hardware registers, so it runs with a runtime PM reference held around
        // the call.
        with_intel_rpm(&dev()->runtime_pm) intel_dram_probe(dev());
        const intel_dram_info& d = dev()->dram_info;
        EXPECT_EQ(d.type, c.expect.type);
        EXPECT_EQ(d.channel_count, c.expect.channels);
        EXPECT_EQ(d.symmetric, c.expect.symmetric);
        EXPECT_EQ(d.wm_level0_adjust, c.expect.wm_level0_adjust);
        EXPECT_EQ(d.qgv_point_count, c.expect.qgv_points);
        EXPECT_EQ(d.psf_gv_point_count, c.expect.psf_gv_points);
        std::string said = board().substr(from);
        size_t at = 0;
        for (const std::string& line : c.lines) {
            // The search starts where the last match ended, which enforces the order. When a line
            // is missing, at stays where it was, so the lines after it are still looked for and
            // each failure names its own line.
            size_t found = said.find(line, at);
            EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << said;
            if (found != std::string::npos)
                at = found + line.size();
        }
        if (c.absent)
            EXPECT_EQ(said.find(c.absent), std::string::npos) << said;
    });
}

// The row's name becomes the test's name, so it must be unique in the table and made of letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Dram, DramProbe, testing::ValuesIn(dram_cases),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {

// The type codes of one family's firmware: the index in types is the code. The two families share
// codes 0 and 3 but differ between them, code 1 being DDR3 on gen11 and DDR5 on gen12.
struct dram_code_case {
    const char* name;
    u16 gpu;
    std::vector<intel_dram_type> types;  // by code; codes past the last are unknown
    intel_dram_type kept;                // what an unknown code leaves
};

// The memory controller describes one DDR4 DIMM on channel 0 in both cases. On gen11 that result
// is there before the firmware is asked, so an unknown code leaves DDR4; gen12 takes nothing from
// the controller and stays unknown.
class DramFirmwareCodes : public VyraTest, public testing::WithParamInterface<dram_code_case> {
protected:
    sim::machine_config config() override
    {
        return pc_with(gpu_of(GetParam().gpu, {{dram_mad_type, 0}, {dram_mad_ch0, 0x8}}), 0x9a14);
    }
};

}  // namespace

TEST_P(DramFirmwareCodes, EachCodeGivesItsType)
{
    const dram_code_case& c = GetParam();
    run([&] {
        probe_now();
        // The scripted answer captures this variable by reference, so each turn of the loop below
        // changes what the firmware reports without a new script.
        u32 code = 0;
        gpu().script_pcode([&](u32 mbox, u32, u32) -> std::optional<sim::gpu::pcode_answer> {
            // Just this mailbox command gets a scripted answer; the script declines the others.
            if (mbox != 0xd)
                return std::nullopt;
            // The type code sits in the low four bits and the channel count above it: code 3 with
            // one channel is 0x13.
            return sim::gpu::pcode_answer{0, code | 1u << 4, 0};
        });
        // The loop runs one past the last known code on purpose. For gen11 it asks 0 to 4, and 4
        // is the unknown one; for gen12 the unknown one is 6.
        for (code = 0; code <= c.types.size(); code++) {
            // Clears the previous turn's result. Otherwise gen12's unknown code 6 would still show
            // the LPDDR3 left by code 5, and the comparison with kept would say nothing.
            dev()->dram_info = {};
            size_t from = board().size();
            with_intel_rpm(&dev()->runtime_pm) intel_dram_probe(dev());
            std::string said = board().substr(from);
            bool known = code < c.types.size();
            EXPECT_EQ(dev()->dram_info.type, known ? c.types[code] : c.kept) << "code " << code;
            // Checked both ways: the complaint must appear for the unknown code and must not
            // appear for a known one.
            EXPECT_EQ(said.find("Missing case (val & 0xf == " + std::to_string(code) + ")") != std::string::npos, !known)
                << "code " << code;
            // The channel count is compared for known codes alone; after an unknown code the test
            // makes no claim about it.
            if (known)
                EXPECT_EQ(dev()->dram_info.channel_count, 1u) << "code " << code;
        }
    });
}

INSTANTIATE_TEST_SUITE_P(
    Dram, DramFirmwareCodes,
    testing::Values(dram_code_case{"gen11", 0x8a52,
                                       {INTEL_DRAM_DDR4, INTEL_DRAM_DDR3, INTEL_DRAM_LPDDR3, INTEL_DRAM_LPDDR4},
                                   INTEL_DRAM_DDR4},  // the memory controller's
                    dram_code_case{"gen12", 0x9a49,
                                       {INTEL_DRAM_DDR4, INTEL_DRAM_DDR5, INTEL_DRAM_LPDDR5, INTEL_DRAM_LPDDR4,
                                        INTEL_DRAM_DDR3, INTEL_DRAM_LPDDR3},
                                   INTEL_DRAM_UNKNOWN}),
    [](const auto& info) { return std::string(info.param.name); });

namespace {

// In the version 9 rows the fields are codes, not plain numbers. Ways code 1 is 8 ways, and 3 and
// 7 are both 16; sets code 0 is one set, and 2 and 3 are both two. So 4 banks with ways code 3 and
// sets code 3 give 4 x 16 x 2 = 128 MB. Bit 0 is the enable: without it the size stays 0 whatever
// the other fields say.
struct edram_case {
    const char* name;
    u16 gpu;
    u32 cap;  // the capability register
    u32 mb;
};

// Size from graphics version 9: banks (bits 1-4) x ways (bits 5-7) x sets (bits 8-9).
const edram_case edram_cases[] = {
    {"skl_2_banks_8_ways_2_sets", 0x1926, 0x1 | 2 << 1 | 1 << 5 | 2 << 8, 32},
    {"skl_4_banks_16_ways_2_sets", 0x1926, 0x1 | 4 << 1 | 3 << 5 | 3 << 8, 128},
    {"skl_ways_code_above_3", 0x1926, 0x1 | 1 << 1 | 7 << 5 | 0 << 8, 16},
    {"skl_not_enabled", 0x1926, 4 << 1 | 3 << 5, 0},
    {"hsw_fixed_size", 0x0d22, 0x1, 128},
    {"ivb_never_read", 0x0162, 0x1, 0},
};

class Edram : public VyraTest, public testing::WithParamInterface<edram_case> {
protected:
    // Plants the row's capability word at the register's offset before the machine starts.
    sim::machine_config config() override
    {
        return pc_with(gpu_of(GetParam().gpu, {{0x120010, GetParam().cap}}), 0x9a14);
    }
};

}  // namespace

// Checks the stored size and the announcement together, since a size of 0 must also be silent.
TEST_P(Edram, SizeFromTheCapabilities)
{
    const edram_case& c = GetParam();
    run([&] {
        probe_now();
        with_intel_rpm(&dev()->runtime_pm) intel_edram_probe(dev());
        EXPECT_EQ(dev()->edram_mb, c.mb);
        EXPECT_EQ(board_has("[drm] Found " + std::to_string(c.mb) + "MB of eDRAM"), c.mb != 0) << board();
        // Wider than the check above, which for a size of 0 would look just for the text "Found
        // 0MB": this one rejects an announcement of any size.
        EXPECT_EQ(board_has("of eDRAM"), c.mb != 0);
    });
}

INSTANTIATE_TEST_SUITE_P(Dram, Edram, testing::ValuesIn(edram_cases),
                         [](const auto& info) { return std::string(info.param.name); });
