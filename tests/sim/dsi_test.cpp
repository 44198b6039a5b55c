// MIPI DSI panels behind their hosts, driven as a driver drives them: the
// machines' VBT carries the panel's MIPI configuration and sequences; the
// sequences' packets reach the panel through the host's FIFOs (or command
// queue) and the panel shows the pipe's picture only after they came in
// order, with the link, the PLL and the video stream right. Each step a
// driver forgets leaves the panel dark, and the view says why.
#include "display_support.h"

#include "gpu/dsi.h"
#include "gpu/monitors.h"
#include "gpu/vbt.h"
#include "host/bytes.h"

#include <map>
#include <optional>

using namespace gpu_test;

namespace dsi_test {

// ---------------------------------------------------------------------------
// The VBT's MIPI blocks, read as the firmware's layout has them.

u16 le16(const std::vector<u8>& b, size_t at) { return static_cast<u16>(b[at] | b[at + 1] << 8); }
u32 le32(const std::vector<u8>& b, size_t at) { return le16(b, at) | static_cast<u32>(le16(b, at + 2)) << 16; }

// A block's data (the first of its id), with block 53's size rule: from
// version 3 its u32 counts the bytes after the version byte and itself.
std::optional<std::vector<u8>> vbt_block(const std::vector<u8>& vbt, u8 id)
{
    size_t bdb = le32(vbt, 28);
    size_t at = bdb + le16(vbt, bdb + 18), end = bdb + le16(vbt, bdb + 20);
    while (at + 3 <= end) {
        u8 block = vbt[at];
        size_t data = at + 3, size = le16(vbt, at + 1);
        if (block == 53 && vbt[data] >= 3)
            size = 5 + le32(vbt, data + 1);
        if (data + size > end)
            return std::nullopt;
        if (block == id)
            return std::vector<u8>(vbt.begin() + static_cast<long>(data), vbt.begin() + static_cast<long>(data + size));
        at = data + size;
    }
    return std::nullopt;
}

// One element of a version-3 sequence: its operation and body.
struct element {
    u8 op;
    std::vector<u8> body;
};
using sequences = std::map<u8, std::vector<element>>;

// The panel's sequences (version 3: {id, u32 size, elements {op, length,
// body}, 0}, until an id of 0).
sequences vbt_sequences(const std::vector<u8>& block, u8 panel_type)
{
    sequences out;
    EXPECT_EQ(block[0], 3);
    EXPECT_EQ(block[5], panel_type);
    size_t at = 10, end = 10 + le32(block, 6);
    while (at < end && block[at] != 0) {
        u8 id = block[at];
        size_t size = le32(block, at + 1), e = at + 5, stop = at + 5 + size;
        std::vector<element> seq;
        while (e < stop && block[e] != 0) {
            u8 len = block[e + 1];
            seq.push_back({block[e], std::vector<u8>(block.begin() + static_cast<long>(e + 2),
                                                     block.begin() + static_cast<long>(e + 2 + len))});
            e += 2 + len;
        }
        EXPECT_EQ(e + 1, stop) << "the end element is the sequence's last byte";
        out[id] = seq;
        at = stop;
    }
    return out;
}

// The packets (DSI type and bytes) of a sequence's send-packet elements.
std::vector<sim::dsi_command> packets_of(const std::vector<element>& seq)
{
    std::vector<sim::dsi_command> out;
    for (const element& e : seq)
        if (e.op == 1)
            out.push_back({e.body[1], std::vector<u8>(e.body.begin() + 4, e.body.end())});
    return out;
}

const sim::gpu::output_config* dsi_output(sim::gpu::intel_gpu& g)
{
    for (const auto& o : g.config().outputs)
        if (o.kind == sim::gpu::output_kind::dsi)
            return &o;
    return nullptr;
}

// The type a driver sends a VBT packet element's bytes with (a DCS write
// by its length), and the bytes.
sim::dsi_command element_packet(const element& e)
{
    sim::dsi_command c{e.body[1], std::vector<u8>(e.body.begin() + 4, e.body.end())};
    if (c.type == 0x05 || c.type == 0x15 || c.type == 0x39)
        c.type = c.data.size() == 1 ? 0x05 : c.data.size() == 2 ? 0x15 : 0x39;
    return c;
}

// A long packet's payload in words, the first byte lowest.
std::vector<u32> payload_words(const std::vector<u8>& data)
{
    std::vector<u32> words((data.size() + 3) / 4);
    for (size_t i = 0; i < data.size(); i++)
        words[i / 4] |= static_cast<u32>(data[i]) << (8 * (i % 4));
    return words;
}

// A DSI host driven as a driver drives it: each generation sends packets
// its way; the sequences run the same on all.
class DsiHost : public DisplayTest {
protected:
    virtual void send(u8 type, const std::vector<u8>& data) = 0;
    // A GPIO element (only VALLEYVIEW's driver executes them).
    virtual void gpio(const element&) {}

    // A packet through a MIPI port's LP generic FIFOs (VALLEYVIEW to
    // GEMINILAKE): the payload words, then the header (byte 0 the channel
    // and type, bytes 1 and 2 the word count or the two parameters).
    void mipi_send(u32 block, u8 type, const std::vector<u8>& data)
    {
        u32 header = type;
        if (sim::dsi_type::is_long(type)) {
            for (u32 w : payload_words(data))
                wr(block + 0x064, w);
            header |= static_cast<u32>(data.size()) << 8;
        } else {
            header |= (data.size() > 0 ? data[0] : 0u) << 8 | (data.size() > 1 ? data[1] : 0u) << 16;
        }
        wr(block + 0x06c, header);
    }

    // Runs a sequence: packets, delays, GPIO elements. A wrong driver may
    // drop an element, swap one with the next, or skip the long delays.
    void run_sequence(const std::vector<element>& seq, int drop = -1, int swap = -1, bool long_delays = true)
    {
        std::vector<element> els = seq;
        if (drop >= 0)
            els.erase(els.begin() + drop);
        if (swap >= 0)
            std::swap(els[static_cast<size_t>(swap)], els[static_cast<size_t>(swap) + 1]);
        for (const element& e : els) {
            if (e.op == 1) {
                sim::dsi_command c = element_packet(e);
                send(c.type, c.data);
            } else if (e.op == 2 && (long_delays || le32(e.body, 0) < 100'000)) {
                wait_ns(static_cast<u64>(le32(e.body, 0)) * 1000);
            } else if (e.op == 3) {
                gpio(e);
            }
        }
    }
};

class DsiMachine : public DisplayTest, public ::testing::WithParamInterface<const char*> {
protected:
    sim::machine_config config() override { return *sim::named_machine(GetParam()); }
};

// The child device names MIPI A; block 52 holds the panel's link and D-PHY
// times at the panel type; block 53's sequences power, initialise and
// switch the panel with the machine's packets in their order.
TEST_P(DsiMachine, TheVbtCarriesThePanelsConfigurationAndSequences)
{
    const auto& vbt = gpu().config().vbt;
    const sim::gpu::output_config* o = dsi_output(gpu());
    ASSERT_NE(o, nullptr);
    const sim::dsi_panel_config& p = *o->dsi;
    auto defs = vbt_block(vbt, 2);
    ASSERT_TRUE(defs);
    bool mipi_child = false;
    for (size_t at = 5; at + (*defs)[4] <= defs->size(); at += (*defs)[4])
        mipi_child |= (le16(*defs, at + 2) & 0x0400) && (*defs)[at + 16] == 21;
    EXPECT_TRUE(mipi_child) << "a MIPI child device on MIPI A";

    auto config = vbt_block(vbt, 52);
    ASSERT_TRUE(config);
    ASSERT_EQ(config->size(), 6 * 122u + 6 * 10u);
    const u8* c = config->data();  // panel type 0
    EXPECT_EQ(c[2] >> 6, p.video_mode);
    EXPECT_EQ(c[2] & 0x20, p.command_mode ? 0x20 : 0);
    EXPECT_EQ(c[3] >> 2 & 0xf, 4) << "RGB888";
    EXPECT_EQ(c[6] >> 2 & 3, p.lanes - 1);
    EXPECT_EQ(le32(*config, 11), p.burst_khz);
    EXPECT_EQ(c[104], 70) << "THS-PREPARE";
    EXPECT_EQ(le16(*config, 98), 320) << "TCLK-PREPARE + TCLK-ZERO";
    EXPECT_NE(le16(*config, 732 + 8), 0) << "a power-cycle delay";

    auto block = vbt_block(vbt, 53);
    ASSERT_TRUE(block);
    sequences seq = vbt_sequences(*block, 0);
    std::vector<sim::dsi_command> init = packets_of(seq[2]);
    ASSERT_EQ(init.size(), p.init.size() + 1);
    for (size_t i = 0; i < p.init.size(); i++)
        EXPECT_EQ(init[i].data, p.init[i].data) << "vendor packet " << i;
    EXPECT_EQ(init.back(), (sim::dsi_command{0x05, {0x11}})) << "exit_sleep_mode after the vendor packets";
    ASSERT_FALSE(seq[2].empty());
    EXPECT_EQ(seq[2].back().op, 2) << "then the sleep-out wait";
    EXPECT_EQ(le32(seq[2].back().body, 0), p.sleep_out_ms * 1000);
    EXPECT_EQ(packets_of(seq[3]), (std::vector<sim::dsi_command>{{0x05, {0x29}}}));
    EXPECT_EQ(packets_of(seq[4]), (std::vector<sim::dsi_command>{{0x05, {0x28}}, {0x05, {0x10}}}));
    bool gpios = p.power_gpio >= 0;
    ASSERT_EQ(seq[10].empty(), false);
    EXPECT_EQ(seq[10].front().op, gpios ? 3 : 2) << "power on: the supply GPIO first, where it has one";
    if (gpios)
        EXPECT_EQ(seq[10].front().body, (std::vector<u8>{0, static_cast<u8>(p.power_gpio), 1}));
}

INSTANTIATE_TEST_SUITE_P(Machines, DsiMachine, ::testing::Values("tablet-vlv", "laptop-glk", "laptop-icl"),
                         [](const ::testing::TestParamInfo<const char*>& i) {
                             std::string n = i.param;
                             for (char& ch : n)
                                 if (ch == '-')
                                     ch = '_';
                             return n;
                         });

// ---------------------------------------------------------------------------
// GEMINILAKE: the MIPI port A on the DSI PLL, pipe A through DSI
// transcoder A.

constexpr u32 glk_mipi = 0x6b000;
constexpr u32 mipi_device_ready = 0x000, mipi_intr_stat = 0x004, mipi_func_prg = 0x00c, mipi_dpi_resolution = 0x020;
constexpr u32 mipi_hsync_pad = 0x028, mipi_hbp = 0x02c, mipi_hfp = 0x030, mipi_hactive = 0x034;
constexpr u32 mipi_dpi_ctl = 0x048, mipi_video_format = 0x058, mipi_lp_data = 0x064, mipi_lp_ctl = 0x06c,
              mipi_fifo_stat = 0x074;
constexpr u32 mipi_port_ctl = 0x0c0, mipi_trans_hactive = 0x0f8, mipi_trans_vactive = 0x0fc,
              mipi_trans_vtotal = 0x100, mipi_ctl = 0x104;
constexpr u32 dsi_pll_ctl = 0x161000, dsi_pll_enable = 0x46080, glk_esc_div1 = 0x160004, glk_esc_div2 = 0x160008;
constexpr u32 dsi_a_transconf = 0x7b008, dbuf_ctl = 0x45008, plane_1a_ddb = 0x7027c;
// The panel's 1920x1080 timing in bytes per lane (4 lanes, 24 bpp).
constexpr u32 glk_w = 1920, glk_h = 1080, glk_vtotal = 1111;

// What a driver does to light the GEMINILAKE panel; each wrong driver
// leaves a step out or gets one wrong.
struct glk_steps {
    bool pll = true;
    bool io_enable = true;
    bool device_ready = true;
    bool ulps = false;          // left in ULPS
    bool port_enable = true;
    u32 lanes = 4;
    bool sleep_out_wait = true;
    bool display_on = true;
    bool backlight = true;
    bool transcoder_frame = true;  // the DSI transcoder's size registers
    // The init sequence's send-packet elements as sent: none dropped or
    // swapped by default.
    int drop_packet = -1;
    int swap_packet = -1;       // with the next one
};

class GlkDsi : public DsiHost {
protected:
    sim::machine_config config() override { return *sim::named_machine("laptop-glk"); }

    u32 reg(u32 off) { return glk_mipi + off; }
    void send(u8 type, const std::vector<u8>& data) override { mipi_send(glk_mipi, type, data); }

    // The whole enable: the PLL, the port, the IO, the device, the panel's
    // sequences, the DCS backlight, then the pipe scanning out `fb`.
    void enable(const glk_steps& s, const framebuffer& fb)
    {
        sequences seq = vbt_sequences(*vbt_block(gpu().config().vbt, 53), 0);
        power_wells_on();
        wr(dbuf_ctl, 1u << 31);
        // The PLL: ratio 94 (902.4 Mb/s per lane), port A's select; the
        // escape clock divided by 6 and 4.
        wr(dsi_pll_ctl, 94 | 0x500);
        wr(glk_esc_div1, 1u << 5);
        wr(glk_esc_div2, 1u << 3);
        if (s.pll) {
            wr(dsi_pll_enable, 1u << 31);
            EXPECT_TRUE(wait_for(dsi_pll_enable, 1u << 30, 1u << 30)) << "DSI PLL lock";
        }
        run_sequence(seq[10]);
        run_sequence(seq[1]);
        // The IO, cold: enable it, hold port A's IO in reset, no LP wake.
        if (s.io_enable) {
            wr(reg(mipi_ctl), rd(reg(mipi_ctl)) | 1);
            EXPECT_TRUE(wait_for(reg(mipi_ctl), 2, 2)) << "MIPI IO powered";
        }
        wr(reg(mipi_ctl), rd(reg(mipi_ctl)) & ~(1u << 28));
        // The port: pipe A, the interrupts, the DPI resolution and timings.
        wr(reg(mipi_ctl), (rd(reg(mipi_ctl)) & ~(7u << 7)) | 0u << 7);
        wr(reg(mipi_intr_stat), ~0u);
        wr(reg(mipi_dpi_resolution), glk_h << 16 | glk_w);
        if (s.transcoder_frame) {
            wr(reg(mipi_trans_hactive), glk_w);
            wr(reg(mipi_trans_vactive), glk_h);
            wr(reg(mipi_trans_vtotal), glk_vtotal);
        }
        wr(reg(mipi_hactive), 1440);
        wr(reg(mipi_hfp), 36);
        wr(reg(mipi_hsync_pad), 24);
        wr(reg(mipi_hbp), 60);
        wr(reg(mipi_func_prg), s.lanes | 0x200);
        wr(reg(mipi_video_format), 0x14 | 3);
        // The device ready once the PHY is.
        EXPECT_EQ(wait_for(reg(mipi_ctl), 1u << 31, 1u << 31, 20'000'000), s.pll && s.io_enable) << "PHY ready";
        wr(reg(mipi_ctl), rd(reg(mipi_ctl)) | 1u << 28);
        if (s.device_ready)
            wr(reg(mipi_device_ready), s.ulps ? 5 : 1);
        run_sequence(seq[2], s.drop_packet, s.swap_packet, s.sleep_out_wait);
        wait_ns(20'000'000);
        if (s.display_on)
            run_sequence(seq[3]);
        if (s.port_enable)
            wr(reg(mipi_port_ctl), 1u << 31);
        if (s.backlight) {
            send(0x15, {0x53, 0x2c});
            send(0x15, {0x51, 0xff});
        }
        // Pipe A: its source size and plane 1 with a DDB share. The DSI
        // transcoder needs no write of its own: the port's DPI enable runs
        // it.
        wr(0x6001c, (glk_w - 1) << 16 | (glk_h - 1));
        wr(plane_1a_ddb, 799u << 16);
        show(fb, true);
        wait_ns(frame_ns);
    }

    sim::gpu::monitor_view panel_view() { return gpu().monitors()->view("A"); }
};

// Everything right: the panel shows the framebuffer the pipe scans out.
TEST_F(GlkDsi, ThePanelShowsThePipesPictureAfterItsSequences)
{
    run([&] {
        map_all();
        framebuffer fb = make_fb(0, glk_w, glk_h, false);
        fill(fb);
        enable({}, fb);
        sim::gpu::monitor_view v = panel_view();
        ASSERT_TRUE(v.picture) << v.dark;
        EXPECT_EQ(v.pipe, 0);
        EXPECT_EQ(rd(dsi_a_transconf) & (3u << 30), 3u << 30) << "the port's DPI enable runs its transcoder";
        sim::image img = gpu().monitors()->capture("A");
        ASSERT_EQ(img.width, glk_w);
        ASSERT_EQ(img.height, glk_h);
        for (u32 y : {0u, 517u, glk_h - 1})
            for (u32 x : {0u, 1001u, glk_w - 1})
                EXPECT_EQ(img.at(x, y), pattern(x, y)) << x << "," << y;
        sim::dsi_panel* p = gpu().dsi()->panel(0);
        EXPECT_EQ(p->brightness(), 0xff);
        EXPECT_FALSE(p->asleep());
    });
}

namespace {

struct glk_case {
    const char* name;
    void (*change)(glk_steps&);
    const char* reason;
};
const glk_case glk_cases[] = {
    {"NoDsiPll", [](glk_steps& s) { s.pll = false; }, "DSI PLL is off"},
    {"NoIoEnable", [](glk_steps& s) { s.io_enable = false; }, "MIPI IO is not enabled"},
    {"NoDeviceReady", [](glk_steps& s) { s.device_ready = false; }, "not ready"},
    {"LeftInUlps", [](glk_steps& s) { s.ulps = true; }, "powered down in ULPS"},
    {"VendorPacketsSwapped", [](glk_steps& s) { s.swap_packet = 0; },
     "vendor packet 2 (DCS 0xc1 0x84 0x61 0x00) came before packet 1 (generic write 0xb0 0x04)"},
    {"VendorPacketSkipped", [](glk_steps& s) { s.drop_packet = 1; }, "vendor packet 3 (DCS 0x35 0x00) came before packet 2"},
    {"LastVendorPacketMissing", [](glk_steps& s) { s.drop_packet = 2; }, "it left sleep before vendor packet 3 of 3"},
    {"ExitSleepMissing", [](glk_steps& s) { s.drop_packet = 3; }, "sleeps (no exit_sleep_mode)"},
    {"DisplayOnTooEarly", [](glk_steps& s) { s.sleep_out_wait = false; }, "after exit_sleep_mode; it needs 120 ms"},
    {"NoDisplayOn", [](glk_steps& s) { s.display_on = false; }, "display is off (no set_display_on)"},
    {"NoPortEnable", [](glk_steps& s) { s.port_enable = false; }, "sends no video"},
    {"TwoLanes", [](glk_steps& s) { s.lanes = 2; }, "drives 2 lanes; the panel has 4"},
    {"NoDcsBacklight", [](glk_steps& s) { s.backlight = false; }, "backlight is off"},
    {"NoTranscoderFrame", [](glk_steps& s) { s.transcoder_frame = false; }, "no running pipe"},
};

class GlkDsiSteps : public GlkDsi, public ::testing::WithParamInterface<glk_case> {};

}  // namespace

TEST_P(GlkDsiSteps, AForgottenStepLeavesThePanelDarkWithTheReason)
{
    const glk_case& c = GetParam();
    run([&] {
        map_all();
        framebuffer fb = make_fb(0, glk_w, glk_h, false);
        fill(fb);
        glk_steps s;
        c.change(s);
        enable(s, fb);
        sim::gpu::monitor_view v = panel_view();
        EXPECT_FALSE(v.picture);
        EXPECT_NE(v.dark.find(c.reason), std::string::npos) << v.dark;
        sim::image img = gpu().monitors()->capture("A");
        EXPECT_EQ(img.width, glk_w);
        EXPECT_EQ(img.at(1001, 517), 0u) << "black";
    });
}

INSTANTIATE_TEST_SUITE_P(Steps, GlkDsiSteps, ::testing::ValuesIn(glk_cases),
                         [](const ::testing::TestParamInfo<glk_case>& i) { return std::string(i.param.name); });

// Packets written while the link is down wait in the FIFOs (which say so)
// and reach the panel in their order once it runs; a DCS read is answered
// through the read FIFO with the read-data interrupt, and not at all with
// the bus turn-around disabled; a special packet sets its interrupt.
TEST_F(GlkDsi, FifosHoldPacketsUntilTheLinkRunsAndReadsAreAnswered)
{
    run([&] {
        map_registers();
        EXPECT_EQ(rd(reg(mipi_fifo_stat)), 0x04040404u) << "every FIFO empty";
        send(0x29, {0xb0, 0x04});
        send(0x05, {0x11});
        EXPECT_EQ(rd(reg(mipi_fifo_stat)) & 0x04000400u, 0u) << "LP data and control hold the packets";
        wr(dsi_pll_ctl, 94 | 0x500);
        wr(glk_esc_div1, 1u << 5);
        wr(glk_esc_div2, 1u << 3);
        wr(dsi_pll_enable, 1u << 31);
        wr(reg(mipi_ctl), 1);
        wait_ns(100'000);
        wr(reg(mipi_ctl), rd(reg(mipi_ctl)) | 1u << 28);
        sim::dsi_panel* p = gpu().dsi()->panel(0);
        EXPECT_TRUE(p->received().empty()) << "not before the device is ready";
        wr(reg(mipi_device_ready), 1);
        EXPECT_EQ(rd(reg(mipi_fifo_stat)), 0x04040404u);
        ASSERT_EQ(p->received().size(), 2u);
        EXPECT_EQ(p->received()[0].type, 0x29);
        EXPECT_EQ(p->received()[0].data, (std::vector<u8>{0xb0, 0x04}));
        EXPECT_TRUE(p->received()[0].low_power);
        EXPECT_EQ(p->received()[1].data, (std::vector<u8>{0x11, 0}));

        wr(reg(mipi_intr_stat), 1u << 29);
        send(0x06, {0x0a});
        EXPECT_TRUE(rd(reg(mipi_intr_stat)) & 1u << 29);
        EXPECT_EQ(rd(reg(mipi_lp_data)) & 0xff, 0x98u) << "booster, sleep out, normal mode";
        send(0x06, {0xdb});
        EXPECT_EQ(rd(reg(mipi_lp_data)) & 0xff, 0x53u) << "the second identification byte";

        wr(reg(mipi_video_format), 1u << 3);
        wr(reg(mipi_intr_stat), 1u << 29);
        send(0x06, {0x0a});
        EXPECT_FALSE(rd(reg(mipi_intr_stat)) & 1u << 29) << "no turn-around, no answer";

        wr(reg(mipi_intr_stat), 1u << 30);
        wr(reg(mipi_dpi_ctl), 0x40 | 2);
        EXPECT_TRUE(rd(reg(mipi_intr_stat)) & 1u << 30);
        EXPECT_TRUE(p->peripheral_on());
        EXPECT_TRUE(rd(reg(mipi_port_ctl)) & 1u << 17) << "the D-PHY in LP-11";
        wr(reg(mipi_device_ready), 5);
        EXPECT_FALSE(rd(reg(mipi_port_ctl)) & 1u << 17) << "not in ULPS";
        EXPECT_FALSE(rd(reg(mipi_ctl)) & 1u << 30);
    });
}

// ---------------------------------------------------------------------------
// ICELAKE: DSI transcoder 0 on port A (combo PHY A, DPLL 0).

constexpr u32 icl_dsi0 = 0x6b000;
constexpr u32 icl_func_config = 0x030, icl_esc_div = 0x090, icl_io_mode = 0x094, icl_tx_ctl = 0x0d0, icl_lp_msg = 0x0d8;
constexpr u32 icl_header = 0x100, icl_payload = 0x104, icl_ddi_func = 0x400;
constexpr u32 icl_dsi0_transconf = 0x7b008, icl_dpll0 = 0x46010, icl_cfgcr0 = 0x164000, icl_cfgcr1 = 0x164004;
constexpr u32 icl_dpclka = 0x164280, icl_ddi_buf_a = 0x64000;
constexpr u32 icl_w = 1920, icl_h = 1200;

class IclDsi : public DsiHost {
protected:
    sim::machine_config config() override { return *sim::named_machine("laptop-icl"); }

    // A command: the header (the payload bit for a long packet, the LP
    // bit), then the payload in words.
    void send(u8 type, const std::vector<u8>& data) override
    {
        u32 header = type | 1u << 30;
        bool long_packet = sim::dsi_type::is_long(type);
        if (long_packet)
            header |= 1u << 31 | static_cast<u32>(data.size()) << 8;
        else
            header |= (data.size() > 0 ? data[0] : 0u) << 8 | (data.size() > 1 ? data[1] : 0u) << 16;
        wr(icl_dsi0 + icl_header, header);
        for (u32 w : long_packet ? payload_words(data) : std::vector<u32>{})
            wr(icl_dsi0 + icl_payload, w);
    }
    // DPLL 0 at a 184.8 MHz port clock (the AFE clock of 154 MHz, 24 bpp
    // over 4 lanes, over 5), routed to PHY A.
    void pll_to_port_a()
    {
        wr(icl_dpll0, 1u << 27);
        ASSERT_TRUE(wait_for(icl_dpll0, 1u << 26, 1u << 26));
        wr(icl_cfgcr0, 385);
        wr(icl_cfgcr1, 0x10 | 0x80);
        wr(icl_dpll0, rd(icl_dpll0) | 1u << 31);
        ASSERT_TRUE(wait_for(icl_dpll0, 1u << 30, 1u << 30));
        wr(icl_dpclka, rd(icl_dpclka) & ~3u & ~(1u << 10));
    }
};

// The link comes up after the DDI function with the port's PLL, buffer,
// IO mode and escape clock; commands wait against their credits until then;
// the sequences' packets then bring the panel up and it shows pipe A;
// entering ULPS takes the picture.
TEST_F(IclDsi, TheLinkCreditsAndSequencesBringThePanelUp)
{
    run([&] {
        map_all();
        framebuffer fb = make_fb(0, icl_w, icl_h, false);
        fill(fb);
        sequences seq = vbt_sequences(*vbt_block(gpu().config().vbt, 53), 0);
        sim::dsi_panel* panel = gpu().dsi()->panel(0);
        power_wells_on();
        wr(0x45008, 1u << 31);
        EXPECT_EQ(rd(icl_dsi0 + icl_tx_ctl), 16u << 8 | 64) << "every credit free";
        send(0x05, {0x00});
        EXPECT_EQ(rd(icl_dsi0 + icl_tx_ctl), 15u << 8 | 64) << "a header waits for the link";
        EXPECT_TRUE(rd(icl_dsi0 + icl_lp_msg) & 1u << 17) << "LP transmission in progress";
        pll_to_port_a();
        wr(icl_dsi0 + icl_io_mode, 1);
        wr(icl_dsi0 + icl_esc_div, 47);
        wr(icl_ddi_buf_a, rd(icl_ddi_buf_a) | 1u << 31);
        ASSERT_TRUE(wait_for(icl_ddi_buf_a, 1u << 7, 0)) << "the buffer leaves idle";
        wr(icl_dsi0 + 0x000, (icl_w - 1) | (2080 - 1) << 16);
        wr(icl_dsi0 + 0x008, (1968 - 1) | (2000 - 1) << 16);
        wr(icl_dsi0 + 0x00c, (icl_h - 1) | (1235 - 1) << 16);
        wr(icl_dsi0 + 0x014, (1203 - 1) | (1209 - 1) << 16);
        wr(0x6001c, (icl_w - 1) << 16 | (icl_h - 1));
        wr(icl_dsi0 + icl_func_config, 0x30000 | 3u << 28 | 3u << 8);
        EXPECT_FALSE(rd(icl_dsi0 + icl_func_config) & 1u << 20);
        wr(icl_dsi0 + icl_ddi_func, 1u << 31 | 3u << 1);
        EXPECT_TRUE(wait_for(icl_dsi0 + icl_func_config, 1u << 20, 1u << 20)) << "link ready";
        EXPECT_EQ(rd(icl_dsi0 + icl_tx_ctl), 16u << 8 | 64) << "the waiting NOP went out";
        ASSERT_EQ(panel->received().size(), 1u);
        EXPECT_EQ(panel->received()[0].data, (std::vector<u8>{0x00, 0x00}));
        wr(icl_dpclka, rd(icl_dpclka) | 1u << 10);  // the DDI clock gated: the link keeps its PLL
        EXPECT_TRUE(rd(icl_dsi0 + icl_func_config) & 1u << 20);

        send(0x37, {0x40, 0x00});
        run_sequence(seq[10]);
        run_sequence(seq[1]);
        run_sequence(seq[2]);
        run_sequence(seq[3]);
        EXPECT_FALSE(rd(icl_dsi0 + icl_lp_msg) & 1u << 17);
        wr(0x7027c, 799u << 16);
        show(fb, true);
        wr(icl_dsi0_transconf, 1u << 31);
        ASSERT_TRUE(wait_for(icl_dsi0_transconf, 1u << 30, 1u << 30, 50'000'000)) << "the DSI transcoder runs";
        wait_ns(frame_ns);
        sim::gpu::monitor_view v = gpu().monitors()->view("A");
        ASSERT_TRUE(v.picture) << v.dark;
        sim::image img = gpu().monitors()->capture("A");
        ASSERT_EQ(img.width, icl_w);
        EXPECT_EQ(img.at(1001, 517), pattern(1001, 517));
        EXPECT_EQ(gpu().display()->pipe_clock_khz(0), 154000u);

        wr(icl_dsi0 + icl_lp_msg, 1);
        EXPECT_TRUE(rd(icl_dsi0 + icl_lp_msg) & 1u << 16) << "in ULPS";
        v = gpu().monitors()->view("A");
        EXPECT_FALSE(v.picture);
        EXPECT_NE(v.dark.find("ULPS"), std::string::npos) << v.dark;
    });
}

// ---------------------------------------------------------------------------
// VALLEYVIEW: MIPI port A on the CCK's DSI PLL, the panel's supply and
// reset on SoC GPIOs 9 and 10.

constexpr u32 vlv_mipi = 0x18b000, vlv_port_ctl_a = 0x1e1190, vlv_dspclk_gate = 0x186200;
constexpr u32 cck = 0x14, flis = 0x1b, gpio_nc = 0x13, punit = 0x04;
constexpr u32 vlv_pads[] = {0x4130, 0x4120, 0x4110, 0x4140, 0x4150, 0x4160,
                            0x4180, 0x4190, 0x4170, 0x4100, 0x40e0, 0x40f0};

struct vlv_steps {
    bool bandgap = true;
    bool clock_ungated = true;
    bool lp_hold = true;
    bool pll = true;
    bool gpios = true;          // the sequences' GPIO elements executed
    bool display_well = true;
};

struct vlv_case {
    const char* name;
    vlv_steps steps;
    const char* reason;
};

class VlvDsi : public DsiHost, public ::testing::WithParamInterface<vlv_case> {
protected:
    sim::machine_config config() override { return *sim::named_machine("tablet-vlv"); }

    void send(u8 type, const std::vector<u8>& data) override { mipi_send(vlv_mipi, type, data); }
    // The driver's GPIO element on VALLEYVIEW: the north community's pad,
    // configured as an output on its first use, then its value.
    void gpio(const element& e) override
    {
        if (!gpios_)
            return;
        u32 pad = vlv_pads[e.body[1]];
        iosf_write(gpio_nc, pad, 0x2000cc00);
        iosf_write(gpio_nc, pad + 8, 0x4 | (e.body[2] & 1));
    }

    bool gpios_ = true;
};

// The whole bring-up of the port and panel but for the step a case leaves
// out: with every step the panel waits only for a running pipe A, which
// is the display core's to start (the desktop tests run one).
TEST_P(VlvDsi, EachStepOfTheBringUpCounts)
{
    const vlv_case& c = GetParam();
    const vlv_steps& s = c.steps;
    run([&] {
        map_registers();
        gpios_ = s.gpios;
        sequences seq = vbt_sequences(*vbt_block(gpu().config().vbt, 53), 0);
        if (!s.display_well) {
            iosf_write(punit, 0x60, 3u << 6);
            wait_ns(100'000);
        }
        if (s.pll) {
            // 80 x 25 MHz / (P1 4 x N 1) = 500 Mb/s per lane to port A.
            iosf_write(cck, 0x48, 0);
            iosf_write(cck, 0x4c, 0xd5);
            iosf_write(cck, 0x48, 0x00080100);
            wait_ns(20'000);
            iosf_write(cck, 0x48, 0x80080100);
            wait_ns(20'000);
            EXPECT_EQ(iosf_read(cck, 0x48) & 1, 1u) << "DSI PLL locked";
            EXPECT_EQ(static_cast<sim::gpu::mipi_dsi*>(gpu().dsi())->pll_khz(), 500000u);
        }
        if (s.clock_ungated)
            wr(vlv_dspclk_gate, rd(vlv_dspclk_gate) | 1u << 11);
        wr(vlv_mipi + 0x020, 1280u << 16 | 800);
        wr(vlv_mipi + 0x00c, 4 | 0x200);
        run_sequence(seq[10]);
        run_sequence(seq[1]);
        if (s.bandgap) {
            iosf_write(flis, 0x4, 0x4);
            iosf_write(flis, 0x8, 1);
            iosf_write(flis, 0xf, 5);
            iosf_write(flis, 0xf, 0x25);
            wait_ns(150'000);
            iosf_write(flis, 0xf, 0);
            iosf_write(flis, 0x8, 0);
        }
        wr(vlv_mipi, 4);
        wait_ns(2'500'000);
        if (s.lp_hold)
            wr(vlv_port_ctl_a, rd(vlv_port_ctl_a) | 1u << 16);
        wr(vlv_mipi, 2);
        wr(vlv_mipi, 1);
        run_sequence(seq[2]);
        run_sequence(seq[3]);
        wr(vlv_port_ctl_a, rd(vlv_port_ctl_a) | 1u << 31);
        sim::gpu::monitor_view v = gpu().dsi()->view(*dsi_output(gpu()));
        EXPECT_FALSE(v.picture);
        EXPECT_NE(v.dark.find(c.reason), std::string::npos) << v.dark;
    });
}

INSTANTIATE_TEST_SUITE_P(Steps, VlvDsi,
                         ::testing::Values(vlv_case{"AllSteps", {}, "no running pipe feeds the stream"},
                                           vlv_case{"NoBandGapReset", {.bandgap = false}, "band-gap"},
                                           vlv_case{"DsiClockGated", {.clock_ungated = false}, "DSI clock is gated"},
                                           vlv_case{"NoLpHold", {.lp_hold = false}, "AFE does not hold"},
                                           vlv_case{"NoPll", {.pll = false}, "DSI PLL is off"},
                                           vlv_case{"NoPanelGpios", {.gpios = false}, "no power (its supply GPIO 9"},
                                           vlv_case{"DisplayWellOff", {.display_well = false}, "display well is off"}),
                         [](const ::testing::TestParamInfo<vlv_case>& i) { return std::string(i.param.name); });

// CHERRYVIEW drives a panel's lines through its GPIO communities: GPIO 200
// is pad 2 of family 0 on port 0x48, GPIO 20 pad 5 of family 1 on 0x13.
class ChvDsiGpio : public GpuTest {
protected:
    sim::machine_config config() override
    {
        sim::gpu::gpu_config g;
        g.device = 0x22b0;
        sim::gpu::output_config o;
        o.port = "A";
        o.kind = sim::gpu::output_kind::dsi;
        o.dsi = sim::dsi_panel_config{};
        o.dsi->power_gpio = 200;
        o.dsi->reset_gpio = 20;
        o.width = 800;
        o.height = 1280;
        g.outputs.push_back(o);
        return pc_with(g);
    }
};

TEST_F(ChvDsiGpio, CommunityPadsDriveThePanelsLines)
{
    run([&] {
        map_registers();
        sim::dsi_panel* p = gpu().dsi()->panel(0);
        EXPECT_FALSE(p->powered());
        iosf_write(0x48, 0x4414, 0);
        iosf_write(0x48, 0x4410, 0x8100 | 1u << 1);
        EXPECT_TRUE(p->powered());
        EXPECT_TRUE(p->in_reset());
        iosf_write(0x13, 0x4828, 0x8100 | 1u << 1);
        EXPECT_FALSE(p->in_reset());
        iosf_write(0x13, 0x4828, 0x8100);
        EXPECT_TRUE(p->in_reset());
        iosf_write(0x48, 0x4410, 0x8100);
        EXPECT_FALSE(p->powered());
    });
}

}  // namespace dsi_test
