// I2C over AUX: EDID read through the channel's DDC adapter in 16-byte
// chunks from the simulated sink (answering at once, deferring, or in
// part), the retry budget and the extra attempts I2C DEFERs earn, how each
// reply ends a message, write-status-update polls, the closing stop, the
// chunk-size setting, and the adapter's registration and lock.
#include "tests/dp/dp_aux_fixture.h"

#include "gpu/edid.h"

#include <drm/drm_edid.h>
#include <vantu/device.h>
#include <vantu/mutex.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace vmod;

namespace {

class AuxI2c : public DpAuxTest {};

size_t count_lines(const std::vector<std::string>& lines, const std::string& part)
{
    return static_cast<size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}

// Reads both blocks of the EDID through the adapter.
std::vector<u8> read_edid(aux_link& link)
{
    std::vector<u8> edid(256);
    EXPECT_EQ(drm_ddc_read_block(&link.aux.ddc_adapter, edid.data(), 0, 128), 0);
    EXPECT_EQ(drm_ddc_read_block(&link.aux.ddc_adapter, edid.data() + 128, 1, 128), 0);
    return edid;
}

dp_aux_message i2c_message(u8 req, usize len, u8* data)
{
    dp_aux_message msg = {};
    msg.addr = DDC_EDID_ADDR;
    msg.req = req;
    msg.data = data;
    msg.len = len;
    return msg;
}

}  // namespace

// The EDID's 256 bytes come in sixteen 16-byte reads; each block's transfer
// opens with address-only transactions, writes the offset, and ends with
// an address-only read without MOT, the stop.
TEST_F(AuxI2c, ReadsA256ByteEdidInSixteenByteChunks)
{
    std::vector<u8> edid = sim::gpu::sample_hdmi_4k_monitor_edid();
    ASSERT_EQ(edid.size(), 256u);
    auto sink = make_sink({.edid = edid});
    aux_link link;
    link.device = sink.get();
    std::vector<u8> got;
    run_dp([&] {
        ASSERT_EQ(drm_dp_aux_add(&link.aux), 0);
        got = read_edid(link);
        drm_dp_aux_remove(&link.aux);
    });
    EXPECT_EQ(got, edid);
    std::vector<std::string> lines = link.lines();
    ASSERT_EQ(lines.size(), 24u);
    EXPECT_EQ(lines[0], "i2c write 0x50 mot address-only -> ACK");
    EXPECT_EQ(lines[1], "i2c write 0x50 mot [1] 00 -> ACK");
    EXPECT_EQ(lines[2], "i2c read 0x50 mot address-only -> ACK");
    EXPECT_EQ(lines[3].rfind("i2c read 0x50 mot [16] -> ACK 00 ff ff ff ff ff ff 00", 0), 0u) << lines[3];
    EXPECT_EQ(lines[11], "i2c read 0x50 address-only -> ACK");
    EXPECT_EQ(lines[13], "i2c write 0x50 mot [1] 80 -> ACK");
    EXPECT_EQ(count_lines(lines, "i2c read 0x50 mot [16]"), 16u);
    EXPECT_EQ(count_lines(lines, "address-only"), 6u);
}

// However the sink paces its DDC bus, the EDID arrives whole: deferred
// reads are asked again, and a partial reply shrinks the rest of that
// message's chunks to what the sink managed.
TEST_F(AuxI2c, SlowSinksStillDeliverTheEdid)
{
    using timing = sim::dp_sink_config::i2c_timing;
    struct {
        const char* what;
        timing i2c;
        bool defers;
        size_t full_chunks;  // 16-byte read requests answered
    } cases[] = {
        {"deferring", timing::defer, true, 16},
        {"partial", timing::partial, false, 2},
    };
    std::vector<u8> edid = sim::gpu::sample_hdmi_4k_monitor_edid();
    run_dp([&] {
        debug_on(DRM_DBG_CAT_KMS);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            auto sink = make_sink({.i2c = c.i2c, .edid = edid});
            aux_link link;
            link.device = sink.get();
            drm_dp_aux_setup(&link.aux);
            EXPECT_EQ(read_edid(link), edid);
            EXPECT_EQ(link.aux.i2c_defers > 0, c.defers);
            EXPECT_EQ(count_lines(link.lines(), "i2c read 0x50 mot [16] -> ACK"), c.full_chunks);
        }
    });
    EXPECT_TRUE(board_has("AUX A/test: I2C defer\n")) << board();
    EXPECT_TRUE(board_has("AUX A/test: Partial I2C reply: requested 16 bytes got 2 bytes\n")) << board();
}

// The budget covers the time the sink needs on a DDC bus of 10 kHz: 22
// attempts for a 16-byte read (I2C time 15500 us, AUX time 736 us), seven
// at least. A busy hook uses an attempt without waiting.
TEST_F(AuxI2c, TheRetryBudgetFollowsTheMessageSize)
{
    struct {
        const char* what;
        u8 req;
        usize len;
        size_t attempts;
    } cases[] = {
        {"16-byte read", DP_AUX_I2C_READ | DP_AUX_I2C_MOT, 16, 22},
        {"16-byte write", DP_AUX_I2C_WRITE, 16, 22},
        {"8-byte read", DP_AUX_I2C_READ, 8, 13},
        {"1-byte read", DP_AUX_I2C_READ, 1, 7},
        {"address-only", DP_AUX_I2C_WRITE | DP_AUX_I2C_MOT, 0, 7},
    };
    run_dp([&] {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            aux_link link;
            drm_dp_aux_setup(&link.aux);
            link.script.assign(40, aux_step::fail(-EBUSY));
            u8 buf[16] = {};
            dp_aux_message msg = i2c_message(c.req, c.len, c.len ? buf : nullptr);
            u64 start = now_ns();
            EXPECT_EQ(drm_dp_i2c_do_msg(&link.aux, &msg), -EREMOTEIO);
            EXPECT_EQ(now_ns() - start < 100 * sim::us, true);
            EXPECT_EQ(link.seen.size(), c.attempts);
        }
    });
}

// An I2C DEFER earns one more attempt, seven at most: with a budget of
// seven, seven defers and an ACK succeed, fourteen defers fail. A native
// DEFER earns none.
TEST_F(AuxI2c, I2cDefersEarnExtraAttempts)
{
    const aux_step i2c_defer = aux_step::reply(DP_AUX_I2C_REPLY_DEFER);
    const aux_step native_defer = aux_step::reply(DP_AUX_NATIVE_REPLY_DEFER);
    const aux_step ack = aux_step::reply(DP_AUX_I2C_REPLY_ACK, 1, {0x42});
    auto defers_then_ack = [&](aux_step defer, int n) {
        std::vector<aux_step> s(static_cast<size_t>(n), defer);
        s.push_back(ack);
        return s;
    };
    struct {
        const char* what;
        std::vector<aux_step> script;
        int result;
        size_t attempts;
        u32 i2c_defers;
    } cases[] = {
        {"seven I2C defers, then the byte", defers_then_ack(i2c_defer, 7), 1, 8, 7},
        {"fourteen I2C defers", defers_then_ack(i2c_defer, 14), -EREMOTEIO, 14, 14},
        {"six native defers, then the byte", defers_then_ack(native_defer, 6), 1, 7, 0},
        {"seven native defers", defers_then_ack(native_defer, 7), -EREMOTEIO, 7, 0},
    };
    run_dp([&] {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            aux_link link;
            drm_dp_aux_setup(&link.aux);
            link.script.assign(c.script.begin(), c.script.end());
            u8 byte = 0;
            dp_aux_message msg = i2c_message(DP_AUX_I2C_READ, 1, &byte);
            EXPECT_EQ(drm_dp_i2c_do_msg(&link.aux, &msg), c.result);
            EXPECT_EQ(link.seen.size(), c.attempts);
            EXPECT_EQ(link.aux.i2c_defers, c.i2c_defers);
            if (c.result == 1)
                EXPECT_EQ(byte, 0x42);
        }
    });
}

// What ends a message at once, with which result and which line.
TEST_F(AuxI2c, EachReplyEndsAMessageAsItShould)
{
    struct {
        const char* what;
        aux_step step;
        int result;
        u32 nacks;
        const char* line;
    } cases[] = {
        {"native NACK", aux_step::reply(DP_AUX_NATIVE_REPLY_NACK, 0), -EREMOTEIO, 0,
         "AUX A/test: native nack (result=0, size=1)\n"},
        {"I2C NACK", aux_step::reply(DP_AUX_I2C_REPLY_NACK, 0), -EREMOTEIO, 1,
         "AUX A/test: I2C nack (result=0, size=1)\n"},
        {"invalid native reply", aux_step::reply(3, 0), -EREMOTEIO, 0,
         "[drm] *ERROR* AUX A/test: invalid native reply 0x03\n"},
        {"invalid I2C reply", aux_step::reply(0xc, 0), -EREMOTEIO, 0,
         "[drm] *ERROR* AUX A/test: invalid I2C reply 0x0c\n"},
        {"time-out", aux_step::fail(-ETIMEDOUT), -ETIMEDOUT, 0, "AUX A/test: transaction timed out\n"},
        {"other failure", aux_step::fail(-EIO), -EIO, 0, "AUX A/test: transaction failed: -5\n"},
    };
    run_dp([&] {
        debug_on(DRM_DBG_CAT_KMS);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.what);
            aux_link link;
            drm_dp_aux_setup(&link.aux);
            link.script = {c.step, aux_step::reply(DP_AUX_I2C_REPLY_ACK)};
            u8 byte;
            dp_aux_message msg = i2c_message(DP_AUX_I2C_READ, 1, &byte);
            EXPECT_EQ(drm_dp_i2c_do_msg(&link.aux, &msg), c.result);
            EXPECT_EQ(link.seen.size(), 1u);
            EXPECT_EQ(link.aux.i2c_nacks, c.nacks);
            EXPECT_TRUE(board_has(c.line)) << board();
        }
    });
}

// A write the sink took only in part, or deferred, goes on as
// write-status-update requests that keep MOT, for the bytes still due.
TEST_F(AuxI2c, AShortOrDeferredWriteGoesOnAsStatusUpdates)
{
    aux_link link;
    run_dp([&] {
        drm_dp_aux_setup(&link.aux);
        link.script = {
            aux_step::reply(DP_AUX_I2C_REPLY_ACK),      // address-only
            aux_step::reply(DP_AUX_I2C_REPLY_ACK, 2),   // took 2 of 4
            aux_step::reply(DP_AUX_I2C_REPLY_DEFER),    // the rest deferred
            aux_step::reply(DP_AUX_I2C_REPLY_ACK),      // the rest taken
        };
        u8 bytes[] = {1, 2, 3, 4};
        i2c_xfer_msg msg = {0x37, 0, sizeof(bytes), bytes};
        EXPECT_EQ(i2c_xfer_msgs(&link.aux.ddc_adapter, &msg, 1), 1);
    });
    struct {
        u8 req;
        usize len;
        std::vector<u8> bytes;
    } expected[] = {
        {DP_AUX_I2C_WRITE | DP_AUX_I2C_MOT, 0, {}},
        {DP_AUX_I2C_WRITE | DP_AUX_I2C_MOT, 4, {1, 2, 3, 4}},
        {DP_AUX_I2C_WRITE_STATUS_UPDATE | DP_AUX_I2C_MOT, 2, {3, 4}},
        {DP_AUX_I2C_WRITE_STATUS_UPDATE | DP_AUX_I2C_MOT, 2, {3, 4}},
        {DP_AUX_I2C_WRITE, 0, {}},  // the stop
    };
    ASSERT_EQ(link.seen.size(), std::size(expected));
    for (size_t i = 0; i < std::size(expected); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(link.seen[i].addr, 0x37u);
        EXPECT_EQ(link.seen[i].req, expected[i].req);
        EXPECT_EQ(link.seen[i].len, expected[i].len);
        EXPECT_EQ(link.seen[i].bytes, expected[i].bytes);
    }
}

// The stop goes out however the transfer ends: alone for no messages, after
// the refused address of a device that is not there.
TEST_F(AuxI2c, ATransferAlwaysEndsWithAStop)
{
    auto sink = make_sink({.edid = sim::gpu::sample_laptop_panel_edid()});
    aux_link link;
    link.device = sink.get();
    run_dp([&] {
        drm_dp_aux_setup(&link.aux);
        EXPECT_EQ(drm_dp_aux_i2c_transfer(&link.aux.ddc_adapter, nullptr, 0), 0);
        u8 byte;
        i2c_xfer_msg absent = {0x37, I2C_M_RD, 1, &byte};
        EXPECT_EQ(i2c_xfer_msgs(&link.aux.ddc_adapter, &absent, 1), -EREMOTEIO);
    });
    EXPECT_EQ(link.lines(), (std::vector<std::string>{
                                "i2c write 0x00 address-only -> I2C NACK",
                                "i2c read 0x37 mot address-only -> I2C NACK",
                                "i2c read 0x37 address-only -> I2C NACK",
                            }));
}

// The chunk size is clamped to 1..16 at each transfer and kept so.
TEST_F(AuxI2c, TheChunkSizeIsClampedAndKept)
{
    struct {
        int setting;
        int kept;
        size_t reads;  // for 16 bytes
    } cases[] = {{0, 1, 16}, {4, 4, 4}, {40, 16, 1}};
    auto sink = make_sink({.edid = sim::gpu::sample_laptop_panel_edid()});
    run_dp([&] {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.setting);
            aux_link link;
            link.device = sink.get();
            drm_dp_aux_setup(&link.aux);
            zuv515_dp_aux_i2c_transfer_size = c.setting;
            u8 buf[16];
            i2c_xfer_msg msg = {DDC_EDID_ADDR, I2C_M_RD, sizeof(buf), buf};
            EXPECT_EQ(i2c_xfer_msgs(&link.aux.ddc_adapter, &msg, 1), 1);
            EXPECT_EQ(zuv515_dp_aux_i2c_transfer_size, c.kept);
            EXPECT_EQ(link.seen.size(), c.reads + 2);
        }
        zuv515_dp_aux_i2c_transfer_size = 16;
    });
}

// The adapter carries the channel's name (or its parent device's), is a
// DDC bus with the I2C and SMBus-emulation functions, and its bus lock is
// the channel's hw_mutex. A channel without a DRM device warns once.
TEST_F(AuxI2c, TheAdapterIsTheChannelsAndSharesItsLock)
{
    aux_link named;
    aux_link unnamed("");
    zuv_device parent = {};
    run_dp([&] {
        device_init_record(&parent);
        ASSERT_EQ(device_name_set(&parent, "0000:00:02.0"), 0);
        unnamed.aux.parent_dev = &parent;
        ASSERT_EQ(drm_dp_aux_add(&named.aux), 0);
        ASSERT_EQ(drm_dp_aux_add(&unnamed.aux), 0);
        i2c_bus_adapter* adapter = &named.aux.ddc_adapter;
        EXPECT_STREQ(adapter->name, "AUX A/test");
        EXPECT_STREQ(unnamed.aux.ddc_adapter.name, "0000:00:02.0");
        EXPECT_EQ(unnamed.aux.ddc_adapter.dev.parent, &parent);
        EXPECT_EQ(adapter->class_bits, I2C_CLASS_DDC);
        EXPECT_EQ(adapter->retries, 3);
        EXPECT_EQ(i2c_adapter_functionality(adapter), 0x0fff800bu);

        zuv_mutex_acquire(&named.aux.hw_mutex);
        EXPECT_EQ(adapter->lock_ops->trylock_bus(adapter, I2C_LOCK_SEGMENT), 0);
        zuv_mutex_release(&named.aux.hw_mutex);
        EXPECT_EQ(adapter->lock_ops->trylock_bus(adapter, I2C_LOCK_SEGMENT), 1);
        EXPECT_TRUE(mutex_is_locked(&named.aux.hw_mutex));
        adapter->lock_ops->unlock_bus(adapter, I2C_LOCK_SEGMENT);
        EXPECT_FALSE(mutex_is_locked(&named.aux.hw_mutex));

        drm_dp_aux_remove(&named.aux);
        drm_dp_aux_remove(&unnamed.aux);
    });
    std::string b = board();
    EXPECT_NE(b.find("WARNING: at drivers/gpu/drm/drm_dp_helper:1804\n"), std::string::npos) << b;
    EXPECT_EQ(b.find("drm_dp_helper:1804"), b.rfind("drm_dp_helper:1804")) << b;
}
