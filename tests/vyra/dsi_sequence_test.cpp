// The VBT's MIPI sequences run against the panel: the Bay Trail tablet's
// own sequences power it through its SoC GPIO pads, release its reset,
// initialise it and switch it on; CHERRYVIEW's GPIO numbers reach the pad
// registers of their communities; and malformed sequences stop at their
// first bad element without reading past the sequence.
#include "dsi_support.h"

#include "drivers/gpu/drm/vyra/display/intel_bios.h"
#include "tests/i2c/i2c_fixture.h"

#include "gpu/sideband.h"

using namespace vmod;
using namespace vyra_test;

namespace {

constexpr u32 iosf_write = 0x07;

struct gpio_write {
    u32 port, reg, value;
    bool operator==(const gpio_write&) const = default;
};

std::ostream& operator<<(std::ostream& o, const gpio_write& w)
{
    return o << std::hex << "{port 0x" << w.port << ", 0x" << w.reg << " <- 0x" << w.value << "}";
}

// One I2C message as an adapter received it.
struct i2c_sent {
    u16 addr, flags;
    std::vector<u8> bytes;
    bool operator==(const i2c_sent&) const = default;
};

std::ostream& operator<<(std::ostream& o, const i2c_sent& m)
{
    o << std::hex << "{0x" << m.addr << ", flags 0x" << m.flags << ":";
    for (u8 b : m.bytes)
        o << " " << int(b);
    return o << "}";
}

class DsiSequences : public DsiTest {
protected:
    void run_seq(intel_dsi* dsi, u8 id)
    {
        with_intel_rpm(&dev()->runtime_pm) intel_dsi_run_vbt_sequence(dsi, id);
    }

    // The sequence's messages on the board.
    std::string run_and_say(intel_dsi* dsi, u8 id)
    {
        size_t before = board().size();
        run_seq(dsi, id);
        return board().substr(before);
    }

    // The GPIO pads' writes on the sideband since `from`.
    std::vector<gpio_write> gpio_writes(size_t from = 0)
    {
        std::vector<gpio_write> out;
        const auto& m = gpu().sideband().messages();
        for (size_t i = from; i < m.size(); i++)
            if (m[i].opcode == iosf_write && m[i].port != 0x04)  // not the power unit
                out.push_back({m[i].port, m[i].reg, m[i].value});
        return out;
    }
    size_t sideband_mark() { return gpu().sideband().messages().size(); }
};

}  // namespace

// The tablet's power-on, reset, init and display-on sequences: the panel
// lights its display with the vendor packets in order; power-off cuts its
// supply; the pad's configuration is written on its first use only.
TEST_F(DsiSequences, TheTabletsSequencesPowerInitialiseAndSwitchThePanel)
{
    run([&] {
        start();
        bios_parse(dev(), machine_vbt("tablet-vlv"));
        ASSERT_EQ(dev()->vbt.dsi.seq_version, 3) << board();
        sim::dsi_panel* panel = gpu().dsi()->panel(0);
        ASSERT_NE(panel, nullptr);
        const sim::dsi_panel_config& pc = panel->config();
        dsi_wired_panel[PORT_A] = panel;
        dsi_output out(dev(), 1u << PORT_A);

        EXPECT_FALSE(panel->powered());
        size_t mark = sideband_mark();
        std::string said = run_and_say(out.dsi, MIPI_SEQ_POWER_ON);
        EXPECT_TRUE(contains(said, "Starting MIPI sequence 10 - MIPI_SEQ_POWER_ON")) << said;
        EXPECT_TRUE(panel->powered());
        const u32 pad9 = 0x4100;  // GPIO 9's pad
        EXPECT_EQ(gpio_writes(mark), (std::vector<gpio_write>{{0x13, pad9, 0x2000cc00}, {0x13, pad9 + 8, 0x5}}));

        run_seq(out.dsi, MIPI_SEQ_DEASSERT_RESET);
        EXPECT_FALSE(panel->in_reset());
        run_seq(out.dsi, MIPI_SEQ_INIT_OTP);
        run_seq(out.dsi, MIPI_SEQ_DISPLAY_ON);
        EXPECT_FALSE(panel->asleep());
        EXPECT_TRUE(panel->display_on()) << "set_display_on after the VBT's sleep-out delay";

        std::vector<sim::dsi_command> got = packets_of(*panel);
        ASSERT_EQ(got.size(), pc.init.size() + 2);
        for (size_t i = 0; i < pc.init.size(); i++) {
            const std::vector<u8>& want = pc.init[i].data;
            // Two bytes or fewer go as a short packet, in its two parameter bytes.
            std::vector<u8> sent = got[i].data;
            if (want.size() <= 2)
                sent.resize(want.size());
            EXPECT_EQ(sent, want) << "vendor packet " << i;
        }
        EXPECT_EQ(got[pc.init.size()], (sim::dsi_command{0x05, {0x11, 0x00}}));
        EXPECT_EQ(got.back(), (sim::dsi_command{0x05, {0x29, 0x00}}));

        run_seq(out.dsi, MIPI_SEQ_POWER_OFF);
        EXPECT_FALSE(panel->powered());
        mark = sideband_mark();
        run_seq(out.dsi, MIPI_SEQ_POWER_ON);
        EXPECT_EQ(gpio_writes(mark), (std::vector<gpio_write>{{0x13, pad9 + 8, 0x5}}))
            << "the pad's configuration stays from its first use";
        EXPECT_TRUE(panel->powered());
        dsi_wired_panel[PORT_A] = nullptr;
    });
}

// What the VBT's send-packet element says of the link: low power unless
// its flag asks for high speed, its virtual channel, and the port on a
// dual-link output.
TEST_F(DsiSequences, PacketsTakeTheElementsModeChannelAndPort)
{
    struct packet_case {
        const char* what;
        u16 ports;
        u8 flags;
        int port;  // where it arrives
        bool low_power;
        u8 channel;
    } cases[] = {
        {"single port, LP", 1u << PORT_A, 0x00, PORT_A, true, 0},
        {"single port, HS, channel 2", 1u << PORT_A, 0x05, PORT_A, false, 2},
        {"single port, another port's selector", 1u << PORT_C, 0x08, PORT_C, true, 0},
        {"dual link, selector 0", 1u << PORT_A | 1u << PORT_C, 0x01, PORT_A, false, 0},
        {"dual link, selector 1: C", 1u << PORT_A | 1u << PORT_C, 0x08, PORT_C, true, 0},
        {"dual link A and B, selector 2: B", 1u << PORT_A | 1u << PORT_B, 0x10, PORT_B, true, 0},
    };
    run([&] {
        start();
        for (const packet_case& c : cases) {
            bench_panel a(PORT_A), b(PORT_B), cp(PORT_C);
            dsi_output out(dev(), c.ports);
            std::vector<u8> seq = {MIPI_SEQ_DISPLAY_ON, 1, c.flags, 0x15, 2, 0, 0x53, 0x24, 0};
            injected_sequence s(dev(), 1, seq);
            run_seq(out.dsi, MIPI_SEQ_DISPLAY_ON);
            sim::dsi_panel* panels[] = {&a.panel, &b.panel, &cp.panel};
            for (int p = PORT_A; p <= PORT_C; p++) {
                const auto& r = panels[p]->received();
                ASSERT_EQ(r.size(), p == c.port ? 1u : 0u) << c.what << ": port " << port_name(p);
                if (p != c.port)
                    continue;
                EXPECT_EQ(r[0].low_power, c.low_power) << c.what;
                EXPECT_EQ(r[0].channel, c.channel) << c.what;
                EXPECT_EQ(panels[p]->control_display(), 0x24) << c.what;
            }
        }
    });
}

// Each data type of the VBT goes out as the DSI helpers send it; reads and
// unknown types send nothing.
TEST_F(DsiSequences, DataTypesGoOutByTheirParameterCount)
{
    struct type_case {
        u8 type;
        std::vector<u8> payload;
        std::vector<sim::dsi_command> sent;
        const char* message;
    } cases[] = {
        {0x03, {}, {{0x03, {0, 0}}}, nullptr},
        {0x13, {0xb0, 0x99}, {{0x13, {0xb0, 0}}}, nullptr},  // the first byte only
        {0x23, {0xb0, 0x01, 0x99}, {{0x23, {0xb0, 0x01}}}, nullptr},
        {0x29, {0xb0, 0x01, 0x02}, {{0x29, {0xb0, 0x01, 0x02}}}, nullptr},
        {0x05, {0x11, 0x99}, {{0x05, {0x11, 0}}}, nullptr},
        {0x15, {0x51, 0x80, 0x99}, {{0x15, {0x51, 0x80}}}, nullptr},
        {0x39, {0x51, 0x80, 0x99}, {{0x39, {0x51, 0x80, 0x99}}}, nullptr},
        {0x39, {0x51}, {{0x05, {0x51, 0}}}, nullptr},  // a DCS write of one byte is a short packet
        {0x14, {0xda}, {}, "Generic Read not yet implemented or used"},
        {0x06, {0x0a}, {}, "DCS Read not yet implemented or used"},
        {0x3e, {1, 2, 3}, {}, nullptr},
        {0x15, {0x51}, {}, "MIPI packet type 0x15 needs 2 bytes, has 1"},  // never a byte of the next element
    };
    run([&] {
        start();
        for (const type_case& c : cases) {
            bench_panel a(PORT_A);
            dsi_output out(dev(), 1u << PORT_A);
            std::vector<u8> seq = {MIPI_SEQ_INIT_OTP, 1, 0, c.type, static_cast<u8>(c.payload.size()), 0};
            seq.insert(seq.end(), c.payload.begin(), c.payload.end());
            seq.push_back(0);
            injected_sequence s(dev(), 1, seq);
            std::string said = run_and_say(out.dsi, MIPI_SEQ_INIT_OTP);
            EXPECT_EQ(packets_of(a.panel), c.sent) << std::hex << int(c.type);
            if (c.message)
                EXPECT_TRUE(contains(said, c.message)) << said;
        }
    });
}

// Malformed sequences of both layouts stop at their first bad element,
// with what ran before it done and nothing after it; no element is read
// past the sequence's stored length (the sanitizer watches the copy's
// end).
TEST_F(DsiSequences, MalformedSequencesStopAtTheirFirstBadElement)
{
    const u8 on = MIPI_SEQ_DISPLAY_ON;
    // One DCS write of set_display_on before the bad part (version 1).
    const std::vector<u8> good_v1 = {1, 0, 0x05, 1, 0, 0x29};
    struct bad_case {
        const char* what;
        u8 version;
        std::vector<u8> tail;  // after the good element (version 1) or as the elements (version 3)
        size_t packets;
        const char* message;
    } cases[] = {
        {"v1: packet length past the end", 1, {1, 0, 0x39, 0xff, 0xff, 0x51}, 1,
         "MIPI operation 1 runs past the end of sequence 3"},
        {"v1: delay cut short", 1, {2, 0x10, 0x27}, 1, "MIPI operation 2 runs past the end of sequence 3"},
        {"v1: I2C count past the end", 1, {4, 0, 0, 1, 0x2c, 0, 0x10, 200, 1, 2}, 1,
         "MIPI operation 4 runs past the end of sequence 3"},
        {"v1: SPI length past the end", 1, {5, 0, 0, 0, 0, 0, 40}, 1, "MIPI operation 5 runs past the end of sequence 3"},
        {"v1: PMIC cut short", 1, {6, 0, 0, 0}, 1, "MIPI operation 6 runs past the end of sequence 3"},
        {"v1: no end byte", 1, {}, 1, "MIPI sequence 3 has no end"},
        {"v1: unknown operation", 1, {9, 0x05, 1, 0, 0x29, 0}, 1, "Unsupported MIPI operation byte 9"},
        {"v3: size past the end", 3, {1, 9, 0, 0x05, 1, 0, 0x28}, 0, "MIPI operation 1 runs past the end of sequence 3"},
        {"v3: packet longer than its size", 3, {1, 5, 0, 0x39, 3, 0, 0x51, 0x80, 0x00, 0}, 0,
         "Inconsistent operation size"},
        {"v3: packet shorter than its size", 3, {1, 6, 0, 0x05, 1, 0, 0x28, 0xee, 1, 5, 0, 0x05, 1, 0, 0x29, 0}, 1,
         "Inconsistent operation size"},
        {"v3: size 0, packet past the end", 3, {1, 0, 0, 0x39, 0x40, 0}, 0,
         "MIPI operation 1 runs past the end of sequence 3"},
        {"v3: unknown operation with a size is skipped", 3, {7, 3, 1, 2, 3, 1, 5, 0, 0x05, 1, 0, 0x29, 0}, 1,
         "Unsupported MIPI operation byte 7"},
        {"v3: unknown operation of size 0 stops", 3, {7, 0, 1, 5, 0, 0x05, 1, 0, 0x29, 0}, 0,
         "Unsupported MIPI operation byte 7"},
        {"v3: no size byte", 3, {1}, 0, "MIPI operation 1 runs past the end of sequence 3"},
        {"v3: no elements at all", 3, {}, 0, "MIPI sequence 3 has no end"},
    };
    run([&] {
        start();
        for (const bad_case& c : cases) {
            bench_panel a(PORT_A);
            dsi_output out(dev(), 1u << PORT_A);
            std::vector<u8> seq = {on};
            if (c.version >= 3) {
                seq.resize(5);
                seq.insert(seq.end(), c.tail.begin(), c.tail.end());
                u32 size = static_cast<u32>(seq.size() - 5);
                std::memcpy(seq.data() + 1, &size, 4);
            } else {
                seq.insert(seq.end(), good_v1.begin(), good_v1.end());
                seq.insert(seq.end(), c.tail.begin(), c.tail.end());
            }
            injected_sequence s(dev(), c.version, seq);
            std::string said = run_and_say(out.dsi, on);
            EXPECT_EQ(a.panel.received().size(), c.packets) << c.what;
            EXPECT_TRUE(contains(said, c.message)) << c.what << ": " << said;
        }
    });
}

TEST_F(DsiSequences, IdsOutOfRangeOrMissingRunNothing)
{
    run([&] {
        start();
        bench_panel a(PORT_A);
        dsi_output out(dev(), 1u << PORT_A);
        std::string said = run_and_say(out.dsi, 12);
        EXPECT_TRUE(contains(said, "drm_WARN_ON(seq_id >= ARRAY_SIZE(vbt.dsi.sequence))")) << said;
        said = run_and_say(out.dsi, MIPI_SEQ_TEAR_ON);
        EXPECT_FALSE(contains(said, "Starting MIPI sequence")) << said;
        // A stored sequence whose id byte is another's still runs, with a warning.
        std::vector<u8> seq = {MIPI_SEQ_BACKLIGHT_ON, 1, 0, 0x05, 1, 0, 0x29, 0};
        injected_sequence s(dev(), 1, seq);
        dev()->vbt.dsi.sequence[MIPI_SEQ_BACKLIGHT_OFF] = dev()->vbt.dsi.sequence[MIPI_SEQ_BACKLIGHT_ON];
        dev()->vbt.dsi.sequence_len[MIPI_SEQ_BACKLIGHT_OFF] = static_cast<u32>(seq.size());
        said = run_and_say(out.dsi, MIPI_SEQ_BACKLIGHT_OFF);
        dev()->vbt.dsi.sequence[MIPI_SEQ_BACKLIGHT_OFF] = nullptr;
        dev()->vbt.dsi.sequence_len[MIPI_SEQ_BACKLIGHT_OFF] = 0;
        EXPECT_TRUE(contains(said, "drm_WARN_ON(*data != seq_id)")) << said;
        EXPECT_TRUE(contains(said, "Starting MIPI sequence 7 - MIPI_SEQ_BACKLIGHT_OFF")) << said;
        EXPECT_EQ(a.panel.received().size(), 1u);
    });
}

// I2C elements write the register and their bytes in one message on the
// bus the output's first I2C element named; a failed or impossible
// transfer costs only its own element, and each adapter reference taken
// is given back.
TEST_F(DsiSequences, I2cElementsWriteOnTheFirstElementsBus)
{
    run([&] {
        start();
        ASSERT_EQ(i2c_subsystem_init(), 0);
        bench_panel a(PORT_A);
        dsi_output out(dev(), 1u << PORT_A);
        out.dsi->vbt_i2c_bus = -1;  // as set up from the VBT
        fake_bus first("vbt first"), second("vbt second");
        first.adap.nr = 40;
        second.adap.nr = 41;
        ASSERT_EQ(i2c_adapter_add_numbered(&first.adap), 0);
        ASSERT_EQ(i2c_adapter_add_numbered(&second.adap), 0);
        std::vector<i2c_sent> on_first;
        const size_t fail_from = 3;  // the third message fails
        first.behaviour = [&](i2c_xfer_msg* msgs, int num) {
            for (int i = 0; i < num; i++)
                on_first.push_back({msgs[i].addr, msgs[i].flags, {msgs[i].buf, msgs[i].buf + msgs[i].len}});
            return on_first.size() >= fail_from ? -EIO : num;
        };
        const u32 refs = refcount_get_value(&first.adap.dev.kobj.refcount);

        // Bus 40, then an element naming bus 41, a failing transfer and a
        // DCS packet after it (version 1).
        std::vector<u8> seq = {MIPI_SEQ_INIT_OTP,
                               4, 0xee, 0xee, 40, 0x2c, 0x01, 0x10, 2, 0xaa, 0xbb,
                               4, 0xee, 0xee, 41, 0x2d, 0x00, 0x20, 1, 0xcc,
                               4, 0xee, 0xee, 41, 0x2e, 0x00, 0x30, 0,
                               1, 0, 0x05, 1, 0, 0x29,
                               0};
        injected_sequence s(dev(), 1, seq);
        std::string said = run_and_say(out.dsi, MIPI_SEQ_INIT_OTP);
        EXPECT_EQ(on_first, (std::vector<i2c_sent>{
                                {0x12c, 0, {0x10, 0xaa, 0xbb}}, {0x2d, 0, {0x20, 0xcc}}, {0x2e, 0, {0x30}}}));
        EXPECT_EQ(second.calls, 0) << "the first element's bus is kept";
        EXPECT_EQ(out.dsi->vbt_i2c_bus, 40);
        EXPECT_TRUE(contains(said, "Failed to xfer payload of size (0) to reg (48)")) << said;
        EXPECT_EQ(packets_of(a.panel), (std::vector<sim::dsi_command>{{0x05, {0x29, 0}}}));
        EXPECT_EQ(refcount_get_value(&first.adap.dev.kobj.refcount), refs);

        // A bus with no adapter: the element is passed with the message.
        out.dsi->vbt_i2c_bus = 42;
        said = run_and_say(out.dsi, MIPI_SEQ_INIT_OTP);
        EXPECT_TRUE(contains(said, "Cannot find a valid i2c bus for xfer")) << said;
        EXPECT_EQ(packets_of(a.panel).size(), 2u);
        EXPECT_EQ(on_first.size(), 3u);
    });
}

// VALLEYVIEW numbers only pads 0 to 11; old sequences may name another
// GPIO source, which it does not drive.
TEST_F(DsiSequences, ValleyviewSkipsGpiosItHasNoPadFor)
{
    struct vlv_case {
        const char* what;
        u8 version;
        std::vector<u8> element;
        const char* message;
    } cases[] = {
        {"number 12", 3, {3, 3, 0, 12, 1}, "unknown gpio index 12"},
        {"number 255", 1, {3, 255, 1}, "unknown gpio index 255"},
        {"v2: SC source", 2, {3, 4, 0x03}, "SC gpio not supported"},
        {"v2: source 2", 2, {3, 4, 0x05}, "unknown gpio source 2"},
    };
    run([&] {
        start();
        dsi_output out(dev(), 1u << PORT_A);
        for (const vlv_case& c : cases) {
            std::vector<u8> seq = {MIPI_SEQ_POWER_ON};
            if (c.version >= 3)
                seq.insert(seq.end(), {static_cast<u8>(c.element.size() + 1), 0, 0, 0});
            seq.insert(seq.end(), c.element.begin(), c.element.end());
            seq.push_back(0);
            injected_sequence s(dev(), c.version, seq);
            size_t mark = sideband_mark();
            std::string said = run_and_say(out.dsi, MIPI_SEQ_POWER_ON);
            EXPECT_TRUE(gpio_writes(mark).empty()) << c.what;
            EXPECT_TRUE(contains(said, c.message)) << c.what << ": " << said;
        }
    });
}

// CHERRYVIEW: new sequences number the pads of all four communities, old
// ones the north community's; each pad's two registers are written under
// the sideband, register 1 first.
class DsiSequencesOnCherryview : public DsiSequences {
protected:
    const char* machine_name() const override { return "laptop-chv"; }
};

TEST_F(DsiSequencesOnCherryview, GpioNumbersReachTheirCommunitysPadRegisters)
{
    struct chv_case {
        u8 version;
        u8 number, value;
        std::vector<gpio_write> writes;
    } cases[] = {
        {3, 20, 1, {{0x13, 0x482c, 0}, {0x13, 0x4828, 0x8102}}},   // family 1, pad 5
        {3, 200, 1, {{0x48, 0x4414, 0}, {0x48, 0x4410, 0x8102}}},  // south-east, family 0, pad 2
        {3, 73, 0, {{0xa8, 0x4404, 0}, {0xa8, 0x4400, 0x8100}}},   // east's first
        {3, 130, 1, {{0xb2, 0x4c04, 0}, {0xb2, 0x4c00, 0x8102}}},  // south-west 30: family 2, pad 0
        {1, 72, 1, {{0x13, 0x5464, 0}, {0x13, 0x5460, 0x8102}}},   // north's last: family 4, pad 12
        {1, 73, 1, {}},                                             // old sequences: north only
        {2, 5, 0x03, {}},                                           // a source other than the north core
    };
    run([&] {
        start();
        dsi_output out(dev(), 1u << PORT_A);
        for (const chv_case& c : cases) {
            std::vector<u8> seq = {MIPI_SEQ_POWER_ON};
            if (c.version >= 3)
                seq.insert(seq.end(), {6, 0, 0, 0, 3, 3, 0, c.number, c.value});
            else
                seq.insert(seq.end(), {3, c.number, c.value});
            seq.push_back(0);
            injected_sequence s(dev(), c.version, seq);
            size_t mark = sideband_mark();
            run_seq(out.dsi, MIPI_SEQ_POWER_ON);
            EXPECT_EQ(gpio_writes(mark), c.writes) << "version " << int(c.version) << ", GPIO " << int(c.number);
        }
    });
}

// BROXTON and later: no GPIO of the SoC is driven, and ICELAKE on skips the
// element; the sequence goes on after it.
class DsiSequencesOnGeminilake : public DsiSequences {
protected:
    const char* machine_name() const override { return "laptop-glk"; }
};

TEST_F(DsiSequencesOnGeminilake, GpioElementsAreReportedAndPassed)
{
    run([&] {
        start();
        bench_panel a(PORT_A);
        dsi_output out(dev(), 1u << PORT_A);
        std::vector<u8> seq = {MIPI_SEQ_POWER_ON, 0, 0, 0, 0, 3, 3, 4, 9, 1, 1, 5, 0, 0x05, 1, 0, 0x11, 0};
        u32 size = static_cast<u32>(seq.size() - 5);
        std::memcpy(seq.data() + 1, &size, 4);
        injected_sequence s(dev(), 3, seq);
        std::string said = run_and_say(out.dsi, MIPI_SEQ_POWER_ON);
        EXPECT_TRUE(contains(said, "GPIO index 4 request failed (-38)")) << said;
        EXPECT_EQ(a.panel.received().size(), 1u);
    });
}
