// SMBus transactions: their messages on the simulated bus against an SMBus
// device model, the packet error code both ways, the refusals, the
// adapter's own SMBus slot, the client helpers, and clients created at the
// first address that answers a probe.
#include "tests/i2c/i2c_fixture.h"

#include "devices/smbus_device.h"

#include <vantu/errno.h>
#include <vantu/i2c_smbus.h>
#include <vantu/interrupt.h>

#include <cstring>
#include <string>
#include <vector>

using namespace vmod;

namespace {

using bytes = std::vector<u8>;

constexpr u16 device_address = 0x2a;  // 0x54 to write, 0x55 to read

// Commands the device model answers.
constexpr u8 byte_register = 0x10;
// Words travel low byte first, so the answer {0x34, 0x12} set for this command in SetUp reads back
// as 0x1234.
constexpr u8 word_register = 0x20;
// The device states the length itself: its answer starts with a count byte. The answer to
// i2c_block_register has none, so there the master's requested length ends the read.
constexpr u8 block_register = 0x30;
constexpr u8 i2c_block_register = 0x40;
constexpr u8 add_one_call = 0x50;       // process call: the word plus one
constexpr u8 reverse_block_call = 0x60;  // block process call: the bytes reversed

// Puts an SMBus device model on the bus that the master drives and the monitor listens to. A test
// can then compare three views of one transaction: what the core returns, what crossed the wires
// and what the device recorded.
class Smbus : public BitBangTest {
protected:
    // The answers set here are repeated as bytes in the traffic and out fields of the transactions
    // table and in the client helper test. Changing one means changing those too.
    void SetUp() override
    {
        BitBangTest::SetUp();
        device.set_answer(byte_register, {0x5a});
        device.set_answer(word_register, {0x34, 0x12});
        device.set_answer(block_register, {3, 0xa1, 0xa2, 0xa3});
        // Four bytes are on offer although the table's I2C block read asks for three, so the read
        // has to stop at the requested length and not where the device runs out.
        device.set_answer(i2c_block_register, {0x01, 0x02, 0x03, 0x04});
        // Computes the answer of a process call from the bytes written before the repeated start;
        // w[0] is the command.
        device.set_process_call([](const bytes& w) -> bytes {
            if (w[0] == add_one_call && w.size() == 3) {
                // The shift binds tighter than the or, so {0x50, 0x34, 0x12} gives 0x1234 + 1 =
                // 0x1235, which goes back as {0x35, 0x12}. The casts drop any carry out of the
                // word: 0xffff gives {0x00, 0x00}.
                unsigned v = (w[1] | w[2] << 8) + 1u;
                return {static_cast<u8>(v), static_cast<u8>(v >> 8)};
            }
            if (w[0] == reverse_block_call && w.size() >= 2) {
                bytes r = {w[1]};
                // Walking backwards and stopping two short of rend() leaves out the count and the
                // command. {0x60, 2, 0x0b, 0x0c} becomes {2, 0x0c, 0x0b}. The size check above
                // keeps rend() - 2 within the vector.
                r.insert(r.end(), w.rbegin(), w.rend() - 2);
                return r;
            }
            return {};
        });
        bus.attach(device);
    }

    // Runs one transaction through the core on the bit-banging adapter and returns its result, 0
    // or a negative errno. flags are client flags such as I2C_CLIENT_PEC; addr lets a test aim at
    // an address where nobody answers.
    int smbus(u16 flags, char rw, u8 command, int kind, i2c_smbus_data* data, u16 addr = device_address)
    {
        return i2c_smbus_run(&master.adap, addr, flags, rw, command, kind, data);
    }

    sim::smbus_device device{device_address};
};

// Bytes on the bus: acknowledged and refused ones.
size_t bytes_on_bus(const std::string& traffic) { return count_of(traffic, "+ ") + count_of(traffic, "- "); }

// Fills the union member that kind uses. For blocks, in is copied as it stands, so its first byte
// must be the length; an I2C block read passes just {3} to ask for three bytes. Empty input leaves
// the union zeroed, and in must fit the block member.
i2c_smbus_data data_of(int kind, const bytes& in)
{
    i2c_smbus_data d;
    // Clears the whole union whatever its first member is, so the bytes that the chosen kind does
    // not fill are zero.
    std::memset(&d, 0, sizeof(d));
    if (kind == I2C_SMBUS_BYTE_DATA && !in.empty())
        d.byte = in[0];
    else if ((kind == I2C_SMBUS_WORD_DATA || kind == I2C_SMBUS_PROC_CALL) && in.size() == 2)
        d.word = static_cast<u16>(in[0] | in[1] << 8);
    else if (!in.empty())
        std::memcpy(d.block, in.data(), in.size());
    return d;
}

// The reverse of data_of: turns the union back into bytes in the layout of transaction::out, a
// word low byte first and a block with its count in front.
bytes result_of(int kind, const i2c_smbus_data& d)
{
    switch (kind) {
    case I2C_SMBUS_BYTE:
    case I2C_SMBUS_BYTE_DATA:
        return {d.byte};
    case I2C_SMBUS_WORD_DATA:
    case I2C_SMBUS_PROC_CALL:
        return {static_cast<u8>(d.word), static_cast<u8>(d.word >> 8)};
    default:
        // A count of 3 copies four bytes, the count and its data. A count above 32 yields the
        // count byte alone, so a bad count shows up as a mismatch and not as a read past the
        // block.
        return bytes(d.block, d.block + 1 + (d.block[0] > 32 ? 0 : d.block[0]));
    }
}

// One protocol with its input and its expected effects. In traffic, S is a start, Sr a repeated
// start, P a stop, and each byte is followed by + when acknowledged or - when not. "S 54+ 10+ Sr
// 55+ 5A- P " addresses 0x2a for writing, sends command 0x10, turns round to read, and takes 0x5a,
// which the master leaves unacknowledged to end the read.
struct transaction {
    const char* what;
    char rw;
    u8 command;
    int kind;
    bytes in;  // byte, word (low first) or block with its length first
    const char* traffic;
    // Compared just for the entries that reads_back() picks; it stays empty for plain writes.
    bytes out;      // what a read or a call gives back
    // Holds the command first, then the data. Entries that leave it empty skip the check of the
    // device's records.
    bytes written;  // what the device took, when it was a write
};

// Each protocol once; a send byte first so that the receive byte has a
// command to answer.
const transaction transactions[] = {
    {"quick write", I2C_SMBUS_WRITE, 0, I2C_SMBUS_QUICK, {}, "S 54+ P ", {}, {}},
    {"send byte", I2C_SMBUS_WRITE, byte_register, I2C_SMBUS_BYTE, {}, "S 54+ 10+ P ", {}, {byte_register}},
    {"receive byte", I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE, {}, "S 55+ 5A- P ", {0x5a}, {}},
    {"write byte data", I2C_SMBUS_WRITE, byte_register, I2C_SMBUS_BYTE_DATA, {0x77}, "S 54+ 10+ 77+ P ", {},
     {byte_register, 0x77}},
    {"read byte data", I2C_SMBUS_READ, byte_register, I2C_SMBUS_BYTE_DATA, {}, "S 54+ 10+ Sr 55+ 5A- P ", {0x5a},
     {}},
    {"write word data", I2C_SMBUS_WRITE, word_register, I2C_SMBUS_WORD_DATA, {0xef, 0xbe}, "S 54+ 20+ EF+ BE+ P ",
     {}, {word_register, 0xef, 0xbe}},
    {"read word data", I2C_SMBUS_READ, word_register, I2C_SMBUS_WORD_DATA, {}, "S 54+ 20+ Sr 55+ 34+ 12- P ",
     {0x34, 0x12}, {}},
    {"process call", I2C_SMBUS_WRITE, add_one_call, I2C_SMBUS_PROC_CALL, {0x34, 0x12},
     "S 54+ 50+ 34+ 12+ Sr 55+ 35+ 12- P ", {0x35, 0x12}, {}},
    {"block write", I2C_SMBUS_WRITE, block_register, I2C_SMBUS_BLOCK_DATA, {3, 1, 2, 3},
     "S 54+ 30+ 03+ 01+ 02+ 03+ P ", {}, {block_register, 3, 1, 2, 3}},
    {"block read", I2C_SMBUS_READ, block_register, I2C_SMBUS_BLOCK_DATA, {}, "S 54+ 30+ Sr 55+ 03+ A1+ A2+ A3- P ",
     {3, 0xa1, 0xa2, 0xa3}, {}},
    {"block process call", I2C_SMBUS_WRITE, reverse_block_call, I2C_SMBUS_BLOCK_PROC_CALL, {2, 0x0b, 0x0c},
     "S 54+ 60+ 02+ 0B+ 0C+ Sr 55+ 02+ 0C+ 0B- P ", {2, 0x0c, 0x0b}, {}},
    {"I2C block write", I2C_SMBUS_WRITE, i2c_block_register, I2C_SMBUS_I2C_BLOCK_DATA, {2, 0xde, 0xad},
     "S 54+ 40+ DE+ AD+ P ", {}, {i2c_block_register, 0xde, 0xad}},
    {"I2C block read", I2C_SMBUS_READ, i2c_block_register, I2C_SMBUS_I2C_BLOCK_DATA, {3},
     "S 54+ 40+ Sr 55+ 01+ 02+ 03- P ", {3, 1, 2, 3}, {}},
};

// The direction alone does not tell: both process calls are issued as I2C_SMBUS_WRITE and still
// return data.
bool reads_back(const transaction& t) { return t.rw == I2C_SMBUS_READ || t.kind == I2C_SMBUS_PROC_CALL || t.kind == I2C_SMBUS_BLOCK_PROC_CALL; }

}  // namespace

// ---------------------------------------------------------------------------
// PEC.

TEST(SmbusPec, Crc8MatchesTheCheckValuesAndChains)
{
    const char* check = "123456789";
    // 0xf4 is the well-known check value of the CRC-8 with polynomial x^8 + x^2 + x + 1, start
    // value 0, over the digits 1 to 9.
    EXPECT_EQ(smbus_crc8_update(0, reinterpret_cast<const u8*>(check), 9), 0xf4);
    EXPECT_EQ(smbus_crc8_update(0, reinterpret_cast<const u8*>("abc"), 3), 0x5f);
    // With no bytes to process the start value comes back unchanged, and the null pointer is not
    // read.
    EXPECT_EQ(smbus_crc8_update(0x5a, nullptr, 0), 0x5a);
    // Feeding the first four digits and then the other five from the intermediate value must equal
    // one pass over nine. A PEC depends on this, as it runs on across the messages of a
    // transaction.
    u8 part = smbus_crc8_update(0, reinterpret_cast<const u8*>(check), 4);
    EXPECT_EQ(smbus_crc8_update(part, reinterpret_cast<const u8*>(check) + 4, 5), 0xf4);

    // A message's PEC starts with its address byte, read bit included.
    u8 payload[2] = {0x10, 0x77};
    // The address byte is 0x2a shifted left by one, with the read bit lowest: 0x54 here and 0x55
    // for the read below. The length field bounds the payload, so the read covers 0x10 and not
    // 0x77.
    i2c_xfer_msg write = {device_address, 0, 2, payload};
    EXPECT_EQ(smbus_pec_of_msg(0, &write), sim::smbus_crc8(0, {0x54, 0x10, 0x77}));
    i2c_xfer_msg read = {device_address, I2C_M_RD, 1, payload};
    // The start value 0x33 stands in for the checksum carried over from an earlier message.
    EXPECT_EQ(smbus_pec_of_msg(0x33, &read), sim::smbus_crc8(0x33, {0x55, 0x10}));
}

// ---------------------------------------------------------------------------
// Transactions on the bus.

TEST_F(Smbus, EachProtocolSendsItsMessagesAndCopiesTheAnswer)
{
    run_i2c([&] {
        start();
        // Counts the entries that name written bytes. As the device's list must have exactly this
        // size after each of them, the test also shows that quick writes, process calls and the
        // command part of a read add nothing to it.
        size_t writes = 0;
        for (const auto& t : transactions) {
            i2c_smbus_data d = data_of(t.kind, t.in);
            // The monitor gathers text across transactions, so it is emptied just before the one
            // to be compared.
            monitor.clear();
            ASSERT_EQ(smbus(0, t.rw, t.command, t.kind, &d), 0) << t.what;
            EXPECT_EQ(monitor.text(), t.traffic) << t.what;
            if (reads_back(t))
                EXPECT_EQ(result_of(t.kind, d), t.out) << t.what;
            if (!t.written.empty()) {
                ASSERT_EQ(device.writes().size(), ++writes) << t.what;
                EXPECT_EQ(device.writes().back().bytes, t.written) << t.what;
            }
        }
        EXPECT_EQ(device.quick_writes(), 1u);
    });
}

TEST_F(Smbus, PecIsSentWithWritesAndCheckedOnReads)
{
    // The device must append and check PEC bytes as well, or its reads would end one byte early
    // for a master that expects one.
    device.set_pec(true);
    run_i2c([&] {
        start();
        for (const auto& t : transactions) {
            // Quick commands and plain I2C blocks carry no PEC.
            if (t.kind == I2C_SMBUS_QUICK || t.kind == I2C_SMBUS_I2C_BLOCK_DATA)
                continue;
            size_t device_writes = device.writes().size();
            i2c_smbus_data d = data_of(t.kind, t.in);
            monitor.clear();
            // The same table serves with PEC, but its traffic strings lack the extra byte, so byte
            // counts are compared instead of text. Read byte data has 54, 10, 55 and 5A, four
            // bytes, and must now show five.
            ASSERT_EQ(smbus(I2C_CLIENT_PEC, t.rw, t.command, t.kind, &d), 0) << t.what;
            // One more byte than without PEC, at the end.
            EXPECT_EQ(bytes_on_bus(monitor.text()), bytes_on_bus(t.traffic) + 1) << t.what << ": " << monitor.text();
            // The PEC is consumed by the check and must not leak into the data: the block read
            // still gives {3, 0xa1, 0xa2, 0xa3}.
            if (reads_back(t))
                EXPECT_EQ(result_of(t.kind, d), t.out) << t.what;
            if (!t.written.empty()) {
                ASSERT_EQ(device.writes().size(), device_writes + 1) << t.what;
                // The recorded bytes equal those without PEC; the device reports its verdict on
                // the checksum separately in pec_ok.
                EXPECT_EQ(device.writes().back().bytes, t.written) << t.what;
                EXPECT_TRUE(device.writes().back().pec_ok) << t.what;
            }
        }

        // A PEC that does not match what was read fails the transaction.
        device.corrupt_pec(true);
        i2c_smbus_data d;
        EXPECT_EQ(smbus(I2C_CLIENT_PEC, I2C_SMBUS_READ, byte_register, I2C_SMBUS_BYTE_DATA, &d), -EBADMSG);
        EXPECT_EQ(smbus(I2C_CLIENT_PEC, I2C_SMBUS_READ, block_register, I2C_SMBUS_BLOCK_DATA, &d), -EBADMSG);
        // A send byte reads nothing back, so there is no received PEC to reject and it succeeds.
        // It also gives the receive byte below a command to answer.
        EXPECT_EQ(smbus(I2C_CLIENT_PEC, I2C_SMBUS_WRITE, byte_register, I2C_SMBUS_BYTE, nullptr), 0);
        EXPECT_EQ(smbus(I2C_CLIENT_PEC, I2C_SMBUS_READ, 0, I2C_SMBUS_BYTE, &d), -EBADMSG);
    });
}

// Runs the three entries that the PEC test skips: the quick write and the two I2C blocks. The
// device is left without PEC and the traffic must match the table exactly, so one surplus byte
// would fail the test.
TEST_F(Smbus, PlainI2cBlocksIgnoreThePecFlag)
{
    run_i2c([&] {
        start();
        for (const auto& t : transactions) {
            if (t.kind != I2C_SMBUS_I2C_BLOCK_DATA && t.kind != I2C_SMBUS_QUICK)
                continue;
            i2c_smbus_data d = data_of(t.kind, t.in);
            monitor.clear();
            ASSERT_EQ(smbus(I2C_CLIENT_PEC, t.rw, t.command, t.kind, &d), 0) << t.what;
            EXPECT_EQ(monitor.text(), t.traffic) << t.what;
        }
    });
}

TEST_F(Smbus, BadLengthsAndKindsAreRefusedBeforeTheBus)
{
    // The lengths sit just outside the accepted range of 1 to 32. A null message means that the
    // log is not looked at for that case.
    struct {
        const char* what;
        char rw;
        int kind;
        u8 length;
        int err;
        const char* message;  // or none
    } cases[] = {
        {"block write of 33", I2C_SMBUS_WRITE, I2C_SMBUS_BLOCK_DATA, 33, -EINVAL, nullptr},
        {"empty block write", I2C_SMBUS_WRITE, I2C_SMBUS_BLOCK_DATA, 0, -EINVAL, nullptr},
        {"block process call of 33", I2C_SMBUS_WRITE, I2C_SMBUS_BLOCK_PROC_CALL, 33, -EINVAL, nullptr},
        {"I2C block read of 33", I2C_SMBUS_READ, I2C_SMBUS_I2C_BLOCK_DATA, 33, -EINVAL, nullptr},
        {"I2C block write of 0", I2C_SMBUS_WRITE, I2C_SMBUS_I2C_BLOCK_DATA, 0, -EINVAL, nullptr},
        {"kind 6", I2C_SMBUS_READ, 6, 1, -EOPNOTSUPP, "Unsupported transaction 6\n"},
        {"kind 9", I2C_SMBUS_WRITE, 9, 1, -EOPNOTSUPP, "Unsupported transaction 9\n"},
    };
    run_i2c([&] {
        start();
        for (const auto& c : cases) {
            i2c_smbus_data d = {};
            // Block kinds take their length from the first byte of the block.
            d.block[0] = c.length;
            monitor.clear();
            // Without this, a message left by an earlier case could satisfy the check of a later
            // one.
            machine().debug_board().clear();
            EXPECT_EQ(smbus(0, c.rw, block_register, c.kind, &d), c.err) << c.what;
            EXPECT_EQ(monitor.text(), "") << c.what;
            if (c.message)
                EXPECT_TRUE(board_has(c.message)) << c.what << ": " << board();
        }
        // The device agrees with the silent monitor: no refused case reached it as a write.
        EXPECT_TRUE(device.writes().empty());
    });
}

TEST_F(Smbus, BusFailuresComeBackAsTheirErrors)
{
    run_i2c([&] {
        start();
        i2c_smbus_data d = {};
        // Nobody at the address.
        EXPECT_EQ(smbus(0, I2C_SMBUS_READ, byte_register, I2C_SMBUS_BYTE_DATA, &d, 0x2b), -ENXIO);
        // A quick command is just the address byte with its read or write bit, so there is no data
        // to pass.
        EXPECT_EQ(smbus(0, I2C_SMBUS_WRITE, 0, I2C_SMBUS_QUICK, nullptr, 0x2b), -ENXIO);
        // A block count beyond 32 from the device: the bit-banging read
        // refuses it.
        device.set_answer(block_register, {40, 1, 2, 3});
        EXPECT_EQ(smbus(0, I2C_SMBUS_READ, block_register, I2C_SMBUS_BLOCK_DATA, &d), -EPROTO);
    });
}

// ---------------------------------------------------------------------------
// What the adapter's algorithm returns.

using SmbusAdapter = I2cTest;

// Works without a simulated bus: the fake's transfer slot decides what the core sees, including
// results that the bit-banging adapter would not produce.
TEST_F(SmbusAdapter, ShortTransfersAndOversizedBlockCountsFail)
{
    run_i2c([&] {
        // Lives inside the body and is therefore not put in added_, whose adapters are removed
        // after the body returns. Its destructor removes it instead.
        fake_bus fake;
        ASSERT_EQ(i2c_adapter_add_dynamic(&fake.adap), 0);
        i2c_smbus_data d = {};

        // Reading a word takes two messages, a command write and a read. One done out of two is no
        // errno, so the emulation has to turn the shortfall into -EIO; the negative result below
        // passes through as it is.
        fake.behaviour = [](i2c_xfer_msg*, int num) { return num - 1; };
        EXPECT_EQ(i2c_smbus_run(&fake.adap, 0x2a, 0, I2C_SMBUS_READ, 0, I2C_SMBUS_WORD_DATA, &d), -EIO);
        fake.behaviour = [](i2c_xfer_msg*, int) { return -ENXIO; };
        EXPECT_EQ(i2c_smbus_run(&fake.adap, 0x2a, 0, I2C_SMBUS_READ, 0, I2C_SMBUS_WORD_DATA, &d), -ENXIO);

        // An adapter that does not check the count hands it on; the
        // emulation refuses it.
        fake.behaviour = [](i2c_xfer_msg* msgs, int num) {
            // msgs[0] writes the command and msgs[1] reads the block. The flag tells the adapter
            // that the first byte received gives the number that follow.
            EXPECT_TRUE(msgs[1].flags & I2C_M_RECV_LEN);
            msgs[1].buf[0] = 40;
            return num;
        };
        EXPECT_EQ(i2c_smbus_run(&fake.adap, 0x2a, 0, I2C_SMBUS_READ, 0, I2C_SMBUS_BLOCK_DATA, &d), -EPROTO);
        EXPECT_TRUE(board_has("Invalid block size returned: 40\n")) << board();

        // Only the address width, PEC and SCCB flags reach the messages.
        u16 seen[2] = {};
        fake.behaviour = [&](i2c_xfer_msg* msgs, int num) {
            for (int i = 0; i < num; i++)
                seen[i] = msgs[i].flags;
            return num;
        };
        // The length to read, which must be between 1 and 32 for the transaction to reach the
        // adapter.
        d.block[0] = 2;
        // Passing every flag bit shows which ones are filtered out: 0xffff goes in and 0x9014
        // arrives.
        EXPECT_EQ(i2c_smbus_run(&fake.adap, 0x2a, 0xffff, I2C_SMBUS_READ, 0, I2C_SMBUS_I2C_BLOCK_DATA, &d), 0);
        // I2C_M_DMA_SAFE is masked off because it describes the buffer and not the client's flags,
        // so the check holds whether or not it is set. The second message is the read, which adds
        // I2C_M_RD: 0x9014 | 1 = 0x9015.
        EXPECT_EQ(seen[0] & ~I2C_M_DMA_SAFE, 0x9014);
        EXPECT_EQ(seen[1] & ~I2C_M_DMA_SAFE, 0x9015);
    });
}

TEST_F(SmbusAdapter, OwnSlotIsRetriedWhileBusyAndFallsBackOnlyToATransferSlot)
{
    run_i2c([&] {
        fake_bus fake;
        fake.algo.smbus_xfer = fake_bus::smbus_xfer;
        // Two retries after the first attempt make the three slot calls expected further down.
        fake.adap.retries = 2;
        ASSERT_EQ(i2c_adapter_add_dynamic(&fake.adap), 0);
        i2c_smbus_data d = {};

        fake.smbus_behaviour = [](u16, char, u8, int, i2c_smbus_data* data) {
            data->byte = 0x42;
            return 0;
        };
        EXPECT_EQ(i2c_smbus_run(&fake.adap, 0x2a, 0, I2C_SMBUS_READ, 1, I2C_SMBUS_BYTE_DATA, &d), 0);
        EXPECT_EQ(d.byte, 0x42);
        EXPECT_EQ(fake.smbus_calls, 1);
        // The two counters tell the paths apart: smbus_calls for the adapter's own slot, calls for
        // emulation with messages.
        EXPECT_EQ(fake.calls, 0);

        fake.smbus_calls = 0;
        fake.smbus_behaviour = [](u16, char, u8, int, i2c_smbus_data*) { return -EAGAIN; };
        EXPECT_EQ(i2c_smbus_run(&fake.adap, 0x2a, 0, I2C_SMBUS_READ, 1, I2C_SMBUS_BYTE_DATA, &d), -EAGAIN);
        EXPECT_EQ(fake.smbus_calls, 3);
        // Being busy is not the same as lacking support: once the retries run out, -EAGAIN is
        // returned and no emulation is tried.
        EXPECT_EQ(fake.calls, 0);

        // A kind the slot does not do is emulated with messages...
        fake.smbus_behaviour = [](u16, char, u8, int, i2c_smbus_data*) { return -EOPNOTSUPP; };
        EXPECT_EQ(i2c_smbus_run(&fake.adap, 0x2a, 0, I2C_SMBUS_READ, 1, I2C_SMBUS_BYTE_DATA, &d), 0);
        // One call carries both messages. With no behaviour set, the fake reports them as done,
        // hence the result 0.
        EXPECT_EQ(fake.calls, 1);
        // ...unless there is no transfer slot to emulate with.
        fake.algo.xfer = nullptr;
        EXPECT_EQ(i2c_smbus_run(&fake.adap, 0x2a, 0, I2C_SMBUS_READ, 1, I2C_SMBUS_BYTE_DATA, &d), -EOPNOTSUPP);
        // Still the call from before: with the transfer slot gone, the slot's own -EOPNOTSUPP is
        // the answer.
        EXPECT_EQ(fake.calls, 1);
    });
}

TEST_F(SmbusAdapter, SuspendedAdapterRefusesWithOneWarning)
{
    run_i2c([&] {
        fake_bus fake;
        ASSERT_EQ(i2c_adapter_add_dynamic(&fake.adap), 0);
        i2c_adapter_mark_suspended(&fake.adap);
        i2c_smbus_data d = {};
        EXPECT_EQ(i2c_smbus_run(&fake.adap, 0x2a, 0, I2C_SMBUS_READ, 1, I2C_SMBUS_BYTE_DATA, &d), -ESHUTDOWN);
        // The first attempt would have gone through emulation, this one through the adapter's own
        // slot. Both must be stopped before reaching the algorithm.
        fake.algo.smbus_xfer = fake_bus::smbus_xfer;
        EXPECT_EQ(i2c_smbus_run(&fake.adap, 0x2a, 0, I2C_SMBUS_READ, 1, I2C_SMBUS_BYTE_DATA, &d), -ESHUTDOWN);
        EXPECT_EQ(fake.calls + fake.smbus_calls, 0);
        // Two refusals, one message: the warning is not repeated for the second.
        EXPECT_EQ(count_of(board(), "Transfer while suspended"), 1u);
        i2c_adapter_mark_resumed(&fake.adap);
    });
}

// Compares two adapters that both have an ordinary SMBus slot, while just one has an atomic
// transfer slot.
TEST_F(SmbusAdapter, AtomicModeEmulatesWithTheAtomicTransferSlot)
{
    run_i2c([&] {
        fake_bus with_atomic("atomic"), plain("plain");
        with_atomic.algo.smbus_xfer = fake_bus::smbus_xfer;
        with_atomic.algo.xfer_atomic = fake_bus::xfer_atomic;
        plain.algo.smbus_xfer = fake_bus::smbus_xfer;
        ASSERT_EQ(i2c_adapter_add_dynamic(&with_atomic.adap), 0);
        ASSERT_EQ(i2c_adapter_add_dynamic(&plain.adap), 0);
        i2c_smbus_data d = {};

        // The stopping flag and the interrupt lock together put the core into atomic mode. The
        // flag is a global, so it is set back before the results are checked.
        i2c_system_stopping = true;
        zuv_irq_lock();
        EXPECT_EQ(i2c_smbus_run(&with_atomic.adap, 0x2a, 0, I2C_SMBUS_WRITE, 1, I2C_SMBUS_BYTE_DATA, &d), 0);
        // Without atomic slots the ordinary SMBus slot still serves.
        EXPECT_EQ(i2c_smbus_run(&plain.adap, 0x2a, 0, I2C_SMBUS_WRITE, 1, I2C_SMBUS_BYTE_DATA, &d), 0);
        // A busy bus is only tried.
        ASSERT_EQ(poll_lock_try_acquire(&plain.adap.bus_lock), 1);
        EXPECT_EQ(i2c_smbus_run(&plain.adap, 0x2a, 0, I2C_SMBUS_WRITE, 1, I2C_SMBUS_BYTE_DATA, &d), -EAGAIN);
        poll_lock_release(&plain.adap.bus_lock);
        zuv_irq_unlock();
        i2c_system_stopping = false;

        EXPECT_EQ(with_atomic.atomic_calls, 1);
        // In atomic mode the ordinary SMBus slot is passed over in favour of the atomic transfer
        // slot.
        EXPECT_EQ(with_atomic.smbus_calls, 0);
        // From the first run alone; the second stopped at the held lock.
        EXPECT_EQ(plain.smbus_calls, 1);
        // One warning for each of the two runs on plain, so the run that found the bus taken
        // warned as well.
        EXPECT_EQ(count_of(board(), "No atomic I2C transfer handler"), 2u);
    });
}

// ---------------------------------------------------------------------------
// Client helpers.

TEST_F(Smbus, ClientHelpersReadAndWriteThroughTheClientAddress)
{
    run_i2c([&] {
        start();
        i2c_client_record* client = i2c_client_create_dummy(&master.adap, device_address);
        ASSERT_FALSE(IS_ERR(client));

        EXPECT_EQ(i2c_smbus_read_byte_data(client, byte_register), 0x5a);
        EXPECT_EQ(i2c_smbus_read_word_data(client, word_register), 0x1234);
        EXPECT_EQ(i2c_smbus_write_word_data(client, word_register, 0xbeef), 0);
        EXPECT_EQ(device.writes().back().bytes, (bytes{word_register, 0xef, 0xbe}));
        // Sets the command that the receive byte on the next line reads from.
        EXPECT_EQ(i2c_smbus_write_byte(client, byte_register), 0);
        EXPECT_EQ(i2c_smbus_read_byte(client), 0x5a);

        u8 values[32] = {};
        // The helper returns the count and stores the data without it, unlike the union, where the
        // count is the first byte.
        EXPECT_EQ(i2c_smbus_read_block_data(client, block_register, values), 3);
        EXPECT_EQ(bytes(values, values + 3), (bytes{0xa1, 0xa2, 0xa3}));
        // The request for 40 is cut to the block limit. The device has just four bytes set as its
        // answer, so the contents are not compared.
        EXPECT_EQ(i2c_smbus_read_i2c_block_data(client, i2c_block_register, 40, values), 32);

        // Writes longer than a block are cut to 32 bytes.
        u8 many[40];
        for (u8 i = 0; i < 40; i++)
            many[i] = i;
        EXPECT_EQ(i2c_smbus_write_block_data(client, block_register, 40, many), 0);
        // Command, count and 32 data bytes make 34. The count sent must be the shortened 32 and
        // not the 40 asked for.
        EXPECT_EQ(device.writes().back().bytes.size(), 34u);
        EXPECT_EQ(device.writes().back().bytes[1], 32);
        EXPECT_EQ(i2c_smbus_write_i2c_block_data(client, i2c_block_register, 40, many), 0);
        // An I2C block has no count on the wire, so the command is followed directly by the 32
        // bytes.
        bytes expected = {i2c_block_register};
        expected.insert(expected.end(), many, many + 32);
        EXPECT_EQ(device.writes().back().bytes, expected);
        i2c_client_unregister(client);

        // A missing device is an error, not a value.
        i2c_client_record* nobody = i2c_client_create_dummy(&master.adap, 0x2b);
        EXPECT_EQ(i2c_smbus_read_byte_data(nobody, 0), -ENXIO);
        EXPECT_EQ(i2c_smbus_read_word_data(nobody, 0), -ENXIO);
        EXPECT_EQ(i2c_smbus_read_block_data(nobody, 0, values), -ENXIO);
        i2c_client_unregister(nobody);
    });
}

// The fake has no SMBus slot, so each read of the helper arrives as a command message and a read
// message. The log of these shows how the five bytes were split up.
TEST_F(SmbusAdapter, BlockReadFallsBackToWordsThenBytes)
{
    struct {
        const char* what;
        u32 functionality;
        int result;
        // Five bytes as words and bytes are two at 0x10, two at 0x12 and one at 0x14. Words alone
        // could not fetch the odd last byte, and that case must fail before any read.
        const char* reads;  // command and length of each read
    } cases[] = {
        {"I2C block", I2C_FUNC_SMBUS_READ_I2C_BLOCK | I2C_FUNC_SMBUS_READ_BYTE_DATA, 5, "10:5 "},
        {"words and bytes", I2C_FUNC_SMBUS_READ_WORD_DATA | I2C_FUNC_SMBUS_READ_BYTE_DATA, 5, "10:2 12:2 14:1 "},
        {"bytes", I2C_FUNC_SMBUS_READ_BYTE_DATA, 5, "10:1 11:1 12:1 13:1 14:1 "},
        {"words alone", I2C_FUNC_SMBUS_READ_WORD_DATA, -EOPNOTSUPP, ""},
    };
    run_i2c([&] {
        fake_bus fake;
        ASSERT_EQ(i2c_adapter_add_dynamic(&fake.adap), 0);
        std::string reads;
        // A device whose register n holds n.
        fake.behaviour = [&](i2c_xfer_msg* msgs, int num) {
            u8 command = msgs[0].buf[0];
            // Writes the command as two hex digits, 0x12 as "12". This holds as long as both
            // digits are below ten, as they are for 0x10 to 0x14.
            reads += std::to_string(command / 16) + std::to_string(command % 16) + ":" +
                     std::to_string(msgs[1].len) + " ";
            // A word at 0x12 is filled with 0x12, 0x13. Low byte first is also register order, so
            // the pieces must join up without swapped pairs.
            for (u16 i = 0; i < msgs[1].len; i++)
                msgs[1].buf[i] = static_cast<u8>(command + i);
            return num;
        };
        i2c_client_record* client = i2c_client_create_dummy(&fake.adap, 0x2a);
        ASSERT_FALSE(IS_ERR(client));
        for (const auto& c : cases) {
            // The fake reports this field whenever it is asked, so one adapter and one client
            // serve all the cases.
            fake.functionality = c.functionality;
            reads.clear();
            u8 values[8] = {};
            EXPECT_EQ(i2c_smbus_read_i2c_block_data_or_emulated(client, 0x10, 5, values), c.result) << c.what;
            EXPECT_EQ(reads, c.reads) << c.what;
            if (c.result > 0)
                EXPECT_EQ(bytes(values, values + 5), (bytes{0x10, 0x11, 0x12, 0x13, 0x14})) << c.what;
        }
        i2c_client_unregister(client);
    });
}

// ---------------------------------------------------------------------------
// Clients at the first address that answers.

TEST_F(Smbus, ScannedClientTakesTheFirstFreeAnsweringAddress)
{
    sim::smbus_device other(0x22);
    bus.attach(other);
    run_i2c([&] {
        start();
        // 0x2a is taken by a client already.
        i2c_client_record* taken = i2c_client_create_dummy(&master.adap, device_address);
        ASSERT_FALSE(IS_ERR(taken));

        i2c_board_info_record info = {};
        string_copy_bounded(info.type, "sensor", sizeof(info.type));
        // Two addresses outside the valid 7-bit range, the taken one, one where nobody answers,
        // the one to be found, and one behind it. I2C_CLIENT_END closes the list.
        const u16 list[] = {0x05, 0x78, device_address, 0x21, 0x22, 0x23, I2C_CLIENT_END};
        monitor.clear();
        i2c_client_record* client = i2c_client_create_scanned(&master.adap, &info, list, nullptr);
        ASSERT_FALSE(IS_ERR(client));
        EXPECT_EQ(client->addr, 0x22);
        // The address found is also stored in the caller's record, beside the new client.
        EXPECT_EQ(info.addr, 0x22);
        EXPECT_EQ(std::string(device_name(&client->dev)), std::to_string(master.adap.nr) + "-0022");
        EXPECT_TRUE(board_has("Invalid 7-bit address 0x05\n"));
        EXPECT_TRUE(board_has("Invalid 7-bit address 0x78\n"));
        // The taken address is not probed; 0x21 is, with quick writes (the
        // adapter tries it four times); 0x23 is never reached.
        EXPECT_EQ(monitor.text(), "S 42- P S 42- P S 42- P S 42- P S 44+ P ");
        // On the wire 0x21 is 42 and 0x22 is 44, both with the write bit. The second device sees a
        // single quick write: creating the client does not address it again.
        EXPECT_EQ(other.quick_writes(), 1u);

        // EEPROM addresses are probed with a read; nobody answering is an
        // error.
        const u16 none[] = {0x21, 0x50, I2C_CLIENT_END};
        // Without retries a refused address appears once in the traffic, so 42 is expected a
        // single time below instead of four times.
        master.adap.retries = 0;
        monitor.clear();
        EXPECT_EQ(PTR_ERR(i2c_client_create_scanned(&master.adap, &info, none, nullptr)), -ENODEV);
        // 0x50 appears as A1, that is 0xa0 with the read bit set.
        EXPECT_EQ(monitor.text(), "S 42- P S A1- P ");

        i2c_client_unregister(client);
        i2c_client_unregister(taken);
    });
}

// The fake reports success for whatever it is sent, so an address counts as absent here just when
// no probe is sent at all.
TEST_F(SmbusAdapter, ProbeMethodFollowsAddressAndAdapter)
{
    run_i2c([&] {
        fake_bus fake;
        ASSERT_EQ(i2c_adapter_add_dynamic(&fake.adap), 0);
        std::string seen;
        fake.behaviour = [&](i2c_xfer_msg* msgs, int num) {
            for (int i = 0; i < num; i++)
                seen += (msgs[i].flags & I2C_M_RD ? "r" : "w") + std::to_string(msgs[i].len) + " ";
            return num;
        };
        // "w0" is a quick write, "r1" a receive byte, and "w1 r1" a read byte data with its
        // command. The 0x73 pair differs in class_bits alone, and 0x22 changes from a quick write
        // to a read once quick commands are missing.
        struct {
            u16 addr;
            u32 class_bits;
            u32 functionality;
            bool answers;
            const char* messages;  // the probe's messages: direction and length
        } cases[] = {
            {0x22, 0, I2C_FUNC_SMBUS_QUICK | I2C_FUNC_SMBUS_READ_BYTE, true, "w0 "},
            {0x34, 0, I2C_FUNC_SMBUS_QUICK | I2C_FUNC_SMBUS_READ_BYTE, true, "r1 "},
            {0x5f, 0, I2C_FUNC_SMBUS_QUICK | I2C_FUNC_SMBUS_READ_BYTE, true, "r1 "},
            {0x73, 1, I2C_FUNC_SMBUS_QUICK | I2C_FUNC_SMBUS_READ_BYTE_DATA, true, "w1 r1 "},
            {0x73, 0, I2C_FUNC_SMBUS_QUICK | I2C_FUNC_SMBUS_READ_BYTE_DATA, true, "w0 "},
            {0x22, 0, I2C_FUNC_SMBUS_READ_BYTE, true, "r1 "},
            {0x22, 0, I2C_FUNC_I2C, false, ""},
        };
        for (const auto& c : cases) {
            fake.adap.class_bits = c.class_bits;
            fake.functionality = c.functionality;
            seen.clear();
            EXPECT_EQ(i2c_probe_address_default(&fake.adap, c.addr), c.answers) << std::hex << c.addr;
            EXPECT_EQ(seen, c.messages) << std::hex << c.addr;
        }
        // From the last case, the one whose functionality offers neither a quick command nor a
        // byte read.
        EXPECT_EQ(count_of(board(), "No suitable probing method supported for address 0x22\n"), 1u);
    });
}
