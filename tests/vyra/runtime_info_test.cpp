// What probe adds to the copied record: the TIGERLAKE root-port rule, what
// fuses and straps switch off, the no-display path, ALDERLAKE_S scalers by
// stepping, and the printouts of both records.
#include "info_flags.h"
#include "vyra_support.h"

#include "drivers/gpu/drm/vyra/intel_step.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <vector>

using namespace vmod;
using namespace vyra_test;

namespace {

// A root port whose id names another family: the warning, and the low
// nibble still decides.
struct root_case {
    // PCI device id given to the machine's root port; the GPU itself is 0x9a49 in each row, so
    // only this id can change the outcome.
    u16 root;
    u32 subplatform;
    bool warns;
};

// In the last row 0x3e34 ends in 4 as 0x9a14 does, so it also expects subplatform 1; its high byte
// is 0x3e and not 0x9a, which is what brings the warning.
const root_case root_cases[] = {
    {0x9a12, 2, false},  // 9a?2: ULX
    {0x9a14, 1, false},  // 9a?4: ULT
    {0x9a19, 0, false},
    {0x3e34, 1, true},
};

}  // namespace

TEST(RuntimeInfo, TigerlakeRootPortSelectsTheSubplatform)
{
    std::vector<probe_job> jobs;
    for (const root_case& c : root_cases)
        jobs.push_back({pc_with(gpu_of(0x9a49), c.root), {}});
    // Results are matched to their cases by index, so the jobs must be pushed in table order, one
    // for each row.
    auto out = probe_on_machines(jobs);
    for (size_t i = 0; i < jobs.size(); i++) {
        const root_case& c = root_cases[i];
        SCOPED_TRACE(testing::Message() << "root port " << std::hex << c.root);
        ASSERT_TRUE(out[i].ok) << out[i].failure;
        ASSERT_STREQ(out[i].result.error, "");
        EXPECT_EQ(intel_subplatform_of(out[i].result.rt, INTEL_TIGERLAKE), c.subplatform);
        EXPECT_TRUE(intel_is_platform(out[i].result.rt, INTEL_TIGERLAKE));
        // Comparing with c.warns checks both ways: a missing warning fails the last row, and a
        // stray one fails the first three.
        EXPECT_EQ(contains(out[i].result.board, "drm_WARN_ON((root->device & 0xFF00) != 0x9A00)"), c.warns)
            << out[i].result.board;
        EXPECT_FALSE(contains(out[i].result.board, "drm_WARN_ON(mask)"));
    }
}

namespace {

// The display fuse register of display version 9 and later.
struct dfsm_case {
    const char* what;
    u16 device;
    // Value the fake GPU holds in register 0x51000 when the driver probes.
    u32 dfsm;
    // Expected masks after the fuses are applied, one bit for each pipe from A at bit 0.
    // Transcoder bits above the pipes, such as bit 4 in 0x17, stay whatever pipes are removed.
    u8 pipes, transcoders;
    bool fbc, dmc, dsc;
    u8 scalers[4];
};

// The bits don't follow pipe order: A is 30, B is 21, C is 28 and D is 22, so a pipe's bit can't
// be computed by shifting.
constexpr u32 pipe_a_off = 1u << 30, pipe_b_off = 1u << 21, pipe_c_off = 1u << 28, pipe_d_off = 1u << 22;
constexpr u32 fbc_off = 1u << 27, dmc_off = 1u << 23, dsc_off = 1u << 7;

// For "SKL pipes A and B", bits 0 and 1 leave both masks: pipes 0x7 become 0x4 and transcoders
// 0x17 become 0x14. The scaler counts of the removed pipes are still expected to be 2 and 2.
const dfsm_case dfsm_cases[] = {
    // Pipe C goes from both masks; its scaler count was set before.
    {"SKL pipe C", 0x1912, pipe_c_off, 0x3, 0x13, true, true, false, {2, 2, 1, 0}},
    {"SKL pipes A and B", 0x1912, pipe_a_off | pipe_b_off, 0x4, 0x14, true, true, false, {2, 2, 1, 0}},
    // Pipe D, DMC and DSC bits mean nothing to display version 9.
    {"SKL newer bits", 0x1912, pipe_d_off | dmc_off | dsc_off, 0x7, 0x17, true, true, false, {2, 2, 1, 0}},
    {"SKL FBC", 0x1912, fbc_off, 0x7, 0x17, false, true, false, {2, 2, 1, 0}},
    {"ICL DMC and DSC", 0x8a52, dmc_off | dsc_off, 0x7, 0x77, true, false, false, {2, 2, 2, 0}},
    {"TGL pipe D", 0x9a49, pipe_d_off, 0x7, 0x67, true, true, true, {2, 2, 2, 2}},
};

}  // namespace

// Every machine gets root port 0x9a14, which matches the family of the 0x9a49 row; the rows differ
// only in GPU id and fuse value.
TEST(RuntimeInfo, DisplayFusesRemovePipesAndFeatures)
{
    std::vector<probe_job> jobs;
    for (const dfsm_case& c : dfsm_cases)
        jobs.push_back({pc_with(gpu_of(c.device, {{0x51000, c.dfsm}}), 0x9a14), {}});
    auto out = probe_on_machines(jobs);
    for (size_t i = 0; i < jobs.size(); i++) {
        const dfsm_case& c = dfsm_cases[i];
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(out[i].ok) << out[i].failure;
        const device_info_record& info = out[i].result.info;
        EXPECT_EQ(info.pipe_mask, c.pipes);
        EXPECT_EQ(info.transcoder_mask, c.transcoders);
        EXPECT_EQ(bool(info.display.has_fbc), c.fbc);
        EXPECT_EQ(bool(info.display.has_dmc), c.dmc);
        EXPECT_EQ(bool(info.display.has_dsc), c.dsc);
        for (int p = 0; p < 4; p++)
            EXPECT_EQ(out[i].result.rt.num_scalers[p], c.scalers[p]) << "pipe " << p;
        // Losing some pipes or features leaves all driver feature bits set; they are cut only when
        // no pipe is left, as the headless test below expects.
        EXPECT_EQ(out[i].result.features, ~0u);
    }
}

namespace {

// Graphics versions 7 and 8 with a PCH: the CPU and south straps.
struct strap_case {
    const char* what;
    u16 device;
    intel_pch pch;
    // The CPU strap goes into register 0x42014 and the south strap into 0xc2014. The bit constants
    // below belong to one register each and can't be swapped.
    u32 fuse, sfuse;
    u8 pipes, transcoders;
    // A null message is also a check: the log must then not contain "fused off" at all.
    const char* message;  // null: none
};

constexpr u32 display_off = 1u << 30, pipe_c_strap = 1u << 28;
constexpr u32 south_display_off = 1u << 7, fuse_lock = 1u << 13;

// The same zero south strap gives opposite results by PCH: the unlocked Cougar Point row loses its
// display, while the Lynx Point row keeps pipes 0x7. In "HSW, pipe C" only bit 2 goes, so
// transcoders 0x17 become 0x13.
const strap_case strap_cases[] = {
    {"IVB, locked, nothing off", 0x0162, PCH_COUGARPOINT, 0, fuse_lock, 0x7, 0x7, nullptr},
    {"IVB, CPU strap off", 0x0162, PCH_COUGARPOINT, display_off, fuse_lock, 0, 0, "[drm] Display fused off, disabling"},
    {"IVB, south strap off", 0x0162, PCH_COUGARPOINT, 0, fuse_lock | south_display_off, 0, 0,
     "[drm] Display fused off, disabling"},
    // A Cougar Point whose fuses were never locked has no display.
    {"IVB, CPT unlocked", 0x0162, PCH_COUGARPOINT, 0, 0, 0, 0, "[drm] Display fused off, disabling"},
    {"IVB, pipe C", 0x0162, PCH_COUGARPOINT, pipe_c_strap, fuse_lock, 0x3, 0x3, "[drm] PipeC fused off"},
    // Only Cougar Point needs the lock.
    {"HSW, LPT unlocked", 0x0412, PCH_LYNXPOINT, 0, 0, 0x7, 0x17, nullptr},
    {"HSW, pipe C", 0x0412, PCH_LYNXPOINT, pipe_c_strap, 0, 0x3, 0x13, "[drm] PipeC fused off"},
    // Without a PCH the straps are not read.
    {"IVB, no PCH", 0x0162, PCH_NONE, display_off, 0, 0x7, 0x7, nullptr},
};

}  // namespace

TEST(RuntimeInfo, StrapsOfIvybridgeAndHaswell)
{
    std::vector<probe_job> jobs;
    for (const strap_case& c : strap_cases) {
        probe_setup s;
        s.pch = c.pch;
        jobs.push_back({pc_with(gpu_of(c.device, {{0x42014, c.fuse}, {0xc2014, c.sfuse}})), s});
    }
    auto out = probe_on_machines(jobs);
    for (size_t i = 0; i < jobs.size(); i++) {
        const strap_case& c = strap_cases[i];
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(out[i].ok) << out[i].failure;
        const probe_outcome& r = out[i].result;
        EXPECT_EQ(r.info.pipe_mask, c.pipes);
        EXPECT_EQ(r.info.transcoder_mask, c.transcoders);
        if (c.message)
            EXPECT_TRUE(contains(r.board, c.message)) << r.board;
        else
            EXPECT_FALSE(contains(r.board, "fused off")) << r.board;
        // A display fused off entirely: no mode setting and no display.
        bool headless = c.pipes == 0;
        // ~0x12u clears bits 1 and 4 and keeps the others, so the device stays usable for what
        // doesn't need a display.
        EXPECT_EQ(r.features, headless ? ~0x12u : ~0u);
        // Both GPUs in the table have display version 7, so one constant serves the rows that keep
        // their display.
        EXPECT_EQ(r.info.display.ver, headless ? 0 : 7);
        EXPECT_EQ(display_flags(r.info).empty(), headless);
        EXPECT_EQ(r.rt.num_sprites[0], headless ? 0 : 1);
    }
}

// Device 0x1912 has pipes A to C only (mask 0x7), so three fuse bits are enough to empty it.
TEST(RuntimeInfo, EveryPipeFusedOffLeavesAHeadlessDevice)
{
    auto out = probe_on_machines({{pc_with(gpu_of(0x1912, {{0x51000, pipe_a_off | pipe_b_off | pipe_c_off}})), {}}});
    ASSERT_TRUE(out[0].ok) << out[0].failure;
    const probe_outcome& r = out[0].result;
    EXPECT_EQ(r.info.pipe_mask, 0);
    EXPECT_EQ(r.info.transcoder_mask, 0x10) << "the eDP transcoder has no pipe bit";
    EXPECT_EQ(r.info.display.ver, 0);
    EXPECT_EQ(display_flags(r.info), "");
    EXPECT_EQ(r.features, ~0x12u);
    for (int p = 0; p < 4; p++) {
        EXPECT_EQ(r.rt.num_sprites[p], 0);
        EXPECT_EQ(r.rt.num_scalers[p], 0);
    }
    // The raw clock line shows that probe carried on past the point where the display was dropped.
    EXPECT_TRUE(contains(r.board, "rawclk rate: ")) << r.board;
}

namespace {

struct scaler_step_case {
    u8 display_step;
    u8 scalers;
    bool warns;
};

// Scalers appear from B0 on, with A1 as the last step without them. STEP_NONE is expected to count
// as a late stepping, with two scalers, but with a warning.
const scaler_step_case adls_steps[] = {
    {STEP_A0, 0, false},
    {STEP_A1, 0, false},
    {STEP_B0, 2, false},
    {STEP_NONE, 2, true},
};

}  // namespace

TEST(RuntimeInfo, AlderlakeSScalersFollowTheDisplayStepping)
{
    std::vector<probe_job> jobs;
    for (const scaler_step_case& c : adls_steps) {
        probe_setup s;
        // The stepping is passed in through the setup, so one device id serves all rows.
        s.display_step = c.display_step;
        jobs.push_back({pc_with(gpu_of(0x4680)), s});
    }
    auto out = probe_on_machines(jobs);
    for (size_t i = 0; i < jobs.size(); i++) {
        const scaler_step_case& c = adls_steps[i];
        // Without the cast the u8 would be streamed as a character instead of a number.
        SCOPED_TRACE(testing::Message() << "stepping " << int(c.display_step));
        ASSERT_TRUE(out[i].ok) << out[i].failure;
        for (int p = 0; p < 4; p++) {
            EXPECT_EQ(out[i].result.rt.num_scalers[p], c.scalers) << "pipe " << p;
            EXPECT_EQ(out[i].result.rt.num_sprites[p], 4) << "pipe " << p;
        }
        // The text is the driver's condition after macro expansion, so rewording that condition or
        // its macros changes the string to look for.
        EXPECT_EQ(contains(out[i].result.board,
                           "drm_WARN_ON(((&(dev_priv)->__runtime)->step.display_step) == STEP_NONE)"),
                  c.warns);
    }
}

// ---------------------------------------------------------------------------
// Printouts.

namespace {

// Print callback that formats one call's arguments and appends them to the string behind p->arg,
// so successive calls build up the whole dump.
void collect(drm_print_sink* p, va_format* vaf)
{
    // One print call can add at most 255 characters; vsnprintf cuts anything longer, which would
    // show up as a mismatch in the comparison.
    char line[256];
    std::vsnprintf(line, sizeof(line), vaf->fmt, *vaf->va);
    *static_cast<std::string*>(p->arg) += line;
}

// Runs a dump function against a sink that writes to a local string. The sink holds a pointer to
// that string, so the dump must not keep the sink after it returns.
std::string dump_of(const std::function<void(drm_print_sink*)>& dump)
{
    std::string text;
    drm_print_sink p{collect, nullptr, &text, nullptr};
    dump(&p);
    return text;
}

}  // namespace

TEST(RuntimeInfo, DeviceInfoPrintsEveryFieldAndFlagInOrder)
{
    // A copy, so that changing the release below leaves the shared Tiger Lake record alone.
    device_info_record info = tigerlake_info;
    info.graphics_rel = 5;  // the dotted form
    std::string text = dump_of([&](drm_print_sink* p) { intel_device_info_dump(&info, p); });
    // Release 5 prints as two digits, "12.05", while the media and display versions print as a
    // plain "12". The page sizes are in hex: 0x211000 is 0x1000 + 0x10000 + 0x200000, or 4K, 64K
    // and 2M pages.
    std::string expected =
        "graphics version: 12.05\n"
        "media version: 12\n"
        "display version: 12\n"
        "gt: 0\n"
        "iommu: n/a\n"
        "memory-regions: 5\n"
        "page-sizes: 211000\n"
        "platform: TIGERLAKE\n"
        "ppgtt-size: 48\n"
        "ppgtt-type: 2\n"
        "dma_mask_size: 39\n";
    // Array order is the expected print order, general flags first and display flags after them. A
    // flag added to the record's printout needs its name here at the same place.
    const char* general[] = {"is_mobile", "is_lp", "require_force_probe", "is_dgfx", "has_64bit_reloc",
                             "gpu_reset_clobbers_display", "has_reset_engine", "has_global_mocs", "has_gt_uc",
                             "has_l3_dpf", "has_llc", "has_logical_ring_contexts", "has_logical_ring_elsq",
                             "has_mslices", "has_pooled_eu", "has_rc6", "has_rc6p", "has_rps", "has_runtime_pm",
                             "has_snoop", "has_coherent_ggtt", "unfenced_needs_alignment", "hws_needs_physical"};
    const char* display[] = {"cursor_needs_physical", "has_cdclk_crawl", "has_dmc", "has_ddi", "has_dp_mst",
                             "has_dsb", "has_dsc", "has_fbc", "has_fpga_dbg", "has_gmch", "has_hotplug", "has_hti",
                             "has_ipc", "has_modular_fia", "has_overlay", "has_psr", "has_psr_hw_tracking",
                             "overlay_needs_physical", "supports_tv"};
    // The spaces at both ends and around each name make the search match whole words; without them
    // has_rc6p would need only a prefix slip to be confused with has_rc6, and has_psr with
    // has_psr_hw_tracking.
    const std::string on_general = " has_64bit_reloc has_reset_engine has_global_mocs has_gt_uc has_llc "
                                   "has_logical_ring_contexts has_logical_ring_elsq has_rc6 has_rps has_runtime_pm ";
    const std::string on_display = " has_dmc has_ddi has_dp_mst has_dsc has_fbc has_fpga_dbg has_hotplug has_ipc "
                                   "has_modular_fia has_psr has_psr_hw_tracking ";
    for (const char* f : general)
        expected += std::string(f) + ": " + (contains(on_general, " " + std::string(f) + " ") ? "yes" : "no") + "\n";
    for (const char* f : display)
        expected += std::string(f) + ": " + (contains(on_display, " " + std::string(f) + " ") ? "yes" : "no") + "\n";
    // The whole text is compared, so an extra, missing or reordered line fails as well as a wrong
    // value.
    EXPECT_EQ(text, expected);
}

TEST(RuntimeInfo, RuntimeInfoAndCapabilitiesPrintTheirLines)
{
    runtime_info_record rt{};
    rt.rawclk_freq = 24000;
    EXPECT_EQ(dump_of([&](drm_print_sink* p) { intel_runtime_info_dump(&rt, p); }), "rawclk rate: 24000 kHz\n");
    // The scheduler mask comes first in the record but is printed second, in hex without a prefix:
    // 0x2a gives "2a".
    intel_driver_caps caps{0x2a, true};
    EXPECT_EQ(dump_of([&](drm_print_sink* p) { intel_driver_caps_dump(&caps, p); }),
              "Has logical contexts? yes\nscheduler: 2a\n");
}
