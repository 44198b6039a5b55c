// The MIPI DSI bus: packets built from messages as the DSI standard lays
// them out, the write and read helpers by parameter count, the fixed DCS
// commands, the low-power flag, and peripherals made and attached on a
// host.
#include "drm_core_support.h"

#include <drm/drm_mipi_dsi.h>

#include <cstring>

using namespace vmod;

namespace {

// A host that keeps each message it is handed (bytes copied) and answers
// reads with the bytes it is given.
struct recorded {
    u8 channel, type;
    u16 flags;
    std::vector<u8> tx;
    // The number of bytes the message asked to read, not the number the host gave back.
    u32 rx_len;
};

struct test_host {
    mipi_dsi_bus_host host = {};
    std::vector<recorded> sent;
    std::vector<u8> answer;
    // Because -1 means no override, it cannot itself be tested as a host error; the tests use -EIO
    // for that.
    long result = -1;  // -1: the bytes sent, or received for a read
    int attaches = 0, detaches = 0;
};

// Steps back from the embedded host member to the test_host around it, so it is valid only for
// hosts that sit inside a test_host.
test_host* host_of(mipi_dsi_bus_host* h) { return container_of(h, &test_host::host); }

long test_transfer(mipi_dsi_bus_host* h, const mipi_dsi_message* msg)
{
    test_host* t = host_of(h);
    const u8* tx = static_cast<const u8*>(msg->tx_buf);
    // Recorded before the result is decided, so failed transfers are kept too. The bytes are
    // copied because the sender's buffer may be gone once the call returns.
    t->sent.push_back({msg->channel, msg->type, msg->flags, std::vector<u8>(tx, tx + msg->tx_len), msg->rx_len});
    // Never more than the caller asked for: a two-byte answer to a one-byte read copies one byte.
    size_t n = std::min<size_t>(t->answer.size(), msg->rx_len);
    // The answer is copied even when result is set to an error, which is why a failing read can
    // still leave a byte in the caller's variable.
    if (msg->rx_buf && n)
        std::memcpy(msg->rx_buf, t->answer.data(), n);
    if (t->result != -1)
        return t->result;
    // A read with an empty answer returns 0, which the query helpers turn into -ENODATA.
    return msg->rx_len ? static_cast<long>(n) : msg->tx_len;
}

// The comma counts the call and then yields 0, so attaching always succeeds here.
int test_attach(mipi_dsi_bus_host* h, mipi_dsi_peripheral*) { return host_of(h)->attaches++, 0; }
int test_detach(mipi_dsi_bus_host* h, mipi_dsi_peripheral*) { return host_of(h)->detaches++, 0; }

const mipi_dsi_host_operations test_ops = {test_attach, test_detach, test_transfer};

// A peripheral on a host of its own, as a driver that uses the layer as a
// library builds them.
struct dsi_pair {
    test_host t;
    mipi_dsi_peripheral dsi = {};
    explicit dsi_pair(const mipi_dsi_host_operations* ops = &test_ops)
    {
        // ops may be null, which gives a host with no operations table at all.
        t.host.ops = ops;
        // Points into this same object, so a copied or moved pair would still use the first one's
        // host.
        dsi.host = &t.host;
    }
    // Something must have been sent already, as back() on an empty vector is undefined. The
    // reference is good only until the next send, which may move the vector's storage.
    const recorded& last() { return t.sent.back(); }
};

// The packet the host would put on the wire for the last message.
mipi_dsi_wire_packet wire(const mipi_dsi_message& msg)
{
    // Filled in by the build call alone, so it means nothing if that fails. Its payload points at
    // the message's own bytes, which must outlive the packet.
    mipi_dsi_wire_packet p;
    EXPECT_EQ(mipi_dsi_build_packet(&p, &msg), 0);
    return p;
}

}  // namespace

using MipiDsi = DrmCoreTest;

TEST(MipiDsiPacket, ShortAndLongPacketsTakeTheStandardsLayout)
{
    const u8 bytes[] = {0x51, 0x7f, 0x33, 0x44};
    struct packet_case {
        u8 channel, type;
        u32 len;
        // The first byte is the channel shifted up by six, with the type below it: channel 3 and
        // type 0x13 give 0xc0 | 0x13 = 0xd3, and channel 1 with 0x39 gives 0x79.
        u8 header[3];
        // The size is the four header bytes plus the payload, so three payload bytes make 7. A
        // short packet carries its data in the header and stays at 4.
        u32 payload, size;
    } cases[] = {
        {0, 0x05, 1, {0x05, 0x51, 0x00}, 0, 4},  // DCS, no parameter: byte 2 is 0
        {0, 0x15, 2, {0x15, 0x51, 0x7f}, 0, 4},
        {0, 0x03, 0, {0x03, 0x00, 0x00}, 0, 4},
        {3, 0x13, 4, {0xd3, 0x51, 0x7f}, 0, 4},  // channel 3; a short packet takes two bytes at most
        {1, 0x39, 3, {0x79, 0x03, 0x00}, 3, 7},  // long: the payload length in bytes 1 and 2
        {2, 0x29, 4, {0xa9, 0x04, 0x00}, 4, 8},
    };
    for (const packet_case& c : cases) {
        mipi_dsi_message msg = {.channel = c.channel, .type = c.type, .tx_len = c.len, .tx_buf = bytes};
        mipi_dsi_wire_packet p = wire(msg);
        EXPECT_EQ(std::vector<u8>(p.header, p.header + 4),
                  (std::vector<u8>{c.header[0], c.header[1], c.header[2], 0}))
            << std::hex << int(c.type);
        EXPECT_EQ(p.payload_length, c.payload);
        EXPECT_EQ(p.size, c.size);
        // A long packet refers to the caller's buffer instead of copying it, and a short one has
        // no payload pointer.
        EXPECT_EQ(p.payload, c.payload ? bytes : nullptr);
    }

    // A long packet of 300 bytes: the length's low byte first.
    std::vector<u8> big(300);
    // 300 is 0x012c, so 0x2c comes in byte 1 and 0x01 in byte 2. The table above has only lengths
    // under 256, which leave the second length byte at 0.
    mipi_dsi_message msg = {.type = 0x29, .tx_len = 300, .tx_buf = big.data()};
    mipi_dsi_wire_packet p = wire(msg);
    EXPECT_EQ(p.header[1], 0x2c);
    EXPECT_EQ(p.header[2], 0x01);
}

TEST(MipiDsiPacket, BadMessagesAreRefusedAndThePacketLeftAlone)
{
    const u8 b = 0;
    struct bad_case {
        // The channel has two bits in the header, so 3 is the highest that fits and 4 would spill
        // out of the byte.
        u8 channel, type;
    } cases[] = {
        {4, 0x05},   // no channel 4
        {0, 0x00},   // neither short nor long
        {0, 0x10},
        {0, 0x3f},
    };
    for (const bad_case& c : cases) {
        mipi_dsi_message msg = {.channel = c.channel, .type = c.type, .tx_len = 1, .tx_buf = &b};
        mipi_dsi_wire_packet p;
        // The fill pattern makes a write visible: if the first header byte is still 0xee after the
        // refusal, the builder did not start on the header.
        std::memset(&p, 0xee, sizeof(p));
        EXPECT_EQ(mipi_dsi_build_packet(&p, &msg), -EINVAL) << int(c.channel) << " " << int(c.type);
        EXPECT_EQ(p.header[0], 0xee);
    }
    mipi_dsi_message msg = {.type = 0x05, .tx_len = 1, .tx_buf = &b};
    mipi_dsi_wire_packet p;
    EXPECT_EQ(mipi_dsi_build_packet(nullptr, &msg), -EINVAL);
    EXPECT_EQ(mipi_dsi_build_packet(&p, nullptr), -EINVAL);

    // Every type is one class or the other, or neither.
    for (int t = 0; t < 256; t++)
        EXPECT_FALSE(mipi_dsi_type_is_short_packet(static_cast<u8>(t)) && mipi_dsi_type_is_long_packet(static_cast<u8>(t)));
    EXPECT_TRUE(mipi_dsi_type_is_short_packet(0x37));
    EXPECT_TRUE(mipi_dsi_type_is_long_packet(0x3e));
    // 0x7e is 0x3e with bit 6 set. Masking to six bits first would make it look like a long
    // packet, so the whole byte has to be compared.
    EXPECT_FALSE(mipi_dsi_type_is_long_packet(0x7e)) << "bits above the type's six";
}

TEST_F(MipiDsi, WritesPickTheirTypeByParameterCount)
{
    run_core([&] {
        const u8 params[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
        struct write_case {
            const char* what;
            bool dcs;
            // A DCS write carries the command byte in front, so seven parameters make eight bytes
            // and nine make ten. The two counts are there to take the stack path and the heap
            // path.
            size_t count;  // parameters after the command (DCS) or bytes (generic)
            u8 type;
        } cases[] = {
            {"DCS, none", true, 0, 0x05},       {"DCS, one", true, 1, 0x15},
            {"DCS, two", true, 2, 0x39},        {"DCS, seven (stack)", true, 7, 0x39},
            {"DCS, nine (heap)", true, 9, 0x39}, {"generic, none", false, 0, 0x03},
            {"generic, one", false, 1, 0x13},   {"generic, two", false, 2, 0x23},
            {"generic, three", false, 3, 0x29},
        };
        for (const write_case& c : cases) {
            // A new pair for each row, so that exactly one recorded message shows the helper sent
            // its bytes in a single transfer.
            dsi_pair d;
            d.dsi.channel = 2;
            long ret = c.dcs ? mipi_dsi_dcs_send_cmd(&d.dsi, 0xb0, params, c.count)
                             : mipi_dsi_generic_send(&d.dsi, params, c.count);
            ASSERT_EQ(d.t.sent.size(), 1u) << c.what;
            std::vector<u8> want(params, params + c.count);
            if (c.dcs)
                want.insert(want.begin(), 0xb0);
            EXPECT_EQ(d.last().type, c.type) << c.what;
            EXPECT_EQ(d.last().tx, want) << c.what;
            EXPECT_EQ(d.last().channel, 2) << c.what;
            // The count includes the command byte: a DCS write of two parameters returns 3, while
            // a generic write of none returns 0.
            EXPECT_EQ(ret, static_cast<long>(want.size())) << c.what << ": the transfer's count unchanged";
        }

        dsi_pair d;
        // A buffer of length 0 lacks even the command byte and is refused without reaching the
        // host, as the single recorded message below confirms.
        EXPECT_EQ(mipi_dsi_dcs_send_buffer(&d.dsi, params, 0), -EINVAL);
        EXPECT_EQ(mipi_dsi_dcs_send_cmd(&d.dsi, 0x11, nullptr, 0), 1);
        EXPECT_TRUE(d.t.sent.size() == 1 && d.last().tx == std::vector<u8>{0x11});

        // No parameter bytes for a count above 0: zeros go out, on the stack
        // and on the heap alike, not the buffer's old contents.
        for (size_t count : {size_t{3}, size_t{9}}) {
            dsi_pair z;
            // The first command fills the helper's working buffer with 0xa5. If the second reuses
            // that memory without clearing it, those bytes would show up where zeros are expected.
            std::vector<u8> dirt(64, 0xa5);
            (void)mipi_dsi_dcs_send_cmd(&z.dsi, 0xb0, dirt.data(), count);  // leaves 0xa5 behind
            EXPECT_EQ(mipi_dsi_dcs_send_cmd(&z.dsi, 0xb1, nullptr, count), static_cast<long>(count + 1));
            // For a count of 3 this is 0xb1 followed by three zeros, and for 9 it is 0xb1 followed
            // by nine.
            std::vector<u8> want(count + 1, 0);
            want[0] = 0xb1;
            EXPECT_EQ(z.last().tx, want) << count << " parameters";
            EXPECT_EQ(z.last().type, 0x39);
        }
    });
}

TEST_F(MipiDsi, ReadsAskByParameterCountAndGiveNoDataForAnEmptyAnswer)
{
    run_core([&] {
        const u8 params[3] = {0xda, 0xdb, 0xdc};
        u8 rx[4] = {};
        // Indexed by the number of parameters, 0 to 2. Three have no read type, so that call below
        // is refused before anything is sent.
        const u8 read_types[] = {0x04, 0x14, 0x24};
        for (size_t n = 0; n <= 2; n++) {
            dsi_pair d;
            d.t.answer = {0x5a};
            EXPECT_EQ(mipi_dsi_generic_fetch(&d.dsi, params, n, rx, 1), 1);
            EXPECT_EQ(d.last().type, read_types[n]);
            EXPECT_EQ(d.last().tx.size(), n);
        }
        dsi_pair d;
        EXPECT_EQ(mipi_dsi_generic_fetch(&d.dsi, params, 3, rx, 1), -EINVAL);
        EXPECT_TRUE(d.t.sent.empty());

        struct read_case {
            std::vector<u8> answer;
            long result;  // -1: what came
            int ret;
            // What the caller's variable holds afterwards, having started at 0x77. An empty answer
            // leaves it alone; in the -EIO row it is 0x9c, because the test host copies its answer
            // before returning the error.
            u8 mode;
        } cases[] = {
            {{0x9c}, -1, 0, 0x9c},
            {{}, -1, -ENODATA, 0x77},  // nothing back
            {{0x9c}, -EIO, -EIO, 0x9c},
        };
        for (const read_case& c : cases) {
            dsi_pair r;
            r.t.answer = c.answer;
            r.t.result = c.result;
            u8 mode = 0x77;
            // Success is 0 and not the one byte received, so the helper hides the transfer's
            // count.
            EXPECT_EQ(mipi_dsi_dcs_query_power_mode(&r.dsi, &mode), c.ret);
            EXPECT_EQ(r.last().type, 0x06);
            EXPECT_EQ(r.last().tx, std::vector<u8>{0x0a});
            EXPECT_EQ(r.last().rx_len, 1u);
            EXPECT_EQ(mode, c.mode);
        }
    });
}

TEST_F(MipiDsi, FixedCommandsSendTheirBytesAndHideTheCount)
{
    run_core([&] {
        // Each byte equals its own index, so a shifted or shortened copy would not compare equal.
        u8 pps[128];
        for (int i = 0; i < 128; i++)
            pps[i] = static_cast<u8>(i);
        struct fixed_case {
            const char* what;
            // Lambdas without captures convert to this plain pointer, which lets commands with
            // different arguments share one table.
            int (*send)(mipi_dsi_peripheral*, const u8* pps);
            u8 type;
            // The byte order differs between commands. 0x0104 as return size goes out as 04 01 and
            // plain brightness 0x0312 as 12 03, low byte first, while column 0x0102 goes out as 01
            // 02 and wide brightness as 03 12.
            std::vector<u8> tx;
        } cases[] = {
            {"shutdown", [](mipi_dsi_peripheral* d, const u8*) { return mipi_dsi_send_shutdown_peripheral(d); }, 0x22, {0, 0}},
            {"turn on", [](mipi_dsi_peripheral* d, const u8*) { return mipi_dsi_send_turn_on_peripheral(d); }, 0x32, {0, 0}},
            {"max return", [](mipi_dsi_peripheral* d, const u8*) { return mipi_dsi_max_return_size_set(d, 0x0104); }, 0x37, {0x04, 0x01}},
            {"compression", [](mipi_dsi_peripheral* d, const u8*) { return mipi_dsi_compression_mode_set(d, true); }, 0x07, {1, 0}},
            {"nop", [](mipi_dsi_peripheral* d, const u8*) { return mipi_dsi_dcs_send_nop(d); }, 0x05, {0x00}},
            {"soft reset", [](mipi_dsi_peripheral* d, const u8*) { return mipi_dsi_dcs_send_soft_reset(d); }, 0x05, {0x01}},
            {"sleep in", [](mipi_dsi_peripheral* d, const u8*) { return mipi_dsi_dcs_sleep_in(d); }, 0x05, {0x10}},
            {"sleep out", [](mipi_dsi_peripheral* d, const u8*) { return mipi_dsi_dcs_sleep_out(d); }, 0x05, {0x11}},
            {"display off", [](mipi_dsi_peripheral* d, const u8*) { return mipi_dsi_dcs_send_display_off(d); }, 0x05, {0x28}},
            {"display on", [](mipi_dsi_peripheral* d, const u8*) { return mipi_dsi_dcs_send_display_on(d); }, 0x05, {0x29}},
            {"columns", [](mipi_dsi_peripheral* d, const u8*) { return mipi_dsi_dcs_send_column_range(d, 0x0102, 0x0304); }, 0x39, {0x2a, 1, 2, 3, 4}},
            {"pages", [](mipi_dsi_peripheral* d, const u8*) { return mipi_dsi_dcs_send_page_range(d, 0, 0x077f); }, 0x39, {0x2b, 0, 0, 0x07, 0x7f}},
            {"tear off", [](mipi_dsi_peripheral* d, const u8*) { return mipi_dsi_dcs_send_tear_off(d); }, 0x05, {0x34}},
            {"tear on", [](mipi_dsi_peripheral* d, const u8*) { return mipi_dsi_dcs_send_tear_on(d, 1); }, 0x15, {0x35, 1}},
            {"pixel format", [](mipi_dsi_peripheral* d, const u8*) { return mipi_dsi_dcs_send_pixel_format(d, 0x77); }, 0x15, {0x3a, 0x77}},
            {"tear scanline", [](mipi_dsi_peripheral* d, const u8*) { return mipi_dsi_dcs_send_tear_scanline(d, 0x0321); }, 0x39, {0x44, 0x03, 0x21}},
            {"brightness, low byte first", [](mipi_dsi_peripheral* d, const u8*) { return mipi_dsi_dcs_send_brightness(d, 0x0312); }, 0x39, {0x51, 0x12, 0x03}},
            {"wide brightness, high byte first", [](mipi_dsi_peripheral* d, const u8*) { return mipi_dsi_dcs_send_brightness_wide(d, 0x0312); }, 0x39, {0x51, 0x03, 0x12}},
        };
        for (const fixed_case& c : cases) {
            dsi_pair d;
            // Shutdown, for one, sends two bytes, so the host returns 2 and the helper must turn
            // that into 0. Callers can then treat a non-zero result as failure.
            EXPECT_EQ(c.send(&d.dsi, pps), 0) << c.what << ": a positive count becomes 0";
            ASSERT_EQ(d.t.sent.size(), 1u) << c.what;
            EXPECT_EQ(d.last().type, c.type) << c.what;
            EXPECT_EQ(d.last().tx, c.tx) << c.what;
            // The same pair is used again with the host now failing, and the error must come
            // through unchanged, not be folded into 0.
            d.t.result = -EIO;
            EXPECT_EQ(c.send(&d.dsi, pps), -EIO) << c.what << ": errors pass";
        }
        dsi_pair d;
        EXPECT_EQ(mipi_dsi_send_pps(&d.dsi, pps), 0);
        EXPECT_EQ(d.last().type, 0x0a);
        EXPECT_EQ(d.last().tx, std::vector<u8>(pps, pps + 128));
    });
}

TEST_F(MipiDsi, BrightnessReadsKeepOrAssembleTheBytes)
{
    run_core([&] {
        dsi_pair d;
        d.t.answer = {0x12, 0x34};
        u16 plain = 0, wide = 0;
        EXPECT_EQ(mipi_dsi_dcs_query_brightness(&d.dsi, &plain), 0);
        // Looks at the bytes in memory because the number itself depends on the machine: on a
        // little-endian one plain would read as 0x3412. The wide reader puts the value together
        // and gives 0x1234 on either.
        u8 mem[2];
        std::memcpy(mem, &plain, 2);
        EXPECT_EQ(mem[0], 0x12) << "the plain reader stores the bytes in memory order";
        EXPECT_EQ(mem[1], 0x34);
        EXPECT_EQ(mipi_dsi_dcs_query_brightness_wide(&d.dsi, &wide), 0);
        EXPECT_EQ(wide, 0x1234);
        EXPECT_EQ(d.last().tx, std::vector<u8>{0x52});
        EXPECT_EQ(d.last().rx_len, 2u);

        // With no answer the host returns 0 bytes, and the value set just below must survive the
        // failed read.
        d.t.answer = {};
        wide = 0xbeef;
        EXPECT_EQ(mipi_dsi_dcs_query_brightness_wide(&d.dsi, &wide), -ENODATA);
        EXPECT_EQ(wide, 0xbeef) << "written only on success";
    });
}

TEST_F(MipiDsi, LowPowerPeripheralsMarkEveryMessage)
{
    run_core([&] {
        dsi_pair d;
        // The flag is looked up at each send and not remembered, so clearing it further down
        // changes the very next message. A DCS and a generic write are both tried, as they go
        // through different helpers.
        d.dsi.mode_flags = MIPI_DSI_MODE_LPM;
        (void)mipi_dsi_dcs_send_display_on(&d.dsi);
        (void)mipi_dsi_generic_send(&d.dsi, "ab", 2);
        d.dsi.mode_flags = 0;
        (void)mipi_dsi_dcs_send_display_on(&d.dsi);
        ASSERT_EQ(d.t.sent.size(), 3u);
        EXPECT_EQ(d.t.sent[0].flags, MIPI_DSI_MSG_USE_LPM);
        EXPECT_EQ(d.t.sent[1].flags, MIPI_DSI_MSG_USE_LPM);
        EXPECT_EQ(d.t.sent[2].flags, 0);
    });
}

TEST_F(MipiDsi, AHostWithoutAnOperationRefusesWithNoSys)
{
    run_core([&] {
        // The first table can transfer but has no attach or detach, the second has no operations,
        // and the null in the loop is a host without a table. All three must end in -ENOSYS
        // without a null pointer being called.
        const mipi_dsi_host_operations transfer_only = {nullptr, nullptr, test_transfer};
        const mipi_dsi_host_operations none = {};
        // The cast gives the null the same pointer type as the other two entries; a bare nullptr
        // would keep the list from having one element type.
        for (const mipi_dsi_host_operations* ops : {&transfer_only, &none, static_cast<const mipi_dsi_host_operations*>(nullptr)}) {
            dsi_pair d(ops);
            EXPECT_EQ(mipi_dsi_attach_to_host(&d.dsi), -ENOSYS);
            EXPECT_EQ(d.dsi.attached, 0);
            // Set by hand, since detaching a peripheral that is not attached gives -EINVAL and
            // would hide the -ENOSYS looked for here.
            d.dsi.attached = 1;
            EXPECT_EQ(mipi_dsi_detach_from_host(&d.dsi), -ENOSYS);
            // The transfer-only host can send a nop, so only the other two are expected to refuse
            // it.
            if (ops != &transfer_only)
                EXPECT_EQ(mipi_dsi_dcs_send_nop(&d.dsi), -ENOSYS);
        }
    });
}

TEST_F(MipiDsi, AttachAndDetachFollowTheHost)
{
    run_core([&] {
        dsi_pair d;
        ASSERT_EQ(mipi_dsi_attach_to_host(&d.dsi), 0);
        EXPECT_EQ(d.dsi.attached, 1);
        EXPECT_EQ(mipi_dsi_detach_from_host(&d.dsi), 0);
        EXPECT_EQ(d.dsi.attached, 0);
        EXPECT_EQ(d.t.attaches, 1);
        EXPECT_EQ(d.t.detaches, 1);
        // Cleared so that the warning found below can only come from the second detach.
        machine().debug_board().clear();
        // The peripheral is no longer attached, so this warns and returns before calling the host,
        // and the count of detaches stays at 1.
        EXPECT_EQ(mipi_dsi_detach_from_host(&d.dsi), -EINVAL);
        EXPECT_TRUE(board_has("WARNING: at drivers/gpu/drm/drm_mipi_dsi:")) << board();
        EXPECT_EQ(d.t.detaches, 1);
    });
}

TEST_F(MipiDsi, PeripheralsAreNamedAfterTheirHostAndChannel)
{
    run_core([&] {
        zuv_device* host_dev = device_create_named(nullptr, nullptr, 0, nullptr, "dsi-host");
        ASSERT_FALSE(IS_ERR(host_dev));
        test_host t;
        t.host.dev = host_dev;
        t.host.ops = &test_ops;
        ASSERT_EQ(mipi_dsi_host_add(&t.host), 0);
        // Only the address of node matters: it is the key that the host is found by.
        int node;
        // Set after the host was added, so the lookup has to read the node from the host's device
        // when it is asked, not keep a copy from registration.
        host_dev->fwnode = &node;
        EXPECT_EQ(mipi_dsi_host_find_by_node(&node), &t.host);

        // The type has 19 characters, 20 bytes with its terminator, and must arrive in the
        // peripheral's name uncut. The channel becomes the suffix of the device name, giving
        // dsi-host.2.
        mipi_dsi_device_info info = {.type = "panel-with-a-long-n", .channel = 2, .node = &node};
        mipi_dsi_peripheral* dsi = mipi_dsi_peripheral_create(&t.host, &info);
        ASSERT_FALSE(IS_ERR(dsi)) << PTR_ERR(dsi);
        EXPECT_STREQ(dsi->dev.kobj.name, "dsi-host.2");
        EXPECT_EQ(std::string(dsi->name), "panel-with-a-long-n");
        EXPECT_EQ(dsi->channel, 2u);
        EXPECT_EQ(dsi->dev.parent, host_dev);
        EXPECT_EQ(dsi->dev.bus, &mipi_dsi_bus_kind);
        // The driver matches by comparing its name with the peripheral's, so changing the name
        // alone turns the result from 1 to 0.
        zuv_device_driver drv = {.name = "panel-with-a-long-n"};
        EXPECT_EQ(mipi_dsi_bus_match(&dsi->dev, &drv), 1);
        drv.name = "other";
        EXPECT_EQ(mipi_dsi_bus_match(&dsi->dev, &drv), 0);
        // Destroyed while its host is still registered, as its device has the host's device for a
        // parent.
        mipi_dsi_peripheral_destroy(dsi);

        machine().debug_board().clear();
        // The rest of info stays as it was for the successful creation, so the channel alone is
        // the reason for the refusal.
        info.channel = 4;
        EXPECT_EQ(PTR_ERR(mipi_dsi_peripheral_create(&t.host, &info)), -EINVAL);
        EXPECT_TRUE(board_has("[drm] *ERROR* invalid virtual channel: 4\n")) << board();
        EXPECT_EQ(PTR_ERR(mipi_dsi_peripheral_create(&t.host, nullptr)), -EINVAL);
        EXPECT_TRUE(board_has("[drm] *ERROR* invalid mipi_dsi_device_info pointer\n")) << board();

        // Removal must take the host out of the lookup and leave its list entry pointing at
        // itself, the empty state of a linked list. The host's device is still needed up to here
        // and is unregistered afterwards.
        mipi_dsi_host_remove(&t.host);
        EXPECT_EQ(mipi_dsi_host_find_by_node(&node), nullptr);
        EXPECT_EQ(t.host.list.next, &t.host.list);
        device_unregister_record(host_dev);
    });
}
