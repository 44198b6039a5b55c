// The GT as the driver load leaves it on simulated machines: the engines
// the fuses leave, their names, MMIO bases and context sizes, the topology
// lines, the timestamp clock, the MOCS tables the hardware gets, and the
// bring-up that unwedges the GT where the engines' back end exists. Also the
// pieces that need no machine: clock conversions, MOCS tables and the
// measured final breadcrumb.
#include "machine_jobs.h"
#include "support/module_loader.h"
#include "support/sim_test.h"
#include "support/text_helpers.h"

#include "gpu/gpu.h"
#include "host/machines.h"
#include "host/memory.h"

#include "drivers/gpu/drm/vyra/gt/intel_engine.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_clock_utils.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_mocs.h"
#include "drivers/gpu/drm/vyra/gt/intel_sseu.h"
#include "drivers/gpu/drm/vyra/vyra_driver.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_params.h"
#include "drivers/gpu/drm/vyra/vyra_request_types.h"

#include <vantu/pci.h>
#include <vantu/rcupdate.h>
#include <vantu/slab.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace vmod;

namespace {

// Loads the module on simulated machines and compares the GT it leaves with tables of expected
// values. load_gt does this for one machine configuration: it runs the module's entry, copies the
// device's GT fields, the MOCS registers and the debug board into a gt_seen record, and the checks
// then read that record. with_gpu and with_fuses make variants of a named machine, such as one
// with a dead render ring or fused-off units. Other tests need no loaded device and call the
// clock, MOCS, engine and topology functions directly, some on a zeroed device record whose few
// needed fields they set by hand.
constexpr u32 gt_gpu_devfn = 2 << 3;

// One engine as the GT holds it after the load.
struct engine_seen {
    u32 id;
    // Names are numbered over the engines present, not by id: VCS2 is "vcs1" on the full TGL and
    // "vcs0" once VCS0 is fused off.
    std::string name;
    u32 mmio_base;
    u32 context_size;
    u32 capabilities;
};

// When no device is bound, the fields other than the board keep these defaults, so a test asserts
// bound before it trusts the rest. The MOCS arrays also stay zero when the GT has no render
// engine.
struct gt_seen {
    bool bound = false;
    u32 engine_mask = 0;
    std::vector<engine_seen> engines;
    u32 ts_hz = 0;
    u32 ts_period_ns = 0;
    // GT_WEDGED and its neighbours are bit numbers in this word, so a test shifts 1ul by them.
    unsigned long reset_flags = 0;
    u32 global_mocs[64] = {};
    u32 engine_mocs[64] = {};
    u32 vecs_mocs[64] = {};
    // Half as long as the control arrays because each register holds two indexes: register n has
    // index 2n in its low 16 bits and 2n+1 in its high 16.
    u32 l3cc[32] = {};
    std::string board;
};

// The module's entry on a machine; what its GT looks like afterwards, and
// the MOCS registers after the render engine's tables were programmed.
gt_seen load_gt(const sim::machine_config& config)
{
    // One job on one machine. The body captures nothing, so whatever a test is to see has to be
    // copied into out while the machine still exists.
    auto r = run_on_machines<gt_seen>(
        1, [&](size_t) { return config; },
        [](size_t, sim::machine& m, gt_seen& out) {
            (void)call_module_entry("-v7 -d2");
            // The entry's return value is dropped; whether the load worked is judged by the driver
            // data on the PCI device. A missing device and a device without driver data both give
            // bound = false.
            zuv_pci_dev* pdev = pci_dev_lookup(0, gt_gpu_devfn);
            auto* dev = pdev ? static_cast<vyra_device*>(pci_get_drvdata(pdev)) : nullptr;
            out.bound = dev != nullptr;
            if (dev) {
                vyra_gt* gt = to_gt(dev);
                out.engine_mask = gt->gt_info.present_engines;
                out.ts_hz = gt->ts_frequency_hz;
                out.ts_period_ns = gt->ts_period_ns;
                out.reset_flags = gt->reset.flags;
                // The array is indexed by engine id and has null slots where the GT has no such
                // engine.
                for (gt_engine* e : gt->engine)
                    if (e)
                        out.engines.push_back({e->id, e->name, e->mmio_base, e->context_size, e->capabilities});
                if (gt->engine[RCS0]) {
                    // Programmed again here, so that the test reads them
                    // whichever back end ran.
                    with_intel_rpm(&dev->runtime_pm)
                    {
                        // The tables are programmed while the runtime power reference is held. The
                        // values are collected after the block, from the simulator's own record of
                        // register writes.
                        intel_mocs_program_global(gt);
                        intel_mocs_program_engine(gt->engine[RCS0]);
                        if (gt->engine[VECS0])
                            intel_mocs_program_engine(gt->engine[VECS0]);
                    }
                    const auto& touched = sim::gpu::find_gpu(m)->regs().touched();
                    auto written = [&](u32 offset) {
                        auto it = touched.find(offset);
                        // An offset nobody wrote reads as 0, the same as one last written with 0.
                        // An expected 0 in the MOCS checks therefore covers both "no table here"
                        // and "the table's value is 0".
                        return it == touched.end() || !it->second.writes ? 0u : it->second.last_written;
                    };
                    for (u32 i = 0; i < 64; i++) {
                        // Registers are four bytes apart, so index 63 of the three control tables
                        // lies at 0x40fc, 0xc8fc and 0xcbfc, and the last L3 pair at 0xb09c.
                        out.global_mocs[i] = written(0x4000 + 4 * i);
                        out.engine_mocs[i] = written(0xc800 + 4 * i);
                        out.vecs_mocs[i] = written(0xcb00 + 4 * i);
                    }
                    for (u32 i = 0; i < 32; i++)
                        out.l3cc[i] = written(0xb020 + 4 * i);
                }
            }
            // Taken last, and also when nothing was bound, so that a failed load can print its
            // messages through the bound assertion.
            out.board = m.debug_board().text();
        });
    // This function returns a value, so it can't use ASSERT, which returns without one. A failed
    // run is recorded here and the caller goes on to its own bound check.
    EXPECT_TRUE(r[0].ok) << r[0].failure;
    return r[0].result;
}

// A named machine whose GPU's configuration is edited.
sim::machine_config with_gpu(const char* name, const std::function<void(sim::gpu::gpu_config&)>& edit)
{
    sim::machine_config c = *sim::named_machine(name);
    // Copying the configuration copies shared pointers, so the copy's PCI functions are the same
    // objects the named machine holds. The GPU is therefore replaced by a new one built from an
    // edited copy of its configuration; an edit in place would show in the named machine too.
    for (auto& f : c.pci)
        if (auto* gpu = dynamic_cast<sim::gpu::intel_gpu*>(f.get()))
            f = std::make_shared<sim::gpu::intel_gpu>([&] {
                sim::gpu::gpu_config g = gpu->config();
                edit(g);
                return g;
            }());
    return c;
}

sim::machine_config with_fuses(const char* name, const sim::gpu::gt_fuse_config& fuses)
{
    // The whole fuse record is replaced, not merged: a field the caller leaves alone takes
    // gt_fuse_config's default, not the named machine's setting.
    return with_gpu(name, [&](sim::gpu::gpu_config& g) { g.fuses = fuses; });
}

}  // namespace

TEST(GtSetup, EnginesTopologyAndClockFollowThePlatformAndItsFuses)
{
    struct gt_case {
        const char* name;
        sim::machine_config config;
        // One bit per engine id. 0x417 has bits 0, 1, 2, 4 and 10; fusing VCS0 off clears bit 2
        // and gives 0x413.
        u32 engine_mask;
        // Engines to check in detail; the list may be short or empty, since the mask already shows
        // a missing or surplus engine.
        std::vector<engine_seen> engines;
        std::vector<std::string> lines;  // the information print
        u32 ts_hz;
        u32 ts_period_ns;
    };
    sim::gpu::gt_fuse_config tgl_cut;
    tgl_cut.vdbox_disable = 0x1;  // VCS0 fused off
    // Four subslices. With seven EU pairs, 14 EUs in each, the total printed is 4 * 14 = 56.
    tgl_cut.subslices = 0x0f;
    tgl_cut.eus = 0x7f;           // seven EU pairs
    // 38.4 MHz makes a tick of 26.04 ns, which is rounded up to the 27 expected below. The uncut
    // TGL's 19.2 MHz gives 52.08, so 53.
    tgl_cut.crystal_khz = 38400;
    sim::gpu::gt_fuse_config skl_cut;
    skl_cut.subslices = 0x3;
    // Here a bit is one EU, not a pair as on TGL: the same 0x7f gives 7 a subslice and 14 over the
    // two subslices.
    skl_cut.eus = 0x7f;
    const gt_case cases[] = {
        {"SKL GT2",
         *sim::named_machine("desktop-skl"),
         0x407,
         {{RCS0, "rcs0", 0x2000, 0x16000, 0},
          {BCS0, "bcs0", 0x22000, 0x2000, 0},
          {VCS0, "vcs0", 0x12000, 0x2000, VYRA_VIDEO_DECODE_HEVC | VYRA_VIDEO_AND_ENHANCE_SFC},
          {VECS0, "vecs0", 0x1a000, 0x2000, VYRA_VIDEO_AND_ENHANCE_SFC}},
         {"available engines: 407", "slice total: 1, mask=0001", "subslice total: 3",
          "slice0: 3 subslices, mask=00000007", "slice1: 0 subslices, mask=00000000", "EU total: 24",
          "EU per subslice: 8", "has slice power gating: no", "has subslice power gating: no",
          "has EU power gating: yes"},
         // The CTC halves the 24 MHz crystal: the counter's 12 MHz.
         12'000'000,
         84},
        {"SKL GT2, two subslices of seven EUs",
         with_fuses("desktop-skl", skl_cut),
         0x407,
         {},
         {"subslice total: 2", "slice0: 2 subslices, mask=00000003", "EU total: 14", "EU per subslice: 7"},
         12'000'000,
         84},
        {"TGL",
         *sim::named_machine("laptop-tgl"),
         0x417,
         {{RCS0, "rcs0", 0x2000, 0xe000, 0},
          {BCS0, "bcs0", 0x22000, 0x2000, 0},
          {VCS0, "vcs0", 0x1c0000, 0x2000, VYRA_VIDEO_DECODE_HEVC | VYRA_VIDEO_AND_ENHANCE_SFC},
          {VCS2, "vcs1", 0x1d0000, 0x2000, VYRA_VIDEO_DECODE_HEVC | VYRA_VIDEO_AND_ENHANCE_SFC},
          {VECS0, "vecs0", 0x1c8000, 0x2000, VYRA_VIDEO_AND_ENHANCE_SFC}},
         {"available engines: 417", "slice total: 1, mask=0001", "subslice total: 6",
          "slice0: 6 subslices, mask=0000003f", "EU total: 96", "EU per subslice: 16", "has slice power gating: yes",
          "has subslice power gating: no", "has EU power gating: no"},
         19'200'000,
         53},
        {"TGL, VCS0 fused off",
         with_fuses("laptop-tgl", tgl_cut),
         0x413,
         {{VCS2, "vcs0", 0x1d0000, 0x2000, VYRA_VIDEO_DECODE_HEVC | VYRA_VIDEO_AND_ENHANCE_SFC}},
         {"available engines: 413", "subslice total: 4", "EU total: 56", "EU per subslice: 14"},
         38'400'000,
         27},
    };
    for (const gt_case& c : cases) {
        SCOPED_TRACE(c.name);
        gt_seen gt = load_gt(c.config);
        // Leaves the whole test, not just this case, so the cases after a failed load don't run.
        ASSERT_TRUE(gt.bound) << gt.board;
        EXPECT_EQ(gt.engine_mask, c.engine_mask);
        for (const engine_seen& want : c.engines) {
            auto it = std::find_if(gt.engines.begin(), gt.engines.end(),
                                   [&](const engine_seen& e) { return e.id == want.id; });
            // Must stop the test, because the checks below dereference the iterator.
            ASSERT_NE(it, gt.engines.end()) << want.name;
            EXPECT_EQ(it->name, want.name);
            EXPECT_EQ(it->mmio_base, want.mmio_base) << want.name;
            EXPECT_EQ(it->context_size, want.context_size) << want.name;
            EXPECT_EQ(it->capabilities, want.capabilities) << want.name;
        }
        // The added newline anchors the end, so "subslice total: 3" can't match a total of 32. The
        // start is left open for whatever the print puts before the text.
        for (const std::string& line : c.lines)
            EXPECT_TRUE(contains(gt.board, line + "\n")) << line << "\n" << gt.board;
        EXPECT_EQ(gt.ts_hz, c.ts_hz);
        EXPECT_EQ(gt.ts_period_ns, c.ts_period_ns);
    }
}

TEST(GtSetup, EveryBackEndLeavesTheWedgeAndAGtThatCannotRunStaysWedgedForGood)
{
    // The GT starts wedged and its first resume leaves the wedge, on
    // execlists and on legacy rings alike. A render ring that never starts
    // fails the resume with -EIO: the GT stays wedged for good, the load goes
    // on, and the display with it.
    struct wedge_case {
        const char* machine;
        bool render_ring_dead;
    };
    const wedge_case cases[] = {
        {"desktop-skl", false}, {"laptop-tgl", false}, {"desktop-ivb", false},
        {"g45", false},         {"g45", true},         {"desktop-ivb", true},
    };
    for (const wedge_case& c : cases) {
        SCOPED_TRACE(std::string(c.machine) + (c.render_ring_dead ? ", render ring dead" : ""));
        // The healthy cases go through with_gpu as well; their edit changes nothing, so both kinds
        // of case take the same path.
        gt_seen gt = load_gt(with_gpu(c.machine, [&](sim::gpu::gpu_config& g) {
            if (c.render_ring_dead)
                g.gt.faults.push_back({"rcs0", sim::gpu::engine_fault_kind::ring_dead, 0, 1});
        }));
        ASSERT_TRUE(gt.bound) << gt.board;
        // Compared with render_ring_dead instead of merely tested, so each check works both ways:
        // the flag or message must be there with a dead ring and absent without one.
        EXPECT_EQ(static_cast<bool>(gt.reset_flags & (1ul << GT_WEDGED)), c.render_ring_dead) << gt.board;
        EXPECT_EQ(static_cast<bool>(gt.reset_flags & (1ul << GT_WEDGED_ON_INIT)), c.render_ring_dead)
            << "a failed bring-up keeps it wedged";
        EXPECT_EQ(contains(gt.board, "[drm] *ERROR* Failed to restart rcs'0 (-5)\n"), c.render_ring_dead) << gt.board;
        EXPECT_FALSE(contains(gt.board, "WARNING: at")) << gt.board;
        EXPECT_FALSE(contains(gt.board, "Device initialization failed")) << gt.board;
    }
}

TEST(GtSetup, MocsTablesReachTheirRegisters)
{
    // Golden values: SKL's per-engine table, with entry 1 (0x30) wherever
    // the table has no entry, and its L3 pairs; TGL's global table.
    gt_seen skl = load_gt(*sim::named_machine("desktop-skl"));
    ASSERT_TRUE(skl.bound);
    EXPECT_EQ(skl.engine_mocs[0], 0x9u);
    EXPECT_EQ(skl.engine_mocs[1], 0x30u);
    EXPECT_EQ(skl.engine_mocs[2], 0x3bu);
    EXPECT_EQ(skl.engine_mocs[3], 0x30u) << "an unused index takes entry 1";
    EXPECT_EQ(skl.engine_mocs[62], 0x30u);
    EXPECT_EQ(skl.engine_mocs[63], 0x37u);
    EXPECT_EQ(skl.l3cc[0], 0x00300010u) << "index 1 high, index 0 low";
    EXPECT_EQ(skl.l3cc[1], 0x00300030u);
    // Register 31 holds indexes 62 and 63: 0x0030 low for the unused 62, 0x0010 high for 63.
    EXPECT_EQ(skl.l3cc[31], 0x00100030u);
    EXPECT_EQ(skl.global_mocs[0], 0u) << "no global table before version 12";
    // Makes sure the engine exists; without it load_gt would not have programmed its table.
    EXPECT_NE(skl.engine_mask & (1u << VECS0), 0u);
    EXPECT_EQ(skl.vecs_mocs[0], 0x9u) << "the video enhancement engine's own table";
    EXPECT_EQ(skl.vecs_mocs[3], 0x30u);
    EXPECT_EQ(skl.vecs_mocs[63], 0x37u);

    gt_seen tgl = load_gt(*sim::named_machine("laptop-tgl"));
    ASSERT_TRUE(tgl.bound);
    EXPECT_EQ(tgl.engine_mocs[0], 0u) << "TGL has the global table only";
    EXPECT_EQ(tgl.global_mocs[0], 0u) << "index 0 unused: entry 1's control";
    EXPECT_EQ(tgl.global_mocs[2], 0x37u);
    EXPECT_EQ(tgl.global_mocs[18], 0x60037u);
    EXPECT_EQ(tgl.global_mocs[23], 0x7b7u);
    EXPECT_EQ(tgl.l3cc[0], 0x00100010u);
    // Indexes 4 and 5: 0x0030 low, 0x0010 high.
    EXPECT_EQ(tgl.l3cc[2], 0x00100030u);
}

TEST(GtSetup, AVersion10PartWarnsOnceThatItHasNoMocsTable)
{
    // The warning leads with the device's label and name, once, and no
    // table is programmed.
    auto r = run_on_machines<std::string>(
        1, [](size_t) { return *sim::named_machine("desktop-skl"); },
        [](size_t, sim::machine& m, std::string& said) {
            (void)call_module_entry("-v7 -d2");
            zuv_pci_dev* pdev = pci_dev_lookup(0, gt_gpu_devfn);
            ASSERT_NE(pdev, nullptr);
            auto* dev = static_cast<vyra_device*>(pci_get_drvdata(pdev));
            ASSERT_NE(dev, nullptr);
            // Remembers the board's length, so that only what the two calls below print is kept
            // and the load's own messages stay out.
            size_t at = m.debug_board().text().size();
            u8 ver = dev->__info.graphics_ver;
            // No MOCS table exists for version 10, so the pick falls through to the warning. The
            // real version is put back afterwards, and only EXPECTs stand in between, so a failed
            // check can't skip that.
            dev->__info.graphics_ver = 10;
            mocs_table t;
            EXPECT_EQ(mocs_pick_table(&dev->gt, &t), 0u);
            // The second call must return 0 again but print nothing, which shows that the warning
            // is limited to one.
            EXPECT_EQ(mocs_pick_table(&dev->gt, &t), 0u);
            dev->__info.graphics_ver = ver;
            said = m.debug_board().text().substr(at);
        });
    ASSERT_TRUE(r[0].ok) << r[0].failure;
    const std::string& said = r[0].result;
    const std::string line = "vyra 0000:00:02.0: Platform that should have a MOCS table does not.\n";
    size_t first = said.find(line);
    ASSERT_NE(first, std::string::npos) << said;
    EXPECT_EQ(said.find(line, first + 1), std::string::npos) << "once only: " << said;
    EXPECT_FALSE(contains(said, "0000:00:02.0: vyra 0000:00:02.0")) << "the label and name lead it once: " << said;
}

TEST(GtClocks, ConversionsRoundUpAndAZeroFrequencyGivesZero)
{
    vyra_device dev_record{};
    dev_record.__info.graphics_ver = 9;
    vyra_gt* gt = &dev_record.gt;
    // The conversions get only the GT and reach the graphics version through this pointer, so it
    // has to be set even on a bare record.
    gt->device = &dev_record;
    struct conv_case {
        u32 hz;
        u32 ver;
        u64 ticks, ticks_ns;
        u64 ns, ns_ticks, ns_units;
    };
    const conv_case cases[] = {
        {24'000'000, 9, 1, 42, 1000, 24, 2},
        {19'200'000, 12, 3, 157, 1'000'000, 19'200, 1'200},
        {12'500'000, 6, 1, 80, 33'200, 415, 50},  // 26 units, in steps of 25
        {0, 9, 1000, 0, 1000, 0, 0},             // unknown clock: no division by zero
    };
    for (const conv_case& c : cases) {
        SCOPED_TRACE(c.hz);
        gt->ts_frequency_hz = c.hz;
        dev_record.__info.graphics_ver = static_cast<u8>(c.ver);
        EXPECT_EQ(intel_gt_ticks_to_ns(gt, c.ticks), c.ticks_ns);
        EXPECT_EQ(intel_gt_ns_to_ticks(gt, c.ns), c.ns_ticks);
        EXPECT_EQ(intel_gt_ns_to_pm_units(gt, c.ns), c.ns_units);
        // One unit is 16 ticks, rounded up: 667 ns at 24 MHz, 834 at 19.2 MHz, 1280 at 12.5 MHz.
        // The condition also keeps this expression itself from dividing by zero.
        EXPECT_EQ(intel_gt_pm_units_to_ns(gt, c.hz ? 1 : 5), c.hz ? (16'000'000'000ull + c.hz - 1) / c.hz : 0);
    }
}

TEST(GtClocks, LowPowerVersion9TableWritesEntryOneFromIndexThree)
{
    vyra_device dev_record{};
    dev_record.__info.graphics_ver = 9;
    dev_record.__info.is_lp = 1;
    dev_record.gt.device = &dev_record;
    mocs_table t;
    EXPECT_EQ(mocs_pick_table(&dev_record.gt, &t), HAS_ENGINE_MOCS | HAS_RENDER_L3CC);
    // Three entries, indexes 0 to 2. From index 3 on the control value falls back to entry 1's
    // 0x30, as the loop below checks up to 63.
    EXPECT_EQ(t.size, 3u);
    EXPECT_EQ(mocs_control_value(&t, 2), 0x39u);
    for (u32 i = 3; i < 64; i++)
        EXPECT_EQ(mocs_control_value(&t, i), 0x30u) << i;
    EXPECT_EQ(mocs_engine_base(VCS3), 0u) << "engines without a table of their own";
    EXPECT_EQ(mocs_engine_base(VCS2), 0x10000u);
}

namespace {

u32* emit_six_dwords(vyra_request* rq, u32* cs)
{
    // What a final breadcrumb writes does not matter here, only how much.
    EXPECT_NE(rq->ring, nullptr);
    for (int i = 0; i < 6; i++)
        *cs++ = 0;
    // The returned cursor is how the caller learns the length, so it must point just past the last
    // dword written.
    return cs;
}

}  // namespace

TEST(GtEngines, TheFinalBreadcrumbIsMeasuredInAScratchRing)
{
    auto r = run_on_machines<int>(
        1, [](size_t) { return *sim::named_machine("desktop-skl"); },
        [](size_t, sim::machine&, int& dwords) {
            ASSERT_EQ(zuv_runtime_init(nullptr), 0);
            // All zero but for the callback, so the measurement may not rely on any other field of
            // the engine being set up.
            gt_engine engine{};
            engine.emit_final_breadcrumb = emit_six_dwords;
            dwords = intel_engine_measure_breadcrumb(&engine);
        });
    ASSERT_TRUE(r[0].ok) << r[0].failure;
    EXPECT_EQ(r[0].result, 6);
}

TEST(GtEngines, TableBasesAndClassNames)
{
    struct base_case {
        u32 id, ver, base;
    };
    // A base of 0 means the engine has none on that version, as for VCS1 on 7 and BCS0 on 5. VCS0
    // shows the base moving with the version: 0x4000, 0x12000, then 0x1c0000.
    const base_case cases[] = {
        {VCS0, 4, 0x4000},   {VCS0, 6, 0x12000},  {VCS0, 11, 0x1c0000}, {VCS1, 8, 0x1c000},
        {VCS1, 7, 0},        {VECS0, 7, 0x1a000}, {VECS3, 12, 0x1f8000}, {BCS0, 5, 0},
    };
    for (const base_case& c : cases)
        EXPECT_EQ(intel_engine_mmio_base(c.id, c.ver), c.base) << c.id << " on " << c.ver;
    EXPECT_STREQ(intel_engine_class_name(COPY_ENGINE_CLASS), "bcs");
    EXPECT_STREQ(intel_engine_class_name(OTHER_CLASS), "xxx");
}

TEST(GtTopology, SlicesFromDualSubslices)
{
    // Bits 0, 4 and 5 in groups of four fall into groups 0 and 1, hence 0x3. In the last check bit
    // 40 in groups of eight is group 5, hence 0x20.
    EXPECT_EQ(intel_sseu_slices_from_dss(0x31, 4), 0x3);
    EXPECT_EQ(intel_sseu_slices_from_dss(0, 4), 0);
    EXPECT_EQ(intel_sseu_slices_from_dss(0x1ull << 40, 8), 0x20);
}

// Haswell's EUs a subslice come from a two-bit fuse code, not from masks:
// the print shows them beside the total of the GT2's two subslices.
TEST(GtTopology, HaswellEusPerSubsliceFollowTheFuseCode)
{
    struct hsw_case {
        u16 eus;  // the machine's EUs a subslice, as the fuse code gives them
        const char* per_subslice;
        const char* total;
    };
    const hsw_case cases[] = {
        {0x3ff, "EU per subslice: 10\n", "EU total: 20\n"},
        {0xff, "EU per subslice: 8\n", "EU total: 16\n"},
        {0x3f, "EU per subslice: 6\n", "EU total: 12\n"},
    };
    for (const hsw_case& c : cases) {
        SCOPED_TRACE(c.eus);
        // Only the EUs are set; the two subslices expected below come from the fuse record's
        // default.
        sim::gpu::gt_fuse_config fuses;
        fuses.eus = c.eus;
        gt_seen gt = load_gt(with_fuses("desktop-hsw", fuses));
        ASSERT_TRUE(gt.bound) << gt.board;
        EXPECT_TRUE(contains(gt.board, "slice0: 2 subslices, mask=00000003\n")) << gt.board;
        EXPECT_TRUE(contains(gt.board, c.per_subslice)) << gt.board;
        EXPECT_TRUE(contains(gt.board, c.total)) << gt.board;
    }
}

using GtTopologyWarning = SimTest;

// Groups too small for a 16-bit slice mask warn once per call, from the
// topology code's own line, and still give the slices of the low groups.
TEST_F(GtTopologyWarning, SmallGroupsWarnAndStillGiveTheLowSlices)
{
    // Holds a source line number, so it has to follow whenever the warning moves within the
    // topology code.
    const std::string mark = "WARNING: at drivers/gpu/drm/vyra/gt/intel_sseu:708\n";
    u16 fits = 0, pairs = 0, singles = 0;
    // 64 bits in groups of four are 16 slices, which just fit the mask. This runs first because
    // the board accumulates, and the check for no warning would fail after the calls below.
    run([&] { fits = intel_sseu_slices_from_dss(0x31, 4); });
    EXPECT_FALSE(board_has("WARNING")) << board();
    run([&] {
        // Groups of two make 32 slices, too many for 16 bits, so this warns; bits 0, 4 and 5 lie
        // in groups 0 and 2, giving 0x5.
        pairs = intel_sseu_slices_from_dss(0x31, 2);
        // With one bit a group, bits 0 and 15 keep their places as 0x8001, and bit 63 would be
        // slice 63, which the mask can't hold.
        singles = intel_sseu_slices_from_dss(0x8001ull | 0x1ull << 63, 1);
    });
    EXPECT_EQ(fits, 0x3);
    EXPECT_EQ(pairs, 0x5) << "groups 0 and 2 of two";
    EXPECT_EQ(singles, 0x8001) << "bit 63 lies past the mask";
    size_t first = board().find(mark);
    ASSERT_NE(first, std::string::npos) << board();
    EXPECT_NE(board().find(mark, first + 1), std::string::npos) << "one warning a call";
    EXPECT_TRUE(board_has("WARN_ON(sizeof(dss_mask) * 8 / dss_per_slice > 8 * sizeof(slice_mask))")) << board();
}

