// The FIFO watermarks of G4X, VALLEYVIEW/CHERRYVIEW and the PCH families feed the lit pipe: each
// machine is booted with one monitor left plugged in and runs a while;
// the monitor shows the picture and the machine records no FIFO underrun.
// The same machine with a display FIFO too small for the mode (a
// hardware limit the driver cannot see) underruns, and the monitor says
// why.
#include "road_support.h"

#include "support/module_loader.h"
#include "support/text_helpers.h"

#include "gpu/display_vlv.h"
#include "gpu/dsi.h"
#include "gpu/gpu.h"
#include "gpu/hw_faults.h"
#include "gpu/monitors.h"
#include "host/machines.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

constexpr unsigned long long olderwm_run_ns = 500'000'000ull;

struct olderwm_case {
    const char* machine;
    const char* output;  // the one monitor left plugged in
    vmod::u32 fifo_entries;  // 0: the machine's own FIFO
    const char* dark;        // what the monitor says; "" when it shows the picture
};

void PrintTo(const olderwm_case& c, std::ostream* os) { *os << c.machine << " " << c.output << " " << c.fifo_entries; }

struct olderwm_outcome {
    std::string board;
    sim::gpu::monitor_view view;
    vmod::u64 underruns = 0;
};

olderwm_outcome olderwm_drive(const olderwm_case& c)
{
    olderwm_outcome out;
    sim::machine m(machine_with_one_monitor(c.machine, c.output, [&](sim::gpu::gpu_config& gc) { gc.display.fifo_entries = c.fifo_entries; }));
    sim::gpu::intel_gpu* gpu = sim::gpu::find_gpu(m);
    EXPECT_NE(gpu, nullptr);
    if (!gpu)
        return out;
    auto r = m.run([&] { (void)call_module_entry(nullptr); }, "loader");
    EXPECT_TRUE(r.ok) << r.failure;
    auto idle = m.run_for(olderwm_run_ns);
    EXPECT_TRUE(idle.ok) << idle.failure;
    out.board = m.debug_board().text();
    if (gpu->monitors()) {
        out.view = gpu->monitors()->view(c.output);
    } else {
        // VALLEYVIEW/CHERRYVIEW: the display block answers for its monitors,
        // the DSI block for its panels.
        for (const auto& o : gpu->config().outputs)
            if (o.port == c.output)
                out.view = vlv_output_view(gpu, o).value_or(sim::gpu::monitor_view{});
    }
    out.underruns = gpu->faults().count(sim::gpu::fault_kind::fifo_underrun);
    m.clear_host_errors();
    return out;
}

class OlderWatermarks : public ::testing::TestWithParam<olderwm_case> {};

TEST_P(OlderWatermarks, TheLitPipeUnderrunsOnlyWithATooSmallFifo)
{
    const olderwm_case& c = GetParam();
    const olderwm_outcome o = olderwm_drive(c);
    EXPECT_FALSE(contains(o.board, "WARNING: at")) << o.board;
    EXPECT_FALSE(contains(o.board, "Failed to read display plane latency")) << o.board;
    if (!*c.dark) {
        EXPECT_TRUE(o.view.picture) << o.view.dark << "\n" << o.board;
        EXPECT_EQ(o.underruns, 0u);
    } else {
        EXPECT_FALSE(o.view.picture);
        EXPECT_TRUE(contains(o.view.dark, c.dark)) << o.view.dark;
        EXPECT_GT(o.underruns, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Machines, OlderWatermarks,
    ::testing::Values(olderwm_case{"g45", "C", 0, ""}, olderwm_case{"laptop-ilk", "D", 0, ""},
                      olderwm_case{"laptop-snb", "C", 0, ""}, olderwm_case{"desktop-ivb", "B", 0, ""},
                      olderwm_case{"desktop-hsw", "B", 0, ""}, olderwm_case{"tablet-vlv", "A", 0, ""},
                      olderwm_case{"laptop-chv", "B", 0, ""}, olderwm_case{"laptop-chv", "C", 0, ""},
                      olderwm_case{"laptop-945gm", "LVDS", 0, ""}, olderwm_case{"i830-dvo", "VGA", 0, ""},
                      olderwm_case{"g45", "C", 16, "plane A's FIFO of 16 entries is below the"},
                      olderwm_case{"laptop-ilk", "D", 4, "FIFO of 4 entries is below the"},
                      olderwm_case{"desktop-hsw", "B", 8, "FIFO of 8 entries is below the"},
                      olderwm_case{"tablet-vlv", "A", 8, "plane A's FIFO of 8 entries is below the"},
                      olderwm_case{"laptop-chv", "C", 8, "FIFO of 8 entries is below the"}),
    [](const ::testing::TestParamInfo<olderwm_case>& info) {
        std::string n = std::string(info.param.machine) + "_" + info.param.output;
        if (info.param.fifo_entries)
            n += "_fifo" + std::to_string(info.param.fifo_entries);
        for (char& ch : n)
            if (ch == '-')
                ch = '_';
        return n;
    });

}  // namespace
