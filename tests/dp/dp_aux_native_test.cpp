// Native AUX transactions: the 32 attempts with their sleeps, the first
// error that a failed access reports, the throw-away read that wakes the
// sink before every DPCD read, and the DPCD traffic log.
#include "tests/dp/dp_aux_fixture.h"

#include <vantu/string.h>

#include <string>
#include <vector>

using namespace vmod;

namespace {

constexpr u64 native_sleep_ns = 500 * sim::us;

class NativeAux : public DpAuxTest {};

}  // namespace

// The sink defers (as one still waking up does) before it answers: 31
// deferred attempts still end in the bytes, the 32nd gives up with the
// first error, -EIO, and sleeps at least 500 us between attempts.
TEST_F(NativeAux, DefersAreRetriedUpToThirtyTwoAttempts)
{
    struct {
        u32 defers;
        int result;
        size_t transactions;  // the throw-away read's attempts, then the read
    } cases[] = {
        {31, 1, 33},
        {32, -EIO, 32},
    };
    run_dp([&] {
        debug_on(DRM_DBG_CAT_KMS);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.defers);
            auto sink = make_sink({.faults = {{sim::aux_fault::kind::defer, c.defers}}});
            aux_link link;
            link.device = sink.get();
            drm_dp_aux_setup(&link.aux);
            u8 rate = 0;
            u64 start = now_ns();
            EXPECT_EQ(drm_dp_aux_read_dpcd(&link.aux, DP_MAX_LINK_RATE, &rate, 1), c.result);
            EXPECT_GE(now_ns() - start, 31 * native_sleep_ns);
            EXPECT_EQ(link.log.entries().size(), c.transactions);
            EXPECT_EQ(link.lines().front(), "native read 0x00000 [1] -> DEFER");
            if (c.result == 1) {
                EXPECT_EQ(rate, 0x14);
                EXPECT_EQ(link.lines().back(), "native read 0x00001 [1] -> ACK 14");
            }
        }
    });
    EXPECT_TRUE(board_has("AUX A/test: Too many retries, giving up. First error: -5\n")) << board();
}

// What each failed attempt counts as, which error the caller hears, and
// when the channel sleeps: never after a time-out (the channel already
// waited for the reply), else 500 us or more.
TEST_F(NativeAux, TheFirstErrorIsReportedAndOnlyTimeOutsAreRetriedAtOnce)
{
    const aux_step ack = aux_step::reply(DP_AUX_NATIVE_REPLY_ACK);
    const aux_step short_ack = aux_step::reply(DP_AUX_NATIVE_REPLY_ACK, 1);
    const aux_step timeout = aux_step::fail(-ETIMEDOUT);
    auto repeat = [](aux_step s, int n) { return std::vector<aux_step>(static_cast<size_t>(n), s); };
    auto then = [](std::vector<aux_step> a, const std::vector<aux_step>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    struct {
        const char* what;
        std::vector<aux_step> script;
        int result;
        size_t attempts;
        u32 sleeps;
    } cases[] = {
        {"a short ACK, then time-outs", then({short_ack}, repeat(timeout, 31)), -EPROTO, 32, 1},
        {"time-outs only", repeat(timeout, 32), -ETIMEDOUT, 32, 0},
        {"NACKs", repeat(aux_step::reply(DP_AUX_NATIVE_REPLY_NACK), 32), -EIO, 32, 31},
        {"invalid replies", repeat(aux_step::reply(3), 32), -EIO, 32, 31},
        {"busy, then the bytes", {aux_step::fail(-EBUSY), ack}, 2, 2, 1},
        {"a time-out, a defer, then the bytes", {timeout, aux_step::reply(DP_AUX_NATIVE_REPLY_DEFER), ack}, 2, 3,
         1},
        {"a longer reply than asked for", repeat(aux_step::reply(DP_AUX_NATIVE_REPLY_ACK, 3), 32), -EPROTO, 32, 31},
    };
    run_dp([&] {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            aux_link link;
            link.script.assign(c.script.begin(), c.script.end());
            drm_dp_aux_setup(&link.aux);
            u8 buf[2];
            u64 start = now_ns();
            EXPECT_EQ(drm_dp_aux_native_transfer(&link.aux, DP_AUX_NATIVE_READ, 0x100, buf, sizeof(buf)), c.result);
            u64 slept = now_ns() - start;
            EXPECT_EQ(link.seen.size(), c.attempts);
            EXPECT_GE(slept, c.sleeps * native_sleep_ns);
            EXPECT_LT(slept, c.sleeps * native_sleep_ns + 400 * sim::us);
            EXPECT_FALSE(mutex_is_locked(&link.aux.hw_mutex));
        }
    });
}

// Every read starts with a read of one byte at 0 into a byte of the
// helper's own; a read of nothing does it too and leaves the caller's
// (empty) buffer alone.
TEST_F(NativeAux, EveryReadWakesTheSinkIntoAByteOfItsOwn)
{
    aux_link link;
    run_dp([&] {
        drm_dp_aux_setup(&link.aux);
        link.script = {aux_step::reply(DP_AUX_NATIVE_REPLY_ACK, 1, {0x12}), aux_step::reply(DP_AUX_NATIVE_REPLY_ACK)};
        EXPECT_EQ(drm_dp_aux_read_dpcd(&link.aux, 0x100, nullptr, 0), 0);
    });
    ASSERT_EQ(link.seen.size(), 2u);
    EXPECT_EQ(link.seen[0].addr, 0u);
    EXPECT_EQ(link.seen[0].req, DP_AUX_NATIVE_READ);
    EXPECT_EQ(link.seen[0].len, 1u);
    EXPECT_NE(link.seen[0].data, nullptr);
    EXPECT_EQ(link.seen[1].addr, 0x100u);
    EXPECT_EQ(link.seen[1].len, 0u);

    // A failed wake-up read is the whole read's result.
    aux_link dead;
    run_dp([&] {
        drm_dp_aux_setup(&dead.aux);
        u8 byte = 0x5a;
        EXPECT_EQ(drm_dp_aux_read_dpcd(&dead.aux, 0x100, &byte, 1), -ETIMEDOUT);
        EXPECT_EQ(byte, 0x5a);
    });
    EXPECT_EQ(dead.seen.size(), 32u);
}

// Reads and writes reach the sink's DPCD, and the DisplayPort traffic
// category logs each access with its address, direction, result and its
// first 20 bytes.
TEST_F(NativeAux, DpcdAccessesReachTheSinkAndAreLogged)
{
    auto sink = make_sink();
    aux_link link;
    link.device = sink.get();
    run_dp([&] {
        debug_on(DRM_DBG_CAT_DP);
        drm_dp_aux_setup(&link.aux);
        u8 caps[15];
        EXPECT_EQ(drm_dp_aux_read_dpcd(&link.aux, DP_DPCD_REV, caps, sizeof(caps)), 15);
        const u8 link_config[] = {0x0a, 0x82};
        EXPECT_EQ(drm_dp_aux_write_dpcd(&link.aux, DP_LINK_BW_SET, link_config, sizeof(link_config)), 2);

        link.device = nullptr;
        u8 byte;
        EXPECT_EQ(drm_dp_aux_read_dpcd(&link.aux, DP_SINK_COUNT, &byte, 1), -ETIMEDOUT);

        u8 big[24];
        link.script = {aux_step::reply(DP_AUX_NATIVE_REPLY_ACK, 1, {0x12}),
                       aux_step::reply(DP_AUX_NATIVE_REPLY_ACK, 24, std::vector<u8>(24, 0xab))};
        EXPECT_EQ(drm_dp_aux_read_dpcd(&link.aux, 0x3100, big, sizeof(big)), 24);
    });
    EXPECT_EQ(sink->dpcd_read(DP_LINK_BW_SET, 0), 0x0a);
    EXPECT_EQ(sink->dpcd_read(DP_LANE_COUNT_SET, 0), 0x82);
    EXPECT_TRUE(board_has("AUX A/test: 0x00000 AUX -> (ret= 15) 12 14 c4 01 00 00 01 00 00 00 00 00 00 00 00\n"))
        << board();
    EXPECT_TRUE(board_has("AUX A/test: 0x00100 AUX <- (ret=  2) 0a 82\n")) << board();
    EXPECT_TRUE(board_has("AUX A/test: 0x00200 AUX -> (ret=-110)\n")) << board();
    EXPECT_TRUE(board_has("AUX A/test: 0x03100 AUX -> (ret= 24) ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab ab "
                          "ab ab ab\n"))
        << board();
}

// The sink's CRC: a count that has not moved gives -EAGAIN, a new count
// the six bytes; a capture the sink was not told to start warns, and so
// does a poll without a CRTC.
TEST_F(NativeAux, SinkCrcsAreReadWhenTheirCountMoves)
{
    const std::vector<u8> crc = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66};
    dpcd_register_file regs;
    regs.regs[DP_TEST_SINK] = DP_TEST_SINK_START;
    regs.regs[DP_TEST_SINK_MISC] = 0x23;
    for (u32 i = 0; i < crc.size(); i++)
        regs.regs[DP_TEST_CRC_R_CR + i] = crc[i];
    aux_link link;
    link.device = &regs;
    run_dp([&] {
        drm_dp_aux_setup(&link.aux);
        u8 got[6] = {};
        EXPECT_EQ(drm_dp_aux_read_sink_crc(&link.aux, got), 0);
        EXPECT_EQ(std::vector<u8>(got, got + 6), crc);
        EXPECT_EQ(link.aux.sink_crc_seq, 3);
        EXPECT_EQ(drm_dp_aux_read_sink_crc(&link.aux, got), -EAGAIN);
        EXPECT_FALSE(board_has("WARNING"));

        regs.regs[DP_TEST_SINK] = 0;
        regs.regs[DP_TEST_SINK_MISC] = 0x04;
        EXPECT_EQ(drm_dp_aux_read_sink_crc(&link.aux, got), 0);
        EXPECT_TRUE(board_has("WARNING: at drivers/gpu/drm/drm_dp_helper:1666\n")) << board();

        drm_dp_aux_crc_poll_work(&link.aux.crc_poll_work);
        EXPECT_TRUE(board_has("WARNING: at drivers/gpu/drm/drm_dp_helper:1698\n")) << board();
    });
}
