// The Gemini Lake and Ice Lake DSI panels turned off with the desktop's
// outputs and lit again: the steps of the disable as the DSI host, the port, the
// PLL and the power wells see them, in their order, with the panel's
// packets in between; then the enable brings the picture back.
#include "dsi_dsc_machine.h"
#include "road_support.h"

#include "support/module_loader.h"

#include "gpu/dsi.h"
#include "gpu/gpu.h"
#include "gpu/regfile.h"
#include "host/machines.h"

#include <drm/drm_client.h>
#include <drm/drm_connector.h>
#include <vantu/mutex.h>
#include <vyra515/zuv_desktop.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using vmod::u32;
using vmod::u8;

constexpr unsigned long long dsioff_run_ns = 2'000'000'000ull;

// A register whose writes are steps of the disable: what a written value
// means (empty: not a step).
struct dsioff_watch {
    u32 offset;
    std::function<std::string(u32 old_value, u32 value)> step;
};

std::function<std::string(u32, u32)> dsioff_on_clear(u32 bit, const char* name)
{
    return [bit, name](u32 old_value, u32 value) {
        return (old_value & bit) && !(value & bit) ? std::string(name) : std::string();
    };
}
std::function<std::string(u32, u32)> dsioff_on_set(u32 bit, const char* name)
{
    return [bit, name](u32 old_value, u32 value) {
        return !(old_value & bit) && (value & bit) ? std::string(name) : std::string();
    };
}

struct dsioff_case {
    const char* machine;  // a name or a machine file
    const char* label;
    std::vector<dsioff_watch> watches;
    // The steps of the disable in order: register steps by name, the
    // panel's packets as "packet <type> <first byte>".
    std::vector<std::string> order;
};

void PrintTo(const dsioff_case& c, std::ostream* os) { *os << c.label; }

std::string dsioff_packet_step(const sim::dsi_packet& p)
{
    char b[32];
    std::snprintf(b, sizeof b, "packet %02x %02x", p.type, p.data.empty() ? 0 : p.data[0]);
    return b;
}

// GEMINILAKE's MIPI port A (the MIPI base 0x60000 + 0xb000), its port
// control, the DSI PLL's enable and the display's power wells.
constexpr u32 dsioff_glk_device_ready = 0x6b000, dsioff_glk_mipi_ctrl = 0x6b104, dsioff_glk_port_ctrl = 0x6b0c0;
constexpr u32 dsioff_glk_dsi_pll_enable = 0x46080;
// ICELAKE's DSI transcoder 0: its TRANSCONF, DDI function, LP message and
// IO mode; port A's DDI buffer, the DDI clock selection (PHY A's clock off
// in bit 10), the combo PLL 0's enable, the DDI IO power requests (DDI A
// IO in bit 1), the fixed compression engine's control 2 and the PCH
// backlight.
constexpr u32 dsioff_icl_transconf = 0x7b008, dsioff_icl_ddi_func = 0x6b400, dsioff_icl_lp_msg = 0x6b0d8, dsioff_icl_io_mode = 0x6b094;
constexpr u32 dsioff_icl_ddi_buf = 0x64000, dsioff_icl_dpclka_cfgcr0 = 0x164280, dsioff_icl_dpll0_enable = 0x46010;
constexpr u32 dsioff_icl_ddi_io_power = 0x45454, dsioff_icl_dss_ctl2 = 0x67404, dsioff_icl_blc_pwm_pch_ctl1 = 0xc8250;

std::vector<dsioff_watch> dsioff_icl_watches()
{
    return {{dsioff_icl_blc_pwm_pch_ctl1, dsioff_on_clear(1u << 31, "backlight off")},
            {dsioff_icl_transconf, dsioff_on_clear(1u << 31, "transcoder off")},
            {dsioff_icl_lp_msg, dsioff_on_set(1u << 0, "enter ULPS")},
            {dsioff_icl_ddi_func, dsioff_on_clear(1u << 31, "DDI function off")},
            {dsioff_icl_dpclka_cfgcr0,
             [](u32 old_value, u32 v) {
                 if ((old_value & (1u << 10)) && !(v & (1u << 10)))
                     return std::string("clock on");
                 return !(old_value & (1u << 10)) && (v & (1u << 10)) ? std::string("clock off") : std::string();
             }},
            {dsioff_icl_ddi_buf, dsioff_on_clear(1u << 31, "DDI buffer off")},
            {dsioff_icl_ddi_io_power, dsioff_on_clear(1u << 1, "DDI A IO power off")},
            {dsioff_icl_io_mode, dsioff_on_clear(1u << 0, "DSI IO mode off")},
            {dsioff_icl_dss_ctl2, dsioff_on_clear(1u << 31, "DSC off")},
            {dsioff_icl_dpll0_enable, dsioff_on_clear(1u << 31, "PLL off")}};
}

const dsioff_case dsioff_cases[] = {
    // Video mode, a DCS backlight: brightness 0, the display control read
    // and written back with the backlight's bits off, the shut-down special packet, the DPI off, the display-off
    // sequence on the still running link, then ULPS entered with the PHY
    // turning off, port A's IO put back in reset, the device unready, and
    // the DSI PLL off last.
    {"laptop-glk", "laptop_glk",
     {{dsioff_glk_port_ctrl, dsioff_on_clear(1u << 31, "DPI off")},
      {dsioff_glk_device_ready,
       [](u32, u32 v) {
           if ((v & 7) == 5)
               return std::string("enter ULPS");
           return v & 1 ? std::string() : std::string("device not ready");
       }},
      {dsioff_glk_mipi_ctrl, dsioff_on_clear(1u << 28, "IO reset")},
      {dsioff_glk_dsi_pll_enable, dsioff_on_clear(1u << 31, "PLL off")}},
     {"packet 15 51", "packet 06 54", "packet 15 53", "packet 22 00", "DPI off", "packet 05 28", "packet 05 10", "enter ULPS",
      "IO reset", "device not ready", "PLL off"}},
    // The backlight off, the transcoder off, the display-off sequence and
    // the no-operation behind it, ULPS, the DDI function off, the clock
    // ungated for the DDI buffer to go idle and gated again, the IO power
    // and DSI IO mode dropped; the combo PLL goes when the pipe is off.
    {"laptop-icl", "laptop_icl", dsioff_icl_watches(),
     {"backlight off", "transcoder off", "packet 05 28", "packet 05 10", "packet 05 00", "enter ULPS",
      "DDI function off", "clock on", "DDI buffer off", "clock off", "DDI A IO power off", "DSI IO mode off",
      "PLL off"}},
    // With a compressed stream the engine stops once the pipe is off,
    // before its PLL.
    {icl_dsc_machine(), "laptop_icl_with_dsc", dsioff_icl_watches(),
     {"backlight off", "transcoder off", "packet 05 28", "packet 05 10", "packet 05 00", "enter ULPS",
      "DDI function off", "clock on", "DDI buffer off", "clock off", "DDI A IO power off", "DSI IO mode off",
      "DSC off", "PLL off"}},
};

class DsiDisableOrder : public ModuleTest, public ::testing::WithParamInterface<dsioff_case> {
protected:
    const char* machine_name() override { return GetParam().machine; }
    sim::gpu::intel_gpu& gpu() { return *sim::gpu::find_gpu(machine()); }
};

std::string dsioff_joined(const std::vector<std::string>& v)
{
    std::ostringstream s;
    for (const std::string& e : v)
        s << "  " << e << "\n";
    return s.str();
}

}  // namespace

TEST_P(DsiDisableOrder, TurningTheDesktopOffTakesThePanelDownInOrderAndBack)
{
    const dsioff_case& c = GetParam();
    vmod::u32 handle = load(nullptr);
    ASSERT_NE(handle, 0u) << machine().debug_board().text();
    ASSERT_TRUE(machine().run_for(dsioff_run_ns).ok);
    sim::dsi_panel* panel = gpu().dsi()->panel(0);
    ASSERT_NE(panel, nullptr);
    const size_t boot_packets = panel->received().size();
    const size_t board_mark = machine().debug_board().text().size();

    // The steps as they happen, the panel's packets merged in at the
    // register write that sent them.
    std::vector<std::string> steps;
    size_t seen = boot_packets;
    auto take_packets = [&] {
        for (; seen < panel->received().size(); seen++)
            steps.push_back(dsioff_packet_step(panel->received()[seen]));
    };
    bool recording = true;
    for (const dsioff_watch& w : c.watches)
        gpu().regs().on_write(w.offset, [&, w](u32, u32 old_value, u32 value) {
            if (!recording)
                return;
            take_packets();
            std::string s = w.step(old_value, value);
            if (!s.empty())
                steps.push_back(s);
        });

    // The desktop's outputs off and on again: a full disable and enable.
    int off = -1, on = -1;
    run([&] {
        vmod::mutex_guard lock(&vmod::kd.lock);
        off = vmod::drm_client_modesets_power(&vmod::kd.client, vmod::DRM_MODE_DPMS_OFF);
    }, "program");
    ASSERT_TRUE(machine().run_for(dsioff_run_ns).ok);
    run([&] {
        vmod::mutex_guard lock(&vmod::kd.lock);
        on = vmod::drm_client_modesets_power(&vmod::kd.client, vmod::DRM_MODE_DPMS_ON);
    }, "program");
    ASSERT_TRUE(machine().run_for(dsioff_run_ns).ok);
    EXPECT_EQ(off, 0);
    EXPECT_EQ(on, 0);
    take_packets();
    recording = false;
    machine().clear_host_errors();

    // The disable ends with the PLL off; the enable follows.
    std::vector<std::string> disable;
    for (const std::string& s : steps) {
        disable.push_back(s);
        if (s == "PLL off")
            break;
    }
    EXPECT_EQ(disable, c.order) << "the steps:\n" << dsioff_joined(steps);
    const std::string board = machine().debug_board().text().substr(board_mark);
    EXPECT_EQ(board.find("*ERROR*"), std::string::npos) << board;

    // The enable lit the panel again.
    for (const auto& o : gpu().config().outputs) {
        if (o.kind != sim::gpu::output_kind::dsi)
            continue;
        sim::gpu::monitor_view v = gpu().dsi()->view(o);
        EXPECT_TRUE(v.picture) << v.dark;
    }
}

INSTANTIATE_TEST_SUITE_P(Machines, DsiDisableOrder, ::testing::ValuesIn(dsioff_cases),
                         [](const ::testing::TestParamInfo<dsioff_case>& info) { return std::string(info.param.label); });
