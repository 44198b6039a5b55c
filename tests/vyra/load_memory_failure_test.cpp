// The driver's load with one call of a host memory service failing: the
// load either completes or fails cleanly (one failure line, no host error,
// no hang), and the PCI driver's attach and detach afterwards give back
// every block, page and kernel space they take.
#include "driver_load_support.h"

#include "support/text_helpers.h"

#include <vantu/kthread.h>
#include <vantu/rcupdate.h>

#include <algorithm>
#include <cstring>

using namespace vmod;
using namespace driver_load_support;

namespace {

struct failed_call_outcome {
    bool bound;
    bool gpu_in_view;      // the runtime came up with a record of the GPU, so its driver can be attached again
    bool cycles_balanced;  // a clean attach and detach end where they began
    memory_taken before, after;
    u32 calls;  // calls of the export made by the load
    std::string board;
};

// The module's entry on `name` with call skip+1 of `export_name` failing
// (skip ~0u: nothing fails, the calls are counted), then the PCI driver
// detached and attached again without failures.
machine_outcome<failed_call_outcome> load_with_failed_call(const std::string& name, const char* export_name, u32 skip)
{
    std::vector<machine_outcome<failed_call_outcome>> r = run_on_machines<failed_call_outcome>(
        1,
        [&](size_t) {
            sim::machine_config cfg = *sim::named_machine(name);
            // A thread stopped by a fatal report sleeps for ever.
            cfg.time_limit_ns = 120'000'000'000ull;
            return cfg;
        },
        [&](size_t, sim::machine& m, failed_call_outcome& out) {
            const char cmdline[] = "-v7 -d2";
            auto* text = static_cast<char*>(KernelAlloc(sizeof cmdline));
            std::memcpy(text, cmdline, sizeof cmdline);
            m.fail_calls(export_name, skip == ~0u ? 0 : 1, skip);
            (void)module_entry(1, text);
            out.calls = ~0u - m.fault_skips_left(export_name);
            m.fail_calls(export_name, 0, 0);
            KernelFree(text);
            zuv_pci_dev* pdev = pci_dev_lookup(0, load_gpu_devfn);
            out.bound = pdev && pci_get_drvdata(pdev);
            // The banner follows the runtime's start; a record the PCI scan
            // could not make leaves the device out of the view.
            out.gpu_in_view = contains(m.debug_board().text(), "(Vantu ") && pdev;
            if (out.gpu_in_view) {
                vyra_pci_driver_detach();
                // Twice, so that the byte allocator's classes hold this
                // cycle's highest use (see AFailedLoadGivesBackEveryBlockAndPage).
                (void)zuv_run_on_big_stack(probe_again, nullptr);
                rcu_wait_for_callbacks();
                out.before = memory_now();
                (void)zuv_run_on_big_stack(probe_again, nullptr);
                rcu_wait_for_callbacks();
                out.after = memory_now();
                out.cycles_balanced = pci_get_drvdata(pdev) == nullptr;
            }
            out.board = m.debug_board().text();
        });
    return r[0];
}

std::vector<std::string> warnings_in(const std::string& board)
{
    std::vector<std::string> found;
    for (size_t at = board.find("WARNING: at"); at != std::string::npos; at = board.find("WARNING: at", at + 1))
        found.push_back(board.substr(at, board.find('\n', at) - at));
    return found;
}

struct memory_change {
    s64 class_objects, free_pages, kernel_spaces;
};

memory_change change_of(const failed_call_outcome& o)
{
    return {s64{o.after.class_objects} - o.before.class_objects, s64{o.after.free_pages} - o.before.free_pages,
            static_cast<s64>(o.after.kernel_spaces) - static_cast<s64>(o.before.kernel_spaces)};
}

// What is wrong with a load that had one call fail; empty when it failed
// cleanly, or completed as the same load does without a failure (a
// complete load leaves the host's desktop on the device, and its detach
// then reports what the desktop holds).
std::string faults_of(const machine_outcome<failed_call_outcome>& r, const failed_call_outcome& complete)
{
    const failed_call_outcome& o = r.result;
    std::string f;
    if (!r.ok)
        f += "run failed: " + r.failure.substr(0, 600) + "\n";
    // A failed takeover of the desktop gives the host its desktop back and
    // leaves the driver bound, idle, with its client open.
    size_t failed_at = o.board.find("init failed ("), ready_at = o.board.find(" ready\n");
    bool failed = failed_at != std::string::npos;
    bool takeover_failed = failed && ready_at < failed_at;
    if (failed == o.bound && !takeover_failed)
        f += o.bound ? "bound after a failed load\n" : "not bound, yet no failure\n";
    size_t device_lines = occurrences(o.board, "Device initialization failed");
    if (device_lines > 1)
        f += "Device initialization failed " + std::to_string(device_lines) + " times\n";
    if (o.gpu_in_view && !o.cycles_balanced)
        f += "attach and detach did not end unbound\n";
    std::vector<std::string> warnings = warnings_in(o.board);
    // Without its node cache (made once, a failure only warned about) each
    // radix tree refuses to grow.
    std::erase_if(warnings, [](const std::string& w) { return contains(w, "lib/radix-tree:4"); });
    // A bound device's detach warns of what the desktop's client holds,
    // as it does after a complete load; nothing else may warn.
    std::vector<std::string> held = o.bound ? warnings_in(complete.board) : std::vector<std::string>{};
    for (const std::string& w : warnings)
        if (std::find(held.begin(), held.end(), w) == held.end())
            f += w + "\n";
    // The two clean cycles after any load leave what they leave after a
    // complete one: each full cycle keeps some records today (the card's
    // sysfs objects), which may start one more class page.
    memory_change c = o.gpu_in_view ? change_of(o) : memory_change{};
    memory_change want = o.gpu_in_view ? change_of(complete) : memory_change{};
    s64 page_slack = want.class_objects ? 1 : 0;
    if (c.class_objects != want.class_objects || c.kernel_spaces != want.kernel_spaces ||
        c.free_pages < want.free_pages - page_slack || c.free_pages > want.free_pages + page_slack)
        f += "attach and detach change: objects " + std::to_string(c.class_objects) + " pages " +
             std::to_string(c.free_pages) + " spaces " + std::to_string(c.kernel_spaces) + "\n";
    return f;
}

// The stop that the runtime makes when no host page can back the page
// records: their callers have no way back (the calling thread sleeps in
// the fatal report). The only failure that may stop the load.
bool page_records_stop(const machine_outcome<failed_call_outcome>& r)
{
    return !r.ok && contains(r.failure, "sits in the fatal-report sleep") &&
           occurrences(r.result.board, "zuv515: BUG at") == 1 &&
           contains(r.result.board, "zuv515: BUG at runtime/mm_pages:");
}

struct export_sweep {
    const char* name;
    u32 stride;  // every stride-th call, from the first
};

// Each chosen call of each export failing in turn.
void sweep(const char* machine, const std::vector<export_sweep>& exports)
{
    for (const export_sweep& e : exports) {
        machine_outcome<failed_call_outcome> complete = load_with_failed_call(machine, e.name, ~0u);
        EXPECT_EQ(faults_of(complete, complete.result), "") << machine << " with nothing failing";
        u32 calls = complete.result.calls;
        EXPECT_GT(calls, 0u) << machine << " makes no call of " << e.name;
        for (u32 n = 0; n < calls; n += e.stride) {
            SCOPED_TRACE(std::string(machine) + ": " + e.name + " call " + std::to_string(n) + " of " +
                         std::to_string(calls) + " failing");
            machine_outcome<failed_call_outcome> r = load_with_failed_call(machine, e.name, n);
            // Only single pages back the page records.
            if (std::string(e.name) == "AllocPage" && page_records_stop(r))
                continue;
            EXPECT_EQ(faults_of(r, complete.result), "") << r.result.board;
        }
    }
}

}  // namespace

TEST(LoadMemoryFailure, EachFailedThreadEventOrMappingOnTheLaptop)
{
    sweep("laptop", {{"MapIoMem", 1}, {"CreateEvent", 2}, {"CreateThread", 1}});
}

TEST(LoadMemoryFailure, FailedHeapBlocksAndKernelSpaceOnTheLaptop)
{
    sweep("laptop", {{"KernelAlloc", 3}, {"AllocKernelSpace", 6}});
}

TEST(LoadMemoryFailure, FailedPagesOnTheLaptop)
{
    sweep("laptop", {{"AllocPages", 2}, {"AllocPage", 293}});
}

TEST(LoadMemoryFailure, EachServiceFailingOnTheG45)
{
    sweep("g45", {{"MapIoMem", 2}, {"CreateEvent", 4}, {"CreateThread", 4}, {"AllocPages", 2}, {"KernelAlloc", 7},
                  {"AllocKernelSpace", 6}, {"AllocPage", 397}});
}
