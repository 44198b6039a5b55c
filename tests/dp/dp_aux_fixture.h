// What the DisplayPort helper tests share: the AUX channel on a simulated
// device (dp_aux_link.h), a machine with the runtime and the I2C core
// started, and the debug categories on the board.
#pragma once

#include "support/sim_test.h"

#include "tests/dp/dp_aux_link.h"

#include "devices/dp_sink.h"

#include <drm/drm_print.h>
#include <runtime/printk_file.h>
#include <vantu/i2c.h>
#include <vantu/runtime.h>

#include <functional>
#include <memory>

namespace vmod {
extern u32 zuv515_debug;
}

// Tests run on a machine with the runtime and the I2C core started.
class DpAuxTest : public SimTest {
protected:
    void run_dp(std::function<void()> body)
    {
        run([&] {
            ASSERT_EQ(vmod::zuv_runtime_init(nullptr), 0);
            ASSERT_EQ(vmod::i2c_subsystem_init(), 0);
            body();
        });
    }

    // Debug lines of these categories on the board.
    static void debug_on(vmod::u32 categories)
    {
        vmod::zuv515_debug = categories;
        vmod::zuv_log_set_level(7);
    }

    void TearDown() override
    {
        vmod::zuv515_debug = 0;
        SimTest::TearDown();
    }

    static vmod::u64 now_ns() { return sim::machine::current().now_ns(); }
};

// A DP sink with a configuration of the test's.
inline std::unique_ptr<sim::dp_sink> make_sink(sim::dp_sink_config c = {})
{
    return std::make_unique<sim::dp_sink>(c);
}
