// The pcode mailbox against the simulated power firmware: the status codes
// of each firmware generation, the busy mailbox, read-back of both data
// registers, and requests repeated until the wanted reply.
#include "vyra_support.h"

#include "drivers/gpu/drm/vyra/intel_pcode.h"

#include <vantu/ktime.h>

using namespace vmod;
using namespace vyra_test;

namespace {

// Drives the driver's pcode calls against simulated firmware and checks their return codes, board
// messages, register trace and elapsed time. A test first calls probe_now inside run, then usually
// installs a script that picks out one command and returns a chosen status byte and data words.
// The driver call follows under a runtime-pm reference. In the Pcode fixture, script and test body
// share the attempts counter, which tells how often the driver really asked. PcodeSlow installs no
// script and delays the replies instead.
constexpr u32 pcode_mailbox = 0x138124;
constexpr u32 pcode_data0 = 0x138128;
constexpr u32 pcode_data1 = 0x13812c;
constexpr u32 pcode_latency_cmd = 0x06;
constexpr u32 pcode_probe_cmd = 0x42;  // answered only by the test's script

// One status byte and the errno expected for it in each column. Status 0x02, for example, gives
// -75 on version 6 and -110 from version 7 on.
struct pcode_status_case {
    u8 code;
    int gen6;  // result on graphics version 6
    int gen7;  // on version 7 and later
};

// -5 is the table's gap: the firmware reported something unknown.
const pcode_status_case pcode_status_cases[] = {
    {0x00, 0, 0},      {0x01, -6, -6},     {0x02, -75, -110}, {0x03, -110, -22},
    {0x04, -5, -6},    {0x05, -5, -5},     {0x06, -5, -16},   {0x10, -75, -75},
    {0x11, -5, -13},   {0xff, -19, -5},
};

// The script answers pcode_probe_cmd with the status byte under test.
struct pcode_status_job {
    const char* name;
    u16 device;
    bool gen6;
};

class PcodeStatus : public VyraTest, public testing::WithParamInterface<pcode_status_job> {
protected:
    sim::machine_config config() override { return pc_with(gpu_of(GetParam().device), 0x9a14); }
};

// The code is printed in decimal although the table writes it in hex: status 0x11 is looked up as
// "== 17)".
std::string pcode_missing_case_line(u32 code) { return "Missing case (mbox & 0xFF == " + std::to_string(code) + ")"; }

}  // namespace

TEST_P(PcodeStatus, EveryStatusCodeMapsToItsResult)
{
    run([&] {
        probe_now();
        // The script captures this variable by reference, so one installed script serves the whole
        // table: each row only stores its code here before the read.
        u8 status = 0;
        gpu().script_pcode([&](u32 mbox, u32, u32) -> std::optional<sim::gpu::pcode_answer> {
            if (mbox != pcode_probe_cmd)
                return std::nullopt;
            return sim::gpu::pcode_answer{status, 0x1234, 0x5678};
        });
        for (const pcode_status_case& c : pcode_status_cases) {
            status = c.code;
            // Remembering the board's length limits the search below to text printed during this
            // row.
            size_t board_before = board().size();
            u32 value = 0, value2 = 0;
            int expected = GetParam().gen6 ? c.gen6 : c.gen7;
            with_intel_rpm(&dev()->runtime_pm) EXPECT_EQ(pcode_mbox_read(dev(), pcode_probe_cmd, &value, &value2), expected)
                << "status 0x" << std::hex << u32(c.code);
            std::string said = board().substr(board_before);
            // The line must appear exactly when the result is -5. Status 0xff prints "== 255)" on
            // version 7 and later, but on version 6 it maps to -19 and must print nothing.
            EXPECT_EQ(said.find(pcode_missing_case_line(c.code)) != std::string::npos, expected == -5)
                << "status 0x" << std::hex << u32(c.code) << ": " << said;
            // A failed read leaves the caller's values alone.
            EXPECT_EQ(value, expected ? 0u : 0x1234u);
            EXPECT_EQ(value2, expected ? 0u : 0x5678u);
        }
    });
}

// The gen6 device is checked against the first result column; the other two devices share the
// second. The generator turns each job's name into the test's suffix.
INSTANTIATE_TEST_SUITE_P(Pcode, PcodeStatus,
                         testing::Values(pcode_status_job{"gen6", 0x0102, true}, pcode_status_job{"gen7", 0x0162, false},
                                         pcode_status_job{"gen9", 0x1912, false}),
                         [](const auto& info) { return std::string(info.param.name); });

namespace {

class Pcode : public OnDevice<0x1912, 0x9a14> {
protected:
    // Scripts pcode_probe_cmd: the nth request (from 1) answers data0 = reply(n).
    void script_replies(std::function<u32(int)> reply)
    {
        // The reply function is captured by value because the script runs after script_replies has
        // returned.
        gpu().script_pcode([this, reply](u32 mbox, u32, u32) -> std::optional<sim::gpu::pcode_answer> {
            if ((mbox & 0xff) != pcode_probe_cmd)
                return std::nullopt;
            // Counting comes before the reply is computed, so the first request passes 1 to reply,
            // not 0.
            attempts++;
            return sim::gpu::pcode_answer{0, reply(attempts), 0};
        });
    }
    int attempts = 0;
};

class PcodeSlow : public VyraTest {
protected:
    sim::machine_config config() override
    {
        auto g = gpu_of(0x1912);
        g.pcode.reply_ns = 10'000'000;  // 10 ms per command
        return pc_with(g, 0x9a14);
    }
};

}  // namespace

TEST_F(Pcode, ReadReturnsBothDataRegisters)
{
    run([&] {
        probe_now();
        // The starting value goes out with the command and is then overwritten by the reply.
        // Starting from 1 here and from 0 below therefore brings back different words.
        u32 value = 1, value2 = 0;  // latency levels 4 to 7
        with_intel_rpm(&dev()->runtime_pm) ASSERT_EQ(pcode_mbox_read(dev(), pcode_latency_cmd, &value, &value2), 0);
        EXPECT_EQ(value, 0x04040404u);
        EXPECT_EQ(value2, 0u);
        u32 only = 0;
        // A null second pointer is allowed when the caller wants only the first data register.
        with_intel_rpm(&dev()->runtime_pm) ASSERT_EQ(pcode_mbox_read(dev(), pcode_latency_cmd, &only, nullptr), 0);
        EXPECT_EQ(only, 0x04040402u);
    });
}

TEST_F(PcodeSlow, ACommandWhileTheFirmwareIsBusyWritesNothing)
{
    run([&] {
        show_driver_debug();
        probe_now();
        // Recording starts after the probe, which keeps the probe's own register accesses out of
        // the trace.
        gpu().regs().record_trace(true, true);
        with_intel_rpm(&dev()->runtime_pm)
        {
            EXPECT_EQ(pcode_mbox_write(dev(), pcode_latency_cmd, 0), -110) << "500 us is not enough for 10 ms";
            EXPECT_TRUE(board_has("warning: pcode (write of 0x00000000 to mbox 6) mailbox access failed for "));
            // Taken after the timed-out write, so an unchanged size below means the refused read
            // added nothing to the trace.
            size_t writes = gpu().regs().trace().size();
            u32 value = 7;
            // This must follow the write at once: the write gave up after 500 us, so its 10 ms
            // command still occupies the mailbox for about 9.5 ms.
            EXPECT_EQ(pcode_mbox_read(dev(), pcode_latency_cmd, &value, nullptr), -11);
            EXPECT_EQ(value, 7u);
            EXPECT_EQ(gpu().regs().trace().size(), writes) << "the busy mailbox was written";
            EXPECT_TRUE(board_has("warning: pcode (read from mbox 6) mailbox access failed for ")) << board();
            EXPECT_TRUE(board_has(": -11"));
        }
    });
}

TEST_F(Pcode, RequestWithRetry)
{
    struct retry_case {
        const char* what;
        int match_at;  // the attempt whose reply matches (0: none)
        u32 base_ms;
        int result;
        bool busy_phase;  // the non-sleeping phase ran
    };
    const retry_case cases[] = {
        {"first reply matches", 1, 3, 0, false},
        {"third reply matches", 3, 3, 0, false},
        {"never matches", 0, 1, -110, true},
    };
    run([&] {
        show_driver_debug();
        probe_now();
        for (const retry_case& c : cases) {
            // The counter would otherwise run on from the previous case, while match_at counts
            // from this case's first request.
            attempts = 0;
            // The two replies differ only in bit 0, the bit selected by the mask 0x1 in the call
            // below. 0x3 matches because bit 1 is masked out; 0x2 does not. With match_at 3,
            // requests 1 and 2 get 0x2 and the third gets 0x3.
            script_replies([&](int n) { return c.match_at && n >= c.match_at ? 0x3u : 0x2u; });
            size_t board_before = board().size();
            u64 start = ktime_now();
            with_intel_rpm(&dev()->runtime_pm)
                EXPECT_EQ(pcode_request_with_retry(dev(), pcode_probe_cmd, 0, 0x1, 0x1, c.base_ms), c.result) << c.what;
            u64 took = ktime_now() - start;
            std::string said = board().substr(board_before);
            EXPECT_EQ(said.find("PCODE timeout, retrying with preemption disabled") != std::string::npos, c.busy_phase)
                << c.what;
            // The largest base used here is 3, which is still within the limit, so the warning
            // must stay away.
            EXPECT_EQ(said.find("timeout_base_ms > 3"), std::string::npos) << c.what;
            if (c.match_at) {
                EXPECT_EQ(attempts, c.match_at) << c.what;
            } else {
                // Times are in nanoseconds: the 1 ms base plus 50 ms gives the lower bound of
                // 51'000'000, and the upper bound leaves 9 ms of slack.
                EXPECT_GE(took, 51'000'000u) << "base time-out and 50 ms without sleeping";
                EXPECT_LT(took, 60'000'000u);
            }
            if (c.match_at == 1)
                EXPECT_LT(took, 100'000u) << "no sleep after a first match";
        }
    });
}

// A reply that does not match is asked for again, but a transfer that fails ends the request with
// its own error. Status 0x3 gives -22 on this device, and the count of 1 proves there was no
// second attempt.
TEST_F(Pcode, RequestWithRetryEndsOnAFailedTransfer)
{
    run([&] {
        probe_now();
        gpu().script_pcode([&](u32 mbox, u32, u32) -> std::optional<sim::gpu::pcode_answer> {
            if (mbox != pcode_probe_cmd)
                return std::nullopt;
            attempts++;
            return sim::gpu::pcode_answer{0x3, 0, 0};  // illegal data
        });
        with_intel_rpm(&dev()->runtime_pm) EXPECT_EQ(pcode_request_with_retry(dev(), pcode_probe_cmd, 0, 1, 1, 3), -22);
        EXPECT_EQ(attempts, 1);
    });
}

TEST_F(Pcode, ALongBaseTimeOutWarnsOnce)
{
    run([&] {
        probe_now();
        // A reply of 0 never satisfies mask 1 and value 1, so both calls below run into the
        // time-out.
        script_replies([](int) { return 0u; });
        with_intel_rpm(&dev()->runtime_pm)
        {
            // 4 is the smallest base that meets the warning's condition, timeout_base_ms > 3. The
            // second, identical call would expose a repeated warning.
            EXPECT_EQ(pcode_request_with_retry(dev(), pcode_probe_cmd, 0, 1, 1, 4), -110);
            EXPECT_EQ(pcode_request_with_retry(dev(), pcode_probe_cmd, 0, 1, 1, 4), -110);
        }
        const std::string warning = "drm_WARN_ON_ONCE(timeout_base_ms > 3)";
        size_t first = board().find(warning);
        ASSERT_NE(first, std::string::npos) << board();
        EXPECT_EQ(board().find(warning, first + 1), std::string::npos) << "warned twice";
    });
}

TEST_F(Pcode, UncoreInitReportIsOnlyAskedOfDiscreteParts)
{
    run([&] {
        probe_now();
        // The probe must be over before recording starts, since any mailbox access it made would
        // break the empty-trace checks.
        gpu().regs().record_trace(true, true);
        with_intel_rpm(&dev()->runtime_pm) EXPECT_EQ(pcode_wait_uncore_init(dev()), 0);
        EXPECT_TRUE(accesses_of(pcode_mailbox).empty());
        EXPECT_TRUE(accesses_of(pcode_data0).empty());
        EXPECT_TRUE(accesses_of(pcode_data1).empty());
    });
}

TEST_F(Pcode, DiscretePartWaitsForTheUncoreInitReport)
{
    run([&] {
        show_driver_debug();
        probe_now();
        // The flag is set only after the probe, so the probe runs with the device's own setting
        // and just the wait below sees a discrete part.
        dev()->__info.is_dgfx = 1;
        gpu().script_pcode([&](u32 mbox, u32, u32) -> std::optional<sim::gpu::pcode_answer> {
            if (mbox != DG1_PCODE_STATUS)
                return std::nullopt;
            attempts++;
            // Requests 1 to 3 read 0 and the fourth reads 1, so the wait has to keep asking and
            // must stop at exactly four.
            return sim::gpu::pcode_answer{0, attempts >= 4 ? 1u : 0u, 0};
        });
        with_intel_rpm(&dev()->runtime_pm) EXPECT_EQ(pcode_wait_uncore_init(dev()), 0);
        EXPECT_EQ(attempts, 4);
        EXPECT_TRUE(board_has("PCODE init status 0")) << board();
        EXPECT_FALSE(board_has("did not report uncore initialization completion"));
    });
}
