// The AUX channels driven through their registers: native DPCD reads and
// writes, the channel layout of each family, time-outs, faults of the
// sink, the done interrupt, I2C-over-AUX to the EDID with the sink's DEFER
// and partial-reply timings, and the eDP panel behind its power sequencer.
#include "link_support.h"

#include "gpu/edid.h"

using namespace gpu_test;

namespace {

constexpr u32 aux_a = 0x64010;
constexpr u32 pp_control = 0xc7204;

// A monitor's EDID of `blocks` 128-byte blocks with valid checksums.
std::vector<u8> edid_blocks(int blocks)
{
    sim::gpu::vbt_timing t{};
    t.clock_khz = 148500;
    t.hactive = 1920;
    t.hsync_offset = 88;
    t.hsync_width = 44;
    t.hblank = 280;
    t.vactive = 1080;
    t.vsync_offset = 4;
    t.vsync_width = 5;
    t.vblank = 45;
    std::vector<u8> e = sim::gpu::build_edid({.name = "QSIM AUX", .timing = t});
    e[126] = static_cast<u8>(blocks - 1);
    for (int b = 1; b < blocks; b++) {
        std::vector<u8> ext(128);
        ext[0] = 0x02;
        ext[1] = 0x03;
        for (size_t i = 2; i < 127; i++)
            ext[i] = static_cast<u8>(b * 37 + i);
        e.insert(e.end(), ext.begin(), ext.end());
    }
    for (int b = 0; b < blocks; b++) {
        u8 sum = 0;
        for (int i = 0; i < 127; i++)
            sum = static_cast<u8>(sum + e[128 * b + i]);
        e[128 * b + 127] = static_cast<u8>(-sum);
    }
    return e;
}

}  // namespace

// The sink's receiver capabilities come back in one 16-byte native read:
// revision 1.2, HBR2, four lanes with TPS3 and enhanced framing, 8b/10b,
// a local EDID; the control register reports 17 bytes received.
TEST_F(LinkTest, NativeReadOfSixteenBytesReturnsTheCapabilities)
{
    run([&] {
        map_registers();
        aux_result r = aux_transfer(aux_b, aux_request(0x9, 0x000, 16));
        ASSERT_TRUE(r.replied()) << std::hex << r.status;
        EXPECT_EQ((r.status & aux_bits::size_mask) >> aux_bits::size_shift, 17u);
        const std::vector<u8> caps = {0x00, 0x12, 0x14, 0xc4, 0x01, 0x00, 0x00, 0x01, 0x00,
                                      0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
        EXPECT_EQ(r.reply, caps);
        EXPECT_EQ(rd(aux_b) & (aux_bits::busy | aux_bits::done), 0u) << "the driver cleared done";
    });
}

// A write lands in the DPCD and reads back; the DPCD's read-only bytes
// keep their value.
TEST_F(LinkTest, NativeWritesChangeWritableRegistersOnly)
{
    run([&] {
        map_registers();
        ASSERT_TRUE(dpcd_write(aux_b, 0x100, {0x0a, 0x82}));
        EXPECT_EQ(dpcd_read(aux_b, 0x100, 2), (std::vector<u8>{0x0a, 0x82}));
        ASSERT_TRUE(dpcd_write(aux_b, 0x000, {0x99}));
        EXPECT_EQ(dpcd_byte(aux_b, 0x000), 0x12);
        // A native read asking for more than 16 bytes is refused.
        EXPECT_EQ(aux_transfer(aux_b, aux_request(0x9, 0x000, 17)).code(), 0x10);
    });
}

namespace {

struct family_case {
    const char* what;
    std::function<sim::machine_config()> machine;
    bool new_layout;
    u32 ctl;            // the channel with the sink
    u32 aux_well = 0;   // its AUX power well's request bit (display version 11 on)
};

constexpr u32 pwr_well_ctl_aux = 0x45444;  // the driver's AUX well requests

sim::machine_config snb_with_dp_on_b()
{
    sim::gpu::gpu_config g;
    g.device = 0x0126;
    g.outputs.push_back(dp_output("B", edid_blocks(1)));
    return pc_with(g);
}

sim::machine_config vlv_with_dp_on_b()
{
    sim::gpu::gpu_config g;
    g.device = 0x0f31;
    g.outputs.push_back(dp_output("B", edid_blocks(1)));
    return pc_with(g);
}

sim::machine_config g45_with_dp_on_b()
{
    return named_with("g45", [](sim::gpu::gpu_config& g) { g.outputs.push_back(dp_output("B", edid_blocks(1))); });
}

const char* const family_names[] = {"G45", "VLV", "SNB", "KBL", "TGL"};
const family_case families[] = {
    {"G45: channels B-D beside the display", g45_with_dp_on_b, false, 0x64110},
    {"Valleyview: B-D above the display base", vlv_with_dp_on_b, false, 0x1e4110},
    {"Sandy Bridge: B-D in the PCH", snb_with_dp_on_b, false, 0xe4110},
    {"Kaby Lake: A-F", [] { return *sim::named_machine("laptop"); }, true, 0x64110},
    {"Tiger Lake: A-I, a Type-C port's channel", [] { return *sim::named_machine("laptop-tgl"); }, true, 0x64310,
     1u << 7},
};

}  // namespace

class AuxFamily : public LinkTest, public testing::WithParamInterface<size_t> {
protected:
    const family_case& c() { return families[GetParam()]; }
    sim::machine_config config() override { return c().machine(); }
};

// The sink answers on its family's control register (from display version
// 11 once its AUX power well is on).
TEST_P(AuxFamily, TheSinkAnswersOnTheFamilysRegisters)
{
    new_layout = c().new_layout;
    run([&] {
        map_registers();
        if (c().aux_well) {
            EXPECT_TRUE(aux_transfer(c().ctl, aux_request(0x9, 0x000, 1)).timed_out()) << "AUX well off";
            wr(pwr_well_ctl_aux, c().aux_well);
            wait_ns(100'000);
        }
        auto rev = dpcd_byte(c().ctl, 0x000);
        ASSERT_TRUE(rev) << c().what;
        EXPECT_EQ(*rev, 0x12);
    });
}

INSTANTIATE_TEST_SUITE_P(Families, AuxFamily, testing::Range<size_t>(0, std::size(families)),
                         [](const auto& info) { return std::string(family_names[info.param]); });

// Before display version 9 the bit clock comes from the divider: without
// one the request never reaches the sink.
class G45Link : public LinkTest {
protected:
    sim::machine_config config() override { return g45_with_dp_on_b(); }
};

TEST_F(G45Link, AChannelStartedWithoutADividerTimesOut)
{
    new_layout = false;
    divider = 0;
    run([&] {
        map_registers();
        aux_result r = aux_transfer(0x64110, aux_request(0x9, 0x000, 1));
        EXPECT_TRUE(r.timed_out());
        EXPECT_TRUE(r.status & aux_bits::done);
    });
}

// Nobody on the channel: done with the time-out bit once the selected
// time-out (1600 us) after the request is over; the size field keeps
// what was sent.
TEST_F(LinkTest, AnEmptyChannelTimesOutAfterTheSelectedTime)
{
    run([&] {
        map_registers();
        constexpr u32 aux_e = 0x64410;
        aux_transfer(aux_e, aux_request(0x9, 0x000, 1));  // the data registers hold a request
        wr(aux_e, start_value(4));
        u64 start = GetClockNs();
        u32 status = 0;
        while ((status = rd(aux_e)) & aux_bits::busy)
            wait_ns(5'000);
        u64 took = GetClockNs() - start;
        EXPECT_EQ(status & (aux_bits::done | aux_bits::time_out | aux_bits::receive_error), aux_bits::done | aux_bits::time_out);
        EXPECT_GE(took, 1'600'000u + 66'000u);
        EXPECT_LT(took, 1'800'000u);
        wr(aux_e, status);
        EXPECT_EQ(rd(aux_e) & (aux_bits::done | aux_bits::time_out), 0u) << "written 1, the status bits clear";
    });
}

// The sink follows its hot-plug pin: unplugged, nothing answers on the
// channel; plugged back, it answers again.
TEST_F(LinkTest, AnUnpluggedMonitorLeavesTheChannel)
{
    run([&] {
        map_registers();
        EXPECT_EQ(dpcd_byte(aux_b, 0x000), 0x12);
        ASSERT_TRUE(gpu().hotplug()->plug("B", false));
        EXPECT_TRUE(aux_transfer(aux_b, aux_request(0x9, 0x000, 1)).timed_out());
        ASSERT_TRUE(gpu().hotplug()->plug("B", true));
        EXPECT_EQ(dpcd_byte(aux_b, 0x000), 0x12);
    });
}

// Each fault shows as the driver sees it, once; the next request is served.
TEST_F(LinkTest, SinkFaultsShowAsTheirReplyOrStatus)
{
    using kind = sim::aux_fault::kind;
    struct {
        kind what;
        bool replied;
        u8 code;
        bool timed_out, receive_error;
    } cases[] = {
        {kind::defer, true, 0x20, false, false},
        {kind::nack, true, 0x10, false, false},
        {kind::timeout, false, 0xff, true, false},
        {kind::receive_error, false, 0xff, false, true},
    };
    run([&] {
        map_registers();
        for (auto& c : cases) {
            SCOPED_TRACE(static_cast<int>(c.what));
            gpu().outputs().sink(1)->set_faults({{c.what, 1}});
            aux_result r = aux_transfer(aux_b, aux_request(0x9, 0x000, 1));
            EXPECT_EQ(r.replied(), c.replied);
            EXPECT_EQ(r.code(), c.code);
            EXPECT_EQ(r.timed_out(), c.timed_out);
            EXPECT_EQ(r.receive_error(), c.receive_error);
            EXPECT_TRUE(r.status & aux_bits::done);
            EXPECT_EQ(dpcd_byte(aux_b, 0x000), 0x12);
        }
    });
}

// A sink that DEFERs 40 times outlasts the 32 attempts of one access and
// serves the next; a storm that never ends leaves every attempt with the
// time-out bits once the sink stops answering.
TEST_F(LinkTest, ADeferStormOutlastsTheRetriesAndEndsInTimeOuts)
{
    using kind = sim::aux_fault::kind;
    run([&] {
        map_registers();
        gpu().outputs().sink(1)->set_faults({{kind::defer, 40}});
        int defers = 0;
        for (int i = 0; i < 32; i++)
            defers += aux_transfer(aux_b, aux_request(0x9, 0x000, 1)).code() == 0x20;
        EXPECT_EQ(defers, 32);
        EXPECT_EQ(dpcd_byte(aux_b, 0x000), 0x12) << "attempts 33 to 40 DEFER, the 41st is served";

        gpu().outputs().sink(1)->set_faults({{kind::defer, 40}, {kind::timeout, 0}});
        EXPECT_FALSE(dpcd_read(aux_b, 0x000, 1)) << "32 DEFERs";
        for (int i = 0; i < 8; i++)
            EXPECT_EQ(aux_transfer(aux_b, aux_request(0x9, 0x000, 1)).code(), 0x20);
        aux_result r = aux_transfer(aux_b, aux_request(0x9, 0x000, 1));
        EXPECT_TRUE(r.timed_out());
        EXPECT_EQ(r.status & (aux_bits::done | aux_bits::time_out), aux_bits::done | aux_bits::time_out);
    });
}

// A request asking for the done interrupt raises AUX B's bit in the DE
// port bank when busy clears, not before.
TEST_F(LinkTest, DoneRaisesTheChannelsInterrupt)
{
    constexpr u32 port_imr = 0x44444, port_iir = 0x44448, port_ier = 0x4444c;
    constexpr u32 aux_b_bit = 1u << 25;
    run([&] {
        map_registers();
        wr(port_imr, ~aux_b_bit);
        wr(port_ier, aux_b_bit);
        wr(aux_b + 4, 0x90000000);  // native read of one byte at 0
        wr(aux_b, start_value(4));
        EXPECT_EQ(rd(port_iir) & aux_b_bit, 0u);
        wait_ns(2'000'000);
        EXPECT_EQ(rd(port_iir) & aux_b_bit, aux_b_bit);
        EXPECT_EQ(rd(aux_b) & aux_bits::busy, 0u);
    });
}

// A request the sink cannot decode gets no reply.
TEST_F(LinkTest, AGarbledRequestIsNotAnswered)
{
    run([&] {
        map_registers();
        EXPECT_TRUE(aux_transfer(aux_b, {0x90, 0x00}).timed_out()) << "too short";
        EXPECT_TRUE(aux_transfer(aux_b, {0x80, 0x01, 0x00, 0x03, 0xaa}).timed_out()) << "a write short of its length";
    });
}

namespace {

struct i2c_case {
    const char* what;
    sim::dp_sink_config::i2c_timing timing;
    bool defers, partial;
};

const i2c_case i2c_cases[] = {
    {"immediate", sim::dp_sink_config::i2c_timing::immediate, false, false},
    {"defer", sim::dp_sink_config::i2c_timing::defer, true, false},
    {"partial", sim::dp_sink_config::i2c_timing::partial, false, true},
};

}  // namespace

class AuxI2c : public LinkTest, public testing::WithParamInterface<size_t> {
protected:
    const i2c_case& c() { return i2c_cases[GetParam()]; }
    sim::machine_config config() override
    {
        return laptop_with("B", [this](sim::gpu::output_config& o) {
            o.edid = edid_blocks(4);
            o.sink = sim::dp_sink_config{};
            o.sink->i2c = c().timing;
        });
    }
};

// Two blocks of the EDID through I2C-over-AUX, as the helper reads them
// (offset write, then 16-byte reads), are the machine file's bytes, with
// the sink's DEFERs and partial replies on the way; the segment pointer
// reaches blocks 2 and 3.
TEST_P(AuxI2c, EdidBlocksComeBackThroughI2cOverAux)
{
    run([&] {
        map_registers();
        const auto& edid = gpu().config().outputs[1].edid;
        auto got = i2c_read(aux_b, 0x50, 0x00, 256);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, std::vector<u8>(edid.begin(), edid.begin() + 256));
        EXPECT_EQ(i2c_defers > 0, c().defers) << c().what;
        EXPECT_EQ(i2c_partials > 0, c().partial) << c().what;
        auto upper = i2c_read(aux_b, 0x50, 0x00, 256, 1);
        ASSERT_TRUE(upper);
        EXPECT_EQ(*upper, std::vector<u8>(edid.begin() + 256, edid.end()));
    });
}

INSTANTIATE_TEST_SUITE_P(Timings, AuxI2c, testing::Range<size_t>(0, std::size(i2c_cases)),
                         [](const auto& info) { return std::string(i2c_cases[info.param].what); });

// Nobody at an address: the address-only start is answered I2C NACK.
TEST_F(LinkTest, I2cToAMissingDeviceIsNacked)
{
    run([&] {
        map_registers();
        aux_result r = aux_transfer(aux_b, aux_request(0x4, 0x52, 0));
        EXPECT_EQ(r.code(), 0x40);
        EXPECT_FALSE(i2c_read(aux_b, 0x52, 0, 16));
    });
}

// The eDP panel's controller runs from VDD: without panel power or VDD
// every request times out; with VDD forced on it answers once its T3 (100
// ms by default) has passed, not 1 ms after; it keeps answering while panel
// power takes over from the force bit, and goes quiet again when VDD drops.
TEST_F(LinkTest, TheEdpPanelAnswersOnlyWithVddOrPower)
{
    run([&] {
        map_registers();
        aux_result r = aux_transfer(aux_a, aux_request(0x9, 0x000, 1));
        EXPECT_TRUE(r.timed_out());
        wr(pp_control, 0x8);  // force VDD
        u64 vdd_on = machine().now_ns();
        wait_ns(1'000'000);
        EXPECT_TRUE(aux_transfer(aux_a, aux_request(0x9, 0x000, 1)).timed_out()) << "1 ms after VDD";
        wait_ns(vdd_on + 97'000'000 - machine().now_ns());
        EXPECT_TRUE(aux_transfer(aux_a, aux_request(0x9, 0x000, 1)).timed_out()) << "97 ms after VDD";
        wait_ns(vdd_on + 100'000'000 - machine().now_ns());
        EXPECT_EQ(dpcd_byte(aux_a, 0x000), 0x12);
        EXPECT_EQ(dpcd_byte(aux_a, 0x700), 0x03) << "eDP 1.4";
        wr(pp_control, 0x1);  // panel power, VDD no longer forced
        EXPECT_TRUE(dpcd_byte(aux_a, 0x000));
        wr(pp_control, 0);
        EXPECT_TRUE(aux_transfer(aux_a, aux_request(0x9, 0x000, 1)).timed_out());
        wr(pp_control, 0x8);
        EXPECT_TRUE(aux_transfer(aux_a, aux_request(0x9, 0x000, 1)).timed_out()) << "VDD back: T3 again";
    });
}

// The eDP backlight over DPCD: the capabilities name AUX enable and 16-bit
// AUX brightness; mode 2, the level and the enable bit reach the panel.
TEST_F(LinkTest, TheEdpBacklightFollowsItsDpcdRegisters)
{
    run([&] {
        map_registers();
        wr(pp_control, 0x8);
        wait_ns(100'000'000);  // the panel's T3
        auto caps = dpcd_read(aux_a, 0x700, 3);
        ASSERT_TRUE(caps);
        EXPECT_EQ((*caps)[1] & 0x05, 0x05) << "TCON brightness, AUX enable";
        EXPECT_EQ((*caps)[2] & 0x06, 0x06) << "AUX brightness, 16 bits";
        auto* panel = gpu().outputs().panel(0);
        ASSERT_NE(panel, nullptr);
        EXPECT_EQ(panel->brightness(), -1) << "PWM pin mode";
        ASSERT_TRUE(dpcd_write(aux_a, 0x721, {0x02}));
        ASSERT_TRUE(dpcd_write(aux_a, 0x722, {0x12, 0x34}));
        ASSERT_TRUE(dpcd_write(aux_a, 0x720, {0x01}));
        EXPECT_EQ(panel->brightness(), 0x1234);
        EXPECT_TRUE(panel->backlight_enabled());
    });
}

// The capture of an EDID read over I2C-over-AUX: the address-only requests
// that open and close each segment decode in tshark as transfers of no
// bytes, not as malformed packets, between the requests that carry data.
TEST(AuxCapture, AddressOnlyRequestsDecodeAsEmptyTransfers)
{
    sim::aux_log log;
    auto ack = [](std::vector<u8> bytes) { return sim::aux_reply{false, std::move(bytes)}; };
    u64 t = 1'000'000;
    log.transaction(t += 100'000, "B", {0x40, 0x00, 0x50}, ack({0x00}));              // write MOT, address only
    log.transaction(t += 100'000, "B", {0x40, 0x00, 0x50, 0x00, 0x00}, ack({0x00}));  // offset 0
    log.transaction(t += 100'000, "B", {0x50, 0x00, 0x50}, ack({0x00}));              // read MOT, address only
    std::vector<u8> block(17, 0xff);
    block[0] = 0x00;
    log.transaction(t += 100'000, "B", {0x50, 0x00, 0x50, 0x0f}, ack(block));         // 16 bytes
    log.transaction(t += 100'000, "B", {0x10, 0x00, 0x50}, ack({0x00}));              // stop
    auto file = std::filesystem::path(::testing::TempDir()) / ("aux_only_" + std::to_string(getpid()) + ".pcap");
    ASSERT_TRUE(log.write_pcap(file));

    std::FILE* p = popen(("tshark -r '" + file.string() + "' 2>/dev/null").c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string text;
    char buf[512];
    while (std::fgets(buf, sizeof(buf), p))
        text += buf;
    ASSERT_EQ(pclose(p), 0) << "tshark failed";
    std::filesystem::remove(file);
    EXPECT_EQ(text.find("Malformed"), std::string::npos) << text;
    EXPECT_NE(text.find("WR 0 byte TO 0x00050"), std::string::npos) << text;
    EXPECT_NE(text.find("WR 1 byte TO 0x00050"), std::string::npos) << text;
    EXPECT_NE(text.find("RD 0 byte FROM 0x00050"), std::string::npos) << text;
    EXPECT_NE(text.find("RD 16 bytes FROM 0x00050"), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 10) << "five requests, five replies:\n" << text;
    // The log itself keeps the request as it went over the wire.
    EXPECT_NE(log.text().find("i2c write 0x50 mot address-only -> ACK"), std::string::npos) << log.text();
}
