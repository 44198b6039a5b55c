// The log: level markers and the filter, warnings, fatal reports and the
// log file.
#include "support/module_loader.h"

#include "host/disk.h"

#include <runtime/printk_file.h>
#include <vantu/printk.h>

#include <string>

using namespace vmod;

using Log = SimTest;

// Each row clears the board first, so the comparison covers the whole output of that one print,
// and a null expectation means the board stayed empty.
TEST_F(Log, MarkersAndTheLevelFilter)
{
    // An octal escape takes at most three digits, so "\0017" is the byte 1 followed by the
    // character 7. At level 6 a 6 passes and a 7 is dropped. With two markers the last decides: 4
    // then 6 is dropped at level 5. Text without a level passes even at -1, and a byte 1 before an
    // unknown letter stays in the text.
    struct {
        int level;
        const char* message;
        const char* shown;  // nullptr: dropped
    } cases[] = {
        {6, "\0017debug\n", nullptr},
        {6, "\0016info\n", "info\n"},
        {7, "\0017debug\n", "debug\n"},
        {6, "no marker\n", "no marker\n"},
        {-1, "no marker\n", "no marker\n"},
        {-1, "\0013error\n", nullptr},
        {-1, "\001ccontinued\n", "continued\n"},
        {6, "\0014\0016last wins\n", "last wins\n"},
        {5, "\0014\0016last wins\n", nullptr},
        {0, "\0014\001cno level\n", "no level\n"},
        {0, "\001zy\n", "\001zy\n"},
        {6, "\0016\001x6\n", "\001x6\n"},
    };
    run([&] {
        for (const auto& c : cases) {
            machine().debug_board().clear();
            zuv_log_set_level(c.level);
            // The marker arrives through the argument, not the format, so the filter has to work
            // on the formatted text.
            zuv_printk("%s", c.message);
            EXPECT_EQ(machine().debug_board().text(), c.shown ? c.shown : "") << c.message << " at level " << c.level;
        }
    });
}

TEST_F(Log, WarningReport)
{
    run([&] {
        // Without a format the report ends after the WARNING line.
        zuv_warn("lib/refcount", 31, 9, nullptr);
        EXPECT_EQ(machine().debug_board().text(), "------------[ cut here ]------------\nWARNING: at lib/refcount:31\n");
        machine().debug_board().clear();
        // The message follows as a line of its own, its KERN_ERR marker stripped and the null
        // pointer shown as eight zeros.
        zuv_warn("runtime/mm", 7, 9, KERN_ERR "kfree(%p): not a kmalloc pointer (type %u)\n", nullptr, 6u);
        EXPECT_EQ(machine().debug_board().text(),
                  "------------[ cut here ]------------\nWARNING: at runtime/mm:7\nkfree(00000000): not a kmalloc pointer (type 6)\n");
        machine().debug_board().clear();
        // WARN_ON has to stay on the very next line, or the expected number no longer matches.
        int line = __LINE__ + 1;
        bool fired = WARN_ON(2 > 1);
        EXPECT_TRUE(fired);
        EXPECT_NE(machine().debug_board().text().find("WARNING: at tests/runtime/printk_test:" + std::to_string(line) + "\n"),
                  std::string::npos)
            << machine().debug_board().text();
    });
}

TEST_F(Log, OnceOnlyWarningsReportOnce)
{
    run([&] {
        // All three passes go through one call site, so they share its once-only state and just
        // the first, with i at 0, prints.
        for (int i = 0; i < 3; i++)
            WARN_ONCE(true, "only once %d\n", i);
        EXPECT_EQ(machine().debug_board().text().find("only once 1"), std::string::npos);
        EXPECT_NE(machine().debug_board().text().find("only once 0"), std::string::npos);
    });
}

TEST_F(Log, BugReportsAndSleepsForEver)
{
    // The task never returns from the report, so the checks are made out here after the machine
    // has stopped.
    auto r = machine().run([] { zuv_bug("runtime/mm", 42); }, "victim");
    EXPECT_FALSE(r.ok) << "the watchdog sees the fatal-report sleep";
    const std::string& text = machine().debug_board().text();
    // Finding the text at position 0 makes this a prefix test; the stack words after it vary.
    ASSERT_EQ(text.rfind("zuv515: BUG at runtime/mm:42\nstack:", 0), 0u) << text;
    // 24 words of the stack, as continuations, then a newline.
    std::string words = text.substr(text.find("stack:") + 6);
    // Each word takes nine characters, so 24 words and the newline make 217.
    EXPECT_EQ(words.size(), 24u * 9 + 1) << words;
    EXPECT_EQ(words.back(), '\n');
}

TEST_F(Log, PanicReport)
{
    auto r = machine().run([] { zuv_panic("out of %s\n", "kmap slots"); }, "victim");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(machine().debug_board().text().rfind("Kernel panic - not syncing: out of kmap slots\nstack:", 0), 0u);
}

// The log file: everything the board received, through the host's file
// service into the simulated disk.
using LogFile = ModuleTest;

TEST_F(LogFile, FileHoldsWhatTheBoardReceived)
{
    load("-l/log.txt");
    run([&] {
        zuv_printk(KERN_INFO "after start-up\n");
        zuv_printk(KERN_DEBUG "dropped at level 6\n");
        // Gives the writer time to move the text to the disk before the machine stops.
        Delay(50);
    });
    auto file = machine().drive().get("/log.txt");
    ASSERT_TRUE(file.has_value());
    std::string content(file->begin(), file->end());
    // Comparing the whole text also covers what was logged during start-up.
    EXPECT_EQ(content, board());
    EXPECT_NE(content.find("vyra515 (Vantu 5.15.223 vyra)"), std::string::npos);
    EXPECT_NE(content.find("after start-up\n"), std::string::npos);
    EXPECT_EQ(content.find("dropped"), std::string::npos);
}

TEST_F(LogFile, BoardKeepsEverythingWhenTheRingIsFull)
{
    load("-l/log.txt");
    std::string line(99, 'x');
    run([&] {
        // Start-up text still in the ring would take room from the lines counted below.
        Delay(10);  // start-up is drained
        for (int i = 0; i < 1000; i++)  // 100 KB without giving the writer a chance
            zuv_printk("%s\n", line.c_str());
        Delay(50);
    });
    auto file = machine().drive().get("/log.txt");
    ASSERT_TRUE(file.has_value());
    size_t on_board = 0, in_file = 0;
    // Stepping by the full line length counts each run of 99 characters once.
    for (size_t p = 0; (p = board().find(line, p)) != std::string::npos; p += line.size())
        on_board++;
    std::string content(file->begin(), file->end());
    for (size_t p = 0; (p = content.find(line, p)) != std::string::npos; p += line.size())
        in_file++;
    EXPECT_EQ(on_board, 1000u);
    EXPECT_LT(in_file, 1000u);
    // A line is 100 bytes with its newline, and 65536 / 100 gives 655 whole lines.
    EXPECT_GE(in_file, 655u) << "the ring holds 64 KB";
}
