// The runtime start-up: its order and its failures, the "klog" thread that
// runs only with an open log file, and the scan that builds the PCI view
// from the host's device list.
#include "support/host_threads.h"
#include "support/sim_test.h"

#include "host/machines.h"
#include "host/pci.h"

#include <vantu/cpuinfo.h>
#include <vantu/errno.h>
#include <vantu/mm.h>
#include <vantu/pci.h>
#include <vantu/runtime.h>

#include <quarnevel/host.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace vmod;

namespace {

// Each function made here carries the same vendor ID, 0x8086; the device ID and the class are what
// the tests vary. class24 holds the base class, subclass and programming interface, one byte each
// from the top, so 0x030000 is base class 3, subclass 0.
std::shared_ptr<sim::pci_function> function(u8 bus, u8 device, u8 fn, u32 class24, u16 device_id)
{
    auto f = std::make_shared<sim::pci_function>(bus, device, fn);
    f->set_ids(0x8086, device_id);
    f->set_class(class24, 1);
    return f;
}

// A bridge always sits on bus 0 here, and its device ID follows from its slot: device 28 gets
// 0x191c. Header type 1 selects the bridge layout, in which bytes 0x18, 0x19 and 0x1a are the
// primary, secondary and subordinate bus numbers. The last two are equal, so the bridge leads to
// exactly one bus.
std::shared_ptr<sim::pci_function> bridge(u8 device, u8 fn, u32 class24, u8 secondary)
{
    auto f = function(0, device, fn, class24, static_cast<u16>(0x1900 + device));
    f->set_header_type(1);
    f->set_config(0x18, 1, 0);
    f->set_config(0x19, 1, secondary);
    f->set_config(0x1a, 1, secondary);
    return f;
}

// The host's list entries, in list order.
std::vector<host_pci_entry*> host_entries(sim::machine& m)
{
    std::vector<host_pci_entry*> out;
    // The head is cast to an entry only so that its link can be followed and compared with; it is
    // never returned. The links are host addresses, so each one goes through host_ptr before use.
    // The walk ends when it meets the head again, so it needs an intact ring.
    auto* head = static_cast<host_pci_entry*>(host_ptr(m.pci().host_list()));
    for (auto* e = static_cast<host_pci_entry*>(host_ptr(head->next)); e != head;
         e = static_cast<host_pci_entry*>(host_ptr(e->next)))
        out.push_back(e);
    return out;
}

// A null argument starts the walk and a null result ends it. The names keep the view's own order,
// which the tests compare along with the contents.
std::vector<std::string> view_names()
{
    std::vector<std::string> names;
    for (zuv_pci_dev* d = pci_dev_next(nullptr); d; d = pci_dev_next(d))
        names.push_back(pci_name(d));
    return names;
}

// This is a plain substring search. The expected texts therefore carry the prefix and the newline,
// which pins the count: "zuv515: 1 PCI devices" cannot be found in a line that reports 11.
bool has_line(sim::machine& m, const std::string& line) { return m.debug_board().text().find(line) != std::string::npos; }

}  // namespace

// ---------------------------------------------------------------------------
// The PCI scan.

class PciScanBridgesFirst : public SimTest {
protected:
    sim::machine_config config() override
    {
        sim::machine_config cfg;
        // The device on bus 1 is given before the bridge whose secondary bus is 1, and that bridge
        // is given last, so taking the devices in this order would reach the child before its
        // parent.
        cfg.pci = {function(0, 2, 0, 0x030000, 0x5916), function(1, 0, 0, 0x030200, 0x1111),
                   function(0, 31, 0, 0x060100, 0x9d58), bridge(28, 0, 0x060400, 1)};
        return cfg;
    }
};

TEST_F(PciScanBridgesFirst, ABridgeListedLastComesInFirst)
{
    run([&] {
        ASSERT_EQ(zuv_mm_init(), 0);
        EXPECT_EQ(zuv_pci_scan(), 4);
        // Names print the slot in hexadecimal, so device 28 is 1c and device 31 is 1f. Behind the
        // bridge the two bus 0 devices come ahead of 0000:01:00.0, although the configuration
        // gives that one before 0000:00:1f.0.
        EXPECT_EQ(view_names(), (std::vector<std::string>{"0000:00:1c.0", "0000:00:02.0", "0000:00:1f.0",
                                                          "0000:01:00.0"}));
        // 28 << 3 is 0xe0, the combined device and function number of 1c.0, since the function
        // takes the low three bits.
        zuv_pci_dev* br = pci_dev_lookup(0, 28 << 3);
        zuv_pci_dev* behind = pci_dev_lookup(1, 0);
        ASSERT_NE(br, nullptr);
        ASSERT_NE(behind, nullptr);
        // The bridge's subordinate number was written as 1 through config byte 0x1a, and it has to
        // match the bus of the device behind it. The parent link can only be set if the bridge's
        // record exists by then.
        EXPECT_EQ(br->subordinate, behind->bus);
        EXPECT_EQ(behind->dev.parent, &br->dev);
    });
    EXPECT_TRUE(has_line(machine(), "zuv515: 4 PCI devices\n"));
}

class PciScanClasses : public SimTest {
protected:
    struct row {
        u8 device, fn;
        u32 class24;
        bool comes_in;
    };
    // Each row has its own slot and function, so the test can look a row up by position alone. The
    // two 0x0604 rows differ only in the lowest byte and both come in, while 0x0680 shares their
    // base class and stays out.
    static constexpr row rows[] = {
        {0, 0, 0x060000, false},  // host bridge
        {1, 0, 0x060400, true},   // PCI-to-PCI bridge
        {1, 1, 0x060401, true},   // the same, subtractive
        {2, 0, 0x030000, true},   // VGA
        {3, 0, 0x030200, true},   // 3D controller
        {4, 0, 0x038000, true},   // other display
        {5, 0, 0x020000, false},  // network
        {6, 0, 0x068000, false},  // other bridge
        {7, 0, 0x010601, false},  // storage
        {31, 0, 0x060100, true},  // ISA bridge
        {31, 3, 0x040300, false}, // audio
    };

    sim::machine_config config() override
    {
        sim::machine_config cfg;
        // Shifting out the low byte makes 0x060400 and 0x060401 compare alike, so both get a
        // bridge header. Their secondary buses are 5 and 6, from functions 0 and 1, so the two
        // never claim the same bus.
        for (const row& r : rows)
            cfg.pci.push_back((r.class24 >> 8) == 0x0604 ? bridge(r.device, r.fn, r.class24, 5 + r.fn)
                                                         : function(0, r.device, r.fn, r.class24, 0x100 + r.device));
        return cfg;
    }
};

TEST_F(PciScanClasses, OnlyBridgesDisplaysAndIsaBridgesComeIn)
{
    // The total is counted from the table while the simulation runs, 6 as the rows stand, and is
    // declared out here because the log line is compared with it afterwards.
    int expected = 0;
    run([&] {
        ASSERT_EQ(zuv_mm_init(), 0);
        int made = zuv_pci_scan();
        for (const row& r : rows) {
            expected += r.comes_in;
            EXPECT_EQ(pci_dev_lookup(0, pci_devfn(r.device, r.fn)) != nullptr, r.comes_in)
                << std::hex << "class " << r.class24;
        }
        EXPECT_EQ(made, expected);
    });
    EXPECT_TRUE(has_line(machine(), "zuv515: " + std::to_string(expected) + " PCI devices\n"))
        << machine().debug_board().text();
}

class PciScanCounts : public SimTest {
protected:
    sim::machine_config config() override
    {
        sim::machine_config cfg;
        cfg.pci = {function(0, 0, 0, 0x060000, 0x5904), function(0, 2, 0, 0x030000, 0x5916),
                   function(0, 3, 0, 0x030000, 0x5917), function(0, 31, 0, 0x060100, 0x9d58)};
        return cfg;
    }
};

// Only records the scan itself makes count: a device already known is not
// made again, and an entry whose function does not answer makes none.
TEST_F(PciScanCounts, OnlyRecordsMadeAreCounted)
{
    // Only the host's list entry is changed; the simulated function stays at 1f.0. The scan is
    // thus led to 1e.0, where no device exists.
    for (host_pci_entry* e : host_entries(machine()))
        if (e->devfn == pci_devfn(31, 0))
            e->devfn = static_cast<u8>(pci_devfn(30, 0));  // nothing answers there
    run([&] {
        ASSERT_EQ(zuv_mm_init(), 0);
        // This call brings 02.0 into the view ahead of the scan. Of the four entries, the host
        // bridge's class is not wanted, 02.0 is already known and 1e.0 does not answer, which
        // leaves 03.0 as the one record made.
        ASSERT_NE(pci_dev_get_by_slot(0, 0, pci_devfn(2, 0)), nullptr);
        EXPECT_EQ(zuv_pci_scan(), 1);
        EXPECT_EQ(view_names(), (std::vector<std::string>{"0000:00:02.0", "0000:00:03.0"}));
    });
    EXPECT_TRUE(has_line(machine(), "zuv515: 1 PCI devices\n"));
}

// A list whose last entry links to itself instead of the head.
TEST_F(PciScanCounts, AHostListThatNeverReturnsToItsHeadStillEnds)
{
    // The entries have to be collected before the ring is broken, because host_entries itself
    // stops only at the head.
    auto entries = host_entries(machine());
    entries.back()->next = host_addr(entries.back());
    run([&] {
        ASSERT_EQ(zuv_mm_init(), 0);
        // The two displays and the ISA bridge make three. Meeting the last entry repeatedly must
        // neither raise the count nor keep the walk going.
        EXPECT_EQ(zuv_pci_scan(), 3);
    });
}

// ---------------------------------------------------------------------------
// The start-up.

class RuntimeStart : public SimTest {
protected:
    // The start-up tests below inherit this machine, the parameterised ones included, which is why
    // they all look for a count of 2 in the log.
    sim::machine_config config() override { return *sim::named_machine("laptop"); }
};

TEST_F(RuntimeStart, OnTheLaptopTheViewHoldsTheDisplayAndTheIsaBridge)
{
    run([&] {
        ASSERT_EQ(zuv_runtime_init(nullptr), 0);
        EXPECT_EQ(view_names(), (std::vector<std::string>{"0000:00:02.0", "0000:00:1f.0"}))
            << "the host bridge is not brought in";
        // Nothing but zuv_runtime_init was called, so these values show that the start-up itself
        // identified the processor.
        EXPECT_EQ(zuv_cpu_info.family, 6);
        EXPECT_EQ(zuv_cpu_info.model, 0x8e);
        EXPECT_EQ(zuv_cache_line_size, 64);
    });
    EXPECT_TRUE(has_line(machine(), "zuv515: 2 PCI devices\n"));
}

// The log file opens first and the processor is known before memory
// starts; a failing memory start ends the start-up there.
TEST_F(RuntimeStart, AFailingMemoryStartReturnsNoMemoryAfterTheLogFileOpened)
{
    run([&] {
        machine().fail_calls("KernelAlloc", 1);
        EXPECT_EQ(zuv_runtime_init("/log.txt"), -ENOMEM);
        EXPECT_EQ(zuv_cpu_info.vendor, cpu_vendor_intel);
        // An empty view, like the missing log line below, shows that the scan was never reached.
        EXPECT_EQ(pci_dev_next(nullptr), nullptr);
    });
    EXPECT_TRUE(machine().drive().get("/log.txt").has_value()) << "opened before memory";
    EXPECT_FALSE(thread_running(machine(), "@zuv-klog")) << "started only after memory";
    EXPECT_FALSE(thread_running(machine(), "@zuv-ktimer"));
    EXPECT_FALSE(has_line(machine(), "PCI devices"));
}

// One start-up in which a single CreateThread call fails. klog and ktimer say which threads must
// be running afterwards, so they also describe what a failed start-up leaves behind.
struct thread_failure_case {
    const char* name;
    const char* log_path;
    u32 skip;  // CreateThread calls that succeed before the failing one
    int result;
    bool klog, ktimer;
};

// GoogleTest finds this overload through the parameter's type and prints the case's name in place
// of its raw bytes.
void PrintTo(const thread_failure_case& c, std::ostream* os) { *os << c.name; }

class RuntimeStartThreads : public RuntimeStart, public ::testing::WithParamInterface<thread_failure_case> {};

// Without a log file the timer thread is the first thread and "ksoftirqd"
// the next; with one, "klog" comes first and its failure is ignored.
TEST_P(RuntimeStartThreads, AFailedThreadFailsTheStartUpUnlessItIsTheLogThread)
{
    const thread_failure_case& c = GetParam();
    run([&] {
        // The failure is placed by counting: with "/log.txt" and a skip of 1, the log thread's
        // call succeeds and the timer thread's call fails.
        machine().fail_calls("CreateThread", 1, c.skip);
        EXPECT_EQ(zuv_runtime_init(c.log_path), c.result);
        Delay(2);
    });
    // A failed start-up does not stop the threads it had already started, so klog or ktimer can be
    // true beside -EAGAIN.
    EXPECT_EQ(thread_running(machine(), "@zuv-klog"), c.klog);
    EXPECT_EQ(thread_running(machine(), "@zuv-ktimer"), c.ktimer);
    EXPECT_EQ(has_line(machine(), "zuv515: 2 PCI devices\n"), c.result == 0) << "the scan comes last";
}

const thread_failure_case thread_failure_cases[] = {
    {"TimerThreadWithoutLog", nullptr, 0, -EAGAIN, false, false},
    {"LogThread", "/log.txt", 0, 0, false, true},
    {"TimerThreadAfterTheLogThread", "/log.txt", 1, -EAGAIN, true, false},
    {"SoftirqThreadAfterTheTimerThread", nullptr, 1, -EAGAIN, false, true},
};

// The case names become part of the test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, RuntimeStartThreads, ::testing::ValuesIn(thread_failure_cases),
                         [](const auto& info) { return std::string(info.param.name); });

// The optional keeps two inputs apart: no value is passed on as a null pointer, while an empty
// string is passed as a valid pointer to "".
struct log_case {
    const char* name;
    std::optional<std::string> path;
    bool klog;
};

void PrintTo(const log_case& c, std::ostream* os) { *os << c.name; }

class RuntimeStartLog : public RuntimeStart, public ::testing::WithParamInterface<log_case> {};

TEST_P(RuntimeStartLog, TheLogThreadRunsOnlyWhenTheFileOpened)
{
    const log_case& c = GetParam();
    run([&] {
        // A path that cannot be opened is no error. The start-up returns 0 in all four cases, and
        // only the log thread is missing.
        ASSERT_EQ(zuv_runtime_init(c.path ? c.path->c_str() : nullptr), 0);
        // The log thread writes on its own time, so it needs a few ticks before the file is read.
        Delay(5);
    });
    EXPECT_EQ(thread_running(machine(), "@zuv-klog"), c.klog);
    if (c.klog) {
        auto file = machine().drive().get(*c.path);
        ASSERT_TRUE(file.has_value());
        std::string text(file->begin(), file->end());
        // The scan's line is logged at the end of the start-up, so finding it in the file shows
        // that the thread carried text there after it began.
        EXPECT_NE(text.find("zuv515: 2 PCI devices\n"), std::string::npos) << text;
    }
}

const log_case log_cases[] = {
    {"NoPath", std::nullopt, false},
    {"EmptyPath", std::string(), false},
    {"AFolderThatDoesNotExist", std::string("/missing/log.txt"), false},
    {"AFileThatCanBeMade", std::string("/log.txt"), true},
};

INSTANTIATE_TEST_SUITE_P(Cases, RuntimeStartLog, ::testing::ValuesIn(log_cases),
                         [](const auto& info) { return std::string(info.param.name); });
