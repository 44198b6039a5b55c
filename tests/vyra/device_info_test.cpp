// The platform table, the device descriptions and the PCI id table.
#include "info_flags.h"

#include "support/sim_test.h"

#include "host/board.h"

#include "drivers/gpu/drm/vyra/intel_device_info.h"
#include "drivers/gpu/drm/vyra/vyra_pci_ids.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using namespace vmod;

namespace {

// Turns a row's driver_data back into the record it selects. The table keeps the record's address
// as an integer, so two rows share a record exactly when these pointers are equal, and the tests
// below compare addresses, not contents.
const device_info_record* row_info(const pci_id_row& row)
{
    return reinterpret_cast<const device_info_record*>(row.driver_data);
}

// Every record with the number of table rows that select it, newest first.
struct record_case {
    // The macro's text form of the record's identifier. It serves only to label failures.
    const char* name;
    const device_info_record* info;
    // How many rows of the PCI id table must carry this record's address, whether they stand
    // together or apart.
    int rows;
};

// Writes the identifier once and gets both its text and its address from it, so a failure label
// can't drift from the record under test. It is undefined again right after the list.
#define RECORD(r, n) {#r, &r, n}
// The row counts add up to 300, the size of the table without its end row. A new record needs a
// line here, and a new device id needs its record's count raised, or
// RowsPerRecordMatchTheRecordList fails. EveryRecordKeepsTheCommonRules walks the same list, so a
// record left out here also escapes those rules.
const record_case records[] = {
    RECORD(alderlake_p_info, 18),
    RECORD(alderlake_s_info, 10),
    RECORD(rocketlake_info, 6),
    RECORD(tigerlake_info, 11),
    RECORD(jasperlake_info, 5),
    RECORD(elkhartlake_info, 5),
    RECORD(icelake_info, 15),
    RECORD(cometlake_gt2_info, 10),
    RECORD(cometlake_gt1_info, 7),
    RECORD(coffeelake_gt3_info, 5),
    RECORD(coffeelake_gt2_info, 11),
    RECORD(coffeelake_gt1_info, 6),
    RECORD(kabylake_gt3_info, 4),
    RECORD(kabylake_gt2_info, 10),
    RECORD(kabylake_gt1_info, 8),
    RECORD(geminilake_info, 2),
    RECORD(broxton_info, 5),
    RECORD(skylake_gt4_info, 4),
    RECORD(skylake_gt3_info, 6),
    RECORD(skylake_gt2_info, 7),
    RECORD(skylake_gt1_info, 8),
    RECORD(cherryview_info, 4),
    RECORD(broadwell_gt3_info, 6),
    RECORD(broadwell_gt3_one_vcs_info, 6),
    RECORD(broadwell_gt2_info, 6),
    RECORD(broadwell_gt1_info, 6),
    RECORD(haswell_gt3_info, 20),
    RECORD(haswell_gt2_info, 20),
    RECORD(haswell_gt1_info, 20),
    RECORD(valleyview_info, 4),
    RECORD(ivybridge_no_display_info, 1),
    RECORD(ivybridge_m_gt2_info, 1),
    RECORD(ivybridge_m_gt1_info, 1),
    RECORD(ivybridge_d_gt2_info, 2),
    RECORD(ivybridge_d_gt1_info, 2),
    RECORD(sandybridge_m_gt2_info, 2),
    RECORD(sandybridge_m_gt1_info, 1),
    RECORD(sandybridge_d_gt2_info, 2),
    RECORD(sandybridge_d_gt1_info, 2),
    RECORD(ironlake_m_info, 1),
    RECORD(ironlake_d_info, 1),
    RECORD(gm45_info, 1),
    RECORD(g45_info, 6),
    RECORD(i965gm_info, 2),
    RECORD(i965g_info, 4),
    RECORD(pineview_m_info, 1),
    RECORD(pineview_d_info, 1),
    RECORD(g33_info, 3),
    RECORD(i945gm_info, 2),
    RECORD(i945g_info, 1),
    RECORD(vyragm_info, 1),
    RECORD(vyrag_info, 2),
    RECORD(i865g_info, 1),
    RECORD(i85x_info, 2),
    RECORD(i845g_info, 1),
    RECORD(i830_info, 1),
};
#undef RECORD

// The table's rows in order, as runs of device ids per record.
struct id_run {
    // The record that all ids of this run must select. A record may own several runs:
    // coffeelake_gt1_info has three, of 3, 1 and 2 ids, which make up the 6 rows counted for it
    // above.
    const device_info_record* info;
    // Device ids as hex words without a prefix, split at white space by parse_ids.
    const char* ids;
};

// Both the order of the runs and the order of ids inside a run are checked against the table, so a
// new id goes at the place its row has there. Where a string spans several literals, the blank at
// the end of each part matters: without it the last id of one part and the first of the next would
// join into one word. Id 016a stands here twice, first for the record without display and later
// for the desktop GT2.
const id_run id_runs[] = {
    {&i830_info, "3577"},
    {&i845g_info, "2562"},
    {&i85x_info, "3582 358e"},
    {&i865g_info, "2572"},
    {&vyrag_info, "2582 258a"},
    {&vyragm_info, "2592"},
    {&i945g_info, "2772"},
    {&i945gm_info, "27a2 27ae"},
    {&i965g_info, "2972 2982 2992 29a2"},
    {&g33_info, "29b2 29c2 29d2"},
    {&i965gm_info, "2a02 2a12"},
    {&gm45_info, "2a42"},
    {&g45_info, "2e02 2e12 2e22 2e32 2e42 2e92"},
    {&pineview_d_info, "a001"},
    {&pineview_m_info, "a011"},
    {&ironlake_d_info, "0042"},
    {&ironlake_m_info, "0046"},
    {&sandybridge_d_gt1_info, "0102 010a"},
    {&sandybridge_d_gt2_info, "0112 0122"},
    {&sandybridge_m_gt1_info, "0106"},
    {&sandybridge_m_gt2_info, "0116 0126"},
    {&ivybridge_no_display_info, "016a"},
    {&ivybridge_m_gt1_info, "0156"},
    {&ivybridge_m_gt2_info, "0166"},
    {&ivybridge_d_gt1_info, "0152 015a"},
    {&ivybridge_d_gt2_info, "0162 016a"},
    {&haswell_gt1_info,
     "0a02 0a06 0a0a 0a0b 0a0e 0402 0406 040a 040b 040e "
     "0c02 0c06 0c0a 0c0b 0c0e 0d02 0d06 0d0a 0d0b 0d0e"},
    {&haswell_gt2_info,
     "0a12 0a16 0a1a 0a1b 0a1e 0412 0416 041a 041b 041e "
     "0c12 0c16 0c1a 0c1b 0c1e 0d12 0d16 0d1a 0d1b 0d1e"},
    {&haswell_gt3_info,
     "0a22 0a26 0a2a 0a2b 0a2e 0422 0426 042a 042b 042e "
     "0c22 0c26 0c2a 0c2b 0c2e 0d22 0d26 0d2a 0d2b 0d2e"},
    {&valleyview_info, "0f30 0f31 0f32 0f33"},
    {&broadwell_gt1_info, "1606 160b 160e 1602 160a 160d"},
    {&broadwell_gt2_info, "1616 161b 161e 1612 161a 161d"},
    {&broadwell_gt3_info, "1626 162b 162e 1622 162a 162d"},
    {&broadwell_gt3_one_vcs_info, "1636 163b 163e 1632 163a 163d"},
    {&cherryview_info, "22b0 22b1 22b2 22b3"},
    {&skylake_gt1_info, "1906 1913 190e 1915 1902 190a 190b 1917"},
    {&skylake_gt2_info, "1916 1921 191e 1912 191a 191b 191d"},
    {&skylake_gt3_info, "1923 1926 1927 192a 192b 192d"},
    {&skylake_gt4_info, "1932 193a 193b 193d"},
    {&broxton_info, "0a84 1a84 1a85 5a84 5a85"},
    {&geminilake_info, "3184 3185"},
    {&kabylake_gt1_info, "5906 5913 590e 5915 5902 5908 590a 590b"},
    {&kabylake_gt2_info, "5916 5921 591e 5912 5917 591a 591b 591d"},
    {&kabylake_gt3_info, "5926 5923 5927 593b"},
    {&kabylake_gt2_info, "591c 87c0"},
    {&coffeelake_gt1_info, "3e90 3e93 3e99"},
    {&coffeelake_gt2_info, "3e91 3e92 3e96 3e98 3e9a"},
    {&coffeelake_gt1_info, "3e9c"},
    {&coffeelake_gt2_info, "3e94 3e9b 3ea9"},
    {&coffeelake_gt3_info, "3ea5 3ea6 3ea7 3ea8"},
    {&coffeelake_gt1_info, "3ea1 3ea4"},
    {&coffeelake_gt2_info, "3ea0 3ea3 87ca"},
    {&coffeelake_gt3_info, "3ea2"},
    {&cometlake_gt1_info, "9ba2 9ba4 9ba5 9ba8"},
    {&cometlake_gt2_info, "9bc2 9bc4 9bc5 9bc6 9bc8 9be6 9bf6"},
    {&cometlake_gt1_info, "9b21 9baa 9bac"},
    {&cometlake_gt2_info, "9b41 9bca 9bcc"},
    {&icelake_info, "8a50 8a52 8a53 8a54 8a56 8a57 8a58 8a59 8a5a 8a5b 8a5c 8a70 8a71 8a51 8a5d"},
    {&elkhartlake_info, "4541 4551 4555 4557 4571"},
    {&jasperlake_info, "4e51 4e55 4e57 4e61 4e71"},
    {&tigerlake_info, "9a60 9a68 9a70 9a40 9a49 9a59 9a78 9ac0 9ac9 9ad9 9af8"},
    {&rocketlake_info, "4c80 4c8a 4c8b 4c8c 4c90 4c9a"},
    {&alderlake_s_info, "4680 4681 4682 4683 4688 4689 4690 4691 4692 4693"},
    {&alderlake_p_info,
     "46a0 46a1 46a2 46a3 46a6 46a8 46aa 462a 4626 "
     "4628 46b0 46b1 46b2 46b3 46c0 46c1 46c2 46c3"},
};

// Splits the text at white space and reads each word as base 16, keeping order and duplicates.
// "3582 358e" gives {0x3582, 0x358e}; an empty text gives no ids. A word that doesn't start with a
// hex digit would become 0 and then fail the comparison with the table's row.
std::vector<u32> parse_ids(const char* text)
{
    std::vector<u32> ids;
    std::istringstream in(text);
    std::string word;
    while (in >> word)
        ids.push_back(static_cast<u32>(std::strtoul(word.c_str(), nullptr, 16)));
    return ids;
}

// Finds the first row with exactly these two values, or returns -1. Here pci_any_id is compared as
// a plain value, not as a wildcard: asking for it finds the row that is open to any board and
// skips the board-specific one. For the matching a real device would get, see first_match.
int row_index(u32 device, u32 subvendor)
{
    for (usize i = 0; i < vyra_pci_id_count; i++)
        if (vyra_pci_id_table[i].device == device && vyra_pci_id_table[i].subvendor == subvendor)
            return static_cast<int>(i);
    return -1;
}

}  // namespace

TEST(PciIdTable, HoldsThreeHundredDisplayRowsThenTheEndRow)
{
    // Counts with the walk that first_match also uses: a row ends the table when its vendor,
    // subvendor and class mask are all zero. This ties the end row to vyra_pci_id_count, which the
    // other tests use as their bound.
    usize rows = 0;
    for (const pci_id_row* r = vyra_pci_id_table; r->vendor || r->subvendor || r->class_mask; r++)
        rows++;
    EXPECT_EQ(rows, 300u);

    // The row after the last counted one must be zero in full, not just in the three fields that
    // stop the walk. The array therefore holds one entry more than vyra_pci_id_count.
    const pci_id_row zero{};
    EXPECT_EQ(std::memcmp(&vyra_pci_id_table[vyra_pci_id_count], &zero, sizeof(zero)), 0);

    for (usize i = 0; i < vyra_pci_id_count; i++) {
        // The device id goes into the trace because the checks below are the same for all rows and
        // would not tell which one failed.
        const pci_id_row& r = vyra_pci_id_table[i];
        SCOPED_TRACE(testing::Message() << "row " << i << " device 0x" << std::hex << r.device);
        EXPECT_EQ(r.vendor, 0x8086u);
        EXPECT_EQ(r.class_code, 0x030000u);
        // The mask keeps only the top byte of the class, so a row accepts any display sub-class:
        // 0x038000 matches as well as 0x030000.
        EXPECT_EQ(r.class_mask, 0xff0000u);
        EXPECT_EQ(r.flags, 0u);
        // A zero here would make row_info return a null pointer, which later tests dereference.
        EXPECT_NE(r.driver_data, 0u);
        // The one board-specific row is recognised by its device id together with a fixed
        // subvendor. The second 016a row has pci_any_id there and so falls to the general branch,
        // like the rest of the table.
        if (r.device == 0x016a && r.subvendor != pci_any_id) {
            EXPECT_EQ(r.subvendor, 0x152du);
            EXPECT_EQ(r.subdevice, 0x8990u);
        } else {
            EXPECT_EQ(r.subvendor, pci_any_id);
            EXPECT_EQ(r.subdevice, pci_any_id);
        }
    }
}

TEST(PciIdTable, ListsEveryDeviceInOrderWithItsRecord)
{
    // Runs on across all runs, so it is the table row that the next listed id must match.
    usize i = 0;
    for (const id_run& run : id_runs) {
        for (u32 id : parse_ids(run.ids)) {
            // Ends the test if the lists hold more ids than the table, before a row past the
            // counted ones is read.
            ASSERT_LT(i, vyra_pci_id_count);
            SCOPED_TRACE(testing::Message() << "row " << i << " device 0x" << std::hex << id);
            EXPECT_EQ(vyra_pci_id_table[i].device, id);
            EXPECT_EQ(row_info(vyra_pci_id_table[i]), run.info);
            i++;
        }
    }
    // Catches the opposite case, a table with rows that the lists don't name. Without it, rows
    // added at the end would go unnoticed.
    EXPECT_EQ(i, vyra_pci_id_count);
}

TEST(PciIdTable, RowsPerRecordMatchTheRecordList)
{
    std::map<const device_info_record*, int> counts;
    // The map's operator[] starts a new key at 0, so the first row of a record brings its count to
    // 1.
    for (usize i = 0; i < vyra_pci_id_count; i++)
        counts[row_info(vyra_pci_id_table[i])]++;

    int total = 0;
    for (const record_case& c : records) {
        // A listed record without any row is entered here with count 0 and fails against its
        // expected number. After this loop the map holds a key for each listed record.
        EXPECT_EQ(counts[c.info], c.rows) << c.name;
        total += c.rows;
    }
    EXPECT_EQ(total, 300);
    // No row points anywhere but at one of the records.
    EXPECT_EQ(counts.size(), std::size(records));
}

TEST(PciIdTable, DeviceIdsAreUniqueExceptTheHeadlessIvybridge)
{
    std::map<u32, int> seen;
    for (usize i = 0; i < vyra_pci_id_count; i++)
        seen[vyra_pci_id_table[i].device]++;
    // 300 rows with one id used twice leave 299 different ids.
    EXPECT_EQ(seen.size(), 299u);
    for (const auto& [id, n] : seen)
        EXPECT_EQ(n, id == 0x016a ? 2 : 1) << std::hex << id;

    // The first match wins: the board-specific row must come first.
    int headless = row_index(0x016a, 0x152d);
    // The same device id, but the row open to any board. Passing pci_any_id selects it because
    // row_index compares it literally.
    int desktop = row_index(0x016a, pci_any_id);
    // Both must be found before they are used as indexes below, since row_index reports a missing
    // row as -1.
    ASSERT_GE(headless, 0);
    ASSERT_GE(desktop, 0);
    // With the order reversed, the open row would match the headless board too and give it a
    // record with display pipes.
    EXPECT_LT(headless, desktop);
    EXPECT_EQ(row_info(vyra_pci_id_table[headless]), &ivybridge_no_display_info);
    EXPECT_EQ(row_info(vyra_pci_id_table[desktop]), &ivybridge_d_gt2_info);
}

// The bus service's rule: the first row whose id words are equal or any,
// and whose masked class agrees.
namespace {

// One imagined device as the bus would report it. The id fields are concrete values, because
// wildcards are honoured on the table's side only.
struct probe_case {
    const char* what;
    u32 vendor, device, subvendor, subdevice, class_code;
    // The record that must be chosen, or null where no row may match.
    const device_info_record* expected;
};

// Walks the table from the start and returns at the first row that fits, so the result depends on
// row order. If the end row is reached, no row fitted and the result is null.
const device_info_record* first_match(const probe_case& d)
{
    auto ok = [](u32 want, u32 have) { return want == pci_any_id || want == have; };
    for (const pci_id_row* r = vyra_pci_id_table; r->vendor || r->subvendor || r->class_mask; r++) {
        // The class test takes the bits that differ and keeps those under the mask. For class
        // 0x038000 against 0x030000 the difference is 0x008000, which the mask 0xff0000 clears, so
        // the row fits. For 0x060000 the difference is 0x050000, which survives, so it doesn't.
        if (ok(r->vendor, d.vendor) && ok(r->device, d.device) && ok(r->subvendor, d.subvendor) &&
            ok(r->subdevice, d.subdevice) && ((r->class_code ^ d.class_code) & r->class_mask) == 0)
            return row_info(*r);
    }
    return nullptr;
}

// The first three cases share device 016a. Only the pair 152d and 8990 takes the headless record;
// with 8991 the subvendor still agrees but the subdevice doesn't, so the walk goes on to the
// desktop row. The last three must find nothing, for a wrong class, a wrong vendor and a device id
// that has no row.
const probe_case probe_cases[] = {
    {"headless board", 0x8086, 0x016a, 0x152d, 0x8990, 0x030000, &ivybridge_no_display_info},
    {"same vendor, other board", 0x8086, 0x016a, 0x152d, 0x8991, 0x030000, &ivybridge_d_gt2_info},
    {"any other 016a", 0x8086, 0x016a, 0x17aa, 0x21f3, 0x030000, &ivybridge_d_gt2_info},
    {"other display sub-class", 0x8086, 0x0a0e, 0x1028, 0x0001, 0x038000, &haswell_gt1_info},
    {"newest", 0x8086, 0x46c3, 0, 0, 0x030000, &alderlake_p_info},
    {"oldest", 0x8086, 0x3577, 0, 0, 0x030000, &i830_info},
    {"not a display controller", 0x8086, 0x3577, 0, 0, 0x060000, nullptr},
    {"other vendor", 0x10de, 0x3577, 0, 0, 0x030000, nullptr},
    {"discrete part", 0x8086, 0x4905, 0, 0, 0x030000, nullptr},
};

}  // namespace

TEST(PciIdTable, FirstMatchingRowSelectsTheRecord)
{
    // Each case runs even after a failure, with its description in the message.
    for (const probe_case& c : probe_cases)
        EXPECT_EQ(first_match(c), c.expected) << c.what;
}

namespace {

// Expected contents of one record, filled by position in the tables below. A field added or moved
// here shifts the meaning of the values after it in every sample, and neighbouring integer fields
// would take them without an error.
struct sample_case {
    const char* name;
    const device_info_record* info;
    intel_platform platform;
    u8 gt;
    u8 graphics_ver;
    u8 media_ver;
    u8 display_ver;
    u32 engine_mask;
    u32 dma_mask_size;
    intel_ppgtt_type ppgtt_type;
    u32 ppgtt_size;
    u32 page_sizes;
    u32 display_mmio_offset;
    // In pipe_mask bit n stands for pipe n, the way EveryRecordKeepsTheCommonRules reads it: 0x7
    // is the first three pipes, 0xf is four, and 0 is a part without display.
    u8 pipe_mask, transcoder_mask, abox_mask;
    u16 dbuf_size;
    u8 dbuf_slice_mask;
    u32 luts[4];  // degamma size, gamma size, degamma checks, gamma checks
    // The names of the set flags, separated by single blanks, in the order in which the helper
    // lists them. The text is compared as a whole, so a flag that is set but not named here fails
    // as well as one that is missing.
    const char* flags;
    const char* display_flags;
};

// A selection, not the full list: it takes records from the oldest to the newest and includes the
// odd ones, such as the part without display and the two low-power parts whose display registers
// sit at 0x180000. Records that aren't here are covered only by the common rules and by the id and
// layout tests.
const sample_case samples[] = {
    {"ALDERLAKE_P", &alderlake_p_info, INTEL_ALDERLAKE_P, 0, 12, 12, 13, 0x417, 39, INTEL_PPGTT_FULL, 48, 0x211000,
     0, 0xf, 0xf, 0x3, 4096, 0xf, {0, 0, 0, 0},
     "require_force_probe has_64bit_reloc has_reset_engine has_global_mocs has_gt_uc has_llc "
     "has_logical_ring_contexts has_logical_ring_elsq has_rc6 has_rps has_runtime_pm",
     "has_cdclk_crawl has_dmc has_ddi has_dp_mst has_dsb has_dsc has_fbc has_fpga_dbg has_hotplug has_ipc "
     "has_modular_fia has_psr"},
    {"ALDERLAKE_S", &alderlake_s_info, INTEL_ALDERLAKE_S, 0, 12, 12, 12, 0x417, 39, INTEL_PPGTT_FULL, 48, 0x211000,
     0, 0xf, 0x6f, 0x6, 2048, 0x3, {33, 262145, 0, 0},
     "require_force_probe has_64bit_reloc has_reset_engine has_global_mocs has_gt_uc has_llc "
     "has_logical_ring_contexts has_logical_ring_elsq has_rc6 has_rps has_runtime_pm",
     "has_dmc has_ddi has_dp_mst has_dsc has_fbc has_fpga_dbg has_hotplug has_hti has_ipc has_psr"},
    {"TIGERLAKE", &tigerlake_info, INTEL_TIGERLAKE, 0, 12, 12, 12, 0x417, 39, INTEL_PPGTT_FULL, 48, 0x211000,
     0, 0xf, 0x6f, 0x6, 2048, 0x3, {33, 262145, 0, 0},
     "has_64bit_reloc has_reset_engine has_global_mocs has_gt_uc has_llc has_logical_ring_contexts "
     "has_logical_ring_elsq has_rc6 has_rps has_runtime_pm",
     "has_dmc has_ddi has_dp_mst has_dsc has_fbc has_fpga_dbg has_hotplug has_ipc has_modular_fia has_psr "
     "has_psr_hw_tracking"},
    {"JASPERLAKE", &jasperlake_info, INTEL_JASPERLAKE, 0, 11, 11, 11, 0x407, 39, INTEL_PPGTT_FULL, 36, 0x211000,
     0, 0x7, 0x77, 0x1, 2048, 0x3, {33, 262145, 0, 0},
     "has_64bit_reloc has_reset_engine has_gt_uc has_llc has_logical_ring_contexts has_logical_ring_elsq "
     "has_rc6 has_rps has_runtime_pm",
     "has_dmc has_ddi has_dp_mst has_dsc has_fbc has_fpga_dbg has_hotplug has_ipc has_psr has_psr_hw_tracking"},
    {"COFFEELAKE GT3", &coffeelake_gt3_info, INTEL_COFFEELAKE, 3, 9, 9, 9, 0x40f, 39, INTEL_PPGTT_FULL, 48,
     0x11000, 0, 0x7, 0x17, 0, 892, 0x1, {1024, 1024, 0, 0},
     "has_64bit_reloc has_reset_engine has_gt_uc has_llc has_logical_ring_contexts has_rc6 has_rps "
     "has_runtime_pm has_coherent_ggtt",
     "has_dmc has_ddi has_dp_mst has_fbc has_fpga_dbg has_hotplug has_ipc has_psr has_psr_hw_tracking"},
    // Display version 10 on a version-9 GT.
    {"GEMINILAKE", &geminilake_info, INTEL_GEMINILAKE, 0, 9, 9, 10, 0x407, 39, INTEL_PPGTT_FULL, 48, 0x11000,
     0, 0x7, 0x77, 0, 1020, 0x1, {33, 1024, 3, 0},
     "is_lp has_64bit_reloc has_reset_engine has_gt_uc has_logical_ring_contexts has_rc6 has_rps "
     "has_runtime_pm has_snoop",
     "has_dmc has_ddi has_dp_mst has_fbc has_fpga_dbg has_hotplug has_ipc has_psr has_psr_hw_tracking"},
    {"CHERRYVIEW", &cherryview_info, INTEL_CHERRYVIEW, 0, 8, 8, 8, 0x407, 39, INTEL_PPGTT_FULL, 32, 0x1000,
     0x180000, 0x7, 0x7, 0, 0, 0, {65, 257, 2, 2},
     "is_lp has_64bit_reloc has_reset_engine has_logical_ring_contexts has_rc6 has_rps has_runtime_pm has_snoop",
     "has_gmch has_hotplug"},
    // The two GT3 records differ only in the engine mask.
    {"BROADWELL GT3", &broadwell_gt3_info, INTEL_BROADWELL, 3, 8, 8, 8, 0x40f, 39, INTEL_PPGTT_FULL, 48, 0x1000,
     0, 0x7, 0x17, 0, 0, 0, {1024, 1024, 0, 0},
     "has_64bit_reloc has_reset_engine has_llc has_logical_ring_contexts has_rc6 has_rps has_runtime_pm "
     "has_coherent_ggtt",
     "has_ddi has_dp_mst has_fbc has_fpga_dbg has_hotplug has_psr has_psr_hw_tracking"},
    {"BROADWELL GT3, one VCS", &broadwell_gt3_one_vcs_info, INTEL_BROADWELL, 3, 8, 8, 8, 0x407, 39,
     INTEL_PPGTT_FULL, 48, 0x1000, 0, 0x7, 0x17, 0, 0, 0, {1024, 1024, 0, 0},
     "has_64bit_reloc has_reset_engine has_llc has_logical_ring_contexts has_rc6 has_rps has_runtime_pm "
     "has_coherent_ggtt",
     "has_ddi has_dp_mst has_fbc has_fpga_dbg has_hotplug has_psr has_psr_hw_tracking"},
    {"HASWELL GT1", &haswell_gt1_info, INTEL_HASWELL, 1, 7, 7, 7, 0x407, 40, INTEL_PPGTT_ALIASING, 31, 0x1000,
     0, 0x7, 0x17, 0, 0, 0, {1024, 1024, 0, 0},
     "has_reset_engine has_l3_dpf has_llc has_rc6 has_rps has_runtime_pm has_coherent_ggtt",
     "has_ddi has_dp_mst has_fbc has_fpga_dbg has_hotplug has_psr has_psr_hw_tracking"},
    {"VALLEYVIEW", &valleyview_info, INTEL_VALLEYVIEW, 0, 7, 7, 7, 0x7, 40, INTEL_PPGTT_ALIASING, 31, 0x1000,
     0x180000, 0x3, 0x3, 0, 0, 0, {0, 129, 0, 2},
     "is_lp has_reset_engine has_rc6 has_rps has_runtime_pm has_snoop", "has_gmch has_hotplug"},
    {"IVYBRIDGE without display", &ivybridge_no_display_info, INTEL_IVYBRIDGE, 2, 7, 7, 7, 0x7, 40,
     INTEL_PPGTT_ALIASING, 31, 0x1000, 0, 0, 0, 0, 0, 0, {1024, 1024, 0, 0},
     "has_reset_engine has_l3_dpf has_llc has_rc6 has_rc6p has_rps has_coherent_ggtt", "has_fbc has_hotplug"},
    {"IVYBRIDGE mobile GT1", &ivybridge_m_gt1_info, INTEL_IVYBRIDGE, 1, 7, 7, 7, 0x7, 40, INTEL_PPGTT_ALIASING,
     31, 0x1000, 0, 0x7, 0x7, 0, 0, 0, {1024, 1024, 0, 0},
     "is_mobile has_reset_engine has_l3_dpf has_llc has_rc6 has_rc6p has_rps has_coherent_ggtt",
     "has_fbc has_hotplug"},
    {"SANDYBRIDGE desktop GT1", &sandybridge_d_gt1_info, INTEL_SANDYBRIDGE, 1, 6, 6, 6, 0x7, 40,
     INTEL_PPGTT_ALIASING, 31, 0x1000, 0, 0x3, 0x3, 0, 0, 0, {0, 1024, 0, 0},
     "has_llc has_rc6 has_rps has_coherent_ggtt", "has_fbc has_hotplug"},
    {"IRONLAKE desktop", &ironlake_d_info, INTEL_IRONLAKE, 0, 5, 5, 5, 0x5, 36, INTEL_PPGTT_NONE, 0, 0x1000, 0,
     0x3, 0x3, 0, 0, 0, {0, 1024, 0, 0}, "has_snoop has_coherent_ggtt", "has_hotplug"},
    {"I965GM", &i965gm_info, INTEL_I965GM, 0, 4, 4, 4, 0x1, 36, INTEL_PPGTT_NONE, 0, 0x1000, 0, 0x3, 0x3, 0, 0,
     0, {0, 129, 0, 2}, "is_mobile gpu_reset_clobbers_display has_coherent_ggtt hws_needs_physical",
     "has_fbc has_gmch has_hotplug has_overlay supports_tv"},
    {"VYRAGM", &vyragm_info, INTEL_VYRAGM, 0, 3, 3, 3, 0x1, 32, INTEL_PPGTT_NONE, 0, 0x1000, 0, 0x3, 0x3, 0, 0, 0,
     {0, 256, 0, 0},
     "is_mobile gpu_reset_clobbers_display has_snoop has_coherent_ggtt unfenced_needs_alignment "
     "hws_needs_physical",
     "cursor_needs_physical has_fbc has_gmch has_overlay overlay_needs_physical supports_tv"},
    {"I85X", &i85x_info, INTEL_I85X, 0, 2, 2, 2, 0x1, 32, INTEL_PPGTT_NONE, 0, 0x1000, 0, 0x3, 0x3, 0, 0, 0,
     {0, 256, 0, 0}, "is_mobile gpu_reset_clobbers_display has_snoop unfenced_needs_alignment hws_needs_physical",
     "cursor_needs_physical has_fbc has_gmch has_overlay overlay_needs_physical"},
    {"I830", &i830_info, INTEL_I830, 0, 2, 2, 2, 0x1, 32, INTEL_PPGTT_NONE, 0, 0x1000, 0, 0x3, 0x3, 0, 0, 0,
     {0, 256, 0, 0}, "is_mobile gpu_reset_clobbers_display has_snoop unfenced_needs_alignment hws_needs_physical",
     "cursor_needs_physical has_gmch has_overlay overlay_needs_physical"},
};

}  // namespace

TEST(DeviceInfo, SampleRecordsHoldTheirTableValues)
{
    for (const sample_case& c : samples) {
        SCOPED_TRACE(c.name);
        // The checks compare the static record itself, before any change a driver load could make
        // to a copy of it.
        const device_info_record& r = *c.info;
        EXPECT_EQ(r.platform, c.platform);
        EXPECT_EQ(r.gt, c.gt);
        EXPECT_EQ(r.graphics_ver, c.graphics_ver);
        EXPECT_EQ(r.media_ver, c.media_ver);
        // Checked apart from the graphics version because the two can differ: GEMINILAKE has 9 and
        // 10, ALDERLAKE_P 12 and 13.
        EXPECT_EQ(r.display.ver, c.display_ver);
        EXPECT_EQ(r.engine_mask, c.engine_mask);
        EXPECT_EQ(r.dma_mask_size, c.dma_mask_size);
        EXPECT_EQ(r.ppgtt_type, c.ppgtt_type);
        EXPECT_EQ(r.ppgtt_size, c.ppgtt_size);
        EXPECT_EQ(r.page_sizes, c.page_sizes);
        EXPECT_EQ(r.display_mmio_offset, c.display_mmio_offset);
        EXPECT_EQ(r.pipe_mask, c.pipe_mask);
        EXPECT_EQ(r.transcoder_mask, c.transcoder_mask);
        EXPECT_EQ(r.abox_mask, c.abox_mask);
        EXPECT_EQ(r.dbuf.size, c.dbuf_size);
        EXPECT_EQ(r.dbuf.slice_mask, c.dbuf_slice_mask);
        EXPECT_EQ(r.color.degamma_lut_size, c.luts[0]);
        EXPECT_EQ(r.color.gamma_lut_size, c.luts[1]);
        EXPECT_EQ(r.color.degamma_lut_checks, c.luts[2]);
        EXPECT_EQ(r.color.gamma_lut_checks, c.luts[3]);
        // One comparison covers the whole set of flags, and a failure prints both lists side by
        // side.
        EXPECT_EQ(general_flags(r), c.flags);
        EXPECT_EQ(display_flags(r), c.display_flags);
    }
}

TEST(DeviceInfo, BroadwellGt3RecordsDifferOnlyInTheEngineMask)
{
    // Works on copies, because the engine mask is overwritten below and the records are shared by
    // the other tests.
    device_info_record a = broadwell_gt3_info;
    device_info_record b = broadwell_gt3_one_vcs_info;
    // The masks differ in one bit: 0x40f without 0x008 is 0x407.
    EXPECT_EQ(a.engine_mask, 0x40fu);
    EXPECT_EQ(b.engine_mask, 0x407u);
    // With the one permitted difference levelled, the byte comparison must find the rest equal. It
    // also covers fields added to the record later, without a change here.
    a.engine_mask = b.engine_mask = 0;
    EXPECT_EQ(std::memcmp(&a, &b, sizeof(a)), 0);
}

// Register block layouts, by transcoder A, B, C, D, EDP, DSI A, DSI C and
// cursor by pipe A-D.
namespace {

struct layout_case {
    const char* name;
    const device_info_record* info;
    // An entry of 0 means that the record gives no register block for that transcoder.
    s32 pipe[7];
    s32 trans[7];
    s32 cursor[4];
};

// One record stands for each layout. The offsets can't be worked out from the index: for
// cherryview the third pipe block is at 0x74000 where a step of 0x1000 would give 0x72000, and its
// cursors are 0x40 and then 0x20 apart. L7 uses the record without display, which keeps its
// offsets although its pipe mask is 0.
const layout_case layouts[] = {
    {"L1", &alderlake_p_info,
     {0x70000, 0x71000, 0x72000, 0x73000, 0, 0, 0},
     {0x60000, 0x61000, 0x62000, 0x63000, 0, 0, 0},
     {0x70080, 0x71080, 0x72080, 0x73080}},
    {"L2", &rocketlake_info,
     {0x70000, 0x71000, 0x72000, 0x73000, 0, 0x7b000, 0x7b800},
     {0x60000, 0x61000, 0x62000, 0x63000, 0, 0x6b000, 0x6b800},
     {0x70080, 0x71080, 0x72080, 0x73080}},
    {"L3", &icelake_info,
     {0x70000, 0x71000, 0x72000, 0, 0x7f000, 0x7b000, 0x7b800},
     {0x60000, 0x61000, 0x62000, 0, 0x6f000, 0x6b000, 0x6b800},
     {0x70080, 0x71080, 0x72080, 0}},
    {"L4", &haswell_gt2_info,
     {0x70000, 0x71000, 0x72000, 0, 0x7f000, 0, 0},
     {0x60000, 0x61000, 0x62000, 0, 0x6f000, 0, 0},
     {0x70080, 0x71080, 0x72080, 0}},
    {"L5", &cherryview_info,
     {0x70000, 0x71000, 0x74000, 0, 0, 0, 0},
     {0x60000, 0x61000, 0x63000, 0, 0, 0, 0},
     {0x70080, 0x700c0, 0x700e0, 0}},
    {"L6", &valleyview_info,
     {0x70000, 0x71000, 0, 0, 0, 0, 0},
     {0x60000, 0x61000, 0, 0, 0, 0, 0},
     {0x70080, 0x700c0, 0, 0}},
    {"L7", &ivybridge_no_display_info,
     {0x70000, 0x71000, 0x72000, 0, 0, 0, 0},
     {0x60000, 0x61000, 0x62000, 0, 0, 0, 0},
     {0x70080, 0x71080, 0x72080, 0}},
    {"L8", &i845g_info,
     {0x70000, 0, 0, 0, 0, 0, 0},
     {0x60000, 0, 0, 0, 0, 0, 0},
     {0x70080, 0, 0, 0}},
};

}  // namespace

TEST(DeviceInfo, OffsetLayoutsPlaceEachRegisterBlock)
{
    for (const layout_case& c : layouts) {
        SCOPED_TRACE(c.name);
        // The bound comes from the driver's enum while the expected arrays have seven entries. One
        // more transcoder needs the arrays widened first, or this loop reads past them.
        for (int t = TRANSCODER_A; t < VYRA_MAX_TRANSCODERS; t++) {
            EXPECT_EQ(c.info->pipe_offsets[t], c.pipe[t]) << "transcoder " << t;
            EXPECT_EQ(c.info->trans_offsets[t], c.trans[t]) << "transcoder " << t;
        }
        // The same holds for the four cursor entries and VYRA_MAX_PIPES.
        for (int p = PIPE_A; p < VYRA_MAX_PIPES; p++)
            EXPECT_EQ(c.info->cursor_offsets[p], c.cursor[p]) << "pipe " << p;
    }
}

// Facts that hold for the whole record list.
TEST(DeviceInfo, EveryRecordKeepsTheCommonRules)
{
    // These rules tie fields of a record to each other, so they also reach the records that have
    // no sample above.
    for (const record_case& c : records) {
        SCOPED_TRACE(c.name);
        const device_info_record& r = *c.info;
        const intel_platform p = r.platform;
        EXPECT_EQ(r.graphics_rel, 0);
        EXPECT_EQ(r.media_rel, 0);
        // Graphics and media versions go together in this list. The display version is left out of
        // the rule because it may differ.
        EXPECT_EQ(r.media_ver, r.graphics_ver);
        EXPECT_EQ(r.memory_regions, 5u);
        EXPECT_FALSE(r.is_dgfx);
        // Equality of two truth values states the rule both ways: the two Alder Lake platforms
        // must have the flag, and the others must not.
        EXPECT_EQ(bool(r.require_force_probe), p == INTEL_ALDERLAKE_S || p == INTEL_ALDERLAKE_P);
        EXPECT_EQ(r.display_mmio_offset, p == INTEL_VALLEYVIEW || p == INTEL_CHERRYVIEW ? 0x180000u : 0u);
        // The size is zero exactly when there is no PPGTT. IRONLAKE has the type NONE with size 0,
        // HASWELL the aliasing type with 31; a size without a type, or the reverse, fails.
        EXPECT_EQ(r.ppgtt_size == 0, r.ppgtt_type == INTEL_PPGTT_NONE);
        // Display versions below 9 have no dbuf size and later ones must have one: CHERRYVIEW,
        // version 8, holds 0 and GEMINILAKE, version 10, holds 1020.
        EXPECT_EQ(r.dbuf.size == 0, r.display.ver < 9);
        EXPECT_NE(r.display.ver, 0);
        // The enum and the name table know these three platforms, but no record in the list may
        // use them.
        EXPECT_NE(p, INTEL_DG1);
        EXPECT_NE(p, INTEL_XEHPSDV);
        EXPECT_NE(p, INTEL_DG2);
        EXPECT_LT(r.graphics_ver, 13);
        // A present pipe has its register blocks.
        for (int pipe = PIPE_A; pipe < VYRA_MAX_PIPES; pipe++) {
            // The rule runs one way only. An absent pipe may still have offsets, as in
            // ivybridge_no_display_info, so nothing is asked of pipes outside the mask. Indexing
            // pipe_offsets by pipe works because its first entries are those of transcoders A to
            // D.
            if (r.pipe_mask & (1u << pipe)) {
                EXPECT_NE(r.pipe_offsets[pipe], 0) << "pipe " << pipe;
                EXPECT_NE(r.cursor_offsets[pipe], 0) << "pipe " << pipe;
            }
        }
    }
}

TEST(Platform, ValuesAndNamesFollowTheList)
{
    // Pins the numbers as well as the names, since the place of a platform's bit in platform_mask
    // follows from its number.
    struct name_case {
        intel_platform value;
        u32 number;
        const char* name;
    };
    const name_case names[] = {
        {INTEL_I830, 1, "I830"},
        {INTEL_VYRAG, 5, "VYRAG"},
        {INTEL_VYRAGM, 6, "VYRAGM"},
        {INTEL_PINEVIEW, 10, "PINEVIEW"},
        {INTEL_G45, 13, "G45"},
        {INTEL_GM45, 14, "GM45"},
        {INTEL_HASWELL, 19, "HASWELL"},
        {INTEL_CHERRYVIEW, 21, "CHERRYVIEW"},
        {INTEL_COMETLAKE, 27, "COMETLAKE"},
        {INTEL_ELKHARTLAKE, 29, "ELKHARTLAKE"},
        {INTEL_JASPERLAKE, 30, "JASPERLAKE"},
        {INTEL_DG1, 33, "DG1"},
        {INTEL_ALDERLAKE_S, 34, "ALDERLAKE_S"},
        {INTEL_ALDERLAKE_P, 35, "ALDERLAKE_P"},
        {INTEL_XEHPSDV, 36, "XEHPSDV"},
        {INTEL_DG2, 37, "DG2"},
    };
    for (const name_case& c : names) {
        EXPECT_EQ(static_cast<u32>(c.value), c.number) << c.name;
        // Both label functions must give the same text. The comparison is by content, so they need
        // not return the same pointer.
        EXPECT_STREQ(intel_platform_label(c.value), c.name);
        EXPECT_STREQ(vyra_platform_label(c.value), c.name);
    }
    // Number 0 belongs to no platform and has no name, so the loop below starts at 1. A platform
    // added to the enum without a name leaves a null entry that the loop finds.
    EXPECT_EQ(platform_names[0], nullptr);
    for (u32 p = 1; p < INTEL_MAX_PLATFORMS; p++)
        EXPECT_NE(platform_names[p], nullptr) << p;
}

using PlatformLabel = SimTest;

// Feeds the label function the value below the first platform, the one just past DG2 (37), the
// largest possible, and 0 once more. Each must give the placeholder text, while the warning may
// appear once for all four calls.
TEST_F(PlatformLabel, UnknownValuesWarnOnlyOnce)
{
    // The warning is once per boot; this is the only test that may raise it.
    std::vector<std::string> labels;
    // The calls are made inside the simulated machine, whose debug board collects the warning. The
    // labels are copied into strings there and checked after the run.
    run([&] {
        for (u32 p : {0u, 38u, 0xffffffffu, 0u})
            labels.push_back(intel_platform_label(p));
    });
    for (const std::string& l : labels)
        EXPECT_EQ(l, "<unknown>");

    const std::string& board = machine().debug_board().text();
    // The mark ends at the colon, so whatever position follows it in the warning has no part in
    // the match.
    const std::string mark = "WARNING: at drivers/gpu/drm/vyra/intel_device_info:";
    auto first = board.find(mark);
    ASSERT_NE(first, std::string::npos) << board;
    // Searching on from just behind the first hit shows whether a second warning was printed.
    EXPECT_EQ(board.find(mark, first + 1), std::string::npos) << board;
    EXPECT_NE(board.find("platform >= INTEL_MAX_PLATFORMS"), std::string::npos) << board;
}

// Each 32-bit mask word keeps its two lowest bits for subplatforms and the other 30 for platforms.
// Platform p therefore sits in word p / 30 at bit p % 30 + 2.
TEST(PlatformMask, PlatformAndSubplatformBitsSelectTheirWord)
{
    struct mask_case {
        intel_platform platform;
        u32 word;
        u32 bit;
    };
    // HASWELL, 19, is in word 0 at bit 21. JASPERLAKE, 30, is the first platform of word 1 and
    // takes bit 2, the lowest one free of subplatforms. DG2, 37, gives 37 % 30 + 2 = 9 in the same
    // word.
    const mask_case cases[] = {
        {INTEL_I830, 0, 1u << 3},
        {INTEL_HASWELL, 0, 1u << 21},
        {INTEL_JASPERLAKE, 1, 1u << 2},
        {INTEL_ALDERLAKE_P, 1, 1u << 7},
        {INTEL_DG2, 1, 1u << 9},
    };
    for (const mask_case& c : cases) {
        SCOPED_TRACE(platform_names[c.platform]);
        EXPECT_EQ(intel_platform_mask_word(c.platform), c.word);
        EXPECT_EQ(intel_platform_mask_bit(c.platform), c.bit);

        runtime_info_record rt{};
        // For I830 the word becomes 0x8 | 0x2 = 0xa: the platform bit and subplatform 1, with
        // subplatform 0 left clear.
        rt.platform_mask[c.word] = c.bit | 2;  // subplatform bit 1 only
        EXPECT_TRUE(intel_is_platform(rt, c.platform));
        EXPECT_FALSE(intel_is_subplatform(rt, c.platform, 0));
        EXPECT_TRUE(intel_is_subplatform(rt, c.platform, 1));
        // The result is the pair of low bits as a mask, not an index: subplatform 1 reads as 2.
        EXPECT_EQ(intel_subplatform_of(rt, c.platform), 2u);

        // The same bit in the other word belongs to another platform.
        runtime_info_record other{};
        // There are two words, so 1 - word picks the other. Both subplatform bits are set too,
        // which means the checks below can fail to match only because the platform's own word is
        // empty.
        other.platform_mask[1 - c.word] = c.bit | 3;
        EXPECT_FALSE(intel_is_platform(other, c.platform));
        EXPECT_FALSE(intel_is_subplatform(other, c.platform, 0));
    }
    // Subplatform bits alone are not the platform.
    runtime_info_record bits_only{};
    // Word 0 is HASWELL's word, but its bit 21 is clear. A subplatform counts only together with
    // its platform's bit, since the low bits are shared by all platforms of the word.
    bits_only.platform_mask[0] = 3;
    EXPECT_FALSE(intel_is_subplatform(bits_only, INTEL_HASWELL, 0));
}

TEST(Subplatform, IdListsNameDevicesOfTheirPlatforms)
{
    struct list_case {
        const char* name;
        const u16* ids;
        usize count;
        // The length is written out so that an id dropped from or added to a list shows up here.
        usize expected_count;
        // The platforms whose devices the list may name.
        std::set<intel_platform> platforms;
    };
    const std::set<intel_platform> ult_family = {INTEL_HASWELL,  INTEL_BROADWELL,  INTEL_SKYLAKE,
                                                 INTEL_KABYLAKE, INTEL_COFFEELAKE, INTEL_COMETLAKE};
    // The port F list is 13 of the 15 ICELAKE rows. As its ids must be unique and belong to
    // ICELAKE, and the last check rules out two of them, the list has to hold exactly the others.
    const list_case lists[] = {
        {"ult", subplatform_ult_ids, std::size(subplatform_ult_ids), 49, ult_family},
        {"ulx", subplatform_ulx_ids, std::size(subplatform_ulx_ids), 15, ult_family},
        {"port f", subplatform_portf_ids, std::size(subplatform_portf_ids), 13, {INTEL_ICELAKE}},
    };
    // Gathers the ids of the first two lists across the loop, so that an id in both is noticed
    // when the second one is read.
    std::set<u16> ult_or_ulx;
    for (const list_case& l : lists) {
        SCOPED_TRACE(l.name);
        EXPECT_EQ(l.count, l.expected_count);
        // Building a set drops duplicates, so a smaller size than the list's means a repeated id.
        std::set<u16> unique(l.ids, l.ids + l.count);
        EXPECT_EQ(unique.size(), l.count);
        for (usize i = 0; i < l.count; i++) {
            int row = row_index(l.ids[i], pci_any_id);
            // Stops here if the id has no row open to any board, as the next line uses the result
            // as an index.
            ASSERT_GE(row, 0) << std::hex << l.ids[i];
            EXPECT_EQ(l.platforms.count(row_info(vyra_pci_id_table[row])->platform), 1u) << std::hex << l.ids[i];
            // True for the ULT and ULX lists, which share the same platform set. Port F ids are
            // left out, as that property may go together with either of the other two.
            if (l.platforms == ult_family) {
                // The insert reports false when the id is already in the set, which means that a
                // device is listed as both ULT and ULX.
                EXPECT_TRUE(ult_or_ulx.insert(l.ids[i]).second) << "in both lists: " << std::hex << l.ids[i];
            }
        }
    }
    // The two ICELAKE parts without port F.
    for (u16 id : {0x8a51, 0x8a5d})
        EXPECT_EQ(std::count(subplatform_portf_ids, subplatform_portf_ids + 13, id), 0);
}
