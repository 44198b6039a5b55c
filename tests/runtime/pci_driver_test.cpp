// The PCI layer's services to drivers: binding with the boot-display rule
// and probe failures, enabling, bus mastering, the option ROM, BAR
// mappings, resources, the fixed results, and the boot framebuffer address
// the binding asks the desktop for.
#include "pci_support.h"
#include "support/sim_test.h"

#include "host/display.h"
#include "host/machines.h"
#include "host/memory.h"

#include <quarnevel/host.h>
#include <runtime/host_integration.h>
#include <vantu/cpu.h>
#include <vantu/devres.h>
#include <vantu/errno.h>
#include <vantu/ioport.h>
#include <vantu/mm.h>
#include <vantu/pci.h>

#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

using namespace vmod;
using namespace pci_test;

namespace {

constexpr u32 host_devfn = 0;
// A devfn keeps the device number above three function bits, so device 3, function 0 is 0x18.
constexpr u32 second_devfn = 3 << 3;    // 0:3.0, a second display

// Where the firmware put the second display's windows.
constexpr u32 second_mmio = 0xd0000000;
// 256 MB from here ends at 0xd0000000, exactly where the register window starts. The two windows
// touch but do not overlap, so an address belongs to one of them only.
constexpr u32 second_aperture = 0xc0000000;
constexpr u32 second_rom = 0xf2000000;
constexpr u16 second_ports = 0xe000;

constexpr u16 intel = 0x8086;
constexpr u16 display_id = 0x5916;

// The order of probes, removes and managed releases as it happened. Tests compare the whole list,
// so an extra or misplaced call fails as well as a missing one.
std::vector<std::string> events;

void note_event(void* data) { events.push_back(static_cast<const char*>(data)); }
// Managed actions take a plain void pointer, so the const is cast away here and put back in
// note_event, which only reads the text.
void* event_text(const char* s) { return const_cast<char*>(s); }

// Takes any Intel function whose class byte is 0x03: the mask 0xff0000 ignores subclass and
// interface, so 0x038000 would match as well as 0x030000. The empty row ends the table.
constexpr pci_id_row display_table[] = {
    {intel, pci_any_id, pci_any_id, pci_any_id, 0x030000, 0xff0000, 0, 0},
    {},
};

// What a test driver's probe does: note the device, then whatever the test
// sets.
std::function<int(zuv_pci_dev*)> probe_body;

int test_probe(zuv_pci_dev* pdev, const pci_id_row* id)
{
    events.push_back(std::string("probe ") + pci_name(pdev));
    EXPECT_EQ(id, &display_table[0]);
    // Both driver links have to agree by the time probe runs, since driver code may use either the
    // PCI device or its generic part.
    EXPECT_EQ(pdev->dev.driver, pdev->driver ? &pdev->driver->driver : nullptr);
    // Without a body the probe succeeds and the device is bound; a negative result from the body
    // makes the binding fail.
    return probe_body ? probe_body(pdev) : 0;
}

void test_remove(zuv_pci_dev* pdev) { events.push_back(std::string("remove ") + pci_name(pdev)); }

zuv_pci_driver make_driver(const char* name)
{
    zuv_pci_driver drv = {};
    drv.name = name;
    drv.id_table = display_table;
    drv.probe = test_probe;
    drv.remove = test_remove;
    return drv;
}

// A second Intel display, its windows moved clear of the first one's.
std::shared_ptr<sim::pci_function> make_second_display(bool shadow)
{
    auto f = std::make_shared<sim::pci_function>(0, 3, 0);
    // Gives the function the same windows as the first display, so the calls below must come after
    // it to move them. BARs 0 and 2 are 64 bits wide and take two registers each, which is why the
    // numbers go 0, 2, 4.
    sim::configure_intel_display(*f, display_id);
    f->set_bar(0, bar{kind::mem64, 16u << 20, false, second_mmio});
    f->set_bar(2, bar{kind::mem64, 256u << 20, true, second_aperture});
    f->set_bar(4, bar{kind::io, 64, false, second_ports});
    f->set_rom(sim::make_option_rom(intel, display_id, 0x030000, 8 * 1024), second_rom);
    f->set_rom_shadow(shadow);
    return f;
}

sim::machine_config laptop() { return *sim::named_machine("laptop"); }

sim::machine_config two_displays()
{
    sim::machine_config cfg = laptop();
    cfg.pci.push_back(make_second_display(false));
    return cfg;
}

class PciDrivers : public SimTest {
protected:
    sim::machine_config config() override { return two_displays(); }

    // The event list and the probe body are globals shared by the tests of this program, so each
    // test has to start with both emptied.
    void SetUp() override
    {
        SimTest::SetUp();
        events.clear();
        probe_body = nullptr;
    }

    // A host framebuffer record whose first 4 MB page lies at phys, made
    // the host's current one.
    void show_host_framebuffer_at(u32 phys)
    {
        u32 rec = machine().mem().host_alloc(sizeof(sim::framebuffer_record));
        auto* fb = sim::host::as<sim::framebuffer_record>(rec);
        fb->width = 1024;
        fb->height = 768;
        fb->pitch = 4096;
        // A large-page entry holds the address in its upper ten bits, so phys must be a multiple
        // of 4 MB. The second aperture plus 4 MB, 0xc0400000, is one.
        fb->pde[0] = phys | sim::fb_pde_large;
        // The host's record keeps a simulated host address, not a pointer of the test program, so
        // rec is stored and not fb.
        machine().screen().rec()->current_fb = rec;
    }
};

// The start-up scan's share: the display functions come into the view.
void scan_displays()
{
    // 0:2.0 is created before 0:3.0, the order in which the tests expect the probes. The
    // assertions leave only this helper when they fail, not the calling test.
    ASSERT_NE(zuv_pci_dev_create(0, display_devfn), nullptr);
    ASSERT_NE(zuv_pci_dev_create(0, second_devfn), nullptr);
}

class PciLaptop : public PciDrivers {
protected:
    sim::machine_config config() override { return laptop(); }
};

}  // namespace

namespace {

// Each case needs a fresh view of the bus, so each is a test of its own.
struct boot_case {
    const char* name;
    u32 fb_phys;  // where the host's framebuffer starts; 0: see keep_host_record
    // Read only when fb_phys is 0: true leaves the host's record alone, false clears the link to
    // it.
    bool keep_host_record;  // the host's own framebuffer in RAM, else no record at all
    std::vector<std::string> probed;
    std::vector<std::string> skipped;
};

// The first row lies 4 MB into the aperture, so the match must cover the whole window and not just
// its start. The third shows that a register window counts too. In the last two no window holds
// the framebuffer, so no device can be singled out and both are probed.
const boot_case boot_cases[] = {
    {"InTheSecondDisplaysAperture", second_aperture + (4u << 20), false, {"probe 0000:00:03.0"}, {"0000:00:02.0"}},
    {"InTheFirstDisplaysAperture", static_cast<u32>(sim::intel_gmadr), false, {"probe 0000:00:02.0"},
     {"0000:00:03.0"}},
    {"InTheSecondDisplaysRegisters", second_mmio, false, {"probe 0000:00:03.0"}, {"0000:00:02.0"}},
    {"InRam", 0, true, {"probe 0000:00:02.0", "probe 0000:00:03.0"}, {}},
    {"Absent", 0, false, {"probe 0000:00:02.0", "probe 0000:00:03.0"}, {}},
};

// GoogleTest finds this by argument lookup and prints the case's name in place of its raw bytes.
void PrintTo(const boot_case& c, std::ostream* os) { *os << c.name; }

class BootDisplay : public PciDrivers, public testing::WithParamInterface<boot_case> {};

}  // namespace

TEST_P(BootDisplay, OnlyTheDeviceShowingTheHostsFramebufferIsProbed)
{
    const boot_case& c = GetParam();
    if (c.fb_phys)
        show_host_framebuffer_at(c.fb_phys);
    else if (!c.keep_host_record)
        machine().screen().rec()->current_fb = 0;
    zuv_pci_driver drv = make_driver("boot");
    run([&] {
        scan_displays();
        EXPECT_EQ(zuv_pci_driver_register(&drv), 0);
    });
    EXPECT_EQ(events, c.probed);
    for (const std::string& name : c.skipped)
        EXPECT_TRUE(board_has("zuv515: boot: " + name + " is not the boot display, skipped\n")) << board();
    // When no device is skipped the message must be absent altogether, which the loop above cannot
    // show because it has nothing to go through.
    if (c.skipped.empty()) {
        EXPECT_FALSE(board_has("is not the boot display")) << board();
    }
}

INSTANTIATE_TEST_SUITE_P(Framebuffer, BootDisplay, testing::ValuesIn(boot_cases),
                         [](const testing::TestParamInfo<boot_case>& info) { return std::string(info.param.name); });

TEST_F(PciDrivers, AFailedProbeReleasesItsResourcesAndLeavesTheDeviceUnbound)
{
    // Puts the framebuffer in the first display's aperture, so that 0:3.0 is skipped and each
    // registration gives a single probe event.
    show_host_framebuffer_at(static_cast<u32>(sim::intel_gmadr));
    run([&] {
        scan_displays();
        zuv_pci_dev* pdev = pci_dev_lookup(0, display_devfn);
        // Leaves two managed actions and a data pointer behind and then fails. The binding has to
        // run the actions newest first, hence "second" before "first", and clear the pointer.
        probe_body = [](zuv_pci_dev* p) {
            EXPECT_EQ(devm_action_add(&p->dev, note_event, event_text("first")), 0);
            EXPECT_EQ(devm_action_add(&p->dev, note_event, event_text("second")), 0);
            pci_set_drvdata(p, event_text("state"));
            return -ENODEV;
        };
        zuv_pci_driver failing = make_driver("failing");
        // Registration succeeds even though the probe failed: the error concerns one device, not
        // the driver.
        EXPECT_EQ(zuv_pci_driver_register(&failing), 0);
        EXPECT_EQ(events, (std::vector<std::string>{"probe 0000:00:02.0", "second", "first"}));
        EXPECT_EQ(pdev->driver, nullptr);
        EXPECT_EQ(pdev->dev.driver, nullptr);
        EXPECT_EQ(pci_get_drvdata(pdev), nullptr);
        EXPECT_TRUE(list_empty(&pdev->dev.devres_head));

        // Unbound, it is there for the next driver.
        events.clear();
        probe_body = nullptr;
        zuv_pci_driver working = make_driver("working");
        EXPECT_EQ(zuv_pci_driver_register(&working), 0);
        // Both drivers log the same text, so a single entry also shows that the failing driver,
        // still registered, was not tried again.
        EXPECT_EQ(events, (std::vector<std::string>{"probe 0000:00:02.0"}));
        EXPECT_EQ(pdev->driver, &working);
        EXPECT_EQ(pdev->dev.driver, &working.driver);
        EXPECT_STREQ(device_driver_label(&pdev->dev), "working");
    });
    // The number is the probe's own result: -19 is -ENODEV.
    EXPECT_TRUE(board_has("zuv515: failing probe of 0000:00:02.0 failed: -19\n")) << board();
}

TEST_F(PciDrivers, UnregisteringRemovesThenReleases)
{
    run([&] {
        scan_displays();
        probe_body = [](zuv_pci_dev* p) {
            // The action's text is the bare device name, so in the list a release can be told from
            // the remove of the same device.
            EXPECT_EQ(devm_action_add(&p->dev, note_event, event_text(pci_name(p))), 0);
            return 0;
        };
        zuv_pci_driver drv = make_driver("both");
        ASSERT_EQ(zuv_pci_driver_register(&drv), 0);
        events.clear();
        zuv_pci_driver_unregister(&drv);
        // Each device is finished before the next one starts. Its remove comes before its managed
        // releases, so a driver's remove can still use what it got through the managed calls.
        EXPECT_EQ(events, (std::vector<std::string>{"remove 0000:00:02.0", "0000:00:02.0", "remove 0000:00:03.0",
                                                    "0000:00:03.0"}));
        for (zuv_pci_dev* d = pci_dev_next(nullptr); d; d = pci_dev_next(d))
            EXPECT_EQ(d->driver, nullptr) << pci_name(d);
    });
}

TEST_F(PciLaptop, EnablingTurnsOnDecodingAndLegacyInterrupts)
{
    constexpr u32 msi_at = 0xac;
    run([&] {
        zuv_pci_dev* pdev = zuv_pci_dev_create(0, display_devfn);
        ASSERT_NE(pdev, nullptr);
        // As a previous owner might have left it.
        PciWrite16(0, display_devfn, 0x04, sim::pci_cmd_intx_disable);
        PciWrite16(0, display_devfn, msi_at + 2, 1);

        ASSERT_EQ(pci_dev_enable_decode(pdev), 0);
        EXPECT_EQ(PciRead16(0, display_devfn, 0x04), sim::pci_cmd_io | sim::pci_cmd_memory);
        EXPECT_EQ(PciRead16(0, display_devfn, msi_at + 2), 0);
        EXPECT_EQ(pdev->enable_cnt, 1u);

        pci_dev_enable_bus_master(pdev);
        EXPECT_EQ(PciRead16(0, display_devfn, 0x04), sim::pci_cmd_io | sim::pci_cmd_memory | sim::pci_cmd_bus_master);
        EXPECT_TRUE(pdev->is_busmaster);
        pci_dev_clear_bus_master(pdev);
        EXPECT_EQ(PciRead16(0, display_devfn, 0x04), sim::pci_cmd_io | sim::pci_cmd_memory);
        EXPECT_FALSE(pdev->is_busmaster);

        // Called twice after one enable: the count must stop at 0 and not wrap. Decoding stays on,
        // since the command register still has both bits set afterwards.
        pci_dev_disable(pdev);
        pci_dev_disable(pdev);
        EXPECT_EQ(pdev->enable_cnt, 0u);
        EXPECT_EQ(PciRead16(0, display_devfn, 0x04), sim::pci_cmd_io | sim::pci_cmd_memory);

        // Cleared first, so that the next check shows which bits pci_dev_enable_memory sets by
        // itself: memory only, without I/O.
        PciWrite16(0, display_devfn, 0x04, 0);
        ASSERT_EQ(pci_dev_enable_memory(pdev), 0);
        EXPECT_EQ(PciRead16(0, display_devfn, 0x04), sim::pci_cmd_memory);

        // Only the record changes hands here: the state is noted in the device, which still counts
        // as present.
        EXPECT_EQ(pci_dev_record_power_state(pdev, pci_d3hot), 0);
        EXPECT_EQ(pdev->current_state, pci_d3hot);
        EXPECT_EQ(pci_dev_present(pdev), 1);
    });
}

class PciFarBar : public PciDrivers {
protected:
    sim::machine_config config() override
    {
        sim::machine_config cfg = laptop();
        auto far = std::make_shared<sim::pci_function>(0, 4, 0);
        far->set_ids(0xabcd, 0x4321);
        far->set_class(0x038000, 1);
        // 0x120000000 does not fit in 32 bits; its low half is 0x20000000. The I/O BAR below it is
        // reachable, yet enabling must still fail for the device as a whole.
        far->set_bar(0, bar{kind::mem64, 256u << 20, true, 0x120000000ull});
        far->set_bar(2, bar{kind::io, 16, false, 0xe800});
        cfg.pci.push_back(far);
        return cfg;
    }
};

TEST_F(PciFarBar, ABarAboveFourGigabytesCannotBeEnabledOrMapped)
{
    run([&] {
        ASSERT_EQ(zuv_mm_init(), 0);
        zuv_pci_dev* pdev = zuv_pci_dev_create(0, 4 << 3);
        ASSERT_NE(pdev, nullptr);
        // Cleared so that a decode bit turned on before the failure was noticed would show in the
        // check below.
        PciWrite16(0, 4 << 3, 0x04, 0);
        EXPECT_EQ(pci_dev_enable_decode(pdev), -EIO);
        EXPECT_EQ(PciRead16(0, 4 << 3, 0x04), 0);
        EXPECT_EQ(pdev->enable_cnt, 0u);
        // Its start holds only the low half: mapping that would reach RAM.
        EXPECT_EQ(pci_bar_map(pdev, 0, 0), nullptr);
    });
    EXPECT_TRUE(board_has("zuv515: 0000:00:04.0 BAR0 at 120000000 is above 4 GB, unusable\n")) << board();
    EXPECT_TRUE(board_has("pci 0000:00:04.0: BAR0 is above 4 GB; Quarnevel cannot map it (no PAE)\n")) << board();
}

TEST_F(PciLaptop, BarMappingsCoverTheRangeAsked)
{
    struct map_case {
        u32 bar;
        u32 offset;
        // Zero means up to the end of the BAR. From offset 0x100800 of a 16 MB BAR that leaves
        // 0xeff800 bytes.
        u32 max_len;
        bool mapped;
        u32 phys;   // of the first byte
        u32 bytes;  // the mapping's length
    };
    const map_case cases[] = {
        {0, 0, 0, true, 0xf0000000, 16u << 20},
        {0, 0x100000, 0x2000, true, 0xf0100000, 0x2000},
        {0, 0x100800, 0, true, 0xf0100800, (16u << 20) - 0x100800},
        {0, 16u << 20, 0, false, 0, 0},  // past the end
        {4, 0, 0, false, 0, 0},          // I/O ports
        {1, 0, 0, false, 0, 0},          // the upper half of BAR 0
        {11, 0, 0, false, 0, 0},         // no such resource
    };
    run([&] {
        ASSERT_EQ(zuv_mm_init(), 0);
        zuv_pci_dev* pdev = zuv_pci_dev_create(0, display_devfn);
        ASSERT_NE(pdev, nullptr);
        for (const map_case& c : cases) {
            SCOPED_TRACE(testing::Message() << "BAR " << c.bar << " offset " << std::hex << c.offset);
            void* p = pci_bar_map_range(pdev, c.bar, c.offset, c.max_len);
            EXPECT_EQ(p != nullptr, c.mapped);
            if (!p)
                continue;
            host_addr_t va = host_addr(p);
            // The entries of the first and last pages are compared with the physical addresses
            // expected. For 0x2000 bytes at 0xf0100000 the last byte is 0xf0101fff, so the last
            // entry must point at 0xf0101000.
            EXPECT_EQ(machine().mem().pte(va) & ~0xfffu, c.phys & ~0xfffu);
            EXPECT_EQ(va & 0xfff, c.phys & 0xfff);
            host_addr_t last = va + c.bytes - 1;
            EXPECT_EQ(machine().mem().pte(last) & ~0xfffu, (c.phys + c.bytes - 1) & ~0xfffu);
            pci_dev_iounmap(pdev, p);
        }
        void* regs = pci_bar_map(pdev, 0, 4096);
        ASSERT_NE(regs, nullptr);
        pci_dev_iounmap(pdev, regs);
    });
}

namespace {

struct rom_case {
    const char* name;
    bool shadow;
    std::vector<u8> image;
    bool found;
    // The size pci_rom_map must report, which can exceed the image: 6 KB behind the ROM BAR count
    // as 8 KB, as a BAR's size is a power of two.
    usize size;
};

const rom_case rom_cases[] = {
    {"ShadowedByTheFirmware", true, sim::make_option_rom(intel, display_id, 0x030000, 8 * 1024), true, 8 * 1024},
    {"OnlyBehindTheRomBar", false, sim::make_option_rom(intel, display_id, 0x030000, 6 * 1024), true, 8 * 1024},
    {"AnotherDevicesImage", true, sim::make_option_rom(intel, 0x1234, 0x030000, 8 * 1024), false, 0},
    {"NoSignature", false, std::vector<u8>(4096, 0), false, 0},
};

void PrintTo(const rom_case& c, std::ostream* os) { *os << c.name; }

class OptionRom : public PciDrivers, public testing::WithParamInterface<rom_case> {
protected:
    sim::machine_config config() override
    {
        // Built from the test's parameter and kept in a member shared with the machine, so the
        // test body can read the configuration writes the function recorded.
        display_ = std::make_shared<recording_function>(0, 2, 0);
        sim::configure_intel_display(*display_, display_id);
        display_->set_rom(GetParam().image, rom_reg);
        display_->set_rom_shadow(GetParam().shadow);
        sim::machine_config cfg = laptop();
        // Takes the place of the laptop's own display in the list; adding it would put two
        // functions at 0:2.0.
        cfg.pci[1] = display_;
        return cfg;
    }

    static constexpr u32 rom_reg = static_cast<u32>(sim::intel_rom_address);
    std::shared_ptr<recording_function> display_;
};

}  // namespace

TEST_P(OptionRom, ComesFromTheShadowOrTheRomBarAndLeavesDecodingOff)
{
    const rom_case& c = GetParam();
    recording_function* display = display_.get();
    run([&] {
        ASSERT_EQ(zuv_mm_init(), 0);
        zuv_pci_dev* pdev = zuv_pci_dev_create(0, display_devfn);
        ASSERT_NE(pdev, nullptr);
        // Drops the writes made while the device was created, so that the list holds only what
        // pci_rom_map does.
        display->writes.clear();
        // Starts at 1, so the 0 expected when no image is found must have been written by the
        // call.
        usize size = 1;
        void* rom = pci_rom_map(pdev, &size);
        EXPECT_EQ(rom != nullptr, c.found);
        EXPECT_EQ(size, c.size);
        bool through_bar = c.found && !c.shadow;
        // Bit 0 of the register turns ROM decoding on. It has to stay set while the ROM is read
        // through the BAR; for a shadowed image or a failed search it must be clear again on
        // return.
        EXPECT_EQ(PciRead32(0, display_devfn, 0x30), through_bar ? rom_reg | 1 : rom_reg);
        if (c.shadow && c.found) {
            EXPECT_TRUE(display->writes.empty());
        } else {
            // The ROM BAR was tried: decoding on first.
            ASSERT_FALSE(display->writes.empty());
            EXPECT_EQ(display->writes.front(), (cfg_write{0x30, 4, rom_reg | 1}));
        }
        if (rom) {
            EXPECT_EQ(cpu_mmio_read16(rom), 0xaa55);
            EXPECT_EQ(cpu_mmio_read16(static_cast<u8*>(rom) + 0x24), intel);
            pci_rom_unmap(pdev, rom);
        }
        // Holds for each case, found or not: the register ends with its address intact and
        // decoding off.
        EXPECT_EQ(PciRead32(0, display_devfn, 0x30), rom_reg);
    });
}

INSTANTIATE_TEST_SUITE_P(Image, OptionRom, testing::ValuesIn(rom_cases),
                         [](const testing::TestParamInfo<rom_case>& info) { return std::string(info.param.name); });

TEST_F(PciLaptop, ResourcesAreRequestedFreeOrManaged)
{
    run([&] {
        zuv_pci_dev* pdev = zuv_pci_dev_create(0, display_devfn);
        ASSERT_NE(pdev, nullptr);
        io_resource* bar0 = &pdev->resource[0];

        // The end is inclusive: 0xf0001000 + 0x100 - 1 is 0xf00010ff. The parent passed in does
        // not link the new resource, whose parent stays null until resource_attach.
        io_resource* plain = io_resource_request(bar0, 0xf0001000, 0x100, "plain", ioresource_mem);
        ASSERT_NE(plain, nullptr);
        EXPECT_EQ(plain->start, 0xf0001000u);
        EXPECT_EQ(plain->end, 0xf00010ffu);
        EXPECT_STREQ(plain->name, "plain");
        EXPECT_EQ(plain->parent, nullptr);
        EXPECT_EQ(resource_attach(bar0, plain), 0);
        EXPECT_EQ(plain->parent, bar0);
        EXPECT_EQ(resource_detach(plain), 0);
        EXPECT_EQ(plain->parent, nullptr);
        pci_bus_region region = {};
        resource_to_bus_region(pdev->bus, &region, plain);
        EXPECT_EQ(region.start, 0xf0001000u);
        EXPECT_EQ(region.end, 0xf00010ffu);
        // An unmanaged resource belongs to the caller, who frees it. It was detached above, so
        // nothing in the tree still refers to it.
        kfree(plain);

        // Empty and wrapping ranges are refused.
        EXPECT_EQ(io_resource_request(nullptr, 0x1000, 0, "empty", ioresource_mem), nullptr);
        EXPECT_EQ(io_resource_request(nullptr, 0xfffff000, 0x2000, "wraps", ioresource_mem), nullptr);
        // The last byte is exactly 0xffffffff, so this range fits, while the one above, twice as
        // long, would wrap.
        io_resource* top = io_resource_request(nullptr, 0xfffff000, 0x1000, "top", ioresource_mem);
        ASSERT_NE(top, nullptr);
        EXPECT_EQ(top->end, 0xffffffffu);
        kfree(top);

        // The managed form has no type argument and takes the type from its parent: I/O from BAR 4
        // here, memory when there is no parent.
        io_resource* ports = devm_io_resource_request(&pdev->dev, &pdev->resource[4], 0xf000, 8, "ports");
        io_resource* loose = devm_io_resource_request(&pdev->dev, nullptr, 0x1000, 16, "loose");
        ASSERT_NE(ports, nullptr);
        ASSERT_NE(loose, nullptr);
        EXPECT_EQ(ports->flags, ioresource_io);
        EXPECT_EQ(ports->parent, &pdev->resource[4]);
        EXPECT_EQ(loose->flags, ioresource_mem);
        // Two resources were requested, so two entries are released. They belong to the device,
        // which is why there is no kfree for them.
        EXPECT_EQ(devres_release_all(&pdev->dev), 2);
        EXPECT_EQ(pci_bus_resource_alloc(pdev->bus, &pdev->resource[0], 4096, 4096, 0, 0), -EBUSY);
    });
}

TEST_F(PciLaptop, FixedResultsAnswerAsCallersExpect)
{
    run([&] {
        zuv_pci_dev* pdev = zuv_pci_dev_create(0, display_devfn);
        ASSERT_NE(pdev, nullptr);
        struct fixed_case {
            const char* what;
            // The braces around each call's result widen it to long and would refuse a narrowing,
            // so that results of different types fit one table.
            std::function<long()> call;
            long result;
        };
        const fixed_case cases[] = {
            {"request regions", [&] { return long{pci_dev_request_regions_stub(pdev, "x")}; }, 0},
            {"wake enable", [&] { return long{pci_dev_wake_enable_stub(pdev, pci_d3hot, true)}; }, 0},
            {"assign resources", [&] { return long{pci_bus_assign_resources_stub(pdev->bus)}; }, 0},
            {"interrupt vectors", [&] { return long{pci_dev_irq_vector_count_stub(pdev)}; }, 1},
            {"message interrupts", [&] { return long{pci_dev_msi_enable_stub(pdev)}; }, -EINVAL},
            {"function reset", [&] { return long{pci_dev_function_reset_stub(pdev)}; }, -ENOTTY},
        };
        for (const fixed_case& c : cases)
            EXPECT_EQ(c.call(), c.result) << c.what;
        u32 phys = 0xe0001000;
        // Bus and physical addresses are the same here, so the address comes back unchanged.
        EXPECT_EQ(pci_bus_address_of(pdev, &phys), phys);
        pci_dev_release_regions_nop(pdev);
        pci_dev_clear_mwi_nop(pdev);
        pci_bus_rescan_nop(pdev->bus);
        pci_dev_ignore_hotplug(pdev);
        EXPECT_EQ(pdev->hotplug_flags, 1);
        EXPECT_EQ(pci_dev_ref_get(pdev), pdev);
        pci_dev_ref_noop(pdev);
    });
}

TEST_F(PciLaptop, TheBootFramebufferIsTheFirstPageOfTheHostsRecord)
{
    sim::machine& m = machine();
    auto record = [](u32 rec) { return sim::host::as<sim::framebuffer_record>(rec); };
    // The low twelve bits of the directory entry are flags; without them it is the physical
    // address of the page table.
    auto table_of = [&](u32 rec) { return m.mem().ram(record(rec)->pde[0] & ~0xfffu); };
    auto first_pte = [&](u32 rec) {
        u32 pte;
        std::memcpy(&pte, table_of(rec), 4);
        return pte;
    };
    run([&] {
        ASSERT_EQ(zuv_mm_init(), 0);
        struct fb_case {
            const char* what;
            u32 rec;
            u32 phys;
        };
        u32 boot = m.screen().boot_framebuffer();
        u32 large = m.screen().build_framebuffer(800, 600, 3200, sim::display::fb_pages::large);
        u32 empty = m.mem().host_alloc(sizeof(sim::framebuffer_record));
        u32 holed = m.screen().build_framebuffer(64, 64, 256, sim::display::fb_pages::tables);
        ASSERT_TRUE(boot && large && empty && holed);
        // Clears only the first entry of the page table. The directory entry stays present, so the
        // lookup has to check both levels to find the hole.
        std::memset(table_of(holed), 0, 4);
        const fb_case cases[] = {
            {"page tables", boot, first_pte(boot) & ~0xfffu},
            {"4 MB pages", large, record(large)->pde[0] & 0xffc00000u},
            {"no record", 0, 0},
            {"first entry not present", empty, 0},
            {"first page not present", holed, 0},
        };
        // A result of 0 stands for "not found", so the two good cases must expect something else,
        // or they would pass without an address being found.
        EXPECT_NE(cases[0].phys, 0u);
        EXPECT_NE(cases[1].phys, 0u);
        for (const fb_case& c : cases) {
            m.screen().rec()->current_fb = c.rec;
            EXPECT_EQ(kd_boot_framebuffer_phys(), c.phys) << c.what;
        }
        // Puts the host's own framebuffer back before the run ends.
        m.screen().rec()->current_fb = boot;
    });
}
