// The bit-banging algorithm on the simulated two-wire bus: E-DDC reads,
// address retries, clock stretching, 10-bit addressing, receive-length
// reads and the waits of every clock.
#include "tests/i2c/i2c_fixture.h"

#include <vantu/errno.h>
#include <vantu/sched.h>

#include <algorithm>
#include <cstring>

using namespace vmod;

namespace {

using BitBang = BitBangTest;

u8 checksum_byte(const u8* block)
{
    u8 sum = 0;
    for (int i = 0; i < 127; i++)
        sum = static_cast<u8>(sum + block[i]);
    return static_cast<u8>(0x100 - sum);
}

// A base block announcing three extensions, then a CTA, a DisplayID and a
// CTA block, each with its own filler so that a wrong segment or offset
// shows.
std::vector<u8> four_block_edid()
{
    std::vector<u8> edid(4 * 128);
    for (size_t i = 0; i < edid.size(); i++)
        edid[i] = static_cast<u8>(i * 7 + i / 128);
    const u8 header[8] = {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x00};
    std::memcpy(edid.data(), header, sizeof(header));
    edid[126] = 3;
    const u8 tags[4] = {0, 0x02, 0x70, 0x02};
    for (int b = 0; b < 4; b++) {
        u8* block = &edid[static_cast<size_t>(b) * 128];
        if (b)
            block[0] = tags[b];
        block[127] = checksum_byte(block);
    }
    return edid;
}

// A 10-bit register file that refuses to be read.
class write_only_memory : public sim::i2c_memory {
public:
    using sim::i2c_memory::i2c_memory;

protected:
    bool on_address(sim::u16 address, bool read) override { return !read && sim::i2c_memory::on_address(address, read); }
};

}  // namespace

// ---------------------------------------------------------------------------
// E-DDC.

TEST_F(BitBang, FourBlockEdidComesBackThroughTheSegmentPointer)
{
    sim::ddc_eeprom eeprom;
    eeprom.set_edid(four_block_edid());
    bus.attach(eeprom);

    std::vector<u8> read(4 * 128);
    run_i2c([&] {
        start();
        // Block 3, then block 0 again: the segment pointer must not stick.
        for (int block : {0, 1, 2, 3, 0}) {
            u8 segment = static_cast<u8>(block / 2);
            u8 offset = static_cast<u8>((block % 2) * 128);
            u8* dst = &read[static_cast<size_t>(block) * 128];
            std::vector<i2c_xfer_msg> msgs;
            if (segment)
                msgs.push_back({0x30, 0, 1, &segment});
            msgs.push_back({0x50, 0, 1, &offset});
            msgs.push_back({0x50, I2C_M_RD, 128, dst});
            monitor.clear();
            ASSERT_EQ(xfer(msgs), static_cast<int>(msgs.size())) << "block " << block;
            if (block == 3) {
                EXPECT_TRUE(monitor.text().starts_with("S 60+ 01+ Sr A0+ 80+ Sr A1+ 02+ ")) << monitor.text();
            }
        }
    });
    EXPECT_EQ(read, eeprom.edid());
    EXPECT_EQ(eeprom.bytes_read(), 5u * 128);
    // The last byte of a read is not acknowledged, then the bus stops.
    EXPECT_TRUE(monitor.text().ends_with("- P ")) << monitor.text();
}

// ---------------------------------------------------------------------------
// Addresses.

TEST_F(BitBang, UnansweredAddressIsTriedRetriesPlusOneTimes)
{
    sim::i2c_refusing_device busy(0x37);
    bus.attach(busy);
    u8 byte = 0;
    run_i2c([&] {
        start();
        ASSERT_EQ(master.adap.retries, 3);
        EXPECT_EQ(xfer({{0x37, 0, 1, &byte}}), -ENXIO);
        EXPECT_EQ(busy.address_attempts(), 4u);
        // A STOP, a pause and a fresh START between the tries.
        EXPECT_EQ(monitor.text(), "S 6E- P S 6E- P S 6E- P S 6E- P ");

        // Ignoring NAKs: one try, and the message goes on regardless.
        monitor.clear();
        EXPECT_EQ(xfer({{0x37, I2C_M_IGNORE_NAK, 1, &byte}}), 1);
        EXPECT_EQ(busy.address_attempts(), 5u);
        EXPECT_EQ(monitor.text(), "S 6E- 00- P ");

        // Nobody at all at the address.
        EXPECT_EQ(xfer({{0x21, I2C_M_RD, 1, &byte}}), -ENXIO);
    });
    EXPECT_EQ(master.post_calls, 3);
}

TEST_F(BitBang, TenBitDeviceIsWrittenAndReadBack)
{
    sim::i2c_memory mem(0x2a5, true);
    sim::i2c_memory near_miss(0xa5 >> 1);  // would take the low byte as its address
    bus.attach(mem);
    bus.attach(near_miss);
    run_i2c([&] {
        start();
        u8 data[3] = {0x10, 0xab, 0xcd};
        EXPECT_EQ(xfer({{0x2a5, I2C_M_TEN, 3, data}}), 1);
        EXPECT_EQ(monitor.text(), "S F4+ A5+ 10+ AB+ CD+ P ");

        u8 ptr = 0x10;
        u8 back[2] = {};
        monitor.clear();
        EXPECT_EQ(xfer({{0x2a5, I2C_M_TEN, 1, &ptr}, {0x2a5, I2C_M_TEN | I2C_M_RD, 2, back}}), 2);
        EXPECT_EQ(back[0], 0xab);
        EXPECT_EQ(back[1], 0xcd);
        // The read repeats the write part, then turns around.
        EXPECT_EQ(monitor.text(), "S F4+ A5+ 10+ Sr F4+ A5+ Sr F5+ AB+ CD- P ");
    });
    EXPECT_TRUE(std::all_of(near_miss.bytes().begin(), near_miss.bytes().end(), [](sim::u8 b) { return b == 0xff; }));
}

TEST_F(BitBang, TenBitAddressFailuresNameTheirStep)
{
    write_only_memory mem(0x2a5, true);
    bus.attach(mem);
    struct {
        u16 addr;
        u16 flags;
        int err;
        const char* message;
    } cases[] = {
        {0x1a5, I2C_M_TEN, -ENXIO, "died at extended address code"},  // other top bits
        {0x2a6, I2C_M_TEN, -ENXIO, "died at 2nd address code"},       // other low byte
        {0x2a5, I2C_M_TEN | I2C_M_RD, -EIO, "died at repeated address code"},
    };
    run_i2c([&] {
        zuv_log_set_level(7);
        start();
        for (const auto& c : cases) {
            u8 byte = 0;
            machine().debug_board().clear();
            EXPECT_EQ(xfer({{c.addr, c.flags, 1, &byte}}), c.err) << c.message;
            EXPECT_TRUE(board_has(c.message)) << board();
        }
        zuv_log_set_level(6);
    });
}

// ---------------------------------------------------------------------------
// Clock stretching.

TEST_F(BitBang, StretchedClockWaitsUpToTheTimeOut)
{
    struct {
        u64 stretch_ns;
        bool read;
        int result;
        const char* message;
    } cases[] = {
        {5'000'000, false, 1, nullptr},                        // 5 ms, well inside two ticks
        {5'000'000, true, 1, nullptr},
        {40'000'000, false, -ETIMEDOUT, "sendbytes: error -110"},  // 40 ms: beyond
        {40'000'000, true, -EIO, nullptr},  // a read just ends short
    };
    sim::i2c_memory slow(0x48);
    bus.attach(slow);
    run_i2c([&] {
        start(5, 2);
        for (const auto& c : cases) {
            slow.bytes().fill(0x5a);
            slow.set_stretch(c.stretch_ns);
            machine().debug_board().clear();
            // A write of pointer 0 and 0x77, or a read of one byte.
            u8 buf[2] = {0, 0x77};
            int ret = c.read ? xfer({{0x48, I2C_M_RD, 1, buf}}) : xfer({{0x48, 0, 2, buf}});
            EXPECT_EQ(ret, c.result) << c.stretch_ns << (c.read ? " read" : " write");
            if (c.message) {
                EXPECT_TRUE(board_has(c.message)) << board();
            }
            if (ret == 1) {
                EXPECT_EQ(c.read ? buf[0] : slow.bytes()[0], c.read ? 0x5a : 0x77);
            }
            slow.set_stretch(0);
            msleep(50);  // the device lets go
        }
    });
}

TEST_F(BitBang, WithoutSclReadBackTheClockIsNeverWaitedFor)
{
    sim::i2c_memory slow(0x48);
    slow.set_stretch(100'000'000);
    bus.attach(slow);
    run_i2c([&] {
        master.wire(bus, 5, 1, false);
        ASSERT_EQ(i2c_bit_add_adapter(&master.adap, i2c_adapter_add_dynamic), 0);
        added_.push_back(&master.adap);
        EXPECT_EQ(master.adap.quirks->flags, I2C_AQ_NO_CLK_STRETCH);
        EXPECT_TRUE(board_has("i2c i2c-" + std::to_string(master.adap.nr) + ": Not I2C compliant: can't read SCL\n"));
        EXPECT_TRUE(board_has("Bus may be unreliable\n"));

        u8 buf[2] = {0, 1};
        u64 before = machine().now_ns();
        int ret = xfer({{0x48, 0, 2, buf}});
        // The held clock garbles the bytes, but nothing waits for it: the
        // transfer takes its 3 x 9 clocks and nothing more.
        EXPECT_NE(ret, -ETIMEDOUT);
        EXPECT_LT(machine().now_ns() - before, 1'000'000u);
    });
}

// ---------------------------------------------------------------------------
// Data.

TEST_F(BitBang, ReceiveLengthReadTakesTheCountFromTheFirstByte)
{
    struct {
        u8 length;
        int result;
        const char* tail;  // the end of the traffic
    } cases[] = {
        {3, 2, "03+ D1+ D2+ D3- P "},
        {32, 2, "EE+ EF+ F0- P "},
        {0, -EPROTO, "A1+ 00- P "},
        {33, -EPROTO, "A1+ 21- P "},
    };
    sim::i2c_memory block(0x50);
    bus.attach(block);
    run_i2c([&] {
        start();
        for (const auto& c : cases) {
            block.bytes()[0] = c.length;
            for (int i = 1; i <= 33; i++)
                block.bytes()[static_cast<size_t>(i)] = static_cast<u8>(0xd0 + i);
            u8 cmd = 0;
            u8 buf[1 + I2C_BLOCK_MAX] = {};
            i2c_xfer_msg msgs[2] = {{0x50, 0, 1, &cmd}, {0x50, I2C_M_RD | I2C_M_RECV_LEN, 1, buf}};
            monitor.clear();
            machine().debug_board().clear();
            EXPECT_EQ(i2c_xfer_msgs(&master.adap, msgs, 2), c.result) << int{c.length};
            EXPECT_TRUE(monitor.text().ends_with(c.tail)) << monitor.text();
            if (c.result < 0) {
                EXPECT_TRUE(board_has("readbytes: invalid block length (" + std::to_string(c.length) + ")")) << board();
                continue;
            }
            EXPECT_EQ(msgs[1].len, 1 + c.length);
            EXPECT_EQ(buf[0], c.length);
            EXPECT_EQ(buf[c.length], 0xd0 + c.length);
        }
    });
}

TEST_F(BitBang, StopFlagSeparatesMessagesWithStopAndStart)
{
    sim::i2c_memory mem(0x50);
    bus.attach(mem);
    run_i2c([&] {
        start();
        u8 a[2] = {0x00, 0x11}, b[2] = {0x01, 0x22};
        EXPECT_EQ(xfer({{0x50, I2C_M_STOP, 2, a}, {0x50, 0, 2, b}}), 2);
        EXPECT_EQ(monitor.text(), "S A0+ 00+ 11+ P S A0+ 01+ 22+ P ");
        monitor.clear();
        EXPECT_EQ(xfer({{0x50, 0, 2, a}, {0x50, 0, 2, b}}), 2);
        EXPECT_EQ(monitor.text(), "S A0+ 00+ 11+ Sr A0+ 01+ 22+ P ");
        // No START and no address: the bytes run on in the same message.
        monitor.clear();
        EXPECT_EQ(xfer({{0x50, 0, 1, a}, {0x50, I2C_M_NOSTART, 1, &b[1]}}), 2);
        EXPECT_EQ(monitor.text(), "S A0+ 00+ 22+ P ");
        // The reverse flag turns a write's address byte into a read.
        monitor.clear();
        u8 got = 0;
        EXPECT_EQ(xfer({{0x50, I2C_M_RD | I2C_M_REV_DIR_ADDR | I2C_M_IGNORE_NAK, 1, &got}}), 1);
        EXPECT_EQ(monitor.text().substr(0, 6), "S A0+ ");
    });
    EXPECT_EQ(mem.bytes()[0], 0x22);
    EXPECT_EQ(mem.bytes()[1], 0x22);
}

TEST_F(BitBang, RefusedDataByteEndsTheMessage)
{
    sim::i2c_refusing_device full(0x51, 2);  // takes the address and one byte
    bus.attach(full);
    run_i2c([&] {
        start();
        u8 data[3] = {1, 2, 3};
        EXPECT_EQ(xfer({{0x51, 0, 3, data}}), -EIO);
        EXPECT_TRUE(board_has("sendbytes: NAK bailout.\n"));
        EXPECT_EQ(monitor.text(), "S A2+ 01+ 02- P ");
        monitor.clear();
        EXPECT_EQ(xfer({{0x51, I2C_M_IGNORE_NAK, 3, data}}), 1);
        EXPECT_EQ(monitor.text(), "S A2+ 01+ 02- 03- P ");
    });
}

// ---------------------------------------------------------------------------
// Timing.

// With an odd half period the rounding of d / 2 and (d + 1) / 2 shows: every
// clock is high for d and low for d, the master changes SDA d / 2 after the
// falling edge and (d + 1) / 2 before the rising one, START holds SDA low d
// before SCL falls and STOP raises SDA d after SCL.
TEST_F(BitBang, EveryWaitFollowsTheHalfPeriod)
{
    constexpr u64 d = 9000, half_down = 4000, half_up = 5000;
    constexpr u64 slack = 700;  // the busy-wait loop's last lap
    auto near = [](u64 got, u64 want) { return got >= want && got < want + slack; };

    sim::i2c_memory mem(0x50);
    bus.attach(mem);
    mem.bytes()[0x20] = 0x96;
    run_i2c([&] {
        start(9);
        u8 ptr = 0x20, got = 0;
        monitor.clear();
        ASSERT_EQ(xfer({{0x50, 0, 1, &ptr}, {0x50, I2C_M_RD, 1, &got}}), 2);
        EXPECT_EQ(got, 0x96);
    });

    const auto& ch = monitor.changes();
    ASSERT_GT(ch.size(), 40u);
    // START: SDA falls with SCL high, SCL follows d later.
    ASSERT_TRUE(ch[0].scl && !ch[0].sda);
    ASSERT_TRUE(!ch[1].scl && !ch[1].sda);
    EXPECT_TRUE(near(ch[1].at - ch[0].at, d)) << ch[1].at - ch[0].at;
    // STOP: SDA rises d after SCL.
    size_t n = ch.size();
    ASSERT_TRUE(ch[n - 1].scl && ch[n - 1].sda);
    ASSERT_TRUE(ch[n - 2].scl && !ch[n - 2].sda);
    EXPECT_TRUE(near(ch[n - 1].at - ch[n - 2].at, d)) << ch[n - 1].at - ch[n - 2].at;

    int highs = 0, lows = 0, master_moves = 0;
    u64 edge = ch[1].at;  // the last SCL edge
    u64 sda_move = 0;     // the last SDA change since that edge
    bool scl = false;
    for (size_t i = 2; i + 1 < n; i++) {
        if (ch[i].scl == scl) {
            sda_move = ch[i].at;
            continue;
        }
        if (scl) {
            highs++;
            if (sda_move) {
                // The repeated START: SDA falls d into the high phase,
                // SCL d after that.
                EXPECT_TRUE(near(sda_move - edge, d)) << i;
                EXPECT_TRUE(near(ch[i].at - sda_move, d)) << i;
            } else {
                EXPECT_TRUE(near(ch[i].at - edge, d)) << "high " << ch[i].at - edge << " at change " << i;
            }
        } else {
            lows++;
            EXPECT_TRUE(near(ch[i].at - edge, d)) << "low " << ch[i].at - edge << " at change " << i;
            if (sda_move > edge + 1000) {
                // The master's move; devices answer at the edge itself.
                EXPECT_TRUE(near(sda_move - edge, half_down)) << i;
                EXPECT_TRUE(near(ch[i].at - sda_move, half_up)) << i;
                master_moves++;
            }
        }
        scl = ch[i].scl;
        edge = ch[i].at;
        sda_move = 0;
    }
    // Address, pointer, repeated START, address, data: 37 clocks, the
    // STOP's rising edge ends the walk.
    EXPECT_EQ(highs, 37);
    EXPECT_GE(lows, 37);
    EXPECT_GT(master_moves, 10);
}

// ---------------------------------------------------------------------------
// Adapter.

TEST_F(BitBang, AdapterHooksFunctionalityAndAtomicWarning)
{
    sim::i2c_memory mem(0x50);
    bus.attach(mem);
    master.pre = [](i2c_bus_adapter*) { return -EBUSY; };
    run_i2c([&] {
        start();
        EXPECT_EQ(i2c_adapter_functionality(&master.adap), 0x0fff801fu);
        EXPECT_EQ(master.adap.algo, &i2c_bit_algo);

        // A refusing pre-transfer hook keeps the bus untouched.
        u8 ptr = 0;
        EXPECT_EQ(xfer({{0x50, 0, 1, &ptr}}), -EBUSY);
        EXPECT_EQ(monitor.text(), "");
        EXPECT_EQ(master.post_calls, 0);

        master.bit.pre_xfer = nullptr;
        i2c_xfer_msg msg = {0x50, 0, 1, &ptr};
        EXPECT_EQ(i2c_bit_xfer_atomic(&master.adap, &msg, 1), 1);
        EXPECT_TRUE(board_has("not flagged for atomic transfers\n"));
        EXPECT_EQ(master.post_calls, 1);
    });
}

// ---------------------------------------------------------------------------
// Bus recovery on the same wires.

namespace {

bitbang_master* recovering;
int rec_get_scl(i2c_bus_adapter*) { return bitbang_master::getscl(recovering); }
void rec_set_scl(i2c_bus_adapter*, int level) { bitbang_master::setscl(recovering, level); }
int rec_get_sda(i2c_bus_adapter*) { return bitbang_master::getsda(recovering); }
void rec_set_sda(i2c_bus_adapter*, int level) { bitbang_master::setsda(recovering, level); }

}  // namespace

// A master that stopped in the middle of a read leaves the device driving
// SDA; clocking SCL lets it finish its byte and let go.
TEST_F(BitBang, GenericRecoveryClocksAStuckDeviceFree)
{
    sim::i2c_memory mem(0x50);
    mem.bytes().fill(0x00);
    bus.attach(mem);
    i2c_bus_recovery_info bri = {i2c_generic_scl_recovery, rec_get_scl, rec_set_scl, rec_get_sda, rec_set_sda,
                                 nullptr, nullptr};
    run_i2c([&] {
        master.adap.bus_recovery_info = &bri;
        start();
        recovering = &master;
        ASSERT_EQ(master.adap.bus_recovery_info, &bri);

        // START, address 0x50 for reading, acknowledged; then nothing.
        auto set = [&](sim::i2c_line l, bool v) { bus.set(master.party, l, v); };
        set(sim::i2c_line::sda, false);
        set(sim::i2c_line::scl, false);
        for (int bit = 7; bit >= 0; bit--) {
            set(sim::i2c_line::sda, (0xa1 >> bit) & 1);
            set(sim::i2c_line::scl, true);
            set(sim::i2c_line::scl, false);
        }
        set(sim::i2c_line::sda, true);
        set(sim::i2c_line::scl, true);
        set(sim::i2c_line::scl, false);  // the acknowledge clock; the first 0 bit follows
        ASSERT_FALSE(bus.get(sim::i2c_line::sda));

        EXPECT_EQ(i2c_recover_bus(&master.adap), 0);
        EXPECT_TRUE(bus.get(sim::i2c_line::sda));

        // A clock held low cannot be recovered.
        mem.set_stretch(1'000'000'000);
        u8 ptr = 0;
        EXPECT_EQ(xfer({{0x50, 0, 1, &ptr}}), -ETIMEDOUT);
        EXPECT_EQ(i2c_recover_bus(&master.adap), -EBUSY);
        EXPECT_TRUE(board_has("SCL is stuck low, exit recovery\n"));
        mem.set_stretch(0);
    });
}
