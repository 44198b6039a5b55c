// The driver's AUX channel on the Kaby Lake laptop: what reaches the wire
// for reads and writes, size limits, a channel without a sink, receive
// errors and a channel stuck busy.
#include "sink_support.h"

#include "devices/dp_aux.h"
#include "devices/edp_panel.h"
#include "gpu/outputs.h"

#include <vantu/errno.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using namespace sink_test;

// Channel D of the laptop has nothing on it.
constexpr int aux_d = 3;
constexpr u32 aux_d_ctl = 0x64310;

// A sink the test scripts: one reply per request, then the last one again.
class scripted_sink : public sim::aux_device {
public:
    std::vector<sim::aux_reply> replies;
    size_t served = 0;
    sim::aux_reply transact(const std::vector<u8>&, std::uint64_t) override
    {
        sim::aux_reply r = replies[served < replies.size() ? served : replies.size() - 1];
        served++;
        return r;
    }
};

class DpAuxTest : public SinkTest {};

TEST_F(DpAuxTest, EdpDpcdReadSendsTheHeaderAndReturnsTheSinksBytes)
{
    run_sinks([&](vmod::vyra_device* dev) {
        vmod::digital_port* edp = new_port(dev, vmod::INTEL_OUTPUT_EDP, vmod::PORT_A, vmod::AUX_CH_A);
        ASSERT_NE(edp, nullptr);
        EXPECT_STREQ(edp->dp.aux.label, "AUX A/DDI A");
        gpu().traffic().clear();
        gpu().regs().record_trace(true, true);

        u8 buf[16] = {};
        ASSERT_EQ(dpcd_read(edp, 0x000, buf, sizeof(buf)), 16);
        sim::edp_panel* panel = gpu().outputs().panel(0);
        ASSERT_NE(panel, nullptr);
        for (u32 i = 0; i < 16; i++)
            EXPECT_EQ(buf[i], panel->dpcd_read(i, machine().now_ns())) << "DPCD " << i;

        // The helpers probe with one byte first; then the read itself:
        // native read, address 0, 16 bytes, and a 17-byte reply.
        const auto& log = gpu().traffic().entries();
        ASSERT_FALSE(log.empty());
        EXPECT_EQ(log.back().request, (std::vector<u8>{0x90, 0x00, 0x00, 0x0f})) << gpu().traffic().text();
        ASSERT_TRUE(log.back().reply.has_value());
        EXPECT_EQ(log.back().reply->bytes.size(), 17u);
        // Display version 9: busy, done, interrupt, time-out error, time-out
        // 1600 us, receive error, four bytes, sync pulses 17 and 31.
        bool seen = false;
        for (const auto& a : gpu().regs().trace())
            if (a.write && a.offset == 0x64010 && (a.value & sim::gpu::aux_reg::busy)) {
                EXPECT_EQ(a.value, 0xfe00023fu | 4u << 20);
                seen = true;
            }
        EXPECT_TRUE(seen);
        // The transfer forced VDD; it stays on after the transfer.
        EXPECT_TRUE(reg(sim::gpu::dreg::pp_base_pch + sim::gpu::dreg::pp_control) & sim::gpu::dreg::pp_force_vdd);
        release_port(edp);
    });
}

// Request sizes: reads need one more byte for the reply code, writes carry
// the 4-byte header; what exceeds 20 bytes never reaches the hardware.
TEST_F(DpAuxTest, MessageSizesAgainstTheTwentyByteLimit)
{
    warnings_expected = true;
    struct size_case {
        u8 req;
        vmod::usize len;
        int result;
        size_t wire;  // request bytes on the wire, 0: none sent
        const char* warning;
    };
    const size_case cases[] = {
        {vmod::DP_AUX_NATIVE_READ, 16, 16, 4, nullptr},
        {vmod::DP_AUX_NATIVE_READ, 20, -E2BIG, 0, "drm_WARN_ON(rxsize > 20)"},
        {vmod::DP_AUX_NATIVE_WRITE, 16, 16, 20, nullptr},
        {vmod::DP_AUX_NATIVE_WRITE, 17, -E2BIG, 0, "drm_WARN_ON(txsize > 20)"},
        {0x3, 1, -EINVAL, 0, nullptr},
    };
    run_sinks([&](vmod::vyra_device* dev) {
        vmod::digital_port* dp = new_port(dev, vmod::INTEL_OUTPUT_DP, vmod::PORT_B, vmod::AUX_CH_B);
        ASSERT_NE(dp, nullptr);
        for (const size_case& c : cases) {
            SCOPED_TRACE(testing::Message() << "req " << int(c.req) << " len " << c.len);
            gpu().traffic().clear();
            // Writes go to the sink's scratch area of the source registers.
            u8 buf[20] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
            vmod::dp_aux_message msg{};
            msg.addr = c.req == vmod::DP_AUX_NATIVE_WRITE ? 0x300 : 0x000;
            msg.req = c.req;
            msg.data = buf;
            msg.len = c.len;
            EXPECT_EQ(dp->dp.aux.xfer_hook(&dp->dp.aux, &msg), c.result);
            const auto& log = gpu().traffic().entries();
            if (c.wire) {
                ASSERT_EQ(log.size(), 1u);
                EXPECT_EQ(log[0].request.size(), c.wire);
                EXPECT_EQ(msg.rep, sim::aux::ack);
            } else {
                EXPECT_TRUE(log.empty());
            }
            if (c.warning)
                EXPECT_TRUE(board_has(c.warning)) << board();
        }
        release_port(dp);
    });
}

TEST_F(DpAuxTest, NoSinkTimesOutAfterFiveAttemptsWithOnlyADebugLine)
{
    run_sinks([&](vmod::vyra_device* dev) {
        vmod::digital_port* dp = new_port(dev, vmod::INTEL_OUTPUT_DP, vmod::PORT_D, aux_d);
        ASSERT_NE(dp, nullptr);
        gpu().regs().record_trace(true, true);
        u8 b = 0;
        vmod::dp_aux_message msg{0, vmod::DP_AUX_NATIVE_READ, 0, &b, 1};
        EXPECT_EQ(dp->dp.aux.xfer_hook(&dp->dp.aux, &msg), -ETIMEDOUT);
        EXPECT_EQ(starts(aux_d_ctl), 5u);
        EXPECT_TRUE(board_has("AUX D/DDI D: timeout (status 0x")) << board();
        EXPECT_FALSE(board_has("*ERROR*")) << board();
        release_port(dp);
    });
}

TEST_F(DpAuxTest, ReceiveErrorRetriesAfterAPause)
{
    scripted_sink sink;
    sim::aux_reply broken{false, {sim::aux::ack, 0x12}};
    broken.corrupt = true;
    sink.replies = {broken, {false, {sim::aux::ack, 0x12}}};
    run_sinks([&](vmod::vyra_device* dev) {
        gpu().aux().connect(aux_d, &sink);
        vmod::digital_port* dp = new_port(dev, vmod::INTEL_OUTPUT_DP, vmod::PORT_D, aux_d);
        ASSERT_NE(dp, nullptr);
        gpu().regs().record_trace(true, true);
        u8 b = 0;
        vmod::dp_aux_message msg{0, vmod::DP_AUX_NATIVE_READ, 0, &b, 1};
        EXPECT_EQ(dp->dp.aux.xfer_hook(&dp->dp.aux, &msg), 1);
        EXPECT_EQ(b, 0x12);
        EXPECT_EQ(sink.served, 2u);
        // The clearing write after the broken reply, then the next start at
        // least 400 us later.
        std::vector<std::uint64_t> starts_at, clears_at;
        for (const auto& a : gpu().regs().trace()) {
            if (!a.write || a.offset != aux_d_ctl)
                continue;
            if (a.value & sim::gpu::aux_reg::busy)
                starts_at.push_back(a.time_ns);
            else
                clears_at.push_back(a.time_ns);
        }
        ASSERT_EQ(starts_at.size(), 2u);
        ASSERT_GE(clears_at.size(), 1u);
        EXPECT_GE(starts_at[1] - clears_at[0], 400'000u);
        EXPECT_TRUE(board_has("[drm] *ERROR*") == false) << board();
        gpu().aux().connect(aux_d, nullptr);
        release_port(dp);
    });
}

// The wait for the end of a transfer: one look at the control register
// after the start, then one per wake-up; the done interrupt ends it long
// before the 10 ms time-out.
TEST_F(DpAuxTest, DoneWaitReadsOnceThenOncePerWakeUp)
{
    scripted_sink sink;
    sim::aux_reply late{false, {sim::aux::ack, 0x12}};
    late.delay_ns = 300'000;
    sink.replies = {late};
    run_sinks([&](vmod::vyra_device* dev) {
        gpu().aux().connect(aux_d, &sink);
        vmod::digital_port* dp = new_port(dev, vmod::INTEL_OUTPUT_DP, vmod::PORT_D, aux_d);
        ASSERT_NE(dp, nullptr);
        gpu().regs().record_trace(true, false);
        u8 b = 0;
        vmod::dp_aux_message msg{0, vmod::DP_AUX_NATIVE_READ, 0, &b, 1};
        EXPECT_EQ(dp->dp.aux.xfer_hook(&dp->dp.aux, &msg), 1);
        EXPECT_EQ(b, 0x12);
        // From the start to the clearing write.
        std::vector<sim::gpu::reg_access> reads;
        std::uint64_t started = 0, cleared = 0;
        for (const auto& a : gpu().regs().trace()) {
            if (a.offset != aux_d_ctl)
                continue;
            if (a.write && (a.value & sim::gpu::aux_reg::busy))
                started = a.time_ns;
            else if (a.write && started && !cleared)
                cleared = a.time_ns;
            else if (!a.write && started && !cleared)
                reads.push_back(a);
        }
        ASSERT_NE(cleared, 0u);
        ASSERT_EQ(reads.size(), 2u);
        EXPECT_TRUE(reads[0].value & sim::gpu::aux_reg::busy);
        EXPECT_FALSE(reads[1].value & sim::gpu::aux_reg::busy);
        EXPECT_GE(reads[1].time_ns - started, 300'000u);
        EXPECT_LT(cleared - started, 1'000'000u);
        EXPECT_FALSE(board_has("did not complete")) << board();
        gpu().aux().connect(aux_d, nullptr);
        release_port(dp);
    });
}

// A reply later than the wait's 10 ms (two ticks): the wait gives up with
// its error and the status read last; the next attempt finds the reply.
TEST_F(DpAuxTest, DoneWaitTimesOutWithTheErrorAndTheNextAttemptGoesOn)
{
    scripted_sink sink;
    sim::aux_reply late{false, {sim::aux::ack, 0x34}};
    late.delay_ns = 25'000'000;
    sink.replies = {late};
    run_sinks([&](vmod::vyra_device* dev) {
        gpu().aux().connect(aux_d, &sink);
        vmod::digital_port* dp = new_port(dev, vmod::INTEL_OUTPUT_DP, vmod::PORT_D, aux_d);
        ASSERT_NE(dp, nullptr);
        gpu().regs().record_trace(true, true);
        u8 b = 0;
        vmod::dp_aux_message msg{0, vmod::DP_AUX_NATIVE_READ, 0, &b, 1};
        EXPECT_EQ(dp->dp.aux.xfer_hook(&dp->dp.aux, &msg), 1);
        EXPECT_EQ(b, 0x34);
        EXPECT_EQ(sink.served, 1u);
        const std::string& text = board();
        size_t at = text.find("[drm] *ERROR* AUX D/DDI D: did not complete or timeout within 10ms (status 0x");
        ASSERT_NE(at, std::string::npos) << text;
        EXPECT_EQ(text.find("did not complete", at + 40), std::string::npos) << text;
        // The first wait lasted its two ticks, no more: from the start to
        // the clearing write (the channel still busy in it).
        std::vector<std::uint64_t> writes;
        for (const auto& a : gpu().regs().trace())
            if (a.offset == aux_d_ctl)
                writes.push_back(a.time_ns);
        ASSERT_GE(writes.size(), 2u);
        EXPECT_GE(writes[1] - writes[0], 10'000'000u);
        EXPECT_LE(writes[1] - writes[0], 21'000'000u);
        gpu().aux().connect(aux_d, nullptr);
        release_port(dp);
    });
}

TEST_F(DpAuxTest, ChannelStuckBusyWarnsOncePerStatus)
{
    warnings_expected = true;
    scripted_sink sink;
    sim::aux_reply slow{false, {sim::aux::ack, 0}};
    slow.delay_ns = 60'000'000'000ull;
    sink.replies = {slow};
    run_sinks([&](vmod::vyra_device* dev) {
        gpu().aux().connect(aux_d, &sink);
        vmod::digital_port* dp = new_port(dev, vmod::INTEL_OUTPUT_DP, vmod::PORT_D, aux_d);
        ASSERT_NE(dp, nullptr);
        // Someone else's transfer that does not end.
        gpu().regs().write(aux_d_ctl + 4, 4, 0x90000000);
        gpu().regs().write(aux_d_ctl, 4, sim::gpu::aux_reg::busy | 3u << sim::gpu::aux_reg::size_shift);
        u8 b = 0;
        for (int i = 0; i < 3; i++) {
            vmod::dp_aux_message msg{0, vmod::DP_AUX_NATIVE_READ, 0, &b, 1};
            EXPECT_EQ(dp->dp.aux.xfer_hook(&dp->dp.aux, &msg), -EBUSY);
        }
        const std::string& text = board();
        size_t first = text.find("AUX D/DDI D: not started (status 0x");
        ASSERT_NE(first, std::string::npos) << text;
        EXPECT_EQ(text.find("not started", first + 40), std::string::npos) << text;
        EXPECT_EQ(sink.served, 1u);
        gpu().aux().connect(aux_d, nullptr);
        release_port(dp);
    });
}

}  // namespace
