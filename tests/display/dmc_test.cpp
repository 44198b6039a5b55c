// The DMC firmware from synthesized files: a version 1 package on
// KABYLAKE and a version 2 package with a pipe DMC on TIGERLAKE load (the
// program words and the register pairs in the register trace, INIT let
// go), malformed files are refused before any register write, DC6 is
// entered once the program runs, and display power suspend and resume.
#include "core_init_support.h"
#include "dmc_image.h"

#include "drivers/gpu/drm/vyra/display/intel_dmc.h"

#include <gtest/gtest.h>

#include <vantu/workqueue.h>

#include <functional>
#include <utility>
#include <vector>

using namespace vmod;
using namespace core_init_test;

namespace {

constexpr const char* kbl_dmc_file = "vyra/kbl_dmc_ver1_04.bin";
constexpr const char* tgl_dmc_file = "vyra/tgl_dmc_ver2_12.bin";
constexpr u32 kbl_max_words = 0x3000 / 4;

class DmcKbl : public CoreOn<ci_kbl_gpu> {
public:
    int init_refs(vyra_device* dev) { return dev->power_domains.domain_use_count[power_domain_index(power_domain::INIT)]; }

    // Queues the load and waits for it.
    void load(vyra_device* dev)
    {
        intel_dmc_init(dev);
        flush_work(&dev->dmc.work);
    }

    // Drops what a load left so that another one can run.
    void unload(vyra_device* dev)
    {
        intel_dmc_fini(dev);
        for (dmc_fw_info& info : dev->dmc.dmc_info)
            info = {};
    }
};

class DmcTgl : public CoreOn<ci_tgl_gpu, ci_tgl_bridge> {
protected:
    // A version-3 entry of DMC `id` whose program starts at `start`.
    static dmc_image::dmc_part v3_part(u8 id, u32 start, std::vector<std::pair<u32, u32>> mmio,
                                       std::vector<u32> program)
    {
        dmc_image::dmc_part p;
        p.id = id;
        p.header_ver = 3;
        p.start = start;
        p.mmio = std::move(mmio);
        p.program = std::move(program);
        return p;
    }

    // Puts a v2.12 file of these entries in place, then runs body on a
    // display of stepping B with the file loaded; `from` marks the trace
    // before the load.
    void load_file(std::vector<dmc_image::dmc_part> parts,
                   const std::function<void(vyra_device* dev, size_t from)>& body)
    {
        dmc_image::image img;
        img.major = 2;
        img.minor = 12;
        img.package_ver = 2;
        img.parts = std::move(parts);
        put_firmware(tgl_dmc_file, dmc_image::build(img));
        with_core(
            [&](vyra_device* dev) {
                size_t from = trace_mark();
                intel_dmc_init(dev);
                flush_work(&dev->dmc.work);
                body(dev, from);
                intel_dmc_fini(dev);
            },
            [](vyra_device* dev) { dev->__runtime.step.display_step = 1; });
    }
};

// A KABYLAKE file: one main DMC whose register pairs also start the
// program (HTP and SSP base).
dmc_image::image kbl_image(u32 words = 16)
{
    dmc_image::image img;
    img.major = 1;
    img.minor = 4;
    dmc_image::dmc_part main;
    main.mmio = {{0x8f004, 0x00000a01}, {0x8f074, 0x00008f00}, {0x8f100, 0x12345678}};
    main.program = dmc_image::program_of(words, 1);
    img.parts = {main};
    return img;
}

}  // namespace

TEST_F(DmcKbl, AVersion1FileLoadsItsProgramAndPairsThenLetsInitGo)
{
    dmc_image::image img = kbl_image();
    put_firmware(kbl_dmc_file, dmc_image::build(img));
    with_core([&](vyra_device* dev) {
        int refs = init_refs(dev);
        size_t from = trace_mark();
        load(dev);
        ASSERT_TRUE(intel_dmc_has_payload(dev)) << board();
        EXPECT_EQ(dev->dmc.wakeref, 0);
        EXPECT_EQ(init_refs(dev), refs) << "the load's INIT reference is given back";
        EXPECT_EQ(dev->dmc.version, 0x00010004u);
        EXPECT_TRUE(board_has("Finished loading DMC firmware vyra/kbl_dmc_ver1_04.bin (v1.4)"));

        std::vector<sim::gpu::reg_access> w = writes_from(from);
        const std::vector<u32>& program = img.parts[0].program;
        ASSERT_GE(w.size(), program.size() + 4);
        for (size_t i = 0; i < program.size(); i++) {
            EXPECT_EQ(w[i].offset, ci_dmc_program + 4 * i);
            EXPECT_EQ(w[i].value, program[i]);
        }
        for (size_t i = 0; i < img.parts[0].mmio.size(); i++) {
            EXPECT_EQ(w[program.size() + i].offset, img.parts[0].mmio[i].first);
            EXPECT_EQ(w[program.size() + i].value, img.parts[0].mmio[i].second);
        }
        EXPECT_EQ(reg(ci_dc_state_debug) & 0x2u, 0x2u) << "memory up across DC states";

        // The end of load lets INIT go: with the program running DC6 is
        // entered, and a domain behind the DC-off well leaves it again.
        intel_power_domains_enable(dev);
        EXPECT_EQ(reg(ci_dc_state_en), 0x2u);
        EXPECT_NE(reg(0x46430) & (1u << 30), 0u) << "alternate DC exit";
        intel_wakeref_t wakeref = intel_display_power_acquire(dev, power_domain::AUX_A);
        EXPECT_EQ(reg(ci_dc_state_en), 0u);
        intel_display_power_release(dev, power_domain::AUX_A, wakeref);
        EXPECT_EQ(reg(ci_dc_state_en), 0x2u);
        EXPECT_FALSE(board_has("DMC program storage start is NULL"));
        intel_power_domains_hold_init(dev);
    });
}

TEST_F(DmcKbl, APayloadOfExactlyTheLimitLoadsAndOneWordMoreIsRefused)
{
    put_firmware(kbl_dmc_file, dmc_image::build(kbl_image(kbl_max_words)));
    put_firmware("vyra/big.bin", dmc_image::build(kbl_image(kbl_max_words + 1)));
    with_core([&](vyra_device* dev) {
        load(dev);
        EXPECT_TRUE(intel_dmc_has_payload(dev));
        EXPECT_EQ(dev->dmc.dmc_info[0].fw_size, kbl_max_words);
        unload(dev);
        dev->params.dmc_firmware_path = "vyra/big.bin";
        load(dev);
        EXPECT_FALSE(intel_dmc_has_payload(dev));
        EXPECT_TRUE(board_has("DMC FW too big (12292 bytes)"));
        unload(dev);
    });
}

namespace {

struct bad_file {
    const char* name;
    std::function<std::vector<u8>()> bytes;
    const char* says;
};

std::vector<u8> kbl_with(const std::function<void(dmc_image::dmc_part&)>& change)
{
    dmc_image::image img = kbl_image();
    change(img.parts[0]);
    return dmc_image::build(img);
}

// A version 3 main DMC whose program of 16 words starts at `start`.
std::vector<u8> kbl_v3_program_at(u32 start)
{
    return kbl_with([start](auto& p) {
        p.header_ver = 3;
        p.mmio = {{0x8f004, 1}};
        p.start = start;
    });
}

const bad_file bad_files[] = {
    {"127 bytes", [] { auto b = dmc_image::build(kbl_image()); b.resize(127); return b; },
     "Truncated DMC firmware, refusing."},
    {"program cut short", [] { auto b = dmc_image::build(kbl_image()); b.resize(b.size() - 4); return b; },
     "Truncated DMC firmware, refusing."},
    {"payload size that wraps 32 bits", [] { return kbl_with([](auto& p) { p.payload_words = 0x40000000; }); },
     "Truncated DMC firmware, refusing."},
    {"huge payload size", [] { return kbl_with([](auto& p) { p.payload_words = 0xffffffff; }); },
     "Truncated DMC firmware, refusing."},
    {"entry offset that wraps 32 bits", [] { return kbl_with([](auto& p) { p.entry_offset = 0x3fffffe0; }); },
     "Reading beyond the fw_size"},
    {"entry offset past the end", [] { return kbl_with([](auto& p) { p.entry_offset = 0xffffffff; }); },
     "Reading beyond the fw_size"},
    {"register outside the window", [] { return kbl_with([](auto& p) { p.mmio.push_back({0x90000, 1}); }); },
     "DMC firmware has Wrong MMIO Addresses"},
    {"program window past the end", [] { return kbl_v3_program_at(0x8fff0); },
     "program window 0x8fff0+64 outside 0x80000-0x8ffff"},
    {"program window unaligned", [] { return kbl_v3_program_at(0x80002); },
     "program window 0x80002+64"},
    {"program window starting above the register range", [] { return kbl_v3_program_at(0xfffffff0); },
     "program window 0xfffffff0+64 outside 0x80000-0x8ffff"},
    {"program window starting one word past the storage", [] { return kbl_v3_program_at(0x90004); },
     "program window 0x90004+64 outside 0x80000-0x8ffff"},
    {"program window below the storage", [] { return kbl_v3_program_at(0x45000); },
     "program window 0x45000+64"},
    {"another version",
     [] {
         dmc_image::image img = kbl_image();
         img.minor = 3;
         return dmc_image::build(img);
     },
     "Refusing to load DMC firmware v1.3, please use v1.4"},
    {"no entry for the stepping",
     [] { return kbl_with([](auto& p) { p.step = 'Z'; p.substep = '9'; }); }, "DMC firmware has no entry for stepping"},
    {"no entries",
     [] {
         dmc_image::image img = kbl_image();
         img.parts.clear();
         return dmc_image::build(img);
     },
     "DMC firmware has no package entries"},
    {"an empty program", [] { return kbl_with([](auto& p) { p.program.clear(); }); },
     "DMC firmware has an empty program (DMC 0)"},
    {"a CSS length whose bytes need 33 bits",
     [] {
         auto b = dmc_image::build(kbl_image());
         dmc_image::put32(b, 0x04, 0x40000001);
         return b;
     },
     "DMC firmware has wrong CSS header length (4294967300 bytes)"},
};

}  // namespace

TEST_F(DmcKbl, EachMalformedFileIsRefusedBeforeAnyRegisterWrite)
{
    with_core([&](vyra_device* dev) {
        for (const bad_file& f : bad_files) {
            SCOPED_TRACE(f.name);
            put_firmware(kbl_dmc_file, f.bytes());
            machine().debug_board().clear();
            int refs = init_refs(dev);
            size_t from = trace_mark();
            load(dev);
            EXPECT_FALSE(intel_dmc_has_payload(dev));
            EXPECT_TRUE(writes_from(from).empty()) << "no register written";
            EXPECT_NE(dev->dmc.wakeref, 0) << "INIT stays held";
            EXPECT_EQ(init_refs(dev), refs + 1);
            EXPECT_TRUE(board_has(f.says)) << board();
            EXPECT_TRUE(board_has("Failed to load DMC firmware vyra/kbl_dmc_ver1_04.bin. Disabling runtime power "
                                  "management."));
            unload(dev);
            EXPECT_EQ(init_refs(dev), refs);
        }
    });
}

TEST_F(DmcKbl, WithoutAFileNoProgramIsWrittenAndNoDcStateEntered)
{
    with_core([&](vyra_device* dev) {
        load(dev);
        EXPECT_FALSE(intel_dmc_has_payload(dev));
        intel_power_domains_enable(dev);
        EXPECT_EQ(reg(ci_dc_state_en), 0u) << "INIT is still held by the failed load";
        intel_dmc_load_program(dev);
        EXPECT_TRUE(board_has("Tried to program CSR with empty payload"));
        intel_power_domains_hold_init(dev);
        unload(dev);
    });
}

TEST_F(DmcTgl, AVersion2FileLoadsTheMainAndPipeADmcs)
{
    dmc_image::dmc_part other_step;  // an entry for another stepping comes first
    other_step.step = 'Z';
    other_step.substep = '9';
    other_step.header_ver = 3;
    other_step.program = dmc_image::program_of(4, 9);
    dmc_image::dmc_part unknown;  // a DMC id the driver does not know
    unknown.id = 3;
    unknown.header_ver = 3;
    dmc_image::dmc_part main =
        v3_part(0, 0x80000, {{0x8f004, 0xa1}, {0x8f074, 0x8f00}}, dmc_image::program_of(24, 2));
    dmc_image::dmc_part pipe_a = v3_part(1, 0x92000, {{0x92800, 0x77}}, dmc_image::program_of(8, 3));

    load_file({other_step, unknown, main, pipe_a}, [&](vyra_device* dev, size_t from) {
        ASSERT_TRUE(intel_dmc_has_payload(dev)) << board();
        EXPECT_EQ(dev->dmc.wakeref, 0);
        EXPECT_TRUE(board_has("Unsupported firmware id: 3"));
        EXPECT_TRUE(board_has("Finished loading DMC firmware vyra/tgl_dmc_ver2_12.bin (v2.12)"));

        // The programs of DMC 0 and 1 in order, then their pairs.
        std::vector<std::pair<u32, u32>> expected;
        for (size_t i = 0; i < main.program.size(); i++)
            expected.push_back({0x80000 + 4 * static_cast<u32>(i), main.program[i]});
        for (size_t i = 0; i < pipe_a.program.size(); i++)
            expected.push_back({0x92000 + 4 * static_cast<u32>(i), pipe_a.program[i]});
        for (auto pr : main.mmio)
            expected.push_back(pr);
        for (auto pr : pipe_a.mmio)
            expected.push_back(pr);
        std::vector<sim::gpu::reg_access> w = writes_from(from);
        ASSERT_GE(w.size(), expected.size());
        for (size_t i = 0; i < expected.size(); i++) {
            EXPECT_EQ(w[i].offset, expected[i].first) << i;
            EXPECT_EQ(w[i].value, expected[i].second) << i;
        }
        EXPECT_EQ(reg(0x92000), pipe_a.program[0]);
    });
}

// A pipe DMC whose program would start above its window (where the
// distance to the window's end wraps) is dropped before any write; the
// main DMC still loads.
TEST_F(DmcTgl, APipeProgramStartingAboveItsWindowIsDroppedAndTheMainLoads)
{
    dmc_image::dmc_part main = v3_part(0, 0x80000, {{0x8f004, 0xa1}}, dmc_image::program_of(8, 2));
    dmc_image::dmc_part pipe_a = v3_part(1, 0xfffff000, {{0x92800, 0x77}}, dmc_image::program_of(8, 3));
    load_file({main, pipe_a}, [&](vyra_device* dev, size_t from) {
        ASSERT_TRUE(intel_dmc_has_payload(dev)) << board();
        EXPECT_EQ(dev->dmc.dmc_info[DMC_FW_PIPEA].payload, nullptr);
        EXPECT_TRUE(board_has("program window 0xfffff000+32 outside 0x92000-0x93fff")) << board();
        EXPECT_EQ(reg(0x80000), main.program[0]);
        for (const sim::gpu::reg_access& w : writes_from(from))
            EXPECT_TRUE(w.offset < 0x90000 || w.offset > 0x97fff) << std::hex << "a write at 0x" << w.offset;
    });
}

TEST_F(DmcTgl, SystemSuspendEntersDc9AndResumeLeavesIt)
{
    constexpr u32 south_chicken1 = 0xc2000, refclk_run_disable = 1u << 7;
    with_core([&](vyra_device* dev) {
        EXPECT_NE(reg(0xc2020) & (1u << 15), 0u) << "south display clock gating of a TigerLake PCH";
        intel_power_domains_enable(dev);
        intel_power_domains_hold_init(dev);
        intel_power_domains_suspend(dev, 1);
        EXPECT_TRUE(dev->power_domains.core_suspended);
        EXPECT_EQ(reg(ci_dbuf_ctl_s0) & (ci_dbuf_request | ci_dbuf_state), 0u) << "DBUF off";
        EXPECT_EQ(reg(ci_combo_phy_base[0] + 0x100) & (1u << 31), 0u) << "combo PHYs shut down";
        intel_display_power_suspend_late(dev);
        EXPECT_EQ(reg(ci_dc_state_en), 0x8u);
        EXPECT_NE(reg(south_chicken1) & refclk_run_disable, 0u);

        intel_display_power_resume_early(dev);
        EXPECT_TRUE(board_has("Resetting DC state tracking from 08 to 08"));
        EXPECT_EQ(reg(ci_dc_state_en), 0u);
        EXPECT_EQ(reg(south_chicken1) & refclk_run_disable, 0u);
        with_intel_rpm(&dev->runtime_pm) intel_power_domains_resume(dev);
        EXPECT_FALSE(dev->power_domains.core_suspended);
        EXPECT_EQ(reg(ci_dbuf_ctl_s0) & (ci_dbuf_request | ci_dbuf_state), ci_dbuf_request | ci_dbuf_state);
        EXPECT_NE(reg(ci_combo_phy_base[0] + 0x100) & (1u << 31), 0u);
        EXPECT_NE(dev->power_domains.init_wakeref, 0);
    },
    [](vyra_device* dev) { dev->pch_type = PCH_TIGERLAKE; });
}

TEST_F(DmcKbl, SuspendToIdleKeepsTheCoreAndADeepSuspendReloadsTheProgram)
{
    dmc_image::image img = kbl_image();
    put_firmware(kbl_dmc_file, dmc_image::build(img));
    with_core([&](vyra_device* dev) {
        load(dev);
        ASSERT_TRUE(intel_dmc_has_payload(dev));
        intel_power_domains_enable(dev);
        int refs = init_refs(dev);

        // Suspend-to-idle: no DC9 on KABYLAKE, the DMC keeps the context.
        intel_power_domains_hold_init(dev);
        intel_power_domains_suspend(dev, 0);
        EXPECT_FALSE(dev->power_domains.core_suspended);
        EXPECT_EQ(reg(ci_dbuf_ctl_s0) & ci_dbuf_state, ci_dbuf_state) << "the core stays up";
        EXPECT_EQ(reg(ci_dc_state_en), 0x2u) << "DC6 entered";
        intel_power_domains_resume(dev);
        EXPECT_EQ(init_refs(dev), refs + 1) << "only INIT is taken again";

        // A deep suspend shuts the core down; resume brings it up with the
        // program written again.
        intel_power_domains_suspend(dev, 1);
        EXPECT_TRUE(dev->power_domains.core_suspended);
        EXPECT_EQ(reg(ci_dbuf_ctl_s0) & ci_dbuf_request, 0u);
        gpu().regs().set(ci_dmc_program, 0);  // the storage loses the program
        size_t from = trace_mark();
        with_intel_rpm(&dev->runtime_pm) intel_power_domains_resume(dev);
        EXPECT_FALSE(dev->power_domains.core_suspended);
        EXPECT_EQ(reg(ci_dmc_program), img.parts[0].program[0]);
        size_t program_writes = 0;
        for (const auto& a : writes_from(from))
            if (a.offset >= ci_dmc_program && a.offset < ci_dmc_program + 4 * img.parts[0].program.size())
                program_writes++;
        EXPECT_EQ(program_writes, img.parts[0].program.size());
        EXPECT_EQ(reg(ci_dbuf_ctl_s0) & ci_dbuf_state, ci_dbuf_state);
    });
}

// A new target while DC states are in use is entered at once through the
// DC-off well's operations; while a domain holds DC states off it is only
// stored, and entered when the last such reference goes. Leaving DC3CO
// clears its status bit first.
TEST_F(DmcTgl, ANewTargetIsEnteredAtOnceOrWhenDcStatesAreNextAllowed)
{
    constexpr u32 dc3co = 0x40000000, dc3co_status = 1u << 29, dc6 = 0x2;
    dmc_image::dmc_part main = v3_part(0, 0x80000, {{0x8f004, 0xa1}, {0x8f074, 0x8f00}}, dmc_image::program_of(8, 2));
    load_file({main}, [&](vyra_device* dev, size_t) {
        ASSERT_TRUE(intel_dmc_has_payload(dev)) << board();
        ASSERT_EQ(dev->dmc.allowed_dc_mask, 0x4000000au);
        intel_power_domains_enable(dev);
        ASSERT_EQ(reg(ci_dc_state_en), dc6);

        auto dc_writes = [&](size_t from) {
            std::vector<u32> out;
            for (const sim::gpu::reg_access& w : writes_from(from))
                if (w.offset == ci_dc_state_en)
                    out.push_back(w.value);
            return out;
        };

        // DC6 in use: leave it, then enter DC3CO.
        size_t from = trace_mark();
        intel_display_power_set_target_dc_state(dev, dc3co);
        EXPECT_EQ(dev->dmc.target_dc_state, dc3co);
        EXPECT_EQ(dc_writes(from), (std::vector<u32>{0, dc3co}));
        EXPECT_TRUE(board_has("Enabling DC3CO"));

        // The hardware reports DC3CO: its status bit goes before the state.
        gpu().regs().set(ci_dc_state_en, dc3co | dc3co_status);
        from = trace_mark();
        intel_display_power_set_target_dc_state(dev, dc6);
        EXPECT_EQ(dev->dmc.target_dc_state, dc6);
        EXPECT_EQ(dc_writes(from), (std::vector<u32>{dc3co, 0, dc6}));
        EXPECT_TRUE(board_has("Disabling DC3CO"));

        // Held off by AUX A: DC5 is not allowed, DC3CO is stored and
        // entered only when AUX A goes.
        intel_wakeref_t wakeref = intel_display_power_acquire(dev, power_domain::AUX_A);
        ASSERT_EQ(reg(ci_dc_state_en), 0u);
        from = trace_mark();
        intel_display_power_set_target_dc_state(dev, 0x1);
        EXPECT_EQ(dev->dmc.target_dc_state, dc3co);
        EXPECT_TRUE(dc_writes(from).empty());
        intel_display_power_release(dev, power_domain::AUX_A, wakeref);
        EXPECT_EQ(reg(ci_dc_state_en), dc3co);
        intel_power_domains_hold_init(dev);
    });
}

namespace {

// Which package entry a display stepping picks: the entry's letter and
// digit against the device's, '*' standing for any.
struct dmc_step_case {
    const char* name;
    u8 display_step;                             // 0: a stepping without a name
    std::vector<std::pair<char, char>> entries;  // in file order
    int picked;                                  // entry whose program loads, -1 none
};

const dmc_step_case dmc_step_cases[] = {
    {"letter with any digit", 4 /* B0 */, {{'A', '*'}, {'B', '1'}, {'B', '*'}}, 2},
    {"exact before any", 4, {{'B', '0'}, {'*', '*'}}, 0},
    {"first match wins", 4, {{'*', '*'}, {'B', '0'}}, 0},
    {"any letter with the digit is not a rule", 7 /* C0 */, {{'*', '0'}, {'C', '1'}}, -1},
    {"unnamed stepping takes a digit-any entry", 0, {{'A', '0'}, {'B', '*'}, {'*', '*'}}, 1},
    {"unnamed stepping takes any-any", 0, {{'A', '0'}, {'*', '*'}}, 1},
    {"unnamed stepping against named entries", 0, {{'A', '0'}, {'B', '1'}}, -1},
};

}  // namespace

TEST_F(DmcKbl, TheDisplaySteppingPicksThePackageEntry)
{
    with_core([&](vyra_device* dev) {
        for (const dmc_step_case& c : dmc_step_cases) {
            SCOPED_TRACE(c.name);
            dmc_image::image img;
            img.major = 1;
            img.minor = 4;
            for (size_t i = 0; i < c.entries.size(); i++) {
                dmc_image::dmc_part p;
                p.step = c.entries[i].first;
                p.substep = c.entries[i].second;
                p.mmio = {{0x8f004, 0xa01}};
                p.program = dmc_image::program_of(4, static_cast<u32>(i) + 7);
                img.parts.push_back(p);
            }
            put_firmware(kbl_dmc_file, dmc_image::build(img));
            gpu().regs().set(ci_dmc_program, 0);
            dev->__runtime.step.display_step = c.display_step;
            load(dev);
            if (c.picked < 0) {
                EXPECT_FALSE(intel_dmc_has_payload(dev));
                EXPECT_EQ(reg(ci_dmc_program), 0u);
            } else {
                ASSERT_TRUE(intel_dmc_has_payload(dev)) << board();
                EXPECT_EQ(reg(ci_dmc_program), img.parts[c.picked].program[0]);
            }
            unload(dev);
        }
    });
}

// A package that claims more entries than it holds warns and reads only
// its own; a file named by the parameter loads whatever its version.
TEST_F(DmcKbl, TooManyEntriesWarnAndAnotherFileLoadsWithoutTheVersionCheck)
{
    warnings_expected = true;
    std::vector<u8> b = dmc_image::build(kbl_image());
    dmc_image::put32(b, dmc_image::css_size + 0x0c, 25);  // 20 fit a version 1 package
    put_firmware(kbl_dmc_file, b);
    dmc_image::image other = kbl_image();
    other.minor = 3;
    put_firmware("vyra/other.bin", dmc_image::build(other));
    with_core([&](vyra_device* dev) {
        load(dev);
        EXPECT_TRUE(intel_dmc_has_payload(dev)) << board();
        EXPECT_TRUE(board_has("WARN_ON(package_header->num_entries > max_entries)")) << board();
        unload(dev);
        dev->params.dmc_firmware_path = "vyra/other.bin";
        load(dev);
        EXPECT_TRUE(intel_dmc_has_payload(dev)) << board();
        EXPECT_TRUE(board_has("Finished loading DMC firmware vyra/other.bin (v1.3)")) << board();
        unload(dev);
    });
}

namespace {

class DmcIcl : public CoreOn<0x8a52> {};

}  // namespace

// Display version 11 has no window for a pipe DMC of a version 3 header:
// that DMC is dropped before any write, the main one still loads.
TEST_F(DmcIcl, APipeDmcOfAVersion3HeaderHasNoWindowOnDisplayVersion11)
{
    warnings_expected = true;
    dmc_image::image img;
    img.major = 1;
    img.minor = 9;
    img.package_ver = 2;
    dmc_image::dmc_part main;
    main.id = 0;
    main.header_ver = 3;
    main.mmio = {{0x8f004, 0xa1}};
    main.program = dmc_image::program_of(8, 2);
    dmc_image::dmc_part pipe_a = main;
    pipe_a.id = 1;
    pipe_a.start = 0x92000;
    pipe_a.mmio = {{0x92800, 0x77}};
    pipe_a.program = dmc_image::program_of(8, 3);
    img.parts = {main, pipe_a};
    put_firmware("vyra/icl_dmc_ver1_09.bin", dmc_image::build(img));
    with_core([&](vyra_device* dev) {
        size_t from = trace_mark();
        intel_dmc_init(dev);
        flush_work(&dev->dmc.work);
        ASSERT_TRUE(intel_dmc_has_payload(dev)) << board();
        EXPECT_EQ(dev->dmc.dmc_info[DMC_FW_PIPEA].payload, nullptr);
        EXPECT_TRUE(board_has("Unknown mmio range for sanity check")) << board();
        EXPECT_TRUE(board_has("DMC firmware has Wrong MMIO Addresses")) << board();
        for (const sim::gpu::reg_access& w : writes_from(from))
            EXPECT_TRUE(w.offset < 0x90000 || w.offset > 0x97fff) << std::hex << w.offset;
        EXPECT_EQ(reg(0x80000), main.program[0]);
        intel_dmc_fini(dev);
    });
}
