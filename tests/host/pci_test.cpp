// Host contract: configuration space as hardware answers it, BAR sizing,
// decoding and routing, capabilities, the host's device list, the PC's
// standard functions and the built-in machines.
#include "support/sim_test.h"

#include "host/machines.h"
#include "host/memory.h"
#include "host/pci.h"

#include <quarnevel/host.h>
#include <vantu/cpu.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <vector>

using sim::pci_function;
using bar = pci_function::bar_desc;
using kind = pci_function::bar_kind;

namespace {

// A devfn packs the device number into bits 3-7 and the function number into bits 0-2, so 3 << 3 =
// 0x18 is device 3, function 0. It has to match the (bus, device, function) arguments given to the
// pci_function constructor in make_probe().
constexpr vmod::u32 probe_devfn = 3 << 3;  // 0:3.0
constexpr vmod::u32 far_devfn = 4 << 3;    // 0:4.0
// No fixture or machine checked here may place a function at device 5, since the all-ones tests
// depend on this slot being empty.
constexpr vmod::u32 absent_devfn = 5 << 3;
constexpr vmod::u32 display_devfn = 2 << 3;
constexpr vmod::u32 isa_devfn = 31 << 3;

// A function with one BAR of each kind, a ROM and a capability.
std::shared_ptr<pci_function> make_probe()
{
    auto f = std::make_shared<pci_function>(0, 3, 0);
    // The first two ids are vendor and device, and the last two are subsystem vendor and
    // subsystem. The dword at 0x00 therefore reads 0x1234abcd and the one at 0x2C reads
    // 0x9abc5678.
    f->set_ids(0xabcd, 0x1234, 0x5678, 0x9abc);
    f->set_class(0x048000, 7);
    f->set_bar(0, bar{kind::mem32, 4096, false, 0xf8000000});
    f->set_bar(1, bar{kind::io, 256, false, 0xe000});
    // A 64-bit BAR takes two register slots: index 2 holds the low half at 0x18 and the high half
    // sits at 0x1C. Index 3 must stay unused, which is why the next BAR is number 4.
    f->set_bar(2, bar{kind::mem64, 256u << 20, true, 0xd0000000});
    f->set_bar(4, bar{kind::mem32, 16u << 20, true, 0xc0000000});
    f->set_bar(5, bar{kind::io, 4, false, 0xe100});
    // The image is deliberately not a power of two. Its BAR decodes 4096 bytes, leaving bytes
    // 3000-4095 inside the window but past the image.
    f->set_rom(std::vector<vmod::u8>(3000, 0x5a), 0xf9000000);
    f->set_interrupt(10, 1);
    f->add_capability(sim::pci_cap_msi, std::vector<vmod::u8>(8));
    // The last argument is the mask of writable bits. Writing all ones changes only bits 8-15,
    // turning 0x12345678 into 0x1234ff78.
    f->set_config(0x60, 4, 0x12345678, 0x0000ff00);
    f->set_command(sim::pci_cmd_io | sim::pci_cmd_memory);
    return f;
}

// A PCI Express function whose 64-bit BAR the firmware put above 4 GB.
std::shared_ptr<pci_function> make_far()
{
    auto f = std::make_shared<pci_function>(0, 4, 0);
    f->set_ids(0xabcd, 0x4321);
    f->set_class(0x038000, 1);
    // The base 16 GB is 0x4_0000_0000, so the low register holds only the type bits (0x0000000c)
    // and the high one holds 4. A host that ignored the high half would place this BAR at address
    // 0.
    f->set_bar(0, bar{kind::mem64, 8ull << 30, true, 16ull << 30});
    // The Express capability is what enlarges this function's configuration space from 256 to 4096
    // bytes; the probe lacks one and so keeps the short space.
    f->add_capability(sim::pci_cap_express, std::vector<vmod::u8>(0x3a));
    f->set_command(sim::pci_cmd_memory);
    return f;
}

class PciBus : public SimTest {
protected:
    // Each call builds new function objects, so a BAR moved or a command bit cleared through one
    // configuration does not carry over into the next.
    sim::machine_config config() override
    {
        sim::machine_config cfg;
        cfg.pci = {sim::make_host_bridge(0x5904), make_probe(), make_far()};
        return cfg;
    }
    sim::pci_bus& bus() { return machine().pci(); }
    pci_function* probe() { return bus().find(0, probe_devfn); }
};

class Laptop : public SimTest {
protected:
    sim::machine_config config() override { return *sim::named_machine("laptop"); }
};

// Walks the capability list the way a driver does, collecting (id, offset).
std::vector<std::pair<vmod::u8, vmod::u8>> walk_capabilities(vmod::u32 devfn)
{
    std::vector<std::pair<vmod::u8, vmod::u8>> caps;
    // Bit 4 of the status register says whether a capability list exists. Without it the pointer
    // at 0x34 has no meaning, so the walk returns an empty list before reading it.
    if (!(PciRead16(0, devfn, 0x06) & 0x10))
        return caps;
    // A next pointer below 0x40 ends the list, normally 0. The limit of 48 is the number of dword
    // slots between 0x40 and 0xFF (192 / 4), so a looping chain also ends. An absent function
    // needs that limit too: its status reads all ones, and so does each pointer after it.
    for (vmod::u8 at = PciRead8(0, devfn, 0x34); at >= 0x40 && caps.size() < 48; at = PciRead8(0, devfn, at + 1))
        caps.emplace_back(PciRead8(0, devfn, at), at);
    return caps;
}

}  // namespace

TEST_F(PciBus, BarSizingReadsBackTheSizeMaskAndTheAddressRestores)
{
    struct {
        // Each row follows a driver's sizing sequence: read the register, write ones, read the
        // mask, write the old value back. Address bits below the size stay zero and the type bits
        // stay fixed, so a 16 MB prefetchable BAR gives 0xff000008. The 8 GB BAR keeps no writable
        // bits in its low half; its size shows only in the high half, as 0xfffffffe.
        vmod::u32 devfn, reg, sizing_write, original, mask;
    } cases[] = {
        {probe_devfn, 0x10, ~0u, 0xf8000000, 0xfffff000},  // 4 KB memory
        {probe_devfn, 0x14, ~0u, 0x0000e001, 0xffffff01},  // 256-byte I/O
        {probe_devfn, 0x18, ~0u, 0xd000000c, 0xf000000c},  // 256 MB 64-bit prefetchable, low half
        {probe_devfn, 0x1c, ~0u, 0x00000000, 0xffffffff},  // its high half
        {probe_devfn, 0x20, ~0u, 0xc0000008, 0xff000008},  // 16 MB prefetchable
        {probe_devfn, 0x24, ~0u, 0x0000e101, 0xfffffffd},  // 4-byte I/O
        {probe_devfn, 0x30, 0xfffff800, 0xf9000000, 0xfffff000},  // 3000-byte ROM: 4 KB
        {probe_devfn, 0x30, ~0u, 0xf9000000, 0xfffff001},         // the enable bit is writable
        {far_devfn, 0x10, ~0u, 0x0000000c, 0x0000000c},   // 8 GB above 4 GB, low half
        {far_devfn, 0x14, ~0u, 0x00000004, 0xfffffffe},   // high half
        {far_devfn, 0x30, 0xfffff800, 0, 0},              // no ROM
        {0, 0x10, ~0u, 0, 0},                             // host bridge: no BAR
    };
    run([&] {
        for (auto& c : cases) {
            SCOPED_TRACE(testing::Message() << std::hex << "devfn " << c.devfn << " reg " << c.reg);
            EXPECT_EQ(PciRead32(0, c.devfn, c.reg), c.original);
            // The ROM row that writes 0xfffff800 leaves bit 0 clear, sizing the BAR without
            // enabling it. Writing ~0u also sets the enable bit, hence 0xfffff001 on the next row.
            PciWrite32(0, c.devfn, c.reg, c.sizing_write);
            EXPECT_EQ(PciRead32(0, c.devfn, c.reg), c.mask);
            // The restore matters to later rows as well, because the ROM register appears twice
            // and the second row expects to find the original value.
            PciWrite32(0, c.devfn, c.reg, c.original);
            EXPECT_EQ(PciRead32(0, c.devfn, c.reg), c.original);
        }
    });
    // Beyond the register values, this checks that the decoded addresses survived sizing,
    // including the one assembled from both halves of a 64-bit BAR.
    EXPECT_EQ(probe()->bar_address(2), 0xd0000000u);
    EXPECT_EQ(bus().find(0, far_devfn)->bar_address(0), 16ull << 30);
}

TEST_F(PciBus, OnlyWritableBitsOfARegisterChange)
{
    struct {
        vmod::u32 reg;
        unsigned size;
        // The expected value combines the old read-only bits with the written writable ones. For
        // the command register, writing 0xffff keeps only bits 0, 1, 2 and 10, which is 0x0407.
        vmod::u32 write, expect;
    } cases[] = {
        {0x00, 4, 0, 0x1234abcd},        // ids
        {0x04, 2, 0xffff, 0x0407},       // command: I/O, memory, bus master, interrupt disable
        {0x06, 2, 0xffff, 0x0010},       // status: capability list, nothing writable
        {0x08, 4, 0, 0x04800007},        // class and revision
        {0x0e, 1, 0xff, 0x00},           // header type
        {0x2c, 4, 0, 0x9abc5678},        // subsystem ids
        {0x3c, 1, 0x42, 0x42},           // interrupt line
        {0x3d, 1, 0xff, 0x01},           // interrupt pin
        {0x60, 4, 0xffffffff, 0x1234ff78},  // a register with a writable byte
        {0xf0, 4, 0xffffffff, 0},        // nothing configured there
    };
    run([&] {
        for (auto& c : cases) {
            SCOPED_TRACE(testing::Message() << std::hex << "reg " << c.reg);
            if (c.size == 1)
                PciWrite8(0, probe_devfn, c.reg, static_cast<vmod::u8>(c.write));
            else if (c.size == 2)
                PciWrite16(0, probe_devfn, c.reg, static_cast<vmod::u16>(c.write));
            else
                PciWrite32(0, probe_devfn, c.reg, c.write);
            vmod::u32 got = c.size == 1 ? PciRead8(0, probe_devfn, c.reg)
                          : c.size == 2 ? PciRead16(0, probe_devfn, c.reg)
                                        : PciRead32(0, probe_devfn, c.reg);
            EXPECT_EQ(got, c.expect);
        }
    });
}

TEST_F(PciBus, AccessesOfAnyWidthAndAlignmentSeeTheSameBytes)
{
    run([&] {
        // Registers are little-endian bytes: offsets 0-3 hold cd ab 34 12, so a word read at
        // offset 1 gives 0x34ab. The host must not round an odd offset down.
        EXPECT_EQ(PciRead16(0, probe_devfn, 0x01), 0x34abu);
        EXPECT_EQ(PciRead32(0, probe_devfn, 0x02), 0x00031234u);  // device id, command
        EXPECT_EQ(PciRead8(0, probe_devfn, 0x0b), 0x04u);
        // The bytes from 0x3F are 00, then the capability id 05, a next pointer of 00 because it
        // is the only capability, and a control byte of 00.
        EXPECT_EQ(PciRead32(0, probe_devfn, 0x3f), 0x00000500u);  // into the MSI capability at 0x40

        // A byte write into a BAR changes only the address bits it covers.
        PciWrite8(0, probe_devfn, 0x11, 0xff);
        EXPECT_EQ(PciRead32(0, probe_devfn, 0x10), 0xf800f000u);
        // This write covers bits 16-31 alone, so the 0xf000 left by the byte write before it must
        // still be there afterwards.
        PciWrite16(0, probe_devfn, 0x12, 0xf810);
        EXPECT_EQ(PciRead32(0, probe_devfn, 0x10), 0xf810f000u);
        PciWrite32(0, probe_devfn, 0x10, 0xf8000000);
    });
}

TEST_F(PciBus, ReadsBeyondTheSpaceOrOfAbsentFunctionsAreAllOnes)
{
    struct {
        vmod::u32 bus, devfn, reg;
        unsigned size;
        // Bytes beyond the space read as 0xff one by one, so a dword at 0xFE gets two real zero
        // bytes and two of ones: 0xffff0000. At register 0xffffffff the later bytes must not wrap
        // to offset 0, which would expose the ids as 0x21abcdff.
        vmod::u32 expect;
    } cases[] = {
        {0, probe_devfn, 0x100, 4, 0xffffffff},    // no extended space without PCI Express
        {0, probe_devfn, 0xfe, 4, 0xffff0000},     // straddles the end
        {0, probe_devfn, 0xfff, 1, 0xff},
        {0, far_devfn, 0x100, 4, 0},               // extended space, nothing configured
        {0, far_devfn, 0xffc, 4, 0},
        {0, far_devfn, 0xffe, 4, 0xffff0000},
        {0, far_devfn, 0x1000, 2, 0xffff},
        {0, far_devfn, 0xffffffff, 4, 0xffffffff},
        {0, absent_devfn, 0, 1, 0xff},
        {0, absent_devfn, 0, 2, 0xffff},
        {0, absent_devfn, 0, 4, 0xffffffff},
        {1, probe_devfn, 0, 4, 0xffffffff},        // another bus
        {256, probe_devfn, 0, 4, 0xffffffff},      // the host masks nothing
        {0, 256 + probe_devfn, 0, 4, 0xffffffff},
    };
    run([&] {
        for (auto& c : cases) {
            SCOPED_TRACE(testing::Message() << std::hex << c.bus << ":" << c.devfn << " reg " << c.reg);
            // Writes there go nowhere.
            PciWrite32(c.bus, c.devfn, c.reg, 0);
            vmod::u32 got = c.size == 1 ? PciRead8(c.bus, c.devfn, c.reg)
                          : c.size == 2 ? PciRead16(c.bus, c.devfn, c.reg)
                                        : PciRead32(c.bus, c.devfn, c.reg);
            EXPECT_EQ(got, c.expect);
        }
        // The probe's vendor id is read once more after all the stray writes, confirming that they
        // left the function answering.
        EXPECT_EQ(PciRead16(0, probe_devfn, 0x00), 0xabcdu);
    });
}

TEST_F(PciBus, DecodeBitsAndBarAddressesDecideRouting)
{
    using hit = std::pair<int, sim::u64>;
    // The helper reduces a route to (BAR index, offset), with index -1 for no match. It drops the
    // function, so equal indexes on the probe and the far function look the same here.
    auto routed = [&](sim::u64 phys) -> hit {
        auto r = bus().route_memory(phys);
        return r ? hit(r->bar, r->offset) : hit(-1, 0);
    };
    auto port = [&](vmod::u16 p) -> hit {
        auto r = bus().route_port(p);
        return r ? hit(r->bar, r->offset) : hit(-1, 0);
    };
    const hit miss{-1, 0};

    EXPECT_EQ(routed(0xf8000010), hit(0, 0x10));
    EXPECT_EQ(routed(0xf8000fff), hit(0, 0xfff));
    EXPECT_EQ(routed(0xf8001000), miss);
    // The last byte of the 256 MB window at 0xd0000000 must still hit, at offset size - 1.
    EXPECT_EQ(routed(0xdfffffff), hit(2, 0x0fffffff));
    // This BAR 0 belongs to the far function, not the probe. It needs the full 64-bit address,
    // since the low 32 bits alone would be 5.
    EXPECT_EQ(routed((16ull << 30) + 5), hit(0, 5));
    EXPECT_EQ(bus().route_memory(0xdfffffff)->fn, probe());
    EXPECT_EQ(port(0xe0ff), hit(1, 0xff));
    EXPECT_EQ(port(0xe103), hit(5, 3));
    EXPECT_EQ(port(0xe104), miss);
    EXPECT_EQ(routed(0xf9000000), miss);  // ROM not enabled

    run([&] {
        // A ROM answers only when both its own enable bit and the command register's memory bit
        // are set; the latter is already on. It is routed as BAR index 6, after the six ordinary
        // BARs.
        PciWrite32(0, probe_devfn, 0x30, 0xf9000001);
        EXPECT_EQ(routed(0xf9000fff), hit(6, 0xfff));

        PciWrite32(0, probe_devfn, 0x10, 0xf8100000);  // move BAR 0
        EXPECT_EQ(routed(0xf8000010), miss);
        EXPECT_EQ(routed(0xf8100010), hit(0, 0x10));

        // The write replaces the whole command word, so leaving out the memory bit turns off each
        // memory BAR and the ROM together, while the I/O BARs go on decoding.
        PciWrite16(0, probe_devfn, 0x04, sim::pci_cmd_io);  // memory decode off
        EXPECT_EQ(routed(0xf8100010), miss);
        EXPECT_EQ(routed(0xd0000000), miss);
        EXPECT_EQ(routed(0xf9000000), miss);
        EXPECT_EQ(probe()->bar_address(0), std::nullopt);
        EXPECT_EQ(port(0xe000), hit(1, 0));

        // Turning memory decoding back on must bring back the moved BAR 0 address and the ROM
        // enable bit. Decode bits gate the routing without clearing the BAR registers.
        PciWrite16(0, probe_devfn, 0x04, sim::pci_cmd_memory);  // I/O decode off
        EXPECT_EQ(port(0xe000), miss);
        EXPECT_EQ(routed(0xf8100010), hit(0, 0x10));
        EXPECT_EQ(routed(0xf9000000), hit(6, 0));
    });
}

TEST_F(PciBus, RomBarAnswersTheImageOnlyWhileEnabled)
{
    run([&] {
        // The mapping is made once, while the ROM is still disabled, and used throughout. Each
        // access must therefore be routed by the current register state and not by the state when
        // it was mapped.
        auto* rom = static_cast<volatile vmod::u8*>(MapIoMem(0xf9000000, 4096, vmod::host_pg_kernel_rw));
        ASSERT_NE(rom, nullptr);
        EXPECT_EQ(cpu_mmio_read32(rom), 0xffffffffu);
        PciWrite32(0, probe_devfn, 0x30, 0xf9000001);
        EXPECT_EQ(cpu_mmio_read32(rom), 0x5a5a5a5au);
        EXPECT_EQ(cpu_mmio_read8(rom + 2999), 0x5au);
        EXPECT_EQ(cpu_mmio_read8(rom + 3000), 0xffu);  // past the image, inside the BAR
        // Clearing bit 0 keeps the address, and the same mapping goes back to reading all ones.
        PciWrite32(0, probe_devfn, 0x30, 0xf9000000);
        EXPECT_EQ(cpu_mmio_read32(rom), 0xffffffffu);
    });
}

TEST(PciCapabilities, ChainFromThePointerAt0x34InTheOrderAdded)
{
    auto f = std::make_shared<pci_function>(0, 6, 0);
    // The vector is the capability body without its id and next bytes, so 5 bytes take 7 in total,
    // 0x40-0x46. The return value is the offset chosen.
    EXPECT_EQ(f->add_capability(0x09, std::vector<vmod::u8>(5)), 0x40);
    EXPECT_EQ(f->add_capability(0x05, std::vector<vmod::u8>(2)), 0x48);  // dword-aligned after 7 bytes
    // A nonzero last argument fixes the offset, for capabilities that real hardware has at a known
    // place.
    EXPECT_EQ(f->add_capability(0x01, std::vector<vmod::u8>(6), {}, 0xd0), 0xd0);
    EXPECT_EQ(f->config_space_size(), 256u);
    // Automatic placement continues after the latest capability (0xD0 + 8 = 0xD8) and does not go
    // back to fill the gap from 0x4C. Id 0x10 is PCI Express, so adding it also grows the
    // configuration space.
    EXPECT_EQ(f->add_capability(0x10, std::vector<vmod::u8>(4)), 0xd8);
    EXPECT_EQ(f->config_space_size(), 4096u);
    EXPECT_EQ(f->config_read(0x34, 1), 0x40u);
    EXPECT_EQ(f->config_read(0x41, 1), 0x48u);
    EXPECT_EQ(f->config_read(0x49, 1), 0xd0u);
    EXPECT_EQ(f->config_read(0xd1, 1), 0xd8u);
    // The last entry's next pointer is 0, which is the end marker that walk_capabilities() relies
    // on.
    EXPECT_EQ(f->config_read(0xd9, 1), 0x00u);
    EXPECT_EQ(f->config_read(0x06, 2) & sim::pci_status_cap_list, sim::pci_status_cap_list);

    // Each row breaks one rule. For example, 0xFC with a 4-byte body needs 6 bytes and would end
    // at 0x101, while 0x62 lies in free space and fails only on alignment.
    struct {
        vmod::u8 at;
        size_t body;
    } bad[] = {{0x44, 4}, {0x3c, 2}, {0xfc, 4}, {0x62, 2}};  // overlap, header, past 0xff, unaligned
    for (auto& b : bad)
        EXPECT_THROW(f->add_capability(0x09, std::vector<vmod::u8>(b.body), {}, b.at), std::invalid_argument) << int(b.at);
}

TEST_F(PciBus, HostListHoldsEveryFunctionInOrderAndIsCircular)
{
    run([&] {
        // The head is a list anchor and not a function, so the first real entry is head->next, and
        // a walk ends on coming back to the head.
        vmod::host_pci_entry* head = GetPCIList();
        ASSERT_NE(head, nullptr);
        struct {
            // The class code here is the 24-bit value without the revision: the probe's register
            // at 0x08 reads 0x04800007, while its entry holds 0x048000.
            vmod::u32 vendor_device, class_code;
            vmod::u8 devfn;
        } expect[] = {
            {0x59048086, 0x060000, 0},
            {0x1234abcd, 0x048000, probe_devfn},
            {0x4321abcd, 0x038000, far_devfn},
        };
        vmod::host_pci_entry* e = head;
        for (auto& x : expect) {
            vmod::host_pci_entry* next = vmod::host_ptr_as<vmod::host_pci_entry>(e->next);
            // Stopping here keeps a list that is too short from having its head checked as if it
            // were a function entry.
            ASSERT_NE(next, head);
            EXPECT_EQ(vmod::host_ptr_as<vmod::host_pci_entry>(next->prev), e);
            e = next;
            EXPECT_EQ(e->vendor_device, x.vendor_device);
            EXPECT_EQ(e->class_code, x.class_code);
            EXPECT_EQ(vmod::host_pci_base_class(e), x.class_code >> 16);
            EXPECT_EQ(e->devfn, x.devfn);
            EXPECT_EQ(e->bus, 0);
        }
        // Having consumed the three expected entries, the walk must be back at the head, which
        // rules out extra functions.
        EXPECT_EQ(vmod::host_ptr_as<vmod::host_pci_entry>(e->next), head);
        EXPECT_EQ(vmod::host_ptr_as<vmod::host_pci_entry>(head->prev), e);
        // The list lives in host kernel memory.
        EXPECT_GE(vmod::host_addr(head), vmod::host_kernel_base);
    });
}

TEST(PciHostList, EmptyMachineHasAHeadLinkingToItself)
{
    sim::machine m;
    auto r = m.run([&] {
        vmod::host_pci_entry* head = GetPCIList();
        ASSERT_NE(head, nullptr);
        // With no functions, the head still exists and points at itself both ways, so a loop that
        // runs until it meets the head again needs no special case for an empty machine.
        EXPECT_EQ(head->next, vmod::host_addr(head));
        EXPECT_EQ(head->prev, vmod::host_addr(head));
    });
    EXPECT_TRUE(r.ok) << r.failure;
    EXPECT_TRUE(m.host_errors().empty());
}

TEST(PciHostList, TwoFunctionsAtOneAddressAreRefusedWithoutLeavingAMachineBehind)
{
    sim::machine_config cfg;
    cfg.pci = {sim::make_host_bridge(0x5904), sim::make_host_bridge(0x5904)};
    // C++ does not run the destructor of an object whose constructor throws. The constructor
    // itself must therefore leave no current machine behind, or the one built below could not take
    // its place.
    EXPECT_THROW(sim::machine m(cfg), std::invalid_argument);
    EXPECT_EQ(sim::machine::current_or_null(), nullptr);
    sim::machine next;
    EXPECT_EQ(sim::machine::current_or_null(), &next);
}

// ---------------------------------------------------------------------------
// The laptop's functions, as a driver reads them.

TEST_F(Laptop, FunctionsPresentTheirFirmwareSetUp)
{
    // The dword at 0x08 is the class code shifted left by 8 plus the revision, so 0x03000002 is
    // class 0x030000, revision 2. BAR registers include their type bits, as in 0xe000000c.
    struct {
        vmod::u32 devfn, reg;
        unsigned size;
        vmod::u32 expect;
    } cases[] = {
        {0, 0x00, 4, 0x59048086},
        {0, 0x08, 4, 0x06000002},
        {0, 0x2c, 4, 0x224817aa},
        {display_devfn, 0x00, 4, 0x59168086},
        {display_devfn, 0x08, 4, 0x03000002},
        {display_devfn, 0x04, 2, 0x0007},      // the firmware drives the screen through it
        {display_devfn, 0x0e, 1, 0x00},
        {display_devfn, 0x10, 4, 0xf0000004},  // registers and GTT, 64-bit
        {display_devfn, 0x14, 4, 0},
        {display_devfn, 0x18, 4, 0xe000000c},  // aperture, 64-bit prefetchable
        {display_devfn, 0x1c, 4, 0},
        {display_devfn, 0x20, 4, 0x0000f001},
        {display_devfn, 0x24, 4, 0},
        {display_devfn, 0x30, 4, 0xf1000000},  // ROM, disabled
        {display_devfn, 0x3c, 1, 11},
        {display_devfn, 0x3d, 1, 1},
        {display_devfn, 0x72, 2, 0x0092},      // PCI Express version 2, integrated endpoint
        {isa_devfn, 0x00, 4, 0x9d588086},
        {isa_devfn, 0x08, 4, 0x06010021},
        {isa_devfn, 0x0e, 1, 0x80},
    };
    run([&] {
        for (auto& c : cases) {
            SCOPED_TRACE(testing::Message() << std::hex << "devfn " << c.devfn << " reg " << c.reg);
            vmod::u32 got = c.size == 1 ? PciRead8(0, c.devfn, c.reg)
                          : c.size == 2 ? PciRead16(0, c.devfn, c.reg)
                                        : PciRead32(0, c.devfn, c.reg);
            EXPECT_EQ(got, c.expect);
        }
        // The expected pairs are in chain order: 0x34 leads to 0x70, then 0xAC, then 0xD0.
        EXPECT_EQ(walk_capabilities(display_devfn),
                  (std::vector<std::pair<vmod::u8, vmod::u8>>{{0x10, 0x70}, {0x05, 0xac}, {0x01, 0xd0}}));
        EXPECT_TRUE(walk_capabilities(0).empty());
        EXPECT_EQ(PciRead32(0, display_devfn, 0x100), 0u);  // extended space of an Express function

        // MSI enable and the Express read request size are writable; the
        // capability ids and links are not.
        PciWrite16(0, display_devfn, 0xae, 0xffff);
        EXPECT_EQ(PciRead16(0, display_devfn, 0xae), 0x0001u);
        // Offset 0x78 is the Express capability at 0x70 plus 8, its device control word. Bits
        // 12-14 hold the read request size, and the value 2 means 128 << 2 = 512 bytes.
        PciWrite16(0, display_devfn, 0x78, 0x2000);
        EXPECT_EQ(PciRead16(0, display_devfn, 0x78), 0x2000u);
        // The word at 0x70 is the id 0x10 in the low byte and the next pointer 0xAC in the high
        // byte. If writing zero went through, the chain would be cut.
        PciWrite16(0, display_devfn, 0x70, 0);
        EXPECT_EQ(PciRead16(0, display_devfn, 0x70), 0xac10u);
    });
}

TEST_F(Laptop, StolenMemoryRegistersDescribeAReservedRangeBelowTheTopOfRam)
{
    // The stolen range is the last 64 MB of 1024 MB of RAM, so its base is 0x40000000 - 0x04000000
    // = 0x3c000000.
    constexpr vmod::u32 top = 1024u << 20, stolen = 64u << 20;
    vmod::u16 gmch = 0;
    vmod::u32 bdsm = 0;
    run([&] {
        gmch = PciRead16(0, display_devfn, 0x50);
        bdsm = PciRead32(0, display_devfn, 0x5c);
        PciWrite32(0, display_devfn, 0x5c, 0);  // locked
        EXPECT_EQ(PciRead32(0, display_devfn, 0x5c), bdsm);
        // For this display the size is held in its own word at 0x50, so the host bridge's word at
        // 0x52, used by older layouts, stays zero.
        EXPECT_EQ(PciRead16(0, 0, 0x52), 0u);
    });
    // Size in 32 MB units in bits 8-15; base in bits 20-31.
    EXPECT_EQ((gmch >> 8) * (32u << 20), stolen);
    EXPECT_EQ((gmch >> 6) & 3, 3);  // GTT stolen size field
    EXPECT_EQ(bdsm & 0xfff00000, top - stolen);
    // Every page of the range must be marked as taken, so that ordinary allocations cannot land in
    // memory the display owns. ASSERT stops at the first bad page instead of reporting up to 16384
    // of them.
    for (vmod::u32 p = top - stolen; p < top; p += 4096)
        ASSERT_TRUE(machine().mem().page_in_use(p)) << std::hex << p;
}

TEST(IntelStolen, RegistersFollowTheGenerationOfTheDevice)
{
    constexpr vmod::u32 mb = 1u << 20;
    constexpr vmod::u32 base = 0x3c000000;
    // Where the size code fills the high byte, it counts 32 MB units up to 0xEF and 4 MB steps
    // from 0xF0, so 60 MB is 0xF0 + 60 / 4 - 1 = 0xFE. Ivy Bridge and Haswell shift the code left
    // by 3, so 64 MB becomes 2 << 3 = 0x10. On Cherryview, code 0x17 means 36 MB and not the 32 MB
    // that 4 MB steps from 8 MB at 0x11 would suggest.
    struct {
        vmod::u16 device;
        vmod::u32 size;
        vmod::u16 gmch;  // whole word, other fields as the firmware leaves them
        bool base_at_c0;
    } cases[] = {
        {0x5916, 64 * mb, 0x02c0, false},   // Kaby Lake: 32 MB units
        {0x5916, 4 * mb, 0xf0c0, false},    // 4 MB steps from 0xF0
        {0x5916, 60 * mb, 0xfec0, false},
        {0x1916, 1024 * mb, 0x20c0, false},
        {0x0a84, 32 * mb, 0x01c0, false},   // Broxton, not Haswell
        {0x9a49, 64 * mb, 0x02c0, true},    // Tiger Lake: base at 0xC0
        {0x1616, 96 * mb, 0x03c0, false},   // Broadwell
        {0x0166, 64 * mb, 0x0210, false},   // Ivy Bridge: bits 3-7
        {0x0a16, 32 * mb, 0x0208, false},   // Haswell
        {0x22b0, 512 * mb, 0x0280, false},  // Cherryview: 32 MB units up to 0x10, a 4 MB GTT (bits 9:8)
        {0x22b0, 8 * mb, 0x0288, false},    //   field 0x11: 8 MB
        {0x22b0, 36 * mb, 0x02b8, false},   //   field 0x17: 36 MB
    };
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.device << " size " << c.size);
        // The host bridge id is the same for all rows, so any difference in layout can come only
        // from the display's device id.
        auto host = sim::make_host_bridge(0x5904);
        auto gpu = sim::make_intel_display(c.device);
        sim::set_intel_stolen(*host, *gpu, base, c.size);
        EXPECT_EQ(gpu->config_read(0x50, 2), c.gmch);
        // Bit 0 is the lock bit, which the 1 MB aligned base leaves free. The base must appear in
        // exactly one of 0x5C and 0xC0, with the other reading zero.
        EXPECT_EQ(gpu->config_read(0x5c, 4), c.base_at_c0 ? 0u : base | 1);
        EXPECT_EQ(gpu->config_read(0xc0, 4), c.base_at_c0 ? base | 1 : 0u);
        EXPECT_EQ(gpu->config_read(0xc4, 4), 0u);
        ASSERT_EQ(gpu->reserved_ram().size(), 1u);
        EXPECT_EQ(gpu->reserved_ram()[0], std::make_pair(sim::u64(base), sim::u64(c.size)));
    }

    // Sizes and bases that the registers cannot express must throw instead of being rounded. The
    // base field starts at bit 20, so an extra 4096 would be lost, and 1024 MB needs code 32 where
    // five bits stop at 31.
    struct {
        vmod::u16 device;
        vmod::u32 base, size;
    } refused[] = {
        {0x2562, base, 32 * mb},       // a layout the model does not write
        {0x5916, base, 6 * mb},        // not a step of the field
        {0x5916, base + 4096, 32 * mb},
        {0x0166, base, 1024 * mb},     // beyond the 5-bit field
    };
    for (auto& r : refused) {
        auto host = sim::make_host_bridge(0x5904);
        auto gpu = sim::make_intel_display(r.device);
        EXPECT_THROW(sim::set_intel_stolen(*host, *gpu, r.base, r.size), std::invalid_argument) << std::hex << r.device;
    }
}

TEST(IntelStolen, HostBridgeRegistersTakeTheGivenValues)
{
    auto host = sim::make_host_bridge(0x2582);
    auto gpu = sim::make_intel_display(0x2582);
    auto dram = std::make_shared<pci_function>(0, 0, 1);
    // Here the caller supplies raw register values, whereas set_intel_stolen() works them out from
    // a base and a size. The values all differ, so one written to the wrong register would show
    // up.
    sim::intel_stolen_registers r;
    r.host_ggc = 0x0070;
    r.host_toud = 0x3f80;
    r.host_esmramc = 0x05;
    r.host_tseg_91 = 0x03;
    r.host_drb_61 = 0x01;
    r.host_drb_63 = 0x20;
    r.dram_drb_43 = 0x10;
    // The DRAM registers live on a separate function, 0:0.1, passed as a plain pointer while the
    // local shared_ptr keeps it alive.
    sim::set_intel_stolen_registers(*host, *gpu, r, dram.get());
    EXPECT_EQ(host->config_read(0x52, 2), 0x0070u);
    EXPECT_EQ(host->config_read(0xc4, 2), 0x3f80u);
    EXPECT_EQ(host->config_read(0x9e, 1), 0x05u);
    EXPECT_EQ(host->config_read(0x91, 1), 0x03u);
    EXPECT_EQ(host->config_read(0x61, 1), 0x01u);
    EXPECT_EQ(host->config_read(0x63, 1), 0x20u);
    EXPECT_EQ(dram->config_read(0x43, 1), 0x10u);
    host->config_write(0x52, 2, 0);  // firmware-locked
    EXPECT_EQ(host->config_read(0x52, 2), 0x0070u);
}

// The host bridge's layouts: the size code in its word 0x52 with the base
// at 0x5C (display version 3, Ironlake), or on the I830 the size code and
// the last DRAM row boundary (0x63, 32 MB units) stolen memory ends at.
TEST(IntelStolen, HostBridgeLayoutsOfTheOlderParts)
{
    constexpr vmod::u32 mb = 1u << 20;
    struct {
        vmod::u16 device;
        vmod::u32 base, size;
        vmod::u16 ggc;
        vmod::u32 bdsm;
        // On the I830 the end of stolen memory is stored instead of its base: 0x0f800000 + 8 MB is
        // 256 MB, or 8 units of 32 MB. The base register at 0x5C stays zero for that row.
        vmod::u8 drb63;
    } cases[] = {
        {0x27a2, 0x3c000000, 64 * mb, 0x0070, 0x3c000001, 0},
        {0x0046, 0x3c000000, 64 * mb, 0x0370, 0x3c000001, 0},
        {0x3577, 0x0f800000, 8 * mb, 0x0040, 0, 8},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.device);
        auto host = sim::make_host_bridge(0x5904);
        auto gpu = sim::make_intel_display(c.device);
        sim::set_intel_stolen(*host, *gpu, c.base, c.size);
        EXPECT_EQ(host->config_read(0x52, 2), c.ggc);
        EXPECT_EQ(gpu->config_read(0x5c, 4), c.bdsm);
        EXPECT_EQ(host->config_read(0x63, 1), c.drb63);
    }
    auto host = sim::make_host_bridge(0x5904);
    auto gpu = sim::make_intel_display(0x3577);
    // This range ends at 248 MB, which is 7.75 units of 32 MB and so has no row boundary value.
    EXPECT_THROW(sim::set_intel_stolen(*host, *gpu, 0x0f000000, 8 * mb), std::invalid_argument)
        << "an I830's stolen memory ends on a DRAM row boundary";
}

TEST(OptionRom, ImageHoldsItsPayloadAndSumsToZero)
{
    struct {
        vmod::u32 size, payload;
        // The image is rounded up to 512-byte units and grows to fit a payload placed at 0x40.
        // With size 512 and a 600-byte payload, 64 + 600 = 664 bytes need 2 units.
        vmod::u8 units;
    } cases[] = {{8192, 0, 16}, {100, 0, 1}, {512, 600, 2}, {0, 65000, 128}};
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " + " << c.payload);
        std::vector<vmod::u8> payload(c.payload, 0x24);
        auto rom = sim::make_option_rom(0x8086, 0x5916, 0x030000, c.size, payload);
        ASSERT_EQ(rom.size(), c.units * 512u);
        EXPECT_EQ(rom[0], 0x55);
        EXPECT_EQ(rom[1], 0xaa);
        EXPECT_EQ(rom[2], c.units);
        // The word at 0x18 gives the offset of the PCIR structure, so the test follows it instead
        // of assuming a fixed place. memcpy avoids a misaligned 16-bit read.
        vmod::u16 pcir = 0;
        std::memcpy(&pcir, &rom[0x18], 2);
        EXPECT_EQ(std::memcmp(&rom[pcir], "PCIR", 4), 0);
        EXPECT_EQ(rom[pcir + 0x0f], 0x03);  // base class
        EXPECT_TRUE(std::equal(payload.begin(), payload.end(), rom.begin() + 0x40));
        // The sum is cut to eight bits at each step, because the checksum rule is that all bytes
        // of the image add up to zero modulo 256.
        vmod::u8 sum = 0;
        for (vmod::u8 b : rom)
            sum = static_cast<vmod::u8>(sum + b);
        EXPECT_EQ(sum, 0);
    }
    // The length is stored in one byte as a count of units, so 255 is the largest image; 256 units
    // would read back as 0.
    EXPECT_THROW(sim::make_option_rom(0x8086, 0x5916, 0x030000, 256 * 512, {}), std::invalid_argument);
}

// ---------------------------------------------------------------------------
// The legacy video ROM shadow.

TEST(RomShadow, TheFirmwareCopiesTheDisplayRomTo0xC0000)
{
    // Each named_machine() call returns new function objects, so clearing the flag here does not
    // affect the plain "laptop" row of the table.
    auto laptop_without_shadow = [] {
        auto cfg = *sim::named_machine("laptop");
        for (auto& f : cfg.pci)
            f->set_rom_shadow(false);
        return cfg;
    };
    struct {
        const char* what;
        sim::machine_config cfg;
        bool shadowed;
    } cases[] = {
        {"laptop", *sim::named_machine("laptop"), true},
        {"laptop without the shadow", laptop_without_shadow(), false},
        {"no-gpu", *sim::named_machine("no-gpu"), false},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        sim::machine m(c.cfg);
        // The shadow is inspected without running any module code, so the copy has to be done by
        // the time the machine is constructed.
        const vmod::u8* shadow = m.mem().ram(0xc0000);
        vmod::u16 sig = 0;
        std::memcpy(&sig, shadow, 2);
        EXPECT_EQ(sig == 0xaa55, c.shadowed);
        if (!c.shadowed)
            continue;
        // What a driver checks before it trusts the image.
        vmod::u16 pcir = 0, vendor = 0, device = 0;
        std::memcpy(&pcir, shadow + 0x18, 2);
        // The check comes before any read through pcir. The 8 bytes cover the signature, vendor
        // and device fields read next, so these stay within the length the image declares.
        ASSERT_LT(pcir + 8u, shadow[2] * 512u);
        EXPECT_EQ(std::memcmp(shadow + pcir, "PCIR", 4), 0);
        std::memcpy(&vendor, shadow + pcir + 4, 2);
        std::memcpy(&device, shadow + pcir + 6, 2);
        EXPECT_EQ(vendor, 0x8086);
        EXPECT_EQ(device, 0x5916);
        // The shadow must declare the same length as the display function's ROM, which the
        // checksum loop below then uses as its bound.
        EXPECT_EQ(shadow[2] * 512u, m.pci().find(0, display_devfn)->rom().size());
        vmod::u8 sum = 0;
        for (vmod::u32 i = 0; i < shadow[2] * 512u; i++)
            sum = static_cast<vmod::u8>(sum + shadow[i]);
        EXPECT_EQ(sum, 0);
        EXPECT_TRUE(m.host_errors().empty());
    }
}

// ---------------------------------------------------------------------------
// The built-in machines.

TEST(Machines, NamesResolveToTheirDescriptions)
{
    // The comparison covers order as well as content: names come back sorted, and a new built-in
    // machine has to be added here in its sorted place.
    EXPECT_EQ(sim::machine_names(),
              (std::vector<std::string>{"desktop-hsw", "desktop-ivb", "desktop-skl", "dock", "g45", "i830-dvo",
                                        "laptop", "laptop-945gm", "laptop-adlp", "laptop-bxt", "laptop-chv",
                                        "laptop-drrs", "laptop-fwlit", "laptop-glk", "laptop-hotplug", "laptop-icl", "laptop-ilk",
                                        "laptop-snb", "laptop-tgl", "no-gpu", "tablet-vlv"}));
    // Lookup needs the full name. "desktop" is a prefix of three machines but must resolve to none
    // of them.
    EXPECT_FALSE(sim::named_machine("desktop"));

    struct {
        const char* name;
        std::vector<std::pair<vmod::u32, vmod::u8>> functions;  // vendor | device << 16, devfn
    } cases[] = {
        {"laptop", {{0x59048086, 0}, {0x59168086, display_devfn}, {0x9d588086, isa_devfn}}},
        {"no-gpu", {{0x59048086, 0}, {0x11111234, display_devfn}, {0x9d588086, isa_devfn}}},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cfg = sim::named_machine(c.name);
        ASSERT_TRUE(cfg);
        EXPECT_EQ(cfg->name, c.name);
        EXPECT_EQ(cfg->ram_mb, 1024u);
        EXPECT_TRUE(cfg->acpi);
        EXPECT_EQ(cfg->screen.width, 1920u);
        EXPECT_EQ(cfg->screen.height, 1080u);
        std::vector<std::pair<vmod::u32, vmod::u8>> got;
        for (auto& f : cfg->pci)
            got.emplace_back(f->vendor_id() | vmod::u32(f->device_id()) << 16, f->devfn());
        EXPECT_EQ(got, c.functions);
        EXPECT_EQ(cfg->pci[1]->class_code(), 0x030000u);
    }
    // Each description is a fresh set of functions.
    EXPECT_NE(sim::named_machine("laptop")->pci[1], sim::named_machine("laptop")->pci[1]);
}

TEST(Machines, NoGpuHasADisplayOfAnotherVendorAndNoStolenMemory)
{
    sim::machine m(*sim::named_machine("no-gpu"));
    pci_function* vga = m.pci().find(0, display_devfn);
    ASSERT_NE(vga, nullptr);
    EXPECT_EQ(vga->bar_address(0), 0xe0000000u);
    // The raw register differs from bar_address() by the prefetchable bit, 0x8, which the decoded
    // address leaves out.
    EXPECT_EQ(m.pci().config_read(0, display_devfn, 0x10, 4), 0xe0000008u);
    EXPECT_EQ(m.pci().config_read(0, 0, 0x52, 2), 0u);
    // This is 0x3c000000, the page where the laptop's stolen range starts. With the same amount of
    // RAM but no stolen memory, it has to be free here.
    EXPECT_FALSE(m.mem().page_in_use((1024u << 20) - (64u << 20)));
}
