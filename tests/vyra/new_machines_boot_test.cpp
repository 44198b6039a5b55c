// The machines of the VALLEYVIEW, CHERRYVIEW, BROXTON, GEMINILAKE and
// ICELAKE displays boot with the module as it is: the load and a few
// seconds after it end without a crash, a hang or a host error; the driver
// names the platform and either lights a desktop or says why it cannot;
// every monitor that shows nothing has its reason, a DSI panel's among them.
#include "road_support.h"
#include "support/module_loader.h"
#include "support/text_helpers.h"

#include "gpu/display_vlv.h"
#include "gpu/dsi.h"
#include "gpu/gpu.h"
#include "gpu/monitors.h"

#include <string>
#include <vector>

namespace new_machines_test {

constexpr unsigned long long boot_seconds_ns = 2'000'000'000ull;

struct boot_case {
    const char* machine;
    const char* platform;
};

void PrintTo(const boot_case& c, std::ostream* os) { *os << c.machine; }

class NewMachines : public ::testing::TestWithParam<boot_case> {};

TEST_P(NewMachines, BootWithTheModuleAndSayWhatTheyLack)
{
    const boot_case& c = GetParam();
    auto cfg = sim::named_machine(c.machine);
    ASSERT_TRUE(cfg.has_value());
    sim::machine m(*cfg);
    sim::gpu::intel_gpu* gpu = sim::gpu::find_gpu(m);
    ASSERT_NE(gpu, nullptr);
    auto r = m.run([&] { call_module_entry(nullptr); }, "loader");
    EXPECT_TRUE(r.ok) << r.failure;
    auto idle = m.run_for(boot_seconds_ns);
    EXPECT_TRUE(idle.ok) << idle.failure;
    for (const std::string& e : m.host_errors())
        ADD_FAILURE() << "host error: " << e;
    m.clear_host_errors();

    const std::string& board = m.debug_board().text();
    EXPECT_TRUE(contains(board, std::string("vyra515: ") + c.platform + " (gen ")) << board;
    EXPECT_FALSE(contains(board, "WARNING: at")) << board;
    bool lit = contains(board, "zuv: desktop ");
    bool says_why = contains(board, "zuv: no connected output") || contains(board, "failed");
    EXPECT_TRUE(lit || says_why) << board;

    // Every output that shows nothing says why.
    for (const auto& o : gpu->config().outputs) {
        sim::gpu::monitor_view v;
        if (gpu->monitors())
            v = gpu->monitors()->view(o.port);
        else if (std::optional<sim::gpu::monitor_view> w = vlv_output_view(gpu, o))
            v = *w;
        else
            continue;
        SCOPED_TRACE("output " + o.port);
        EXPECT_TRUE(v.picture || !v.dark.empty());
    }
}

// VALLEYVIEW and CHERRYVIEW: the desktop lights one output, the built-in
// panel where there is one (the tablet's DSI panel, the laptop's eDP),
// which shows the picture of the pipe its port selects (the others say
// why they show none).
class VlvChvMachines : public ::testing::TestWithParam<boot_case> {};

TEST_P(VlvChvMachines, LightTheirMonitor)
{
    auto cfg = sim::named_machine(GetParam().machine);
    ASSERT_TRUE(cfg.has_value());
    sim::machine m(*cfg);
    sim::gpu::intel_gpu* gpu = sim::gpu::find_gpu(m);
    ASSERT_NE(gpu, nullptr);
    ASSERT_TRUE(m.run([&] { call_module_entry(nullptr); }, "loader").ok);
    ASSERT_TRUE(m.run_for(boot_seconds_ns).ok);
    const std::string& board = m.debug_board().text();
    EXPECT_TRUE(contains(board, "zuv: desktop ")) << board;
    EXPECT_FALSE(contains(board, "timed out")) << board;
    int lit = 0;
    for (const auto& o : gpu->config().outputs) {
        sim::gpu::monitor_view v = vlv_output_view(gpu, o).value_or(sim::gpu::monitor_view{});
        EXPECT_TRUE(v.picture || !v.dark.empty()) << o.port;
        lit += v.picture;
    }
    EXPECT_EQ(lit, 1) << board;
}

INSTANTIATE_TEST_SUITE_P(Machines, VlvChvMachines,
                         ::testing::Values(boot_case{"tablet-vlv", "VALLEYVIEW"}, boot_case{"laptop-chv", "CHERRYVIEW"}),
                         [](const ::testing::TestParamInfo<boot_case>& info) {
                             return std::string(info.param.platform) == "CHERRYVIEW" ? std::string("laptop_chv")
                                                                                      : std::string("tablet_vlv");
                         });

INSTANTIATE_TEST_SUITE_P(Machines, NewMachines,
                         ::testing::Values(boot_case{"tablet-vlv", "VALLEYVIEW"}, boot_case{"laptop-chv", "CHERRYVIEW"},
                                           boot_case{"laptop-bxt", "BROXTON"}, boot_case{"laptop-glk", "GEMINILAKE"},
                                           boot_case{"laptop-icl", "ICELAKE"}),
                         [](const ::testing::TestParamInfo<boot_case>& info) {
                             std::string name = info.param.machine;
                             for (char& ch : name)
                                 if (ch == '-')
                                     ch = '_';
                             return name;
                         });

}  // namespace new_machines_test
