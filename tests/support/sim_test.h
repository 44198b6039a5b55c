// A GoogleTest fixture that builds a simulated machine and runs test bodies
// as simulated host threads, under the real host contract.
#pragma once

#include "support/text_helpers.h"

#include "host/board.h"
#include "host/disk.h"
#include "host/machine.h"
#include "host/sched.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

class SimTest : public ::testing::Test {
protected:
    // The machine of the test; override to describe another one.
    virtual sim::machine_config config() { return {}; }

    // A run in the stress mode (SIM_STRESS_SEED in the environment) gives
    // every machine of the fixture its seed.
    void SetUp() override
    {
        sim::machine_config c = config();
        if (const char* seed = std::getenv("SIM_STRESS_SEED"); seed && !c.stress_seed)
            c.stress_seed = std::strtoull(seed, nullptr, 0);
        machine_ = std::make_unique<sim::machine>(c);
    }

    void TearDown() override
    {
        if (!machine_)
            return;
        for (auto& e : machine_->host_errors())
            ADD_FAILURE() << "host error: " << e;
        machine_.reset();
    }

    sim::machine& machine() { return *machine_; }

    // Whether function entries of the module may preempt (the stress mode):
    // a check of what one particular interleaving gives holds only without.
    bool stress_mode() const { return machine_->config().stress_seed != 0; }

    // Everything on the debug board so far.
    const std::string& board() { return machine().debug_board().text(); }
    bool board_has(const std::string& text) { return contains(board(), text); }

    // Runs body as a thread of a new host process until it ends; a watchdog
    // report fails the test.
    void run(std::function<void()> body, const std::string& name = "test")
    {
        auto r = machine_->run(std::move(body), name);
        ASSERT_TRUE(r.ok) << r.failure;
    }

    std::unique_ptr<sim::machine> machine_;
};
