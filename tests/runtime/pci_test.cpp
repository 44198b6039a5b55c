// The PCI layer's view of the bus: device records, BAR sizing, the
// capability walk, configuration access, lookups, the PCI Express
// accessors, link bandwidth and saved state.
#include "pci_support.h"
#include "support/sim_test.h"

#include "host/machines.h"

#include <quarnevel/host.h>
#include <vantu/cpu.h>
#include <vantu/errno.h>
#include <vantu/mm.h>
#include <vantu/pci.h>

#include <string>
#include <vector>

using namespace vmod;
using namespace pci_test;

namespace {

// The functions of the test bus.
constexpr u32 bridge_devfn = 1 << 3;   // 0:1.0, leads to bus 1
constexpr u32 probe_devfn = 3 << 3;    // 0:3.0: a BAR of each kind, three capabilities
constexpr u32 far_devfn = 4 << 3;      // 0:4.0: a 64-bit BAR above 4 GB, a 2 KB ROM
constexpr u32 loop_devfn = 5 << 3;     // 0:5.0: a capability that points at itself
constexpr u32 v1_devfn = 6 << 3;       // 0:6.0: a version-1 PCI Express capability, 16-bit ports
constexpr u32 isa_bar_devfn = 31 << 3; // 0:31.0: an ISA bridge with a BAR
constexpr u32 wide_devfn = 0;          // 1:0.0: x16 at 8 GT/s behind the bridge
constexpr u32 narrow_devfn = 1 << 3;   // 1:1.0: x1 at 2.5 GT/s behind the bridge

// Each value is the offset of a capability's id byte, and the three must not overlap. With the two
// header bytes added, power management ends at 0x48, MSI at 0x5a and PCI Express at 0x9c.
constexpr u8 probe_pm_at = 0x40;
constexpr u8 probe_msi_at = 0x50;
constexpr u8 probe_express_at = 0x60;
constexpr u8 v1_express_at = 0x40;
// Both fields count as 128 << n. Bits 12-14 hold 5, so 128 << 5 = 4096; bits 5-7 hold 1, so 128 <<
// 1 = 256.
constexpr u16 probe_devctl = 0x5020;  // read requests 4096, payload 256

// Link status: speed code in bits 0-3, width in bits 4-9.
constexpr u16 link(u16 speed, u16 width) { return static_cast<u16>(width << 4 | speed); }

// The main subject of the tests. It is a recording_function so that they can check the order of
// its configuration writes as well as the final register values. BAR 3 is not set because the
// 64-bit BAR 2 takes both registers.
std::shared_ptr<recording_function> make_probe()
{
    auto f = std::make_shared<recording_function>(0, 3, 0);
    f->set_ids(0xabcd, 0x1234, 0x5678, 0x9abc);
    f->set_class(0x048000, 7);
    f->set_bar(0, bar{kind::mem32, 4096, false, 0xf8000000});
    f->set_bar(1, bar{kind::io, 256, false, 0xe000});
    f->set_bar(2, bar{kind::mem64, 256u << 20, true, 0xd0000000});
    f->set_bar(4, bar{kind::mem32, 16u << 20, true, 0xc0000000});
    f->set_bar(5, bar{kind::io, 4, false, 0xe100});
    // 3000 bytes is deliberately no power of two: the sizing test expects a range of 4096 bytes,
    // 0xf9000000 to 0xf9000fff.
    f->set_rom(std::vector<u8>(3000, 0x5a), 0xf9000000);
    f->set_interrupt(10, 1);
    f->add_capability(sim::pci_cap_pm, std::vector<u8>(6), {}, probe_pm_at);
    f->add_capability(sim::pci_cap_msi, std::vector<u8>(8), {}, probe_msi_at);
    auto express = express_body(2);
    put16(express, 0x08, probe_devctl);
    // The speeds are a bit set from bit 1 up: 0x0e has bits 1, 2 and 3, for 2.5, 5 and 8 GT/s. The
    // older link capabilities register at 0x0c stays 0, so this function states a speed but no
    // width.
    put32(express, 0x2c, 0x0000000e);  // link capabilities 2: up to 8 GT/s
    f->add_capability(sim::pci_cap_express, express, express_writable(), probe_express_at);
    // Decoding starts switched on, or the check that sizing switches it off would prove nothing.
    f->set_command(sim::pci_cmd_io | sim::pci_cmd_memory);
    return f;
}

std::shared_ptr<sim::pci_function> make_far()
{
    auto f = std::make_shared<sim::pci_function>(0, 4, 0);
    f->set_ids(0xabcd, 0x4321);
    f->set_class(0x038000, 1);
    // The base needs both registers: the upper one holds 1 and the lower one 0x20000000 plus the
    // type bits. That lower half is what the resource is expected to keep.
    f->set_bar(0, bar{kind::mem64, 256u << 20, true, 0x120000000ull});
    f->set_rom(std::vector<u8>(2048, 0x11), 0xfa000000);
    f->set_command(sim::pci_cmd_memory);
    return f;
}

std::shared_ptr<recording_function> make_loop()
{
    auto f = std::make_shared<recording_function>(0, 5, 0);
    f->set_ids(0xabcd, 0x5555);
    // The body is only two bytes because nothing but the header matters here; id 0x09 is one that
    // the walk is not asked for.
    f->add_capability(0x09, std::vector<u8>(2), {}, 0x40);
    // 0x41 is the next pointer of the capability at 0x40. It is set after add_capability so that
    // the loop is what finally stands in the byte.
    f->set_config(0x41, 1, 0x40);
    return f;
}

// BAR 0 is given as raw register bytes with a writable mask of 0xffc0, since set_bar describes
// ordinary decoders. Sizing reads back 0xffc1; without the I/O flag bit, the lowest set bit is
// 0x40, hence 64 ports.
std::shared_ptr<sim::pci_function> make_v1()
{
    auto f = std::make_shared<sim::pci_function>(0, 6, 0);
    f->set_ids(0xabcd, 0x6666);
    auto body = express_body(1, link(2, 4));
    put32(body, 0x0c, 0x00000042);  // link capabilities: x4, 5 GT/s
    // A nonzero value makes the test meaningful: an accessor that read past the end of the
    // version-1 layout would return 0x1234 instead of 0.
    put16(body, 0x2c, 0x1234);      // bytes a version-1 capability does not have
    f->add_capability(sim::pci_cap_express, body, express_writable(), v1_express_at);
    // 64 ports of a decoder whose upper 16 address bits read 0.
    f->set_config(0x10, 4, 0x0000e201, 0x0000ffc0);
    return f;
}

// This one records its writes too, so the sizing test can show that the BAR was left alone, not
// merely that its resource came out empty.
std::shared_ptr<recording_function> make_isa_with_bar()
{
    auto f = std::make_shared<recording_function>(0, 31, 0);
    f->set_ids(0x8086, 0x9d58);
    f->set_class(sim::pci_class_isa_bridge, 0x21);
    f->set_header_type(sim::pci_header_multifunction);
    f->set_bar(0, bar{kind::mem32, 4096, false, 0xfe000000});
    return f;
}

std::shared_ptr<sim::pci_function> make_bridge()
{
    auto f = std::make_shared<sim::pci_function>(0, 1, 0);
    f->set_ids(0x8086, 0x1901);
    f->set_class(0x060400, 5);
    // Header type 1 is what makes bytes 0x18 to 0x1a bus numbers; in a type 0 header the same
    // bytes belong to a BAR.
    f->set_header_type(1);
    f->set_config(0x18, 1, 0);  // primary bus
    f->set_config(0x19, 1, 1);  // secondary bus
    f->set_config(0x1a, 1, 1);  // subordinate bus
    // The bridge's own link runs at x4 and 8 GT/s, slower than the x16 device behind it and faster
    // than the x1 device, so each of the two endpoints has a different limiting link.
    f->add_capability(sim::pci_cap_express, express_body(2, link(3, 4)));
    return f;
}

// The device number goes into the id, so 1:1.0 answers as 0x7001 and can be looked up by device id
// alone.
std::shared_ptr<sim::pci_function> make_endpoint(u8 device, u16 link_status)
{
    auto f = std::make_shared<sim::pci_function>(1, device, 0);
    f->set_ids(0xabcd, static_cast<u16>(0x7000 + device));
    f->add_capability(sim::pci_cap_express, express_body(2, link_status));
    return f;
}

// Supplies one fixed machine to all the tests below. The functions exist on the simulated bus from
// the start, but a device record appears only when a test creates it or looks it up by slot, so
// each test decides the order in which records come into being.
class PciView : public SimTest {
protected:
    sim::machine_config config() override
    {
        sim::machine_config cfg;
        cfg.pci = {sim::make_host_bridge(0x5904),
                   make_bridge(),
                   make_probe(),
                   make_far(),
                   make_loop(),
                   make_v1(),
                   make_isa_with_bar(),
                   make_endpoint(0, link(3, 16)),
                   make_endpoint(1, link(1, 1))};
        return cfg;
    }

    // Gives null for a function that was not built as a recording_function, such as the bridge.
    // Callers use the result unchecked, so they may ask only for the probe, the loop or the ISA
    // bridge. The pointer is borrowed from the machine.
    recording_function* recorder(u32 bus, u32 devfn)
    {
        return dynamic_cast<recording_function*>(machine().pci().find(bus, devfn));
    }
};

// A null record becomes text, so a failed lookup shows up as a readable mismatch instead of a null
// dereference.
std::string name_of(const zuv_pci_dev* pdev) { return pdev ? pci_name(pdev) : "(none)"; }

}  // namespace

TEST_F(PciView, ARecordCarriesWhatTheDeviceSays)
{
    run([&] {
        zuv_pci_dev* pdev = zuv_pci_dev_create(0, probe_devfn);
        ASSERT_NE(pdev, nullptr);
        EXPECT_EQ(name_of(pdev), "0000:00:03.0");
        EXPECT_EQ(pdev->vendor, 0xabcd);
        EXPECT_EQ(pdev->device, 0x1234);
        EXPECT_EQ(pdev->subsystem_vendor, 0x5678);
        EXPECT_EQ(pdev->subsystem_device, 0x9abc);
        EXPECT_EQ(pdev->class_code, 0x048000u);
        EXPECT_EQ(pdev->revision, 7);
        EXPECT_EQ(pdev->hdr_type, 0);
        EXPECT_EQ(pdev->irq, 10u);
        EXPECT_EQ(pdev->pin, 1);
        EXPECT_EQ(pdev->pm_cap, probe_pm_at);
        EXPECT_EQ(pdev->msi_cap, probe_msi_at);
        EXPECT_EQ(pdev->pcie_cap, probe_express_at);
        // The probe has no MSI-X capability, and offset 0 stands for absent, as no capability can
        // start inside the standard header.
        EXPECT_EQ(pdev->msix_cap, 0);
        EXPECT_EQ(pdev->pcie_flags & pcie_flags_version, 2);
        EXPECT_EQ(pdev->dma_mask, 0xffffffffull);
        // The generic device holds a pointer to the mask in the PCI record, so the two share one
        // value, whereas the coherent mask is a value of its own.
        EXPECT_EQ(pdev->dev.dma_mask, &pdev->dma_mask);
        EXPECT_EQ(pdev->dev.coherent_dma_mask, 0xffffffffull);
        EXPECT_EQ(pdev->dev.bus, &pci_bus_type);
        EXPECT_STREQ(pdev->dev.bus->name, "pci");
        EXPECT_EQ(pdev->dev.parent, nullptr);
        EXPECT_EQ(pdev->cfg_size, 256u);
        EXPECT_EQ(pdev->error_state, 1u);
        // The multifunction flag shares a byte with the header layout. The record splits them: the
        // probe has neither, while the ISA bridge below shows the flag set and a layout of 0.
        EXPECT_FALSE(pdev->multifunction);
        // Created again, the same record.
        EXPECT_EQ(zuv_pci_dev_create(0, probe_devfn), pdev);

        zuv_pci_dev* isa = zuv_pci_dev_create(0, isa_bar_devfn);
        ASSERT_NE(isa, nullptr);
        EXPECT_TRUE(isa->multifunction);
        EXPECT_EQ(isa->hdr_type, 0);
    });
}

TEST_F(PciView, BarSizingFillsTheResources)
{
    // The end is inclusive, so a range is start + size - 1: 4096 bytes at 0xf8000000 end at
    // 0xf8000fff. Flags of 0 mean that the resource is unused.
    struct bar_case {
        u32 devfn;
        u32 index;
        u32 start;
        u32 end;
        u32 flags;
    };
    const bar_case cases[] = {
        {probe_devfn, 0, 0xf8000000, 0xf8000fff, ioresource_mem},
        {probe_devfn, 1, 0xe000, 0xe0ff, ioresource_io},  // size mask 0xffffff01: 256 ports
        {probe_devfn, 2, 0xd0000000, 0xdfffffff, ioresource_mem | ioresource_prefetch | ioresource_mem_64},
        {probe_devfn, 3, 0, 0, 0},  // the upper half of BAR 2
        {probe_devfn, 4, 0xc0000000, 0xc0ffffff, ioresource_mem | ioresource_prefetch},
        {probe_devfn, 5, 0xe100, 0xe103, ioresource_io},
        {probe_devfn, 6, 0xf9000000, 0xf9000fff, 0x4201},  // the ROM
        // Above 4 GB: the low half is kept, the range marked unusable.
        {far_devfn, 0, 0x20000000, 0x2fffffff,
         ioresource_mem | ioresource_prefetch | ioresource_mem_64 | ioresource_disabled},
        {far_devfn, 1, 0, 0, 0},
        {far_devfn, 6, 0, 0, 0},  // a ROM mask of 0xfffff800 counts as none
        {v1_devfn, 0, 0xe200, 0xe23f, ioresource_io},  // mask 0x0000ffc1: 64 ports
        {isa_bar_devfn, 0, 0, 0, 0},  // the ISA bridge's BARs are not read
    };
    run([&] {
        for (const bar_case& c : cases) {
            SCOPED_TRACE(testing::Message() << std::hex << "devfn " << c.devfn << " BAR " << c.index);
            // Several rows name the same function. Only the first of them creates the record; the
            // later ones get it back and look at another resource.
            zuv_pci_dev* pdev = zuv_pci_dev_create(0, c.devfn);
            ASSERT_NE(pdev, nullptr);
            const io_resource& r = pdev->resource[c.index];
            EXPECT_EQ(r.start, c.start);
            EXPECT_EQ(r.end, c.end);
            EXPECT_EQ(r.flags, c.flags);
            // The name is checked for used resources only.
            if (c.flags) {
                EXPECT_STREQ(r.name, pci_name(pdev));
            }
        }
    });
    // The message gives the full 64-bit address, which the truncated start in the resource no
    // longer shows.
    EXPECT_NE(board().find("zuv515: 0000:00:04.0 BAR0 at 120000000 is above 4 GB, unusable\n"), std::string::npos)
        << board();
    // Stronger than a zero resource: no configuration write of any kind reached the ISA bridge
    // while its record was made.
    EXPECT_TRUE(recorder(0, isa_bar_devfn)->writes.empty());
}

TEST_F(PciView, SizingRunsWithDecodingAndInterruptsOffAndRestoresTheCommand)
{
    run([&] {
        u16 before = PciRead16(0, probe_devfn, 0x04);
        ASSERT_NE(zuv_pci_dev_create(0, probe_devfn), nullptr);
        EXPECT_EQ(PciRead16(0, probe_devfn, 0x04), before);
        EXPECT_TRUE(cpu_irqs_enabled());
        // BARs 0 to 5 are in place again.
        EXPECT_EQ(PciRead32(0, probe_devfn, 0x10), 0xf8000000u);
        // The base 0xd0000000 comes back with its read-only type bits: 0x8 for prefetchable and
        // 0x4 for 64-bit.
        EXPECT_EQ(PciRead32(0, probe_devfn, 0x18), 0xd000000cu);
        EXPECT_EQ(PciRead32(0, probe_devfn, 0x30), 0xf9000000u);
    });
    recording_function* f = recorder(0, probe_devfn);
    // The recorder counts all-ones writes to registers 0x10 to 0x27 only, so the ROM register at
    // 0x30 adds nothing to this number.
    EXPECT_EQ(f->sizing_writes, 6u);  // five BARs and the upper half of BAR 2
    // The two flags stay set once raised, so false here covers all six sizing writes.
    EXPECT_FALSE(f->sized_while_decoding);
    EXPECT_FALSE(f->sized_with_interrupts);
    ASSERT_FALSE(f->writes.empty());
    // The command register must be the last write. If decoding came back earlier, the function
    // could answer at a half-restored or all-ones address.
    EXPECT_EQ(f->writes.back(), (cfg_write{0x04, 2, sim::pci_cmd_io | sim::pci_cmd_memory}));
}

TEST_F(PciView, TheCapabilityWalkFindsStopsAndIsBounded)
{
    struct cap_case {
        u32 devfn;
        u8 id;
        u8 offset;
    };
    const cap_case cases[] = {
        {probe_devfn, 0x01, probe_pm_at},
        {probe_devfn, 0x05, probe_msi_at},
        {probe_devfn, 0x10, probe_express_at},
        {probe_devfn, 0x11, 0},  // absent
        {0, 0x01, 0},            // the host bridge has no list
        {loop_devfn, 0x10, 0},   // a list that loops
    };
    run([&] {
        for (const cap_case& c : cases) {
            SCOPED_TRACE(testing::Message() << std::hex << "devfn " << c.devfn << " id " << int(c.id));
            EXPECT_EQ(pci_find_capability_raw(0, c.devfn, c.id), c.offset);
        }
        recording_function* loop = recorder(0, loop_devfn);
        // The table above has already walked this list once, so the counters are cleared to
        // measure a single walk.
        loop->byte_reads.assign(256, 0);
        EXPECT_EQ(pci_find_capability_raw(0, loop_devfn, 0x10), 0);
        // The walk gives up after 48 entries. The 192 bytes behind the 64-byte header hold at most
        // 48 capabilities of four bytes, so a longer walk must be going round in a loop.
        EXPECT_EQ(loop->byte_reads[0x40], 48u);

        zuv_pci_dev* pdev = zuv_pci_dev_create(0, probe_devfn);
        // The same search through the other two entry points, one given a record and one given a
        // bus and devfn.
        EXPECT_EQ(pci_find_capability(pdev, 0x05), probe_msi_at);
        EXPECT_EQ(pci_bus_find_capability(pdev->bus, probe_devfn, 0x10), probe_express_at);
    });
}

TEST_F(PciView, ConfigurationAccessStaysInsideTheSpace)
{
    // A refused read still stores a value: all ones in the width of the access, as a read that no
    // device answers would give.
    struct access_case {
        const char* what;
        int where;
        int size;
        int result;
        u32 value;
    };
    // An access is valid if where + size is at most 256: 252 + 4 just fits and 253 + 4 does not.
    // The odd size 3 at 253 would end exactly at 256, but it is widened to four bytes first and so
    // is refused.
    const access_case cases[] = {
        {"id dword", 0, 4, 0, 0x1234abcd},
        {"last dword", 252, 4, 0, 0},
        {"last byte", 255, 1, 0, 0},
        {"dword across the end", 253, 4, 0x87, 0xffffffff},
        {"word across the end", 255, 2, 0x87, 0xffff},
        {"negative", -1, 1, 0x87, 0xff},
        {"past the end", 256, 1, 0x87, 0xff},
        {"odd size is a dword", 253, 3, 0x87, 0xffffffff},
    };
    run([&] {
        zuv_pci_dev* pdev = zuv_pci_dev_create(0, probe_devfn);
        ASSERT_NE(pdev, nullptr);
        for (const access_case& c : cases) {
            SCOPED_TRACE(c.what);
            // A pattern that no row expects, so a call that leaves its output untouched is caught.
            u32 value = 0x5a5a5a5a;
            // The byte and word rows go through typed accessors, and their results are widened
            // without sign, which is why a refused byte compares as 0xff.
            if (c.size == 1) {
                u8 v;
                EXPECT_EQ(pci_cfg_read_u8(pdev, c.where, &v), c.result);
                value = v;
            } else if (c.size == 2) {
                u16 v;
                EXPECT_EQ(pci_bus_read_u16(pdev->bus, probe_devfn, c.where, &v), c.result);
                value = v;
            } else {
                EXPECT_EQ(pci_bus_config_read(pdev->bus, probe_devfn, c.where, c.size, &value), c.result);
            }
            EXPECT_EQ(value, c.value);
        }
        // 254 + 4 = 258 runs past the end, so writes obey the same limit as reads.
        EXPECT_EQ(pci_cfg_write_u32(pdev, 254, 0), 0x87);
        EXPECT_EQ(pci_cfg_write_u8(pdev, 0x3c, 9), 0);
        // Read back by bus and devfn instead of through the record, so the check does not depend
        // on the accessor under test.
        EXPECT_EQ(PciRead8(0, probe_devfn, 0x3c), 9);
        EXPECT_EQ(pdev->bus->ops->read, pci_host_config_read);
    });
}

TEST_F(PciView, LookupsWalkInBusOrder)
{
    run([&] {
        // Created out of order: the walk still goes by bus number.
        ASSERT_NE(zuv_pci_dev_create(0, bridge_devfn), nullptr);
        // Looking up a slot that has no record yet creates one, here on bus 1 before most of bus 0
        // is known.
        ASSERT_NE(pci_dev_get_by_slot(0, 1, narrow_devfn), nullptr);
        ASSERT_NE(zuv_pci_dev_create(0, probe_devfn), nullptr);
        ASSERT_NE(zuv_pci_dev_create(0, far_devfn), nullptr);
        zuv_pci_dev* host = pci_dev_get_by_slot(0, 0, 0);
        ASSERT_NE(host, nullptr);

        std::vector<std::string> walk;
        for (zuv_pci_dev* d = pci_dev_next(nullptr); d; d = pci_dev_next(d))
            walk.push_back(name_of(d));
        // Within a bus the order is that of creation, not of devfn: 0:0.0 was created after 0:4.0
        // and follows it. 1:1.0 was created second but comes last because its bus does.
        EXPECT_EQ(walk, (std::vector<std::string>{"0000:00:01.0", "0000:00:03.0", "0000:00:04.0", "0000:00:00.0",
                                                  "0000:01:01.0"}));

        EXPECT_EQ(pci_dev_get_by_slot(0, 0, 0), host);
        // These lookups fail for different reasons: a domain other than 0, then a bus number that
        // does not fit in eight bits.
        EXPECT_EQ(pci_dev_get_by_slot(1, 0, 0), nullptr);
        EXPECT_EQ(pci_dev_get_by_slot(0, 256, 0), nullptr);
        EXPECT_EQ(pci_dev_get_by_slot(0, 0, 7 << 3), nullptr);  // nothing answers
        EXPECT_EQ(pci_dev_lookup(0, 7 << 3), nullptr);

        zuv_pci_dev* first = pci_dev_find_by_id(0xabcd, pci_any_id, nullptr);
        EXPECT_EQ(name_of(first), "0000:00:03.0");
        // The search resumes behind the record passed in, so feeding each result back visits every
        // match once.
        EXPECT_EQ(name_of(pci_dev_find_by_id(0xabcd, pci_any_id, first)), "0000:00:04.0");
        EXPECT_EQ(name_of(pci_dev_find_by_id(pci_any_id, 0x7001, nullptr)), "0000:01:01.0");
        EXPECT_EQ(pci_dev_find_first(0xabcd, 0x9999), nullptr);
        EXPECT_EQ(pci_dev_find_by_class(0x060000, nullptr), host);
        // The host bridge is the only record of its class, so resuming behind it finds nothing.
        EXPECT_EQ(pci_dev_find_by_class(0x060000, host), nullptr);

        // The columns are vendor, device, subsystem vendor, subsystem device, class, class mask
        // and driver data. A class mask of 0 accepts any class, and the all-zero row ends the
        // table.
        const pci_id_row table[] = {
            {0xabcd, 0x4321, pci_any_id, pci_any_id, 0, 0, 1, 0},
            {pci_any_id, pci_any_id, pci_any_id, pci_any_id, 0x048000, 0xffffff, 2, 0},
            {pci_any_id, pci_any_id, 0x5678, pci_any_id, 0, 0, 3, 0},
            {},
            {pci_any_id, pci_any_id, pci_any_id, pci_any_id, 0, 0, 4, 0},  // after the end
        };
        EXPECT_EQ(pci_id_table_match(table, pci_dev_lookup(0, far_devfn))->driver_data, 1u);
        // The probe fits the second row by class and the third by subsystem vendor; the first
        // match wins, so the answer is 2.
        EXPECT_EQ(pci_id_table_match(table, pci_dev_lookup(0, probe_devfn))->driver_data, 2u);
        // The row behind the end would match any device, so null proves that the search stopped at
        // the empty row.
        EXPECT_EQ(pci_id_table_match(table, host), nullptr);
        EXPECT_EQ(pci_any_device_matches(table), 1);
        // Starting at the empty row gives an empty table, which matches nothing.
        EXPECT_EQ(pci_any_device_matches(table + 3), 0);
    });
}

TEST_F(PciView, ABridgeParentsTheDevicesOfItsBus)
{
    run([&] {
        // A device found before its bridge gets the parent when the bridge comes.
        zuv_pci_dev* early = zuv_pci_dev_create(1, narrow_devfn);
        ASSERT_NE(early, nullptr);
        // Bus 1 already exists for this record, but no bridge has claimed it yet, so there is no
        // parent to name.
        EXPECT_EQ(early->dev.parent, nullptr);
        zuv_pci_dev* bridge = zuv_pci_dev_create(0, bridge_devfn);
        ASSERT_NE(bridge, nullptr);
        zuv_pci_dev* late = zuv_pci_dev_create(1, wide_devfn);
        ASSERT_NE(late, nullptr);

        zuv_pci_bus* bus1 = zuv_pci_bus_lookup(1);
        ASSERT_NE(bus1, nullptr);
        EXPECT_EQ(bridge->subordinate, bus1);
        EXPECT_EQ(bus1->self, bridge);
        EXPECT_EQ(bus1->parent, zuv_pci_bus_lookup(0));
        EXPECT_EQ(bus1->primary, 0);
        // Creating the bridge went back over the devices already on its secondary bus; the late
        // device got the same parent at its own creation.
        EXPECT_EQ(early->dev.parent, &bridge->dev);
        EXPECT_EQ(late->dev.parent, &bridge->dev);
        EXPECT_EQ(bridge->resource[0].flags, 0u);
    });
}

TEST_F(PciView, ReadRequestSizesAreWrittenAsAPowerOfTwoField)
{
    struct size_case {
        u32 size;
        int result;
        u32 now;  // the read request size afterwards
    };
    // Accepted sizes are powers of two from 128 to 4096, stored as n in 128 << n: 512 is 2 and
    // 4096 is 5. 384 lies in range but is no power of two, while 64 and 8192 are just outside.
    const size_case cases[] = {
        {512, 0, 512}, {128, 0, 128}, {4096, 0, 4096}, {384, -EINVAL, 4096},
        {64, -EINVAL, 4096}, {8192, -EINVAL, 4096}, {0, -EINVAL, 4096},
    };
    run([&] {
        zuv_pci_dev* pdev = zuv_pci_dev_create(0, probe_devfn);
        ASSERT_NE(pdev, nullptr);
        EXPECT_EQ(pcie_max_payload(pdev), 256u);
        for (const size_case& c : cases) {
            SCOPED_TRACE(c.size);
            // Each row starts from 4096 again, so a refused size must leave exactly that value
            // behind.
            PciWrite16(0, probe_devfn, probe_express_at + 8, probe_devctl);
            EXPECT_EQ(pcie_set_read_request_size(pdev, c.size), c.result);
            EXPECT_EQ(pcie_read_request_size(pdev), c.now);
            // Only bits 12-14 change.
            EXPECT_EQ(PciRead16(0, probe_devfn, probe_express_at + 8) & 0x8fff, probe_devctl & 0x8fff);
        }
        // Starting from 0 exposes the whole word: after the call nothing but the 2 in bits 12-14
        // may be set.
        PciWrite16(0, probe_devfn, probe_express_at + 8, 0);
        ASSERT_EQ(pcie_set_read_request_size(pdev, 512), 0);
        EXPECT_EQ(PciRead16(0, probe_devfn, probe_express_at + 8), 2 << 12);

        zuv_pci_dev* host = zuv_pci_dev_create(0, 0);
        // The host bridge has no PCI Express capability, so even a valid size is refused.
        EXPECT_EQ(pcie_set_read_request_size(host, 512), -EINVAL);
    });
}

TEST_F(PciView, AVersionOneCapabilityEndsAtTheLinkStatus)
{
    run([&] {
        zuv_pci_dev* v1 = zuv_pci_dev_create(0, v1_devfn);
        ASSERT_NE(v1, nullptr);
        // Both outputs start as all ones, so the zeros below must have been stored by the calls.
        u16 word = 0xffff;
        u32 dword = 0xffffffff;
        // A register that the version lacks is no error: the read succeeds and gives 0, although
        // the bytes there hold 0x1234.
        EXPECT_EQ(pcie_cap_read_u16(v1, 0x2c, &word), 0);
        EXPECT_EQ(word, 0);
        EXPECT_EQ(pcie_cap_read_u32(v1, 0x2c, &dword), 0);
        EXPECT_EQ(dword, 0u);
        EXPECT_EQ(pcie_cap_read_u16(v1, 0x12, &word), 0);
        EXPECT_EQ(word, link(2, 4));
        // The write also reports success but is dropped. The register at 0x30 is writable in the
        // fixture, so the 0 read back shows that nothing reached it.
        EXPECT_EQ(pcie_cap_write_u16(v1, 0x30, 0xbeef), 0);
        EXPECT_EQ(PciRead16(0, v1_devfn, v1_express_at + 0x30), 0);
        // The arguments are the bits to clear and then the bits to set: nothing is cleared from 0,
        // and 0x0040 is added.
        EXPECT_EQ(pcie_cap_update_u16(v1, 0x10, 0, 0x0040), 0);
        EXPECT_EQ(PciRead16(0, v1_devfn, v1_express_at + 0x10), 0x0040);

        // Link capabilities 2 reads 0 here, so the older register speaks.
        EXPECT_EQ(pcie_link_speed_cap(v1), pci_speed_5gt);
        EXPECT_EQ(pcie_link_width_cap(v1), 4);

        zuv_pci_dev* v2 = zuv_pci_dev_create(0, probe_devfn);
        // The highest bit of 0x0e is bit 3, which stands for 8 GT/s. The width comes from the
        // older register, which is 0 on the probe, hence unknown.
        EXPECT_EQ(pcie_link_speed_cap(v2), pci_speed_8gt);
        EXPECT_EQ(pcie_link_width_cap(v2), pcie_width_unknown);

        zuv_pci_dev* host = zuv_pci_dev_create(0, 0);
        word = 0x1111;
        EXPECT_EQ(pcie_cap_read_u16(host, 0x08, &word), -EINVAL);
        // Unlike the version-1 case this is a failure, yet the output is still set to 0, so a
        // caller that ignores the result sees no stale data.
        EXPECT_EQ(word, 0);
        EXPECT_EQ(pcie_cap_write_u32(host, 0x08, 1), -EINVAL);
    });
}

TEST_F(PciView, LinkBandwidthIsTheNarrowestLinkUpToTheRoot)
{
    struct bandwidth_case {
        u32 devfn;
        u32 bandwidth;
        u32 limiting_devfn;
        u32 limiting_bus;
        u8 speed;
        u8 width;
    };
    // Bandwidth is in Mb/s after line coding. At 8 GT/s a lane carries 8000 * 128 / 130, cut to
    // 7876, so x4 gives 31504 against 126016 for x16. At 2.5 GT/s the 8b/10b code leaves 2000 for
    // one lane.
    const bandwidth_case cases[] = {
        {wide_devfn, 4 * 7876, bridge_devfn, 0, pci_speed_8gt, 4},  // the bridge's x4 link limits
        {narrow_devfn, 2000, narrow_devfn, 1, pci_speed_2_5gt, 1},  // its own x1 link limits
    };
    run([&] {
        // The walk towards the root follows parents, so the bridge needs a record; without it the
        // x16 device would be judged by its own link alone.
        ASSERT_NE(zuv_pci_dev_create(0, bridge_devfn), nullptr);
        for (const bandwidth_case& c : cases) {
            SCOPED_TRACE(c.devfn);
            zuv_pci_dev* pdev = zuv_pci_dev_create(1, c.devfn);
            ASSERT_NE(pdev, nullptr);
            zuv_pci_dev* limiting = nullptr;
            u8 speed = 0, width = 0;
            EXPECT_EQ(pcie_link_bandwidth(pdev, &limiting, &speed, &width), c.bandwidth);
            EXPECT_EQ(limiting, pci_dev_lookup(c.limiting_bus, c.limiting_devfn));
            EXPECT_EQ(speed, c.speed);
            EXPECT_EQ(width, c.width);
        }
        // Without PCI Express nothing is known.
        u8 speed = 0, width = 0;
        // The host bridge also shows that the limiting device may be passed as null when the
        // caller does not want it.
        EXPECT_EQ(pcie_link_bandwidth(zuv_pci_dev_create(0, 0), nullptr, &speed, &width), 0u);
        EXPECT_EQ(speed, pci_speed_unknown);
        EXPECT_EQ(width, pcie_width_unknown);
    });
}

TEST_F(PciView, RestoreWritesBackOnlyTheChangedWordsFromTheTopDown)
{
    recording_function* f = recorder(0, probe_devfn);
    run([&] {
        zuv_pci_dev* pdev = zuv_pci_dev_create(0, probe_devfn);
        ASSERT_NE(pdev, nullptr);
        // A nonzero link control value before the save lets its return be told apart from a
        // register that was merely left at 0.
        PciWrite16(0, probe_devfn, probe_express_at + 0x10, 0x0003);
        ASSERT_EQ(pci_dev_save_state(pdev), 0);
        // Read after the save and before any change, these two are the dwords that the saved copy
        // holds.
        u32 bar0 = PciRead32(0, probe_devfn, 0x10);
        u32 line = PciRead32(0, probe_devfn, 0x3c);

        PciWrite32(0, probe_devfn, 0x10, 0xa0000000);
        PciWrite8(0, probe_devfn, 0x3c, 5);
        PciWrite16(0, probe_devfn, probe_express_at + 0x08, 0x1000);
        PciWrite16(0, probe_devfn, probe_express_at + 0x10, 0);
        // Drops the writes made by record creation and by the test itself, so that only those of
        // the restore are compared.
        f->writes.clear();

        pci_dev_restore_state(pdev);
        const u32 cap = probe_express_at;
        // The four PCI Express control words go first and are written even if unchanged, as the
        // two zeros show. The header dwords follow from high to low, and only those that differ:
        // 0x3c, then 0x10. A one-byte change at 0x3c rewrites its whole dword.
        EXPECT_EQ(f->writes, (std::vector<cfg_write>{
                                 {cap + 0x08, 2, probe_devctl},
                                 {cap + 0x10, 2, 0x0003},
                                 {cap + 0x28, 2, 0},
                                 {cap + 0x30, 2, 0},
                                 {0x3c, 4, line},
                                 {0x10, 4, bar0},
                             }));
        EXPECT_EQ(PciRead32(0, probe_devfn, 0x10), bar0);
        EXPECT_EQ(PciRead16(0, probe_devfn, cap + 0x08), probe_devctl);

        // Restoring is once per save.
        f->writes.clear();
        pci_dev_restore_state(pdev);
        EXPECT_TRUE(f->writes.empty());
    });
}

TEST_F(PciView, ASavedCopyComesBackLater)
{
    run([&] {
        zuv_pci_dev* pdev = zuv_pci_dev_create(0, probe_devfn);
        ASSERT_NE(pdev, nullptr);
        EXPECT_EQ(pci_saved_state_store(pdev), nullptr);  // nothing saved yet
        ASSERT_EQ(pci_dev_save_state(pdev), 0);
        // The copy is separate from the state in the record, so it outlives the restore below,
        // which uses that state up.
        pci_saved_state* copy = pci_saved_state_store(pdev);
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(copy->config_space[0], 0x1234abcdu);
        EXPECT_EQ(copy->pcie[0], probe_devctl);
        // With the record's own state spent, the second restore can only work from the copy loaded
        // back into it.
        pci_dev_restore_state(pdev);

        PciWrite8(0, probe_devfn, 0x3c, 3);
        // The call takes the address of the pointer and clears it, so the caller cannot use the
        // copy after it has been given up.
        ASSERT_EQ(pci_saved_state_load_free(pdev, &copy), 0);
        EXPECT_EQ(copy, nullptr);
        pci_dev_restore_state(pdev);
        // The interrupt line is 10 again, the value from set_interrupt in make_probe, and not the
        // 3 written after the save.
        EXPECT_EQ(PciRead8(0, probe_devfn, 0x3c), 10);
        // Loading null succeeds but leaves nothing to restore, so the record stays marked as not
        // saved.
        EXPECT_EQ(pci_saved_state_load(pdev, nullptr), 0);
        EXPECT_FALSE(pdev->state_saved);
    });
}
