// Display power domains and wells on the simulated machines: the wells of
// each platform, the request/state handshake as the registers show it,
// the deferred release in virtual time, conditional references and the
// counts that must never go below zero.
#include "vyra_support.h"

#include "drivers/gpu/drm/vyra/display/intel_de.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power_well.h"

#include <vantu/delay.h>

#include <gtest/gtest.h>

#include <cstring>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

using namespace vmod;
using namespace vyra_test;

namespace {

// The BIOS, driver and debug registers share one bit layout, so pw2_request fits each of them. The
// tests read the state bit from the driver's register, whichever agent made the request.
constexpr u32 pw_bios_reg = 0x45400;
constexpr u32 pw_driver_reg = 0x45404;
constexpr u32 pw_debug_reg = 0x4540c;
constexpr u32 pw_fuse_reg = 0x42000;
// SKYLAKE-family power well 2: control index 15, power gate 2.
constexpr u32 pw2_request = 1u << 31;
// Control index n has its state at bit 2n and its request at bit 2n + 1: index 15 gives bits 30
// and 31, index 14 gives bits 28 and 29.
constexpr u32 pw2_state = 1u << 30;
// Belongs to pw_fuse_reg, not to the request registers: the bit that shows power gate 2's fuses
// are distributed.
constexpr u32 pg2_done = 1u << 25;
// Power well 1: control index 14.
constexpr u32 pw1_request = 1u << 29;
constexpr u32 pw1_state = 1u << 28;
// Nanoseconds in a millisecond, as the machine's clock and the trace's time_ns count in
// nanoseconds.
constexpr u64 pw_ms = 1'000'000;

// KMS debug lines (the wells' "enabling"/"disabling") reach the board.
void show_kms_debug()
{
    // Tests that count the wells' debug lines call this before the domains come up; the category
    // and the log level are set together.
    vmod::zuv515_debug = DRM_DBG_CAT_KMS;
    vmod::zuv_log_set_level(7);
}

// Probe, then bring the domains up as the driver load does; `enable`
// drops the INIT reference as the end of load does.
std::string power_up(vyra_device* dev, bool enable = true)
{
    // A failure comes back as text and success as the empty string, so a caller can compare with
    // "" and see the error code when the check fails.
    if (int err = intel_power_domains_init(dev))
        return "init: " + std::to_string(err);
    // Leaves one INIT reference held, which keeps the wells that serve INIT on. With `enable`
    // false the caller gets the domains in that state and drops INIT itself.
    display_power_init_hw(dev);
    if (enable)
        intel_power_domains_enable(dev);
    return "";
}

// The lines of the board from `from` on that contain `what`, in order.
std::vector<std::string> lines_with(const std::string& text, size_t from, const std::string& what)
{
    std::vector<std::string> out;
    // `from` is normally a board size noted earlier, so the scan starts at the text added since
    // then and older lines with the same words do not count.
    size_t pos = from;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        // The last line may have no newline. `end` then becomes the text's size, and pos = size +
        // 1 ends the loop.
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        if (line.find(what) != std::string::npos)
            out.push_back(line);
        pos = end + 1;
    }
    return out;
}

// Fixture for device 0x5916, the KABYLAKE row of the well table below. The tests use its helpers
// inside run(), once probe_now() or up() has given them a device.
class PowerDomainsKbl : public OnDevice<0x5916> {
protected:
    // Debug output is switched on before the probe. A failed ASSERT_EQ returns from up() alone, so
    // the body that called it goes on.
    void up(bool enable = true)
    {
        show_kms_debug();
        probe_now();
        ASSERT_EQ(power_up(dev(), enable), "");
    }
    // Looks straight into the simulated register file instead of using the driver's own accessors.
    u32 reg(u32 offset) { return gpu().regs().get(offset); }
    // Needs both bits. A well that another agent keeps on shows its state without the driver's
    // request, and this then gives false although the well has power; tests that care about the
    // difference read the bits one by one.
    bool pw2_on() { return (reg(pw_driver_reg) & (pw2_request | pw2_state)) == (pw2_request | pw2_state); }
    // This is the domain's own count, not the well's. PIPE_B and AUX_B are counted apart although
    // both hold power well 2.
    int use_count(power_domain d) { return dev()->power_domains.domain_use_count[power_domain_index(d)]; }
    power_well* well_named(const char* name)
    {
        // Gives null when no well has that name. The callers use the result at once, so they must
        // ask for a well that this platform builds.
        power_domains* pd = &dev()->power_domains;
        for (int i = 0; i < pd->well_count; i++)
            if (std::strcmp(pd->wells[i].desc->name, name) == 0)
                return &pd->wells[i];
        return nullptr;
    }
    // Writes of the driver's request register from trace index `from` on.
    std::vector<sim::gpu::reg_access> driver_writes(size_t from = 0)
    {
        // Sees just what the trace holds, so the tests start recording after up() to keep the
        // load's own requests out of the count.
        std::vector<sim::gpu::reg_access> out;
        const auto& t = gpu().regs().trace();
        for (size_t i = from; i < t.size(); i++)
            if (t[i].write && t[i].offset == pw_driver_reg)
                out.push_back(t[i]);
        return out;
    }
};

}  // namespace

// ---------------------------------------------------------------------------
// The well array of each platform.

namespace {

// One row per platform. The row number is also the machine number: machine i is built from row i's
// device, and outcome i is compared with row i.
struct well_table_case {
    const char* name;
    u16 device;
    // Includes the always-on well: I830's 2 are "always-on" and "pipes".
    int wells;
    // Null where always-on is the sole well, as on G45. The job leaves `second` unwritten there,
    // so the comparison is skipped.
    const char* second;   // the well after "always-on"
    bool tc_cold_well;    // a well switches TC cold (pcode 0x26)
};

const well_table_case well_table_cases[] = {
    {"I830", 0x3577, 2, "pipes", false},
    {"G45", 0x2e22, 1, nullptr, false},
    {"HASWELL", 0x0412, 2, "display", false},
    {"BROADWELL", 0x1616, 2, "display", false},
    {"VALLEYVIEW", 0x0f30, 7, "display", false},
    {"CHERRYVIEW", 0x22b0, 4, "display", false},
    {"SKYLAKE", 0x1916, 9, "power well 1", false},
    {"KABYLAKE", 0x5916, 9, "power well 1", false},
    {"BROXTON", 0x0a84, 6, "power well 1", false},
    {"GEMINILAKE", 0x3184, 13, "power well 1", false},
    {"ICELAKE", 0x8a52, 22, "power well 1", false},
    {"TIGERLAKE", 0x9a49, 32, "power well 1", true},
    {"ROCKETLAKE", 0x4c8a, 13, "power well 1", false},
    {"ALDERLAKE_S", 0x4680, 31, "power well 1", false},
    {"ALDERLAKE_P", 0x46a6, 30, "power well 1", false},
};

// Filled by the job on the simulated machine and checked after all jobs have ended. snprintf cuts
// longer text to the array's size. When `error` is not empty the job stopped early and the fields
// after it say nothing.
struct well_table_outcome {
    char error[80];
    int wells;
    char first[24];
    char second[24];
    bool tc_cold_domain_on;  // TC_COLD_OFF counts as on once taken
    u32 pcode_tc_cold;       // pcode 0x26 commands seen
    bool warned;
    char board[1200];  // the board's first warning and what follows it
};

}  // namespace

TEST(PowerWellTables, EachPlatformBuildsItsWellsInTableOrder)
{
    // Bring-up runs once per row, each on a machine of its own; the expectations are checked in
    // the loop below, in row order.
    auto outcomes = run_on_machines<well_table_outcome>(
        std::size(well_table_cases),
        [](size_t i) { return pc_with(gpu_of(well_table_cases[i].device), 0x9a14); },
        [](size_t, sim::machine& m, well_table_outcome& r) {
            sim::gpu::intel_gpu& gpu = *sim::gpu::find_gpu(m);
            // Installed before the probe, and it keeps a reference to r, so it also counts
            // commands sent during bring-up. That is why the count is cleared again before the
            // reference under test.
            gpu.script_pcode([&r](u32 mbox, u32, u32) -> std::optional<sim::gpu::pcode_answer> {
                // The low byte alone selects the command, so flags above it do not matter:
                // 0x80000026 & 0xff is 0x26. For other commands the hook offers no answer of its
                // own.
                if ((mbox & 0xff) != 0x26)
                    return std::nullopt;
                r.pcode_tc_cold++;
                return sim::gpu::pcode_answer{0, 0, 0};
            });
            early_probe probe;
            probe_setup setup;
            setup.display_step = 1;  // A0: steppings are set as the load sets them
            std::string err = probe.run(setup);
            // Only what the power code says counts.
            size_t board_from = m.debug_board().text().size();
            // The VALLEYVIEW/CHERRYVIEW display well's stop walks the outputs
            // and hot-plug polling, which this bare device has not set up:
            // the wells stay on as with disable_power_well=0.
            if (err.empty() && vmod::IS_VLV_OR_CHV(probe.dev.get()))
                probe.dev->params.disable_power_well = 0;
            // Each step runs only while err is empty, so the text that reaches r.error is that of
            // the first step that failed.
            if (err.empty())
                err = power_up(probe.dev.get());
            std::snprintf(r.error, sizeof(r.error), "%s", err.c_str());
            if (!err.empty())
                return;
            vyra_device* dev = probe.dev.get();
            power_domains* pd = &dev->power_domains;
            r.wells = pd->well_count;
            std::snprintf(r.first, sizeof(r.first), "%s", pd->wells[0].desc->name);
            if (pd->well_count > 1)
                std::snprintf(r.second, sizeof(r.second), "%s", pd->wells[1].desc->name);
            // Drops what bring-up may have counted, leaving the commands of the one acquire and
            // release that follow.
            r.pcode_tc_cold = 0;
            intel_wakeref_t wakeref = intel_display_power_acquire(dev, power_domain::TC_COLD_OFF);
            // Asked while the reference is held. Where there is no TC cold well, the always-on
            // well still serves the domain, so the answer is true for every row.
            r.tc_cold_domain_on = intel_display_power_domain_is_on(dev, power_domain::TC_COLD_OFF);
            intel_display_power_release(dev, power_domain::TC_COLD_OFF, wakeref);
            intel_power_domains_cleanup(dev);
            // Read after the cleanup, so a warning from bring-up, from the reference or from the
            // cleanup itself is found.
            const std::string& text = m.debug_board().text();
            size_t warning = text.find("WARNING", board_from);
            r.warned = warning != std::string::npos;
            if (r.warned)
                std::snprintf(r.board, sizeof(r.board), "%s", text.substr(warning).c_str());
        });
    for (size_t i = 0; i < outcomes.size(); i++) {
        const well_table_case& c = well_table_cases[i];
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(outcomes[i].ok) << outcomes[i].failure;
        const well_table_outcome& r = outcomes[i].result;
        // Checked before the other fields, since the job fills them only after bring-up succeeds.
        // An ASSERT that fails here ends the whole test, and later rows go unchecked.
        ASSERT_STREQ(r.error, "");
        EXPECT_EQ(r.wells, c.wells);
        EXPECT_STREQ(r.first, "always-on") << "every table starts with the always-on well";
        if (c.second)
            EXPECT_STREQ(r.second, c.second);
        EXPECT_TRUE(r.tc_cold_domain_on);
        // TC cold is blocked with the first reference and unblocked with the
        // last: two commands where the well exists, none elsewhere (ALDERLAKE_S
        // leaves it out).
        EXPECT_EQ(r.pcode_tc_cold, c.tc_cold_well ? 2u : 0u);
        EXPECT_FALSE(r.warned) << "ids are unique and every count stays paired\n" << r.board;
    }
}

// ---------------------------------------------------------------------------
// The request/state handshake on KABYLAKE.

TEST_F(PowerDomainsKbl, TakingPipeBRequestsPowerWell2ThenWaitsForItsStateAndFuses)
{
    run([&] {
        up();
        EXPECT_FALSE(pw2_on()) << "with INIT dropped nothing holds power well 2";
        // Reads must be in this trace too: the state bit is looked for in a read of the driver's
        // register, not in a write.
        gpu().regs().record_trace(true);
        size_t board_from = board().size();

        intel_wakeref_t wakeref = intel_display_power_acquire(dev(), power_domain::PIPE_B);
        EXPECT_TRUE(pw2_on());
        // The request goes out first; the fuse distribution of gate 2 is read
        // only once the state bit showed.
        const auto& t = gpu().regs().trace();
        // t.size() means "not seen yet", so each index takes its first match and later ones are
        // ignored. A request written at entry 0, the state read at entry 2 and the fuses at entry
        // 3 give 0 < 2 < 3.
        size_t request = t.size(), state_seen = t.size(), fuses = t.size();
        for (size_t i = 0; i < t.size(); i++) {
            // The bit is tested as well as the offset, because the register carries the requests
            // of other wells too.
            if (t[i].offset == pw_driver_reg && t[i].write && (t[i].value & pw2_request) && request == t.size())
                request = i;
            if (t[i].offset == pw_driver_reg && !t[i].write && (t[i].value & pw2_state) && state_seen == t.size())
                state_seen = i;
            if (t[i].offset == pw_fuse_reg && (t[i].value & pg2_done) && fuses == t.size())
                fuses = i;
        }
        // These come before the order checks: an event that was not found leaves its index at
        // t.size(), and a smaller index would then pass as "earlier".
        ASSERT_LT(request, t.size());
        ASSERT_LT(state_seen, t.size()) << "the driver saw the state bit";
        ASSERT_LT(fuses, t.size()) << "the driver saw gate 2's fuses";
        EXPECT_LT(request, state_seen);
        EXPECT_LT(state_seen, fuses);

        intel_display_power_release(dev(), power_domain::PIPE_B, wakeref);
        EXPECT_EQ(reg(pw_driver_reg) & (pw2_request | pw2_state), 0u) << "the state follows the cleared request";
        // Switched off in the reverse order of switching on.
        auto lines = lines_with(board(), board_from, "abling ");
        // The always-on well serves every domain: its operations do nothing.
        std::vector<std::string> expected = {"enabling always-on",     "enabling DC off",  "enabling power well 2",
                                             "disabling power well 2", "disabling DC off", "disabling always-on"};
        // The text searched for is the common end of "enabling " and "disabling ", so both kinds
        // come out in board order. The sizes must agree before the loop, which indexes `expected`
        // by the line's number.
        ASSERT_EQ(lines.size(), expected.size()) << board().substr(board_from);
        for (size_t i = 0; i < lines.size(); i++)
            EXPECT_NE(lines[i].find(expected[i]), std::string::npos) << lines[i];
        EXPECT_FALSE(board_has("WARNING")) << board();
    });
}

TEST_F(PowerDomainsKbl, TwoReferencesSwitchTheWellOnceEachWay)
{
    run([&] {
        up();
        gpu().regs().record_trace(true, true);
        intel_wakeref_t a = intel_display_power_acquire(dev(), power_domain::PIPE_B);
        intel_wakeref_t b = intel_display_power_acquire(dev(), power_domain::PIPE_B);
        // The domain's count runs 0, 1, 2, 1, 0 through this test. Only the steps 0 to 1 and 1 to
        // 0 reach the request register.
        EXPECT_EQ(driver_writes().size(), 1u) << "one request";
        intel_display_power_release(dev(), power_domain::PIPE_B, a);
        EXPECT_TRUE(pw2_on());
        intel_display_power_release(dev(), power_domain::PIPE_B, b);
        EXPECT_FALSE(pw2_on());
        EXPECT_EQ(driver_writes().size(), 2u) << "one request, one release";
        EXPECT_EQ(use_count(power_domain::PIPE_B), 0);
    });
}

// ---------------------------------------------------------------------------
// Deferred release, in virtual time.

TEST_F(PowerDomainsKbl, DeferredReleaseRetakenWithin100msWritesNothing)
{
    run([&] {
        up();
        intel_wakeref_t wakeref = intel_display_power_acquire(dev(), power_domain::PIPE_B);
        gpu().regs().record_trace(true, true);
        // The count stays at 1 while the release is pending, so the well has no reason to go off
        // yet. The trace already runs, and any write of the request would show.
        intel_display_power_release_deferred(dev(), power_domain::PIPE_B, wakeref);
        msleep(50);
        EXPECT_TRUE(pw2_on());
        // Taken at 50 ms, halfway to the deadline. The pending reference is handed over instead of
        // a new one being added, hence 1 and not 2.
        wakeref = intel_display_power_acquire(dev(), power_domain::PIPE_B);
        EXPECT_EQ(use_count(power_domain::PIPE_B), 1) << "the pending reference became the caller's";
        // Goes well past the 100 ms at which the first release would have run.
        msleep(200);
        EXPECT_TRUE(pw2_on()) << "the cancelled release never ran";
        EXPECT_TRUE(driver_writes().empty());
        EXPECT_EQ(dev()->power_domains.async_put_wakeref, 0);
        // The exact value matters: a raw wakeref still held for the cancelled work would make the
        // count differ.
        EXPECT_EQ(dev()->runtime_pm.wakeref_count, 0x10001u) << "only the caller's wakeref is left";

        // Not taken back: the well goes off 100 ms (10 ticks) after the release.
        u64 released_at = machine().now_ns();
        intel_display_power_release_deferred(dev(), power_domain::PIPE_B, wakeref);
        // The two sleeps look at the well on both sides of the deadline, at 80 ms and at 140 ms.
        msleep(80);
        EXPECT_TRUE(pw2_on());
        msleep(60);
        EXPECT_FALSE(pw2_on());
        auto writes = driver_writes();
        // The trace has run since before the first deferred release, so a single write in all
        // shows that the retaken reference caused none.
        ASSERT_EQ(writes.size(), 1u);
        u64 after = writes[0].time_ns - released_at;
        // A tick is 10 ms, and a delay of 10 ticks starts somewhere inside the current one, so it
        // may end up to a tick short of 100 ms. The upper bound leaves two ticks of slack.
        EXPECT_GE(after, 90 * pw_ms);
        EXPECT_LE(after, 120 * pw_ms);
        EXPECT_EQ(use_count(power_domain::PIPE_B), 0);
        EXPECT_EQ(dev()->runtime_pm.wakeref_count, 0u) << "the work gave its raw wakeref back";
        EXPECT_FALSE(board_has("WARNING")) << board();
    });
}

TEST_F(PowerDomainsKbl, ReleaseDuringAPendingOneWaitsForTheNextRun)
{
    run([&] {
        up();
        // PIPE_B and AUX_B both hold power well 2.
        intel_wakeref_t pipe = intel_display_power_acquire(dev(), power_domain::PIPE_B);
        intel_wakeref_t aux = intel_display_power_acquire(dev(), power_domain::AUX_B);
        gpu().regs().record_trace(true, true);
        u64 first_release = machine().now_ns();
        // Starts the first run, due at about 100 ms. What is released while it is pending goes
        // into a second batch that this run does not touch.
        intel_display_power_release_deferred(dev(), power_domain::PIPE_B, pipe);
        msleep(30);
        intel_display_power_release_deferred(dev(), power_domain::AUX_B, aux);
        // Now at 150 ms: the first run has passed at about 100 ms and the second is due at about
        // 200 ms.
        msleep(120);
        EXPECT_EQ(use_count(power_domain::PIPE_B), 0) << "the first run released the first batch";
        EXPECT_EQ(use_count(power_domain::AUX_B), 1) << "the second waits for the run after";
        EXPECT_TRUE(pw2_on());
        msleep(100);
        EXPECT_FALSE(pw2_on());
        auto writes = driver_writes();
        ASSERT_EQ(writes.size(), 1u);
        u64 after = writes[0].time_ns - first_release;
        // Measured from the first release. Each run may be a tick short, so the least is 2 * 90 =
        // 180 ms. A separate 100 ms delay for AUX_B, released at 30 ms, would have ended near 130
        // ms and failed here.
        EXPECT_GE(after, 180 * pw_ms) << "two runs of 10 ticks each";
        EXPECT_LE(after, 230 * pw_ms);
        EXPECT_FALSE(board_has("WARNING")) << board();
    });
}

TEST_F(PowerDomainsKbl, DeferredReleaseOfASharedDomainAndFlush)
{
    run([&] {
        up();
        intel_wakeref_t a = intel_display_power_acquire(dev(), power_domain::PIPE_B);
        intel_wakeref_t b = intel_display_power_acquire(dev(), power_domain::PIPE_B);
        // Count 2: released at once, nothing queued.
        intel_display_power_release_deferred(dev(), power_domain::PIPE_B, a);
        // The count was 2, so this release cannot switch anything off and there is no gain in
        // delaying it.
        EXPECT_EQ(use_count(power_domain::PIPE_B), 1);
        EXPECT_EQ(dev()->power_domains.async_put_wakeref, 0);
        EXPECT_EQ(dev()->power_domains.async_put_pending[0], 0u);
        // The last one waits, and a flush gives it back at once.
        intel_display_power_release_deferred(dev(), power_domain::PIPE_B, b);
        EXPECT_TRUE(pw2_on());
        // Does not wait for the deadline: no sleep lies between the deferred release and the check
        // that the well is off.
        intel_display_power_flush_deferred(dev());
        EXPECT_FALSE(pw2_on());
        EXPECT_EQ(use_count(power_domain::PIPE_B), 0);
        // Passes the time at which the flushed work was due, so a second release of the same
        // reference would show in the counts or as a warning.
        msleep(150);
        EXPECT_EQ(dev()->runtime_pm.wakeref_count, 0u);
        EXPECT_FALSE(board_has("WARNING")) << board();
    });
}

// ---------------------------------------------------------------------------
// Conditional references and sets.

TEST_F(PowerDomainsKbl, AcquireIfOnGivesNothingWhileAWellIsOff)
{
    run([&] {
        up();
        gpu().regs().record_trace(true, true);
        // 0 means that no reference was taken, so there is nothing to release afterwards.
        EXPECT_EQ(intel_display_power_acquire_if_on(dev(), power_domain::PIPE_B), 0);
        EXPECT_FALSE(intel_display_power_domain_is_on(dev(), power_domain::PIPE_B));
        EXPECT_EQ(use_count(power_domain::PIPE_B), 0);
        EXPECT_TRUE(driver_writes().empty()) << "nothing was switched";
        EXPECT_EQ(reg(pw_driver_reg) & pw2_state, 0u);
        EXPECT_EQ(dev()->runtime_pm.wakeref_count, 0u) << "the wakeref went back";
        power_domain_set set = {};
        // The set's bit stays clear on refusal, so a later release of the whole set does not drop
        // a domain it does not hold.
        EXPECT_FALSE(intel_power_domain_set_acquire_if_on(dev(), &set, power_domain::PIPE_B));
        EXPECT_EQ(set.mask, 0u);

        // PIPE_A has no switchable well on this platform: always on.
        intel_wakeref_t a = intel_display_power_acquire_if_on(dev(), power_domain::PIPE_A);
        EXPECT_NE(a, 0);
        intel_display_power_release(dev(), power_domain::PIPE_A, a);

        // AUX_B switches power well 2 on, which is all that the conditional request for PIPE_B
        // needs.
        intel_wakeref_t held = intel_display_power_acquire(dev(), power_domain::AUX_B);
        intel_wakeref_t b = intel_display_power_acquire_if_on(dev(), power_domain::PIPE_B);
        EXPECT_NE(b, 0) << "power well 2 is on for AUX_B";
        // A conditional reference counts like a plain one once granted and needs its own release.
        EXPECT_EQ(use_count(power_domain::PIPE_B), 1);
        intel_display_power_release(dev(), power_domain::PIPE_B, b);
        intel_display_power_release(dev(), power_domain::AUX_B, held);
        EXPECT_FALSE(pw2_on());
    });
}

TEST_F(PowerDomainsKbl, ASetReleasesOnlyTheMaskInAscendingOrder)
{
    run([&] {
        up();
        power_domain_set set = {};
        // Taken in the order C, AUX_B, B. The mask records which domains the set holds, not the
        // order in which they came.
        intel_power_domain_set_acquire(dev(), &set, power_domain::PIPE_C);
        intel_power_domain_set_acquire(dev(), &set, power_domain::AUX_B);
        intel_power_domain_set_acquire(dev(), &set, power_domain::PIPE_B);
        u64 pipes = power_domain_bit(power_domain::PIPE_B) | power_domain_bit(power_domain::PIPE_C);
        EXPECT_EQ(set.mask, pipes | power_domain_bit(power_domain::AUX_B));
        intel_power_domain_set_release_mask(dev(), &set, pipes);
        EXPECT_EQ(set.mask, power_domain_bit(power_domain::AUX_B));
        EXPECT_EQ(use_count(power_domain::PIPE_B), 0);
        EXPECT_EQ(use_count(power_domain::PIPE_C), 0);
        EXPECT_TRUE(pw2_on()) << "AUX_B still holds the well";
        // Has to come before the next step, which provokes a warning on purpose; the board keeps
        // its text.
        EXPECT_FALSE(board_has("WARNING"));

        // Taking a domain the set holds, or dropping one it does not, warns.
        intel_power_domain_set_acquire(dev(), &set, power_domain::AUX_B);
        EXPECT_TRUE(board_has("drm_WARN_ON(power_domain_set->mask & ((((1ULL))) << (domain)))")) << board();
        // The repeated acquire warned but still took a reference: AUX_B now counts 2 while the set
        // has one bit for it. The extra one is dropped directly, so that the set's own release
        // brings the count to 0 and the well off.
        intel_display_power_release(dev(), power_domain::AUX_B, intel_wakeref_taken);
        intel_power_domain_set_release_mask(dev(), &set, set.mask);
        EXPECT_EQ(set.mask, 0u);
        EXPECT_FALSE(pw2_on());
    });
}

// ---------------------------------------------------------------------------
// Counts already at zero.

TEST_F(PowerDomainsKbl, ReleasingAnUnheldDomainWarnsAndLeavesOtherHoldersPowered)
{
    run([&] {
        up();
        intel_wakeref_t aux = intel_display_power_acquire(dev(), power_domain::AUX_B);
        gpu().regs().record_trace(true, true);
        // A release also gives back a runtime PM wakeref. This one pays for the unmatched release
        // below, so the domain's count alone is wrong and not the wakeref count as well.
        intel_rpm_get_ref(&dev()->runtime_pm);
        intel_display_power_release(dev(), power_domain::PIPE_B, intel_wakeref_taken);
        EXPECT_TRUE(board_has("Use count on domain PIPE_B is already zero")) << board();
        EXPECT_TRUE(pw2_on()) << "AUX_B's well kept its reference";
        EXPECT_TRUE(driver_writes().empty());
        EXPECT_EQ(use_count(power_domain::PIPE_B), 0);
        // The one reference is AUX_B's. Had the refused release gone on to the wells, this would
        // be 0 and power well 2 off under its holder.
        EXPECT_EQ(well_named("power well 2")->ref_count, 1);

        intel_display_power_release(dev(), power_domain::AUX_B, aux);
        EXPECT_FALSE(pw2_on());
        intel_rpm_get_ref(&dev()->runtime_pm);
        intel_display_power_release(dev(), power_domain::AUX_B, intel_wakeref_taken);
        EXPECT_EQ(use_count(power_domain::AUX_B), 0) << "never -1";
        EXPECT_EQ(well_named("power well 2")->ref_count, 0);
        // The trace covers both unmatched releases and the proper one, and only the proper one
        // cleared the request.
        EXPECT_EQ(driver_writes().size(), 1u) << "the well was switched off once";
        // A later reference still switches the well on.
        aux = intel_display_power_acquire(dev(), power_domain::AUX_B);
        EXPECT_TRUE(pw2_on());
        intel_display_power_release(dev(), power_domain::AUX_B, aux);
    });
}

// ---------------------------------------------------------------------------
// Other agents' requests and the BIOS's.

TEST_F(PowerDomainsKbl, AWellTheDebugAgentKeepsOnGivesOneForcedOnLine)
{
    run([&] {
        up();
        intel_wakeref_t w = intel_display_power_acquire(dev(), power_domain::PIPE_B);
        // Sets power well 2's bit in the debug agent's register. The access is wrapped in a
        // runtime PM reference of its own.
        with_intel_rpm(&dev()->runtime_pm) intel_uncore_write(uncore(), vyra_reg(pw_debug_reg), pw2_request);
        size_t from = board().size();
        u64 t0 = machine().now_ns();
        intel_display_power_release(dev(), power_domain::PIPE_B, w);
        // The clock is virtual, so the bound measures waits in the code and not the speed of the
        // host.
        EXPECT_LT(machine().now_ns() - t0, pw_ms) << "no 1 ms wait for a well held by another agent";
        EXPECT_EQ(reg(pw_driver_reg) & pw2_request, 0u) << "the driver's request is gone";
        // The state bit stays set because the debug agent still asks. pw2_on() would give false
        // here, so the bits are read separately.
        EXPECT_NE(reg(pw_driver_reg) & pw2_state, 0u);
        auto lines = lines_with(board(), from, "forced on");
        ASSERT_EQ(lines.size(), 1u) << board().substr(from);
        // One flag per agent. The driver's is 0 because its own request was cleared before the
        // others were read.
        EXPECT_NE(lines[0].find("power well 2 forced on (bios:0 driver:0 kvmr:0 debug:1)"), std::string::npos)
            << lines[0];
    });
}

TEST_F(PowerDomainsKbl, TheBiosRequestIsTakenOverAtInitAndCountsForPowerWell1)
{
    run([&] {
        show_kms_debug();
        probe_now();
        // The firmware left power well 2 requested by the BIOS.
        with_intel_rpm(&dev()->runtime_pm) intel_uncore_write(uncore(), vyra_reg(pw_bios_reg), pw2_request);
        // `enable` is false, so INIT is still held while the registers are compared, and power
        // well 2 must stay requested.
        ASSERT_EQ(power_up(dev(), false), "");
        EXPECT_EQ(reg(pw_bios_reg) & pw2_request, 0u) << "the BIOS's request moved to the driver";
        EXPECT_NE(reg(pw_driver_reg) & pw2_request, 0u);
        intel_power_domains_enable(dev());
        EXPECT_FALSE(pw2_on()) << "INIT dropped: the taken-over request goes too";

        // Power well 1 requested by the BIOS alone is on; power well 2 is not.
        with_intel_rpm(&dev()->runtime_pm)
        {
            // From here on the registers are changed behind the power code's back: the BIOS asks
            // for both wells and the driver for none.
            intel_uncore_write(uncore(), vyra_reg(pw_bios_reg), pw1_request | pw2_request);
            intel_uncore_write(uncore(), vyra_reg(pw_driver_reg), 0);
        }
        udelay_us(100);  // the state follows the requests
        EXPECT_NE(reg(pw_driver_reg) & pw1_state, 0u);
        // Both wells are requested in the same way, so the two answers differ by how the code
        // judges them: for power well 1 the BIOS's request is enough, for power well 2 the
        // driver's own must be set.
        EXPECT_TRUE(intel_power_well_id_is_on(dev(), DISP_PW_1));
        EXPECT_FALSE(intel_power_well_id_is_on(dev(), DISP_PW_2));
        // An id the table lacks gives the always-on well, with a warning.
        EXPECT_TRUE(intel_power_well_id_is_on(dev(), DISP_PW_3));
        // The 10 in the message is the value of DISP_PW_3.
        EXPECT_TRUE(board_has("Power well 10 not defined for this platform")) << board();
    });
}

// ---------------------------------------------------------------------------
// Life cycle.

TEST_F(PowerDomainsKbl, InitHoldsTheInitWellsUntilEnable)
{
    run([&] {
        up(false);
        EXPECT_TRUE(pw2_on()) << "INIT keeps power well 2 on through load";
        EXPECT_EQ(use_count(power_domain::INIT), 1);
        // The DDI IO wells serve INIT on this platform: on too.
        for (u32 idx = 1; idx <= 4; idx++)
            EXPECT_NE(reg(pw_driver_reg) & (2u << (2 * idx)), 0u) << "DDI IO well " << idx;
        intel_power_domains_enable(dev());
        EXPECT_FALSE(pw2_on());
        // 0x2a8 is the four request bits of the loop above: 2 << 2, 2 << 4, 2 << 6 and 2 << 8, or
        // 0x8 + 0x20 + 0x80 + 0x200.
        EXPECT_EQ(reg(pw_driver_reg) & 0x2a8u, 0u) << "the DDI IO wells went off with INIT";
        EXPECT_EQ(use_count(power_domain::INIT), 0);

        // Takes INIT again, as must happen before unload. The PIPE_B release that follows is left
        // pending so that unload has something to flush.
        intel_power_domains_hold_init(dev());
        EXPECT_TRUE(pw2_on());
        intel_wakeref_t w = intel_display_power_acquire(dev(), power_domain::PIPE_B);
        intel_display_power_release_deferred(dev(), power_domain::PIPE_B, w);
        intel_power_domains_unload(dev());
        EXPECT_EQ(use_count(power_domain::PIPE_B), 0) << "unload flushed the deferred release";
        EXPECT_TRUE(pw2_on()) << "the wells stay on past unload";
        // Unload gives back INIT's wakeref but not its hold on the wells, which is why the count
        // is 0 with power well 2 still on.
        EXPECT_EQ(dev()->runtime_pm.wakeref_count, 0u);
        EXPECT_FALSE(board_has("WARNING")) << board();
        intel_power_domains_cleanup(dev());
    });
}

TEST_F(PowerDomainsKbl, WithDisablePowerWellZeroTheInitWellsStayOn)
{
    run([&] {
        show_kms_debug();
        probe_now();
        // Has to be set between the probe and power_up(), which acts on it; up() leaves no room
        // for that.
        dev()->params.disable_power_well = 0;
        ASSERT_EQ(power_up(dev()), "");
        // Bring-up takes two INIT references with this setting, and the enable step drops one of
        // them.
        EXPECT_EQ(use_count(power_domain::INIT), 1) << "the second INIT reference stays";
        gpu().regs().record_trace(true, true);
        intel_wakeref_t w = intel_display_power_acquire(dev(), power_domain::PIPE_B);
        intel_display_power_release(dev(), power_domain::PIPE_B, w);
        EXPECT_TRUE(pw2_on());
        // INIT holds power well 2 throughout, so PIPE_B's reference moves counts without touching
        // the request.
        EXPECT_TRUE(driver_writes().empty());
        intel_power_domains_hold_init(dev());
        intel_power_domains_unload(dev());
        // INIT's count runs 1, then 2 with hold_init, then 1 once unload has dropped the reference
        // taken for the parameter.
        EXPECT_EQ(use_count(power_domain::INIT), 1) << "only hold_init's reference is left";
        EXPECT_FALSE(board_has("WARNING")) << board();
    });
}

TEST_F(PowerDomainsKbl, WithoutDisplayOnlyTheDomainCountsMove)
{
    run([&] {
        show_kms_debug();
        probe_now();
        // No pipes means no display. It must be cleared before power_up(), which builds the wells.
        dev()->__info.pipe_mask = 0;
        ASSERT_EQ(power_up(dev()), "");
        EXPECT_EQ(dev()->power_domains.well_count, 0);
        gpu().regs().record_trace(true, true);
        intel_wakeref_t w = intel_display_power_acquire(dev(), power_domain::PIPE_B);
        EXPECT_EQ(use_count(power_domain::PIPE_B), 1);
        // With an empty well array no well can be off, so the domain counts as on.
        EXPECT_TRUE(intel_display_power_domain_is_on(dev(), power_domain::PIPE_B));
        intel_display_power_release(dev(), power_domain::PIPE_B, w);
        EXPECT_TRUE(driver_writes().empty());
        // Null here, whereas the KABYLAKE table answers an unknown id with its always-on well: an
        // empty array has no such well to fall back on.
        EXPECT_EQ(intel_power_well_lookup(dev(), DISP_PW_2), nullptr);
    });
}

TEST(PowerDomainNames, KnownAndOutOfRange)
{
    EXPECT_STREQ(intel_display_power_domain_name(power_domain::DISPLAY_CORE), "DISPLAY_CORE");
    EXPECT_STREQ(intel_display_power_domain_name(power_domain::TRANSCODER_VDSC_PW2), "TRANSCODER_VDSC_PW2");
    EXPECT_STREQ(intel_display_power_domain_name(power_domain::AUX_IO_A), "AUX_IO_A");
    EXPECT_STREQ(intel_display_power_domain_name(power_domain::AUX_I_TBT), "AUX_I_TBT");
    EXPECT_STREQ(intel_display_power_domain_name(power_domain::INIT), "INIT");
}

TEST_F(PowerDomainsKbl, AnUnknownDomainNumberIsNamedWithAWarning)
{
    // Needs a machine, unlike the known names above, because the warning is read from its board.
    run([&] {
        EXPECT_STREQ(intel_display_power_domain_name(static_cast<power_domain>(64)), "?");
        EXPECT_TRUE(board_has("Missing case (domain == 64)")) << board();
    });
}

TEST_F(PowerDomainsKbl, BuildingWellsSkipsIdsAndWarnsOnBadOnes)
{
    run([&] {
        probe_now();
        power_well_description table[4] = {};
        const char* names[] = {"always", "first", "again", "huge"};
        // Id 0 is an ordinary one, the second DISP_PW_2 is a duplicate, and 70 does not fit the
        // 64-bit mask in which the ids are collected.
        const int ids[] = {0, DISP_PW_2, DISP_PW_2, 70};
        for (int i = 0; i < 4; i++) {
            table[i].name = names[i];
            table[i].id = ids[i];
            table[i].ops = &always_on_well_ops;
        }
        ASSERT_EQ(intel_power_wells_build(dev(), table, 4, 0), 0);
        // The bad ids warn but do not stop the build: all four entries become wells.
        EXPECT_EQ(dev()->power_domains.well_count, 4);
        EXPECT_EQ(count_of(board(), "drm_WARN_ON(power_well_ids & ((((1ULL))) << (id)))"), 1u) << board();
        EXPECT_EQ(count_of(board(), "drm_WARN_ON(id >= sizeof(power_well_ids) * 8)"), 1u) << board();
        intel_power_domains_cleanup(dev());

        // Skipped ids leave no hole: the rest keep their order.
        ASSERT_EQ(intel_power_wells_build(dev(), table, 3, 1ull << DISP_PW_2), 0);
        // The last argument is a mask of ids to leave out. Of the first three entries two carry
        // DISP_PW_2, which leaves one.
        ASSERT_EQ(dev()->power_domains.well_count, 1);
        EXPECT_STREQ(dev()->power_domains.wells[0].desc->name, "always");
        intel_power_domains_cleanup(dev());
    });
}

// A pipe B register while power well 2 is off: the write goes nowhere, the
// read gives 0 and the machine records the access; powered, it holds.
TEST_F(PowerDomainsKbl, PipeBRegistersAnswerOnlyWhileTheirWellIsOn)
{
    constexpr u32 pipe_b_source_size = 0x6101c;
    // Width and height are stored less one, width in the high half: 1919 is 0x77f and 1079 is
    // 0x437, so the word is 0x077f0437.
    constexpr u32 size_word = (1920u - 1) << 16 | (1080u - 1);
    run([&] {
        up();
        ASSERT_FALSE(pw2_on());
        u64 before = gpu().faults().count(sim::gpu::fault_kind::unpowered_access);
        intel_de_write(dev(), vyra_reg(pipe_b_source_size), size_word);
        EXPECT_EQ(intel_de_read(dev(), vyra_reg(pipe_b_source_size)), 0u);
        // One fault for the write and one for the read.
        EXPECT_EQ(gpu().faults().count(sim::gpu::fault_kind::unpowered_access), before + 2);

        intel_wakeref_t wakeref = intel_display_power_acquire(dev(), power_domain::PIPE_B);
        intel_de_write(dev(), vyra_reg(pipe_b_source_size), size_word);
        EXPECT_EQ(intel_de_read(dev(), vyra_reg(pipe_b_source_size)), size_word);
        // Still before + 2: accesses with the well on add no fault.
        EXPECT_EQ(gpu().faults().count(sim::gpu::fault_kind::unpowered_access), before + 2);
        intel_display_power_release(dev(), power_domain::PIPE_B, wakeref);

        // Off again: the unit lost what it held.
        EXPECT_EQ(intel_de_read(dev(), vyra_reg(pipe_b_source_size)), 0u);
    });
}

// ---------------------------------------------------------------------------
// The I830's pipes well.

namespace {

class PowerDomainsI830 : public OnDevice<0x3577> {};

}  // namespace

// The well forces on only a pipe that is not running, and forces pipe B
// off before pipe A.
TEST_F(PowerDomainsI830, ThePipesWellForcesOnlyAStoppedPipeOnAndBOffFirst)
{
    // The enable bit in each pipe's configuration register is what shows whether the well has
    // forced that pipe on.
    constexpr u32 pipeconf_a = 0x70008, pipeconf_b = 0x71008, pipe_enable = 1u << 31;
    run([&] {
        show_kms_debug();
        probe_now();
        ASSERT_EQ(power_up(dev()), "");
        ASSERT_EQ(gpu().regs().get(pipeconf_b) & pipe_enable, 0u) << "INIT let go: both pipes forced off";
        // Sets pipe A running in the register file itself, so the power code finds a running pipe
        // that it did not start. The trace begins afterwards and leaves this change out.
        gpu().regs().set(pipeconf_a, gpu().regs().get(pipeconf_a) | pipe_enable);
        size_t from = board().size();
        gpu().regs().record_trace(true, true);

        intel_wakeref_t wakeref = intel_display_power_acquire(dev(), power_domain::PIPE_B);
        EXPECT_NE(gpu().regs().get(pipeconf_b) & pipe_enable, 0u);
        for (const sim::gpu::reg_access& a : gpu().regs().trace())
            EXPECT_FALSE(a.write && a.offset == pipeconf_a) << "pipe A runs already";
        // One line in all, and the next check shows that it is pipe B's. Pipe A gives none, since
        // it was running.
        EXPECT_EQ(lines_with(board(), from, "due to force quirk").size(), 1u) << board();
        EXPECT_EQ(lines_with(board(), from, "enabling pipe B due to force quirk").size(), 1u) << board();

        from = board().size();
        intel_display_power_release(dev(), power_domain::PIPE_B, wakeref);
        std::vector<std::string> off = lines_with(board(), from, "due to force quirk");
        // Two lines, although the acquire forced on just one pipe: switching the well off stops
        // both, pipe A included.
        ASSERT_EQ(off.size(), 2u) << board();
        EXPECT_NE(off[0].find("disabling pipe B"), std::string::npos) << off[0];
        EXPECT_NE(off[1].find("disabling pipe A"), std::string::npos) << off[1];
        EXPECT_EQ(gpu().regs().get(pipeconf_a) & pipe_enable, 0u);
        EXPECT_EQ(gpu().regs().get(pipeconf_b) & pipe_enable, 0u);
    });
}
