// Every simulated machine's GT after the driver's load, seen from the
// GPU's side: each engine ran the requests that record its default context
// image, and the engines that keep a context image in hardware wrote it
// back; once the load is over the engines are idle with no context loaded
// and every forcewake domain is released (its acknowledge reads 0). The
// debug board never says the GPU was declared wedged.
#include "support/module_loader.h"
#include "support/text_helpers.h"

#include "gpu/gpu.h"
#include "gpu/gt.h"
#include "gpu/platform.h"
#include "host/machines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace every_machine_gt {

// Long enough for the engines' idle pulse to retire and the GT to park
// (its wakeref and the forcewake release are deferred by ticks).
constexpr unsigned long long settle_ns = 2'000'000'000ull;

// Whether an engine keeps its context in an image the hardware writes
// back: every engine with execlists (graphics version 8 on), the render
// engine with MI_SET_CONTEXT on versions 6 and 7. Older engines run
// without a hardware context, so there is no image to record.
bool keeps_context_image(const sim::gpu::platform& p, const sim::gpu::cs_engine& e)
{
    if (p.gen >= 8)
        return true;
    return p.gen >= 6 && e.cls() == sim::gpu::engine_class::render;
}

class EveryMachineGt : public ::testing::TestWithParam<std::string> {};

TEST_P(EveryMachineGt, LoadRecordsTheDefaultImagesAndParksTheEngines)
{
    auto cfg = sim::named_machine(GetParam());
    ASSERT_TRUE(cfg.has_value());
    sim::machine m(*cfg);
    sim::gpu::intel_gpu* gpu = sim::gpu::find_gpu(m);
    if (!gpu)
        GTEST_SKIP() << "no Intel GPU in this machine";
    auto r = m.run([&] { (void)call_module_entry(nullptr); }, "loader");
    ASSERT_TRUE(r.ok) << r.failure;
    auto idle = m.run_for(settle_ns);
    ASSERT_TRUE(idle.ok) << idle.failure;
    for (const std::string& e : m.host_errors())
        ADD_FAILURE() << "host error: " << e;
    m.clear_host_errors();

    const std::string& board = m.debug_board().text();
    EXPECT_FALSE(contains(board, "wedged")) << board;

    sim::gpu::gt_model& gt = gpu->gt();
    ASSERT_NE(gt.engine_mask(), 0u);
    for (unsigned id = 0; id < sim::gpu::gt_engine_ids; id++) {
        sim::gpu::cs_engine* e = gt.engine(id);
        if (!e || !(gt.engine_mask() & (1u << id)))
            continue;
        SCOPED_TRACE(e->name());
        EXPECT_GT(e->commands(), 0u) << "the engine ran its default context's request";
        if (keeps_context_image(gpu->hw(), *e))
            EXPECT_GT(e->images_saved(), 0u) << "its context image was written back";
        EXPECT_FALSE(e->busy()) << e->describe();
        EXPECT_FALSE(e->context_loaded()) << e->describe();
    }
    for (const sim::gpu::fw_domain& d : sim::gpu::forcewake_domains(gpu->hw()))
        EXPECT_EQ(gpu->regs().get(d.ack) & 1u, 0u) << "forcewake " << d.name << " still acknowledged";
}

INSTANTIATE_TEST_SUITE_P(Machines, EveryMachineGt, ::testing::ValuesIn(sim::machine_names()),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             std::string name = info.param;
                             for (char& ch : name)
                                 if (ch == '-')
                                     ch = '_';
                             return name;
                         });

}  // namespace every_machine_gt
