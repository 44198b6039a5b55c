// The runtime self-test: every check passes on the simulated laptop when
// the module loads with "-selftest", start-up goes on as without it, and a
// service broken on purpose makes its check fail and the count rise.
#include "support/module_loader.h"

#include <vantu/runtime.h>
#include <vyra515/zuv_selftest.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vmod;

namespace {

// The checks in their order.
const char* const check_labels[] = {
    "kmalloc/kfree",           "kmalloc contiguous",       "kzalloc/krealloc",         "alloc_pages lowmem",
    "highmem kmap_local",      "vmap highmem",             "kmap/kunmap",              "vzalloc 1 MB",
    "dma_alloc_coherent",      "mutex + completion",       "msleep(100)",              "udelay(500)",
    "kthread_stop",            "ww_mutex wait-die",        "timer_list",               "del_timer_sync",
    "hrtimer restart",         "work + flush_work",        "delayed work",             "cancel_delayed_work_sync",
    "flush_work self-requeue", "cancel_work_sync requeue", "del_timer_sync rearming",  "cancel before timer",
    "rcu holds in reader",     "call_rcu after grace",     "idr/xarray",               "fence wait times out",
    "fence signalled by timer", "kernel_fpu",              "tasklet at bh enable",     "tasklet by ksoftirqd",
    "tasklet disabled/enabled", "tasklet trylock",         "tasklet_kill",             "wait_var_event",
    "shmem read page zeroed",  "shmem data kept",          "shmem truncate",           "queue_rcu_work",
    "typesafe cache",
};

struct check_line {
    std::string label;
    std::string result;
};

// The check lines of the board, in order: "selftest: ", the label padded
// to 28 characters, a space and PASS or FAIL.
std::vector<check_line> check_lines(const std::string& board)
{
    const std::string prefix = "selftest: ";
    const size_t width = 28;
    std::vector<check_line> lines;
    for (size_t at = board.find(prefix); at != std::string::npos; at = board.find(prefix, at + 1)) {
        size_t label_at = at + prefix.size();
        if (board.size() < label_at + width + 6)
            break;
        std::string label = board.substr(label_at, width);
        std::string result = board.substr(label_at + width, 6);
        if (label.find('\n') != std::string::npos || (result != " PASS\n" && result != " FAIL\n"))
            continue;
        label.erase(label.find_last_not_of(' ') + 1);
        lines.push_back({label, result.substr(1, 4)});
    }
    return lines;
}

}  // namespace

using SelfTest = ModuleTest;

TEST_F(SelfTest, EveryCheckPassesAndStartUpGoesOn)
{
    load("-selftest");
    const std::string& text = board();
    std::vector<check_line> lines = check_lines(text);
    ASSERT_EQ(lines.size(), std::size(check_labels)) << text;
    for (size_t i = 0; i < lines.size(); i++) {
        EXPECT_EQ(lines[i].label, check_labels[i]);
        EXPECT_EQ(lines[i].result, "PASS") << lines[i].label;
    }
    EXPECT_TRUE(board_has("selftest: start\n"));
    EXPECT_TRUE(board_has("selftest: done, 0 failed\n")) << text;
    // It runs after the banner, and start-up carries on after it.
    size_t done = text.find("selftest: done");
    EXPECT_LT(text.find("vyra515 ("), text.find("selftest: start"));
    EXPECT_NE(text.find("vyra515: vyra ready", done), std::string::npos) << text;
}

TEST_F(SelfTest, WithoutTheWordNothingRuns)
{
    load("");
    EXPECT_FALSE(board_has("selftest:"));
}

// Thread creation refused twice: the two lock threads never start, that
// check fails, the count says so, and the other checks still pass.
TEST_F(SelfTest, ABrokenServiceFailsItsCheckAndCountsIt)
{
    int first = -1, second = -1;
    run([&] {
        ASSERT_EQ(zuv_runtime_init(nullptr), 0);
        first = zuv_selftest_run();
        machine().fail_calls("CreateThread", 2);
        second = zuv_selftest_run();
    });
    EXPECT_EQ(first, 0) << board();
    EXPECT_EQ(second, 1) << board();
    std::vector<check_line> lines = check_lines(board());
    ASSERT_EQ(lines.size(), 2 * std::size(check_labels));
    size_t fails = 0;
    for (size_t i = std::size(check_labels); i < lines.size(); i++) {
        if (lines[i].result == "FAIL") {
            fails++;
            EXPECT_EQ(lines[i].label, "mutex + completion");
        }
    }
    EXPECT_EQ(fails, 1u);
    EXPECT_TRUE(board_has("selftest: done, 1 failed\n"));
}
