#include "fuzz/support/fuzz_machine.h"

#include "gpu/gpu.h"
#include "host/board.h"
#include "host/memory.h"
#include "host/pci.h"
#include "host/sched.h"

#include <drm/drm_print.h>
#include <runtime/printk_file.h>
#include <vantu/printk.h>
#include <vantu/runtime.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace fuzz {

namespace {

std::unique_ptr<sim::machine> the_machine;

// The serving thread's job, and whether it is done.
std::function<void()> pending_job;
bool job_done;

// Virtual time one input may take: the longest waits of the code under
// test (AUX retries, firmware time-outs) are far shorter.
constexpr u64 input_time_limit_ns = 600'000'000'000ull;

// Module memory: the RAM pages free once the first inputs have run. The
// allocator keeps what it took in its caches, so the level settles; an
// input that leaks takes a little more each time it runs.
constexpr u32 warm_up_inputs = 256;
u64 inputs_served;
bool warning_is_finding;
u32 settled_free_pages;

void serve_forever()
{
    for (;;) {
        if (pending_job) {
            auto job = std::move(pending_job);
            pending_job = nullptr;
            job();
            job_done = true;
        } else {
            Delay(1);
        }
    }
}

// Runs the job and stops the machine once it is done.
void run_job(std::function<void()> job)
{
    pending_job = std::move(job);
    job_done = false;
    sim::run_result r = the_machine->run_until([] { return job_done; }, input_time_limit_ns);
    if (!r.ok)
        finding("the machine's watchdog fired:\n" + r.failure);
}

void check_host()
{
    const auto& errors = the_machine->host_errors();
    if (!errors.empty()) {
        std::string text = "the host recorded misuse of its exports:";
        for (const auto& e : errors)
            text += "\n  " + e;
        finding(text);
    }
}

void check_warnings()
{
    if (warning_is_finding && the_machine->debug_board().text().find("WARNING") != std::string::npos)
        finding("the module warned");
}

void check_memory()
{
    inputs_served++;
    u32 free_pages = the_machine->mem().free_pages();
    if (inputs_served == warm_up_inputs) {
        settled_free_pages = free_pages;
        return;
    }
    // A quarter of the RAM gone since the level settled: something keeps
    // what each input gave it.
    u64 quarter = the_machine->mem().ram_bytes() / vmod::host_page_size / 4;
    if (inputs_served > warm_up_inputs && free_pages + quarter < settled_free_pages)
        finding("module memory keeps growing: " + std::to_string(settled_free_pages - free_pages) +
                " pages taken since input " + std::to_string(warm_up_inputs) + " (the leak is not necessarily this "
                "input's: run the inputs of this run with -runs to find it)");
}

}  // namespace

sim::machine_config small_pc(u16 gpu_device)
{
    sim::gpu::gpu_config g;
    g.device = gpu_device;
    return small_pc(g);
}

sim::machine_config small_pc(const sim::gpu::gpu_config& g)
{
    sim::machine_config cfg;
    cfg.name = "fuzz";
    cfg.ram_mb = 64;
    cfg.screen.width = 320;
    cfg.screen.height = 200;
    // A spinning input is a finding well before libFuzzer's own time-out.
    cfg.wall_limit_ms = 20'000;
    cfg.pci = {sim::make_host_bridge(0x9a14), std::make_shared<sim::gpu::intel_gpu>(g)};
    return cfg;
}

void machine_start(const sim::machine_config& config, const std::function<void()>& setup)
{
    the_machine = std::make_unique<sim::machine>(config);
    sim::process& p = the_machine->create_process("fuzz");
    the_machine->create_thread(p, "fuzz", serve_forever);
    run_job([&] {
        if (vmod::zuv_runtime_init(nullptr) != 0)
            finding("the runtime did not start");
        setup();
    });
    check_host();
    if (testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed())
        finding("set-up failed");
    the_machine->debug_board().clear();
}

sim::machine& machine() { return *the_machine; }

void warnings_are_findings() { warning_is_finding = true; }

void debug_on(u32 drm_categories)
{
    if (std::getenv("FUZZ_QUIET"))
        return;
    vmod::zuv_log_set_level(7);
    vmod::zuv515_debug = drm_categories;
}

void serve(const std::function<void()>& job)
{
    run_job(job);
    check_host();
    check_warnings();
    check_memory();
    the_machine->sched().forget_ended();
    the_machine->debug_board().clear();
}

void finding(const std::string& what)
{
    std::fflush(stdout);
    if (the_machine) {
        const std::string& board = the_machine->debug_board().text();
        constexpr size_t tail = 16384;
        std::fprintf(stderr, "==== the debug board of this input%s:\n%s\n", board.size() > tail ? " (its end)" : "",
                     board.size() > tail ? board.c_str() + board.size() - tail : board.c_str());
    }
    std::fprintf(stderr, "==== fuzz finding: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

}  // namespace fuzz
