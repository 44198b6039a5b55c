// The machines of the families before DDI boot with the driver as it is:
// the module's entry returns, the machine records no misuse, and every
// monitor either shows its pipe's picture or says why it is dark.
#include "machine_jobs.h"

#include "support/module_loader.h"

#include "gpu/gpu.h"
#include "gpu/monitors.h"
#include "host/machines.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct boot_result {
    std::vector<std::string> monitors;
    std::vector<sim::gpu::monitor_view> views;
};

}  // namespace

TEST(OlderMachines, EachBootsAndItsMonitorsSayWhyTheyAreDark)
{
    const std::vector<std::string> names = {"i830-dvo", "laptop-945gm", "g45", "laptop-ilk", "laptop-snb", "desktop-ivb",
                                            "desktop-hsw"};
    auto r = run_on_machines<boot_result>(
        names.size(), [&](size_t i) { return *sim::named_machine(names[i]); },
        [&](size_t, sim::machine& m, boot_result& out) {
            (void)call_module_entry("");
            sim::gpu::monitor_set* mons = sim::gpu::find_gpu(m)->monitors();
            ASSERT_NE(mons, nullptr);
            out.monitors = mons->names();
            for (const std::string& n : out.monitors)
                out.views.push_back(mons->view(n));
        });
    for (size_t i = 0; i < names.size(); i++) {
        SCOPED_TRACE(names[i]);
        EXPECT_TRUE(r[i].ok) << r[i].failure;
        EXPECT_FALSE(r[i].result.monitors.empty());
        for (const sim::gpu::monitor_view& v : r[i].result.views)
            EXPECT_TRUE(v.picture || !v.dark.empty()) << v.output << " is dark without a reason";
    }
}
