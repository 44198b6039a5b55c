// The driver's log print and the CI taint notice: lines below error level
// name their caller by its code address, debug lines need the driver debug
// category, and error lines are followed by one bug-report hint in all.
#include "vyra_support.h"

#include "drivers/gpu/drm/vyra/vyra_utils.h"

#include <drm/drm_print.h>

#include <cstdlib>
#include <string>

using namespace vmod;
using namespace vyra_test;

namespace {

// The callers whose addresses the lines must name.
[[gnu::noinline]] void log_from_here(vyra_device* dev, const char* level, const char* what)
{
    vyra_dev_log(dev, level, "%s\n", what);
    asm volatile("");
}

[[gnu::noinline]] void taint_from_here(vyra_device* dev)
{
    vyra_ci_taint_notice(dev, 0x4);
    asm volatile("");
}

// The code address the first line ending in `tail` names right after
// `lead` ("0x" and hexadecimal digits up to the tail), or 0 when there is
// no such line.
u32 named_address(const std::string& board, const std::string& lead, const std::string& tail)
{
    size_t from = 0;
    while (from < board.size()) {
        size_t eol = board.find('\n', from);
        if (eol == std::string::npos)
            eol = board.size();
        std::string line = board.substr(from, eol - from);
        from = eol + 1;
        size_t at = line.find(lead);
        if (at == std::string::npos || line.size() < tail.size() ||
            line.compare(line.size() - tail.size(), tail.size(), tail) != 0)
            continue;
        at += lead.size();
        size_t end = line.size() - tail.size();
        if (at + 2 >= end || line.compare(at, 2, "0x") != 0)
            return 0;
        std::string digits = line.substr(at + 2, end - at - 2);
        if (digits.find_first_not_of("0123456789abcdef") != std::string::npos)
            return 0;
        return static_cast<u32>(std::strtoull(digits.c_str(), nullptr, 16));
    }
    return 0;
}

// Whether a named address lies in the function's first 4 KiB of code.
template <typename Fn>
bool inside(u32 address, Fn* fn)
{
    u32 start = static_cast<u32>(reinterpret_cast<uptr>(fn));
    return address - start < 0x1000;
}

using Utils = OnDevice<0x1912>;

}  // namespace

TEST_F(Utils, LogLinesNameTheirCallerAndErrorsHintOnce)
{
    u32 saved_debug = zuv515_debug;
    run([&] {
        probe_now();
        show_driver_debug();
        log_from_here(dev(), KERN_INFO, "info line");
        log_from_here(dev(), KERN_DEBUG, "debug line");
        zuv515_debug = 0;
        log_from_here(dev(), KERN_DEBUG, "quiet debug line");

        vyra_bug_hint_shown = false;
        log_from_here(dev(), KERN_ERR, "first error");
        log_from_here(dev(), KERN_ERR, "second error");
    });
    zuv515_debug = saved_debug;

    EXPECT_TRUE(inside(named_address(board(), "[drm:", "] info line"), log_from_here)) << board();
    EXPECT_TRUE(inside(named_address(board(), "[drm:", "] debug line"), log_from_here)) << board();
    EXPECT_FALSE(board_has("quiet debug line")) << "debug lines need the driver category";

    // Error lines go on the device, without a caller; one notice line
    // follows the first and none the second.
    const std::string& text = board();
    size_t first = text.find("first error"), second = text.find("second error");
    ASSERT_NE(first, std::string::npos) << text;
    ASSERT_NE(second, std::string::npos) << text;
    EXPECT_FALSE(board_has("] first error"));
    std::string between = text.substr(first, second - first);
    EXPECT_EQ(count_of(between, "\n"), 2u) << between;
    EXPECT_EQ(count_of(text.substr(second), "\n"), 1u) << text.substr(second);
    EXPECT_TRUE(vyra_bug_hint_shown);
}

TEST_F(Utils, TheTaintNoticeNamesItsCaller)
{
    run([&] {
        probe_now();
        zuv_log_set_level(7);
        taint_from_here(dev());
    });
    EXPECT_TRUE(inside(named_address(board(), "CI tainted:0x4 by ", ""), taint_from_here)) << board();
}
