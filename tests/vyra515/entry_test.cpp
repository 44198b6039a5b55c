// The module entry: load reason, the command line, the GPU match, the
// start-up sequence and the "DISPLAY" service.
#include "support/module_loader.h"

#include "host/machines.h"

#include <vantu/string.h>

#include <string>

using namespace vmod;

namespace {

// The start-up options as they are at load.
zuv_boot_options defaults()
{
    zuv_boot_options o = {};
    o.log_level = 6;
    return o;
}

struct cmdline_case {
    const char* cmdline;
    s32 width, height, refresh, level;
    u32 debug;
    bool force, self_test;
    const char* mode_test;
    const char* firmware;
    const char* log_file;
};

}  // namespace

TEST(CommandLine, WordsGiveTheExactOptions)
{
    const std::string long_word = "-f" + std::string(300, 'a');
    const cmdline_case cases[] = {
        {"", 0, 0, 0, 6, 0, false, false, "", "", ""},
        {"     ", 0, 0, 0, 6, 0, false, false, "", "", ""},
        {"-m1024@75", 1024, 0, 75, 6, 0, false, false, "", "", ""},
        {"-m1920x1080 -m800", 800, 1080, 0, 6, 0, false, false, "", "", ""},
        {"-m1920x1080x60", 1920, 1080, 60, 6, 0, false, false, "", "", ""},
        {"-m1920x1080@50", 1920, 1080, 50, 6, 0, false, false, "", "", ""},
        {"-forced", 0, 0, 0, 6, 0, false, false, "", "orced", ""},
        {"-force  -selftest", 0, 0, 0, 6, 0, true, true, "", "", ""},
        {"-selftest2 -v7", 0, 0, 0, 7, 0, false, false, "", "", ""},
        {"-v-1", 0, 0, 0, -1, 0, false, false, "", "", ""},
        {"-dzz", 0, 0, 0, 6, 0, false, false, "", "", ""},
        {"-d0x1e", 0, 0, 0, 6, 0x1e, false, false, "", "", ""},
        {"-d1e", 0, 0, 0, 6, 0x1e, false, false, "", "", ""},
        {"-modetest", 0, 0, 0, 6, 0, false, false, "", "", ""},
        {"-modetest=800x600", 0, 0, 0, 6, 0, false, false, "=800x600", "", ""},
        {"-modetest1280x720", 0, 0, 0, 6, 0, false, false, "1280x720", "", ""},
        {"-modetest0123456789012345678901234567890123456789", 0, 0, 0, 6, 0, false, false,
         "0123456789012345678901234567890", "", ""},
        {"plain words -x5 - -lC:/log.txt", 0, 0, 0, 6, 0, false, false, "", "", "C:/log.txt"},
        {"-f/fw -f/other", 0, 0, 0, 6, 0, false, false, "", "/other", ""},
    };
    for (const auto& c : cases) {
        zuv_boot_options o = defaults();
        zuv515_debug = 0;
        zuv_parse_cmdline(&o, c.cmdline);
        SCOPED_TRACE(c.cmdline);
        EXPECT_EQ(o.mode_width, c.width);
        EXPECT_EQ(o.mode_height, c.height);
        EXPECT_EQ(o.mode_refresh, c.refresh);
        EXPECT_EQ(o.log_level, c.level);
        EXPECT_EQ(zuv515_debug, c.debug);
        EXPECT_EQ(o.force, c.force);
        EXPECT_EQ(o.self_test, c.self_test);
        EXPECT_STREQ(o.mode_test, c.mode_test);
        EXPECT_STREQ(o.firmware_folder, c.firmware);
        EXPECT_STREQ(o.log_file, c.log_file);
    }

    // A word over 255 characters counts as pieces of 255: the first piece is
    // the f option with 253 characters, the rest is no option.
    zuv_boot_options o = defaults();
    zuv_parse_cmdline(&o, (long_word + " -v3").c_str());
    EXPECT_EQ(std::string(o.firmware_folder), std::string(253, 'a'));
    EXPECT_EQ(o.log_level, 3);
    // A piece that begins with a dash is a word of its own.
    o = defaults();
    zuv_parse_cmdline(&o, (std::string(255, 'x') + "-v2").c_str());
    EXPECT_EQ(o.log_level, 2);
}

using Entry = ModuleTest;

TEST_F(Entry, OtherReasonsDoNothing)
{
    for (u32 reason : {0u, 2u}) {
        EXPECT_EQ(load("-v7 -force", reason), 0u);
        EXPECT_EQ(zuv_options.log_level, 6);
        EXPECT_FALSE(zuv_options.force);
    }
    EXPECT_EQ(board(), "");
    EXPECT_EQ(machine().find_service("DISPLAY"), 0u);
}

TEST_F(Entry, AnExistingDisplayServiceKeepsTheDriverIdle)
{
    run([] { RegService("DISPLAY", [](host_service_request*) -> s32 { return 0; }); }, "other-driver");
    EXPECT_EQ(load("-v7"), 0u);
    EXPECT_EQ(zuv_options.log_level, 6) << "the command line is not read";
    EXPECT_EQ(board(), "");
}

TEST_F(Entry, FailingStartUpStillRegistersTheServiceThatRefuses)
{
    u32 handle = load("-v7");
    ASSERT_NE(handle, 0u);
    EXPECT_EQ(machine().find_service("DISPLAY"), handle);
    EXPECT_TRUE(board_has("vyra515 (Vantu 5.15.223 vyra), built ")) << board();
    EXPECT_TRUE(board_has("vyra515: initcall ")) << "the buffer-sharing init call fails";
    EXPECT_TRUE(board_has(" returned -38\n"));
    EXPECT_TRUE(board_has("vyra515: no supported GPU initialised\n"));
    EXPECT_TRUE(board_has("vyra515: init failed (-19), driver stays idle\n"));
    s32 result = 0;
    run([&] { result = machine().call_service(handle, 0, 0, 0, 0, 0); }, "program");
    EXPECT_EQ(result, -1);
}

class EntryWithoutGpu : public ModuleTest {
protected:
    const char* machine_name() override { return "no-gpu"; }
};

TEST_F(EntryWithoutGpu, NoSupportedGpuWritesStraightToTheBoard)
{
    EXPECT_EQ(load("-v7"), 0u);
    EXPECT_EQ(board(), "vyra515: no supported GPU\n");
    EXPECT_EQ(machine().find_service("DISPLAY"), 0u);
}

TEST_F(EntryWithoutGpu, ForceStartsAnyway)
{
    EXPECT_NE(load("-force"), 0u);
    EXPECT_TRUE(board_has("vyra515: no supported GPU initialised\n"));
}
