// The module entry: load reason, the command line, the GPU match, the
// start-up sequence and the "DISPLAY" service.
#include "support/host_threads.h"
#include "support/module_loader.h"

#include "host/machines.h"
#include "host/pci.h"
#include "gpu/gpu.h"

#include <vantu/pci_ids.h>
#include <vantu/string.h>

#include <memory>
#include <string>
#include <vector>

using namespace vmod;

namespace {

// The start-up options as they are at load.
zuv_boot_options defaults()
{
    // Zeroed first, so that sizes, flags and strings are empty and the log level is the one field
    // with a value.
    zuv_boot_options o = {};
    o.log_level = 6;
    return o;
}

// A command line and the options it must leave, those it does not touch included. debug is
// compared with the global zuv515_debug, the others with fields of the options.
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
    // 302 characters with the "-f", more than one piece of 255 holds.
    const std::string long_word = "-f" + std::string(300, 'a');
    // A later word overrides just what it gives: "-m1920x1080 -m800" ends at 800 wide and keeps
    // the 1080. Flags need the exact word, so "-forced" is the f option with "orced" and
    // "-selftest2" sets nothing. The d value is hexadecimal with or without 0x, and "zz" gives 0.
    // The mode test text is cut to 31 characters.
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
        // A global that the fresh options do not reset; the 0x1e of one case could otherwise show
        // up in the next.
        zuv515_debug = 0;
        zuv_parse_cmdline(&o, c.cmdline);
        // Names the command line in the message of a failed check below.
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

    // The g option: the driver's enable_guc, 0 unless given.
    const std::pair<const char*, s32> guc_cases[] = {{"", 0}, {"-g1", 1}, {"-g3 -g-1", -1}, {"-gx", 0}};
    // The last g word wins, negative values are taken, and a value without digits counts as 0.
    for (const auto& [cmdline, want] : guc_cases) {
        zuv_boot_options o = defaults();
        zuv_parse_cmdline(&o, cmdline);
        EXPECT_EQ(o.enable_guc, want) << cmdline;
    }

    // A word over 255 characters counts as pieces of 255: the first piece is
    // the f option with 253 characters, the rest is no option.
    zuv_boot_options o = defaults();
    // The 302 characters split into 255 and 47. The first piece is "-f" and 253 letters; the
    // second has no dash and is skipped, and the -v3 behind it is still read.
    zuv_parse_cmdline(&o, (long_word + " -v3").c_str());
    EXPECT_EQ(std::string(o.firmware_folder), std::string(253, 'a'));
    EXPECT_EQ(o.log_level, 3);
    // A piece that begins with a dash is a word of its own.
    o = defaults();
    // The 255 letters fill the first piece exactly, so "-v2" opens the second one and is read as
    // an option although no space precedes it.
    zuv_parse_cmdline(&o, (std::string(255, 'x') + "-v2").c_str());
    EXPECT_EQ(o.log_level, 2);
}

using Entry = ModuleTest;

// The laptop with nothing on its ports: the driver loads and creates its
// outputs, none of which is connected.
class EntryUnplugged : public ModuleTest {
protected:
    sim::machine_config config() override
    {
        // A copy of the named machine. Its GPU is exchanged below instead of changed in place, as
        // the list holds shared pointers.
        sim::machine_config c = *sim::named_machine("laptop");
        // By reference, so that the assignment below replaces the entry in the list and the device
        // keeps its place there.
        for (std::shared_ptr<sim::pci_function>& f : c.pci) {
            if (auto gpu = std::dynamic_pointer_cast<sim::gpu::intel_gpu>(f)) {
                sim::gpu::gpu_config g = gpu->config();
                // The rest of the GPU's configuration stays, so the driver finds and starts it as
                // usual and fails only for want of an output.
                g.outputs.clear();
                f = std::make_shared<sim::gpu::intel_gpu>(g);
            }
        }
        return c;
    }
};

TEST_F(Entry, OtherReasonsDoNothing)
{
    // Neither value is the load reason the entry acts on. Options that would change the log level
    // and the force flag are passed along to show that the command line is not even parsed.
    for (u32 reason : {0u, 2u}) {
        EXPECT_EQ(load("-v7 -force", reason), 0u);
        EXPECT_EQ(zuv_options.log_level, 6);
        EXPECT_FALSE(zuv_options.force);
    }
    EXPECT_EQ(board(), "");
    // No handle was returned, and none may be left registered under the name either.
    EXPECT_EQ(machine().find_service("DISPLAY"), 0u);
}

TEST_F(Entry, AnExistingDisplayServiceKeepsTheDriverIdle)
{
    // Registered before the load, by a thread of its own, as another driver would do it.
    run([] { RegService("DISPLAY", [](zuv_service_request*) -> s32 { return 0; }); }, "other-driver");
    // The entry returns 0 and ends before it reads its options or writes to the board.
    EXPECT_EQ(load("-v7"), 0u);
    EXPECT_EQ(zuv_options.log_level, 6) << "the command line is not read";
    EXPECT_EQ(board(), "");
}

TEST_F(EntryUnplugged, FailingStartUpStillRegistersTheServiceThatRefuses)
{
    // The handle is nonzero although start-up fails: the service is registered either way and
    // answers with an error.
    u32 handle = load("-v7");
    ASSERT_NE(handle, 0u);
    EXPECT_EQ(machine().find_service("DISPLAY"), handle);
    EXPECT_TRUE(board_has("vyra515 (Vantu 5.15.223 vyra), built ")) << board();
    EXPECT_TRUE(board_has("vyra515: initcall ")) << "the buffer-sharing init call fails";
    // -38 comes from one init call, and "vyra ready" follows it, so a failing init call does not
    // stop the start-up.
    EXPECT_TRUE(board_has(" returned -38\n"));
    // The driver loads; with no connected output to take the desktop over,
    // start-up gives the host its desktop back.
    EXPECT_TRUE(board_has("vyra515: vyra ready\n"));
    EXPECT_TRUE(board_has("zuv: no connected output"));
    // -19 is -ENODEV, the result of a takeover that finds no connected output.
    EXPECT_TRUE(board_has("vyra515: init failed (-19), driver stays idle\n"));
    s32 result = 0;
    // The call goes through the handle on a thread of its own, as a program would make it. The
    // service answers -1 instead of running a request on a driver that did not start.
    run([&] { result = machine().call_service(handle, 0, 0, 0, 0, 0); }, "program");
    EXPECT_EQ(result, -1);
}

class EntryWithoutGpu : public ModuleTest {
protected:
    const char* machine_name() override { return "no-gpu"; }
};

TEST_F(EntryWithoutGpu, NoSupportedGpuWritesStraightToTheBoard)
{
    // Here no service is registered at all, unlike after a start-up that fails later: the GPU
    // match comes first and ends the load.
    EXPECT_EQ(load("-v7"), 0u);
    // The whole board is compared, so neither the banner nor a line of the runtime may precede
    // this one.
    EXPECT_EQ(board(), "vyra515: no supported GPU\n");
    EXPECT_EQ(machine().find_service("DISPLAY"), 0u);
}

TEST_F(EntryWithoutGpu, ForceStartsAnyway)
{
    // With -force a failed match no longer ends the load. Start-up runs, finds no device to
    // initialise and says so, and the service is registered.
    EXPECT_NE(load("-force"), 0u);
    EXPECT_TRUE(board_has("vyra515: no supported GPU initialised\n"));
}

// ---------------------------------------------------------------------------
// The GPU match: the descriptor's table, its device-id list, or the vendor
// rule, over the host's list.

namespace {

// A vendor id unlike Intel's 0x8086, for the display listed before the Intel one.
constexpr u16 other_vendor = 0x1234;

// has_table tells an empty table from none: both leave the vector empty, but an empty table
// matches nothing while a missing one lets the id list or the vendor rule decide.
struct match_case {
    const char* what;
    u16 vendor;
    std::vector<pci_id_row> table;  // without its end row; none: no table
    bool has_table;
    std::vector<u16> ids;
    s32 id_count;
    bool matches;
};

// Vendor and device alone decide; the other two ids match anything and the remaining fields are 0.
pci_id_row row(u32 vendor, u32 device) { return {vendor, device, pci_any_id, pci_any_id, 0, 0, 0, 0}; }

bool gpu_present(const match_case& c)
{
    // Copied, because the case is const and the end row has to be added.
    std::vector<pci_id_row> table = c.table;
    // The zeroed row ends the table. It also gives an empty table one row, so data() points at
    // something and the driver sees a table without entries.
    table.push_back({});
    zuv_driver_desc desc = {};
    desc.name = "test";
    desc.vendor = c.vendor;
    // An empty list is passed as null, so that the case without ids tests a missing list.
    desc.device_ids = c.ids.empty() ? nullptr : c.ids.data();
    desc.device_id_count = c.id_count;
    // The pointers reach into this function's table and the case, so the descriptor is good for
    // the call below and no longer.
    desc.match_table = c.has_table ? table.data() : nullptr;
    return zuv_gpu_present(&desc);
}

// The host lists an Intel host bridge, another vendor's display, an Intel
// display and an Intel ISA bridge, in that order.
class GpuMatch : public SimTest {
protected:
    sim::machine_config config() override
    {
        auto other = std::make_shared<sim::pci_function>(0, 3, 0);
        other->set_ids(other_vendor, 0x1111);
        // Class 0x030000 is a VGA display controller in PCI's numbering, and 0x060100 below an ISA
        // bridge. The vendor rule goes by this class.
        other->set_class(0x030000, 1);
        auto isa = std::make_shared<sim::pci_function>(0, 31, 0);
        isa->set_ids(0x8086, 0x9d58);
        isa->set_class(0x060100, 1);
        sim::machine_config cfg;
        // The order matters for the vendor rule: Intel's first device is the host bridge, so the
        // rule fails for Intel although a display follows, while the other vendor's first device
        // is a display.
        cfg.pci = {sim::make_host_bridge(0x5904), other, sim::make_intel_display(0x5917), isa};
        return cfg;
    }

    // The entries of the host's list, in its order.
    std::vector<host_pci_entry*> entries()
    {
        std::vector<host_pci_entry*> out;
        // The list is a ring whose head is no device. The walk starts behind the head and ends
        // when it comes round to it again.
        auto* head = host_ptr_as<host_pci_entry>(machine().pci().host_list());
        for (auto* e = host_ptr_as<host_pci_entry>(head->next); e != head; e = host_ptr_as<host_pci_entry>(e->next))
            out.push_back(e);
        return out;
    }
};

}  // namespace

TEST_F(GpuMatch, TheTableTheIdListOrTheFirstDeviceOfTheVendorDecides)
{
    const u32 any = pci_any_id;
    // The sources are tried in order, and the first one present decides alone: the table, even
    // when empty; then the id list if its count is positive; then the vendor's first device. So
    // {0x5917} with count 1 matches nothing beside an empty table, and 0x5917 in second place is
    // not reached with a count of 1.
    const match_case cases[] = {
        {"a table row of the device", 0x8086, {row(0x8086, 0x9999), row(0x8086, 0x5917)}, true, {}, 0, true},
        {"table rows of other devices", 0x8086, {row(0x8086, 0x9999)}, true, {}, 0, false},
        {"a table row of any device", 0x8086, {row(0x8086, any)}, true, {}, 0, true},
        {"a table of another vendor's rows", 0x8086, {row(other_vendor, any)}, true, {}, 0, false},
        {"an empty table", 0x8086, {}, true, {0x5917}, 1, false},
        {"the table before the id list", 0x8086, {row(0x8086, 0x9999)}, true, {0x5917}, 1, false},
        {"an id in the list", 0x8086, {}, false, {0x9999, 0x5917}, 2, true},
        {"an id beyond the count", 0x8086, {}, false, {0x9999, 0x5917}, 1, false},
        // Without a list of positive count the vendor's first device
        // decides: here the host bridge, which ends the search.
        {"a list of count 0", 0x8086, {}, false, {0x5917}, 0, false},
        {"a negative count", 0x8086, {}, false, {0x5917}, -1, false},
        {"the vendor's first device is no display", 0x8086, {}, false, {}, 0, false},
        {"the vendor's first device is a display", other_vendor, {}, false, {}, 0, true},
        {"no device of the vendor", 0x10de, {row(0x10de, any)}, true, {}, 0, false},
        {"no device of the vendor, by the vendor rule", 0x10de, {}, false, {}, 0, false},
    };
    run([&] {
        for (const auto& c : cases)
            EXPECT_EQ(gpu_present(c), c.matches) << c.what;
    });
}

TEST_F(GpuMatch, TheWalkEndsAtANullLinkOrAfterAListThatNeverComesBack)
{
    // The Intel display is the third entry, so the links after the second and the fourth can be
    // changed around it. The absent vendor makes the walk go on to the end of the list.
    const match_case display = {"the display", 0x8086, {row(0x8086, 0x5917)}, true, {}, 0, true};
    const match_case absent = {"an absent vendor", 0x10de, {row(0x10de, pci_any_id)}, true, {}, 0, false};
    auto list = entries();
    // The tests below index up to list[3], so a shorter list must stop here.
    ASSERT_EQ(list.size(), 4u);
    // A null link after the other vendor's display hides the Intel one.
    host_addr_t next = list[1]->next;
    // The link of the second entry is cut, which leaves the Intel display out of reach. Both
    // searches must end there without following the null link.
    list[1]->next = 0;
    run([&] {
        EXPECT_FALSE(gpu_present(display));
        EXPECT_FALSE(gpu_present(absent));
    });
    // The last entry linking to itself: a walk that finds nothing still ends.
    list[1]->next = next;
    // The walk can no longer come back to the head. The display is found before the loop is
    // reached; the search for the absent vendor has to end by a limit of its own.
    list[3]->next = host_addr(list[3]);
    run([&] {
        EXPECT_TRUE(gpu_present(display));
        EXPECT_FALSE(gpu_present(absent));
    });
}

// ---------------------------------------------------------------------------
// The start-up as the board records it.

namespace {

// The hooks write to the board, so their place among the driver's own lines can be read from it.
void mark_pre_init() { SysMsgBoardStr("[pre-init hook]\n"); }
void mark_post_probe(drm_dev*) { SysMsgBoardStr("[post-probe hook]\n"); }

// The board's lines that contain one of the markers, in board order.
std::vector<std::string> marked_lines(const std::string& board, const std::vector<std::string>& markers)
{
    // Gives the marker and not the line, so text that varies, such as the build time behind "built
    // ", does not enter the comparison.
    std::vector<std::string> out;
    size_t at = 0;
    while (at < board.size()) {
        size_t end = board.find('\n', at);
        // A last line without a newline runs to the end of the board and is still searched.
        std::string line = board.substr(at, end == std::string::npos ? std::string::npos : end - at);
        for (const auto& m : markers)
            if (line.find(m) != std::string::npos) {
                out.push_back(m);
                // A line counts once, for the first marker it contains, so the order of the
                // markers matters when two could match the same line.
                break;
            }
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return out;
}

const zuv_driver_desc* test_desc()
{
    // Static, as the descriptor returned below points at it and both must outlive this call. The
    // row takes any Intel device, and the zeroed one ends the table.
    static const pci_id_row table[] = {row(0x8086, pci_any_id), {}};
    // The three names are chosen to differ, so that a test can tell where each is used: "test"
    // begins the board's lines, "Test 1.0" stands in the banner, and "tst" is in the name of the
    // timer thread.
    static const zuv_driver_desc desc = {"test", "Test 1.0", "tst", 0x8086, nullptr, 0, table, mark_pre_init,
                                         mark_post_probe};
    return &desc;
}

}  // namespace

TEST_F(EntryUnplugged, StartUpStepsComeInTheirOrder)
{
    u32 handle = 0;
    // Calls the entry itself with the test's descriptor, for its hooks. The command line is null,
    // so the default options apply.
    run([&] { handle = zuv_driver_entry(test_desc(), zuv_load_reason, nullptr); }, "loader");
    EXPECT_NE(handle, 0u);
    // Three of these lines must not appear: the failed runtime, the desktop that cannot be parked
    // and the missing GPU. They are searched for as well, so that one of them on the board would
    // break the comparison.
    const std::vector<std::string> steps = {
        "zuv515: runtime init failed",
        "zuv515: 2 PCI devices",     // the runtime started
        "test (Test 1.0), built ",   // the banner
        "[pre-init hook]",
        "test: cannot park the desktop",
        "test: initcall ",           // buffer sharing's -38, among the init calls
        "test: no supported GPU initialised",
        "test: vyra ready",
        "[post-probe hook]",
        "test: init failed (-19), driver stays idle",
    };
    // The pre-init hook comes after the banner and before the init calls, and the post-probe hook
    // after the driver is ready but before the takeover, whose failure is the last line.
    EXPECT_EQ(marked_lines(board(), steps),
              (std::vector<std::string>{"zuv515: 2 PCI devices", "test (Test 1.0), built ", "[pre-init hook]",
                                        "test: initcall ", "test: vyra ready", "[post-probe hook]",
                                        "test: init failed (-19), driver stays idle"}))
        << board();
    EXPECT_EQ(count_of(board(), "test: initcall "), 1u) << "only buffer sharing fails";
    // The thread's name carries the prefix "tst" of the descriptor. Had the runtime started before
    // the prefix was set, the name would lack it.
    EXPECT_TRUE(thread_running(machine(), "@tst-ktimer")) << "the log prefix was set before the runtime started";
}

TEST_F(Entry, AFailedRuntimeStartWritesItsLineAndStillRegistersTheService)
{
    // The runtime cannot start without this thread, so start-up ends at its first stage.
    machine().fail_calls("CreateThread", 1);  // the timer thread
    u32 handle = 0;
    run([&] { handle = zuv_driver_entry(test_desc(), zuv_load_reason, nullptr); }, "loader");
    EXPECT_NE(handle, 0u);
    EXPECT_EQ(machine().find_service("DISPLAY"), handle);
    // The banner and the pre-init hook are among the markers but not in the expected list: nothing
    // after the runtime may run once it failed.
    EXPECT_EQ(marked_lines(board(), {"zuv515: runtime init failed", "built ", "[pre-init hook]", "test: init failed"}),
              (std::vector<std::string>{"zuv515: runtime init failed", "test: init failed"}))
        << board();
    EXPECT_TRUE(board_has("zuv515: runtime init failed\n"));
    // -11 is -EAGAIN, the error of the thread that could not be made.
    EXPECT_TRUE(board_has("test: init failed (-11), driver stays idle\n")) << board();
}

TEST_F(Entry, NoMemoryForTheStartUpStackIsAStartUpError)
{
    // Start-up runs on a stack of its own, and this lets its allocation fail.
    machine().fail_calls("AllocKernelSpace", 1);
    u32 handle = 0;
    run([&] { handle = zuv_driver_entry(test_desc(), zuv_load_reason, nullptr); }, "loader");
    EXPECT_NE(handle, 0u);
    // The exact board shows that no start-up step ran, not even the runtime's. -12 is -ENOMEM,
    // reported in the same form as a failure further on.
    EXPECT_EQ(board(), "test: init failed (-12), driver stays idle\n");
    s32 result = 0;
    // Registering the service does not depend on the start-up stack, so a program finds it and
    // gets an answer of -1.
    run([&] { result = machine().call_service(handle, 0, 0, 0, 0, 0); }, "program");
    EXPECT_EQ(result, -1) << "the service refuses";
}
