// The DSI panels of the Bay Trail tablet, the Gemini Lake laptop and the
// Ice Lake laptop as the DSI host sees them while the module lights them at load: the packets in
// the order the panel's sequences and the port's special packets go out,
// the D-PHY timing values the port is given (worked out from the VBT's
// D-PHY times, 50 ns escape clock, and the burst lane rate) and its video
// timings, and the
// device-ready writes with their ULPS states; and the tablet's panel off
// and on again through a desktop mode set.
#include "dsi_module_support.h"
#include "road_support.h"

#include "support/module_loader.h"
#include "support/text_helpers.h"

#include "gpu/dsi.h"
#include "gpu/gpu.h"
#include "gpu/regfile.h"
#include "host/machines.h"


#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using vmod::u32;
using vmod::u64;
using vmod::u8;

constexpr unsigned long long dsiboot_run_ns = 2'000'000'000ull;

// Port A's registers: VALLEYVIEW's MIPI block at 0x18b000, GEMINILAKE's at
// 0x6b000 (the MIPI base + 0xb000); ICELAKE's DSI transcoder 0 at 0x6b000.
constexpr u32 vlv_port_a = 0x18b000, glk_port_a = 0x6b000, icl_dsi0 = 0x6b000;
constexpr u32 vlv_port_ctl_a = 0x1e1190;  // VALLEYVIEW's port control
constexpr u32 mipi_device_ready = 0x000, mipi_high_low_switch = 0x044, mipi_lp_byteclk = 0x060,
              mipi_dphy_param = 0x080, mipi_clk_lane_switch = 0x088, mipi_clk_lane_timing = 0x098,
              mipi_tlpx_time = 0x0a4;
constexpr u32 icl_clk_timing = 0x080, icl_data_timing = 0x084, icl_lp_msg = 0x0d8;
// The MIPI ports' video timing: the DPI resolution and the counts (byte
// clocks per lane for the horizontal, lines for the vertical); from
// BROXTON on also the transcoder's size.
constexpr u32 mipi_dpi_res = 0x020, mipi_hsync_pad = 0x028, mipi_hbp = 0x02c, mipi_hfp = 0x030,
              mipi_hactive = 0x034, mipi_vsync_pad = 0x038, mipi_vbp = 0x03c, mipi_vfp = 0x040,
              mipi_trans_hactive = 0x0f8, mipi_trans_vactive = 0x0fc, mipi_trans_vtotal = 0x100;
// ICELAKE's DSI transcoder 0 timings (the transcoder registers moved to
// its block).
constexpr u32 icl_htotal = 0x000, icl_hsync = 0x008, icl_vtotal = 0x00c, icl_vsync = 0x014, icl_vsync_shift = 0x028;

struct reg_value {
    u32 offset, value;
};

struct dsiboot_case {
    const char* machine;
    // The last value each D-PHY timing and video timing register was given.
    std::vector<reg_value> dphy;
    // Packets of the host around the panel's sequences: before them, and
    // after set_display_on (the backlight's, the wait for the link).
    std::vector<sim::dsi_command> before, after;
    bool turn_on_packet;             // video mode through the MIPI port's DPI control
    u32 device_ready;                // the register that takes the link's ULPS states
    std::vector<u32> ready_writes;   // what it was written, in order
};

void PrintTo(const dsiboot_case& c, std::ostream* os) { *os << c.machine; }

// Every machine's VBT gives the D-PHY times TCLK-POST 100, TCLK-PRE 10,
// TCLK-PREPARE 60, TCLK-TRAIL 80, TCLK-PREPARE+ZERO 320, THS-EXIT 120,
// THS-PREPARE 70, THS-PREPARE+ZERO 180, THS-TRAIL 80 ns and an escape
// clock of 50 ns.
const dsiboot_case dsiboot_cases[] = {
    // The burst lane rate: 69000 kHz x 121 % = 83490 kHz, 500940 kbit/s per
    // lane; counts in units of that rate over 2 MHz: prepare 18, exit zero
    // 28 (its 55 ns minimum is 27), clock zero 63, trail 21; TLPX 26 UI.
    // The device enters ULPS (4), leaves it (2), then is ready (1).
    {"tablet-vlv",
     {{vlv_port_a + mipi_dphy_param, 28u << 24 | 21u << 16 | 63u << 8 | 18},
      {vlv_port_a + mipi_high_low_switch, 26 + 3},
      {vlv_port_a + mipi_clk_lane_switch, (34u + 3) << 16 | (13 + 3)},
      {vlv_port_a + mipi_lp_byteclk, 4},
      // The 800x1280 mode at the burst ratio of 121 %: a pixel is 24 x
      // 1.21 / 8 bytes over 4 lanes, each count rounded up twice; the
      // 800 active pixels are 726 byte clocks, the 24, 16 and 40 of the
      // front porch, sync and back porch 22, 15 and 37.
      {vlv_port_a + mipi_dpi_res, 1280u << 16 | 800},
      {vlv_port_a + mipi_hactive, 726},
      {vlv_port_a + mipi_hfp, 22},
      {vlv_port_a + mipi_hsync_pad, 15},
      {vlv_port_a + mipi_hbp, 37},
      {vlv_port_a + mipi_vfp, 10},
      {vlv_port_a + mipi_vsync_pad, 4},
      {vlv_port_a + mipi_vbp, 12}},
     {},
     {},
     true,
     vlv_port_a + mipi_device_ready,
     {4, 2, 1}},
    // 138500 kHz x 109 % = 150965 kHz, 905790 kbit/s; units over 8 MHz:
    // prepare 8, exit zero 13 raised to 14 (below the minimum's 49, which
    // is not a whole count), clock zero 29, trail 10; TLPX 46 UI. The clock
    // lane takes the same parameters, the TLPX count the LP byte clock.
    // From cold the port is not ready: straight to ready.
    {"laptop-glk",
     {{glk_port_a + mipi_dphy_param, 14u << 24 | 10u << 16 | 29u << 8 | 8},
      {glk_port_a + mipi_high_low_switch, 47 + 3},
      {glk_port_a + mipi_clk_lane_switch, (33u + 3) << 16 | (15 + 3)},
      {glk_port_a + mipi_lp_byteclk, 6},
      {glk_port_a + mipi_clk_lane_timing, 14u << 24 | 10u << 16 | 29u << 8 | 8},
      {glk_port_a + mipi_tlpx_time, 6},
      // 1920x1080 at 109 %: 1920, 48, 32 and 80 pixels are 1570, 40, 27
      // and 66 byte clocks; the transcoder takes the size in pixels and
      // lines (1111 in all).
      {glk_port_a + mipi_dpi_res, 1080u << 16 | 1920},
      {glk_port_a + mipi_hactive, 1570},
      {glk_port_a + mipi_hfp, 40},
      {glk_port_a + mipi_hsync_pad, 27},
      {glk_port_a + mipi_hbp, 66},
      {glk_port_a + mipi_vfp, 3},
      {glk_port_a + mipi_vsync_pad, 5},
      {glk_port_a + mipi_vbp, 23},
      {glk_port_a + mipi_trans_hactive, 1920},
      {glk_port_a + mipi_trans_vactive, 1080},
      {glk_port_a + mipi_trans_vtotal, 1111}},
     {},
     // The DCS backlight: the control byte read, then written with the
     // brightness control on, then full brightness.
     {{sim::dsi_type::dcs_read, {sim::dcs::read_control_display, 0}},
      {sim::dsi_type::dcs_write_1, {sim::dcs::write_control_display, 0x2c}},
      {sim::dsi_type::dcs_write_1, {sim::dcs::set_brightness, 0xff}}},
     true,
     glk_port_a + mipi_device_ready,
     {1}},
    // Counts of the 50 ns escape clock: prepare 6 (4 x 70 ns), clock zero
    // 5, trail 2, TCLK-PRE 1, TCLK-POST 2, HS zero 3, exit zero 3. The
    // transcoder, not the port, carries the video: no special packet; the
    // LP message register's ULPS entry is for the disable only.
    {"laptop-icl",
     {{icl_dsi0 + icl_clk_timing, 0x88088080u | 6u << 28 | 5u << 20 | 1u << 16 | 2u << 8 | 2},
      {icl_dsi0 + icl_data_timing, 0x80808080u | 6u << 24 | 3u << 16 | 2u << 8 | 3},
      // The 1920x1200 mode as it is (total 2080, sync 1968 to 2000; 1235
      // lines, sync 1203 to 1209), the sync shift 1968 - 2080 / 2.
      {icl_dsi0 + icl_htotal, 1919 | 2079u << 16},
      {icl_dsi0 + icl_hsync, 1967 | 1999u << 16},
      {icl_dsi0 + icl_vtotal, 1199 | 1234u << 16},
      {icl_dsi0 + icl_vsync, 1202 | 1208u << 16},
      {icl_dsi0 + icl_vsync_shift, 928}},
     // The maximum return size first (16 receive credits of 4 bytes); the
     // no-operation that waits for the commands to go out last.
     {{sim::dsi_type::max_return_size, {0x40, 0}}},
     {{sim::dsi_type::dcs_write_0, {sim::dcs::nop, 0}}},
     false,
     icl_dsi0 + icl_lp_msg,
     {}},
};

struct dsiboot_outcome {
    std::string board;
    std::vector<sim::dsi_command> packets;
    std::vector<sim::gpu::reg_access> writes;
    std::vector<sim::dsi_command> init;  // the panel's vendor packets
    bool picture = false;
    std::string dark;
};

dsiboot_outcome dsiboot_drive(const char* machine)
{
    dsiboot_outcome out;
    sim::machine m(*sim::named_machine(machine));
    sim::gpu::intel_gpu* gpu = sim::gpu::find_gpu(m);
    EXPECT_NE(gpu, nullptr);
    if (!gpu)
        return out;
    gpu->regs().record_trace(true, true);
    EXPECT_TRUE(m.run([&] { (void)call_module_entry(nullptr); }, "loader").ok);
    EXPECT_TRUE(m.run_for(dsiboot_run_ns).ok);
    m.clear_host_errors();
    out.board = m.debug_board().text();
    out.writes = gpu->regs().trace();
    sim::dsi_panel* panel = gpu->dsi()->panel(0);
    EXPECT_NE(panel, nullptr);
    if (!panel)
        return out;
    for (const sim::dsi_packet& p : panel->received())
        out.packets.push_back({p.type, p.data});
    out.init = panel->config().init;
    for (const auto& o : gpu->config().outputs) {
        if (o.kind != sim::gpu::output_kind::dsi)
            continue;
        sim::gpu::monitor_view v = gpu->dsi()->view(o);
        out.picture = v.picture;
        out.dark = v.dark;
    }
    return out;
}

// One boot per machine serves its tests.
const dsiboot_outcome& dsiboot_of(const char* machine)
{
    static std::map<std::string, dsiboot_outcome> booted;
    auto it = booted.find(machine);
    if (it == booted.end())
        it = booted.emplace(machine, dsiboot_drive(machine)).first;
    return it->second;
}

std::vector<u32> writes_to(const std::vector<sim::gpu::reg_access>& trace, u32 offset)
{
    std::vector<u32> values;
    for (const sim::gpu::reg_access& a : trace)
        if (a.write && a.offset == offset)
            values.push_back(a.value);
    return values;
}

class DsiBootOrder : public ::testing::TestWithParam<dsiboot_case> {};

// A packet as the MIPI layer sends a VBT's write: a generic or DCS long
// write of up to two bytes goes out as the short packet of its length, a
// short packet carries its two parameter bytes.
sim::dsi_command as_sent(const sim::dsi_command& c)
{
    sim::dsi_command out = c;
    size_t n = c.data.size();
    if (c.type == sim::dsi_type::generic_long_write && n <= 2) {
        constexpr u8 generic_short[] = {sim::dsi_type::generic_write_0, sim::dsi_type::generic_write_1,
                                        sim::dsi_type::generic_write_2};
        out.type = generic_short[n];
    } else if (c.type == sim::dsi_type::dcs_long_write && n <= 2) {
        out.type = n == 1 ? sim::dsi_type::dcs_write_0 : sim::dsi_type::dcs_write_1;
    }
    if (!sim::dsi_type::is_long(out.type))
        out.data.resize(2);
    return out;
}

// The panel receives the host's set-up, its vendor packets and
// exit_sleep_mode (the init sequence), the port's turn-on special packet
// in video mode, set_display_on, then what the host sends after; the panel
// ends up showing the pipe.
TEST_P(DsiBootOrder, PacketsGoOutInTheSequencesOrder)
{
    const dsiboot_case& c = GetParam();
    const dsiboot_outcome& o = dsiboot_of(c.machine);
    ASSERT_TRUE(o.picture) << o.dark << "\n" << o.board;
    std::vector<sim::dsi_command> want = c.before;
    for (const sim::dsi_command& v : o.init)
        want.push_back(as_sent(v));
    want.push_back({sim::dsi_type::dcs_write_0, {sim::dcs::exit_sleep_mode, 0}});
    if (c.turn_on_packet)
        want.push_back({sim::dsi_type::turn_on_peripheral, {0, 0}});
    want.push_back({sim::dsi_type::dcs_write_0, {sim::dcs::set_display_on, 0}});
    want.insert(want.end(), c.after.begin(), c.after.end());
    ASSERT_EQ(o.packets.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(o.packets[i].type, want[i].type) << "packet " << i;
        EXPECT_EQ(o.packets[i].data, want[i].data) << "packet " << i;
    }
}

TEST_P(DsiBootOrder, TheDphyAndTheVideoGetTheirTimingValues)
{
    const dsiboot_case& c = GetParam();
    const dsiboot_outcome& o = dsiboot_of(c.machine);
    for (const reg_value& r : c.dphy) {
        std::vector<u32> v = writes_to(o.writes, r.offset);
        ASSERT_FALSE(v.empty()) << std::hex << r.offset << " never written";
        EXPECT_EQ(v.back(), r.value) << std::hex << r.offset << ": 0x" << v.back() << ", want 0x" << r.value;
    }
}

TEST_P(DsiBootOrder, TheDeviceComesReadyThroughItsUlpsStates)
{
    const dsiboot_case& c = GetParam();
    const dsiboot_outcome& o = dsiboot_of(c.machine);
    EXPECT_EQ(writes_to(o.writes, c.device_ready), c.ready_writes) << o.board;
}

INSTANTIATE_TEST_SUITE_P(Machines, DsiBootOrder, ::testing::ValuesIn(dsiboot_cases),
                         [](const ::testing::TestParamInfo<dsiboot_case>& info) {
                             std::string n = info.param.machine;
                             for (char& ch : n)
                                 if (ch == '-')
                                     ch = '_';
                             return n;
                         });

}  // namespace

namespace {

class DsiModeSet : public DsiModuleTest {
protected:
    const char* machine_name() override { return "tablet-vlv"; }
};

}  // namespace

// A desktop mode set on the tablet goes through the panel's disable and
// enable: the shutdown special packet, then with the DPI off and the port
// re-readied the display-off sequence, then ULPS entered, left and entered
// again before the LP outputs are let go and the device is unready; the
// enable then comes through ULPS as at boot and repeats the boot's packets.
TEST_F(DsiModeSet, ADesktopModeSetTurnsThePanelOffThroughUlpsAndOnAgain)
{
    constexpr u32 dpi_enable = 1u << 31, lp_hold = 1u << 16;
    sim::dsi_panel* panel = boot();
    ASSERT_NE(panel, nullptr);
    std::vector<sim::dsi_packet> boot_packets = panel->received();
    gpu().regs().record_trace(true, true);
    ASSERT_EQ(set_desktop_mode(640, 480), 0) << machine().debug_board().text();

    const auto& trace = gpu().regs().trace();
    EXPECT_EQ(writes_to(trace, vlv_port_a + mipi_device_ready), (std::vector<u32>{0, 1, 5, 3, 5, 0, 4, 2, 1}));
    // Port A's control: DPI off with the LP outputs held, let go, held
    // again, DPI on.
    std::vector<u32> port;
    for (u32 v : writes_to(trace, vlv_port_ctl_a))
        port.push_back(v & (dpi_enable | lp_hold));
    EXPECT_EQ(port, (std::vector<u32>{lp_hold, 0, lp_hold, dpi_enable | lp_hold}));

    std::vector<sim::dsi_packet> since(panel->received().begin() + static_cast<long>(boot_packets.size()),
                                       panel->received().end());
    ASSERT_EQ(since.size(), 3 + boot_packets.size());
    EXPECT_EQ(since[0].type, sim::dsi_type::shutdown_peripheral);
    EXPECT_EQ(since[1].data, (std::vector<u8>{sim::dcs::set_display_off, 0}));
    EXPECT_EQ(since[2].data, (std::vector<u8>{sim::dcs::enter_sleep_mode, 0}));
    for (size_t i = 0; i < boot_packets.size(); i++) {
        EXPECT_EQ(since[3 + i].type, boot_packets[i].type) << "packet " << i << " of the enable";
        EXPECT_EQ(since[3 + i].data, boot_packets[i].data) << "packet " << i << " of the enable";
    }
    // The display-off sequence goes out on the re-readied link, before
    // ULPS is entered.
    u64 first_ulps = 0;
    for (const sim::gpu::reg_access& a : trace)
        if (a.offset == vlv_port_a + mipi_device_ready && a.value == 5) {
            first_ulps = a.time_ns;
            break;
        }
    EXPECT_LT(since[2].at_ns, first_ulps);
}
