// ACPI tables as the runtime reads them: whole-table mappings, the choice
// of the root table, and the VFCT walk that gives video BIOS images to the
// PCI devices they name, with every malformed field kept inside its table.
#include "pci_support.h"
#include "support/sim_test.h"

#include "host/acpi.h"
#include "host/machines.h"
#include "host/memory.h"
#include "host/pci.h"

#include <vantu/acpi.h>
#include <vantu/mm.h>
#include <vantu/pci.h>
#include <vantu/runtime.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

using namespace vmod;

namespace {

// Bytes ahead of the first image entry in a VFCT as built here; each entry then has a header of
// entry_header bytes and its image. The cases use both to work out offsets that just miss or wrap.
constexpr u32 vfct_fixed = 76;
constexpr u32 entry_header = 28;

// Test content that differs by seed: seed 1 gives 1, 8, 15 and so on, modulo 256. Two images with
// different seeds differ at every index, so a mixed-up or shifted image cannot pass for the right
// one.
std::vector<u8> image_bytes(size_t n, u8 seed)
{
    std::vector<u8> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = static_cast<u8>(seed + i * 7);
    return v;
}

// An image entry for the function at (0, devfn) of the machine, with its ids.
sim::vfct_image image_for(sim::machine& m, u32 devfn, std::vector<u8> bytes)
{
    sim::vfct_image img;
    // A devfn holds the device in its upper five bits and the function in the lower three: 0x10 is
    // device 2, function 0, and 0xf8 is device 0x1f, function 0.
    img.device = devfn >> 3;
    img.function = devfn & 7;
    // Without a function at this place the ids keep their defaults, and the case fills them in
    // itself.
    if (sim::pci_function* f = m.pci().find(0, devfn)) {
        img.vendor = f->vendor_id();
        img.device_id = f->device_id();
    }
    img.image = std::move(bytes);
    return img;
}

// What a case installs and what each device should end with (empty: no
// image).
struct vfct_setup {
    std::optional<sim::acpi_tables> tables;  // none: no ACPI at all
    // Runs after the tables are in memory and gets their addresses, to damage bytes that the table
    // builder would write correctly. Left empty when the tables are used as built.
    std::function<void(sim::machine&, const sim::acpi_placement&)> bend;
    std::vector<u8> display_image;
    std::vector<u8> isa_image;
};

// The set-up is a function and not a value because the entries need the PCI ids of the machine,
// which exists only once the test runs.
struct vfct_case {
    const char* name;
    std::function<vfct_setup(sim::machine&)> make;
};

// The usual tables around a VFCT.
sim::acpi_tables with_vfct(std::vector<u8> vfct)
{
    sim::acpi_tables t;
    // The VFCT comes second, so the search has to get past another table, and its root table entry
    // is the one at index 1.
    t.tables = {sim::acpi_facp(), std::move(vfct)};
    return t;
}

void ram_put32(sim::machine& m, u64 phys, u32 v) { std::memcpy(m.mem().ram(phys), &v, 4); }

// Every case on the laptop: a display at 0:2.0 and an ISA bridge at 0:1f.0
// come into the PCI view, the host bridge does not.
const vfct_case vfct_cases[] = {
    {"OneImageGoesToTheDisplay",
     [](sim::machine& m) {
         auto img = image_bytes(1000, 1);
         // The initializers follow vfct_setup: tables, bend, the display's image, the ISA bridge's
         // image. Here {} means no change to memory, or no image expected.
         return vfct_setup{with_vfct(sim::acpi_vfct({image_for(m, display_devfn, img)})), {}, img, {}};
     }},
    {"EachDeviceGetsItsOwnAndAnAbsentOneIsPassedOver",
     [](sim::machine& m) {
         auto a = image_bytes(300, 2), b = image_bytes(200, 3), c = image_bytes(100, 4);
         // Names device 3, function 0, with ids set by hand. It stands first, so the walk has to
         // go on past an entry that matches no device to reach the other two.
         auto absent = image_for(m, 3 << 3, a);
         absent.vendor = 0x8086;
         absent.device_id = 0x1234;
         return vfct_setup{with_vfct(sim::acpi_vfct({absent, image_for(m, isa_devfn, b), image_for(m, display_devfn, c)})),
                           {}, c, b};
     }},
    {"AnotherVendorsImageForTheSameSlotIsNotTaken",
     [](sim::machine& m) {
         auto img = image_for(m, display_devfn, image_bytes(64, 5));
         // Slot and device id still match the display; only the vendor differs, so the vendor
         // alone must keep the image away.
         img.vendor = 0x1002;
         return vfct_setup{with_vfct(sim::acpi_vfct({img})), {}, {}, {}};
     }},
    {"TheFirstImageOfADeviceStays",
     [](sim::machine& m) {
         // Both entries match the display. The lengths differ, 120 against 80, so a later entry
         // that replaced the first would show in the length too.
         auto a = image_bytes(120, 6), b = image_bytes(80, 7);
         return vfct_setup{
             with_vfct(sim::acpi_vfct({image_for(m, display_devfn, a), image_for(m, display_devfn, b)})), {}, a, {}};
     }},
    {"AnImagePastTheEndEndsTheWalkAndKeepsWhatCameBefore",
     [](sim::machine& m) {
         auto a = image_bytes(100, 8);
         auto past = image_for(m, display_devfn, image_bytes(500, 9));
         // Claims 5000 bytes in a table of roughly 800. The ISA bridge keeps the image found
         // before it, but the well-formed display entry behind it is not reached, as there is no
         // trustworthy length to step over.
         past.image_length = 5000;
         return vfct_setup{with_vfct(sim::acpi_vfct(
                               {image_for(m, isa_devfn, a), past, image_for(m, display_devfn, image_bytes(50, 10))})),
                           {}, {}, a};
     }},
    {"AnImageLengthThatWrapsPastTwoToThe32EndsTheWalk",
     [](sim::machine& m) {
         // offset + header + length wraps to 4 in 32 bits.
         auto wrap = image_for(m, display_devfn, image_bytes(40, 11));
         // The length comes to 0xffffff9c. Added to the 104 bytes before the image it gives 4 in
         // 32 bits, which looks well inside the table, so a check on the wrapped sum would accept
         // an image of almost 4 GB.
         wrap.image_length = 0u - (vfct_fixed + entry_header) + 4;
         return vfct_setup{with_vfct(sim::acpi_vfct({wrap, image_for(m, isa_devfn, image_bytes(40, 12))})), {}, {}, {}};
     }},
    {"AZeroImageLengthEndsTheWalk",
     [](sim::machine& m) {
         // A bare header with no image bytes. The display's entry behind it is well formed, yet
         // the walk stops here and finds nothing.
         auto empty = image_for(m, isa_devfn, {});
         return vfct_setup{with_vfct(sim::acpi_vfct({empty, image_for(m, display_devfn, image_bytes(40, 13))})), {}, {},
                           {}};
     }},
    {"AFirstEntryOffsetNearTwoToThe32FindsNothing",
     [](sim::machine& m) {
         // The second argument overrides the offset of the first entry. Adding the 28-byte header
         // to 0xfffffff0 wraps to 12, which a plain 32-bit comparison would take for a place
         // inside the table.
         return vfct_setup{
             with_vfct(sim::acpi_vfct({image_for(m, display_devfn, image_bytes(40, 14))}, 0xfffffff0u)), {}, {}, {}};
     }},
    {"AFirstEntryWithoutRoomForItsHeaderFindsNothing",
     [](sim::machine& m) {
         // The table is 76 + 28 + 40 bytes; this header would end one byte past it.
         return vfct_setup{
             with_vfct(sim::acpi_vfct({image_for(m, display_devfn, image_bytes(40, 15))}, vfct_fixed + 40 + 1)), {}, {},
             {}};
     }},
    {"AVfctTooShortForItsFirstEntryFieldFindsNothing",
     [](sim::machine&) { return vfct_setup{with_vfct(sim::acpi_table("VFCT", 1, std::vector<u8>(10, 0xff))), {}, {}, {}}; }},
    {"ARevisionTwoPointerUsesTheXsdt",
     [](sim::machine& m) {
         auto img = image_bytes(64, 16);
         auto t = with_vfct(sim::acpi_vfct({image_for(m, display_devfn, img)}));
         // Leaves the XSDT as the only way to the VFCT, so finding the image proves that it was
         // read.
         t.rsdt = false;
         return vfct_setup{t, {}, img, {}};
     }},
    {"AnXsdtAbove4GbFallsBackToTheRsdt",
     [](sim::machine& m) {
         auto img = image_bytes(64, 17);
         auto t = with_vfct(sim::acpi_vfct({image_for(m, display_devfn, img)}));
         // The low 32 bits are 0, so a truncated address would point at the start of memory. The
         // image is still found, through the RSDT.
         t.xsdt_address = 0x100000000ull;
         return vfct_setup{t, {}, img, {}};
     }},
    {"ARevisionTwoPointerWithoutXsdtUsesTheRsdt",
     [](sim::machine& m) {
         auto img = image_bytes(64, 18);
         auto t = with_vfct(sim::acpi_vfct({image_for(m, display_devfn, img)}));
         t.xsdt = false;
         return vfct_setup{t, {}, img, {}};
     }},
    {"AnXsdtThatIsNoTableIsNotReplacedByTheRsdt",
     [](sim::machine& m) {
         auto t = with_vfct(sim::acpi_vfct({image_for(m, display_devfn, image_bytes(64, 19))}));
         // The address lies below 4 GB, so the XSDT is chosen and then fails as a table. The
         // choice is final: the intact RSDT would lead to the image, but nothing is expected.
         t.xsdt_address = sim::acpi_rsdp_phys;  // its "length" reads far above 16 MB
         return vfct_setup{t, {}, {}, {}};
     }},
    {"AnOlderPointerUsesTheRsdt",
     [](sim::machine& m) {
         auto img = image_bytes(64, 20);
         auto t = with_vfct(sim::acpi_vfct({image_for(m, display_devfn, img)}));
         // Revision 0 is the ACPI 1.0 pointer, which has no XSDT field, so the RSDT is the root.
         t.revision = 0;
         return vfct_setup{t, {}, img, {}};
     }},
    {"AnOlderPointerWithoutRsdtFindsNothing",
     [](sim::machine& m) {
         auto t = with_vfct(sim::acpi_vfct({image_for(m, display_devfn, image_bytes(64, 21))}));
         t.revision = 0;
         // With the older pointer a missing RSDT ends the search; the XSDT is no substitute.
         t.rsdt = false;
         return vfct_setup{t, {}, {}, {}};
     }},
    {"AnXsdtEntryAbove4GbIsPassedOver",
     [](sim::machine& m) {
         auto t = with_vfct(sim::acpi_vfct({image_for(m, display_devfn, image_bytes(64, 22))}));
         auto bend = [](sim::machine& mm, const sim::acpi_placement& at) {
             // Past the header, 8 bytes skip the first table's entry and 4 more the low half of
             // the second. Writing 1 there moves the address up by 4 GB while its low half still
             // points at the VFCT, so dropping the upper half would wrongly find it.
             ram_put32(mm, at.xsdt + sim::acpi_header_size + 8 + 4, 1);  // upper half of the VFCT's entry
         };
         return vfct_setup{t, bend, {}, {}};
     }},
    {"ARootTableShorterThanItsHeaderListsNothing",
     [](sim::machine& m) {
         auto t = with_vfct(sim::acpi_vfct({image_for(m, display_devfn, image_bytes(64, 23))}));
         // Makes the RSDT the root, the table that bend then damages.
         t.revision = 0;
         auto bend = [](sim::machine& mm, const sim::acpi_placement& at) {
             // One byte less than the header. Taking the header size off this length without a
             // check would wrap and give a huge number of entries.
             ram_put32(mm, at.rsdt + sim::acpi_hdr::length, sim::acpi_header_size - 1);
         };
         return vfct_setup{t, bend, {}, {}};
     }},
    {"ARootTableLongerThan16MbListsNothing",
     [](sim::machine& m) {
         auto t = with_vfct(sim::acpi_vfct({image_for(m, display_devfn, image_bytes(64, 24))}));
         t.revision = 0;
         auto bend = [](sim::machine& mm, const sim::acpi_placement& at) {
             // With 4-byte entries this length would stand for about a billion of them, far beyond
             // the real table.
             ram_put32(mm, at.rsdt + sim::acpi_hdr::length, 0xffffffffu);
         };
         return vfct_setup{t, bend, {}, {}};
     }},
    {"NoAcpiFindsNothing", [](sim::machine&) { return vfct_setup{std::nullopt, {}, {}, {}}; }},
};

// GoogleTest finds this by name and prints the case's name for the parameter, where it would
// otherwise dump the object's bytes.
void PrintTo(const vfct_case& c, std::ostream* os) { *os << c.name; }

class VfctSearch : public SimTest, public ::testing::WithParamInterface<vfct_case> {
protected:
    sim::machine_config config() override
    {
        auto cfg = *sim::named_machine("laptop");
        cfg.acpi = false;  // each case installs its own
        return cfg;
    }
};

// The exact line, newline included, that the board must hold for an attached image. For the
// display with 1000 bytes it reads 0000:00:02.0 and ends in "1000 bytes".
std::string expected_line(u32 devfn, size_t len)
{
    char line[96];
    std::snprintf(line, sizeof line, "zuv515: 0000:00:%02x.%u video BIOS in ACPI VFCT, %zu bytes\n", devfn >> 3,
                  devfn & 7, len);
    return line;
}

}  // namespace

TEST_P(VfctSearch, ImagesReachTheDevicesTheyName)
{
    vfct_setup s = GetParam().make(machine());
    if (s.tables) {
        // Install, then bend, then start the runtime: bend needs the addresses, and the runtime
        // reads the tables during its init.
        sim::acpi_placement at = sim::acpi_install(machine(), *s.tables);
        if (s.bend)
            s.bend(machine(), at);
    }
    // Filled inside the run and checked after it. If an ASSERT in the body fails, it leaves only
    // the lambda, so these start at 0 and not undefined.
    u32 display_phys = 0, display_len = 0, isa_phys = 0, isa_len = 0;
    run([&] {
        ASSERT_EQ(zuv_runtime_init(nullptr), 0);
        zuv_pci_dev* display = pci_dev_lookup(0, display_devfn);
        zuv_pci_dev* isa = pci_dev_lookup(0, isa_devfn);
        ASSERT_NE(display, nullptr);
        ASSERT_NE(isa, nullptr);
        display_phys = display->vbios_phys;
        display_len = display->vbios_len;
        isa_phys = isa->vbios_phys;
        isa_len = isa->vbios_len;
    });

    const std::string& board = machine().debug_board().text();
    struct {
        const char* who;
        u32 devfn, phys, len;
        const std::vector<u8>& want;
    } results[] = {{"display", display_devfn, display_phys, display_len, s.display_image},
                   {"ISA bridge", isa_devfn, isa_phys, isa_len, s.isa_image}};
    for (const auto& r : results) {
        SCOPED_TRACE(r.who);
        if (r.want.empty()) {
            EXPECT_EQ(r.phys, 0u);
            EXPECT_EQ(r.len, 0u);
            continue;
        }
        EXPECT_EQ(r.len, r.want.size());
        ASSERT_NE(r.phys, 0u);
        // Read straight from the machine's memory at the reported address, so the bytes have to be
        // there themselves and not just in some mapping.
        const u8* image = machine().mem().ram(r.phys);
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(std::vector<u8>(image, image + r.want.size()), r.want) << "the address is the image itself";
        EXPECT_EQ(count_of(board, expected_line(r.devfn, r.want.size())), 1u) << board;
    }
    // Counts the expected images, 0 to 2. Comparing it with all such lines on the board also
    // catches an image given to some other device, which the loop above would not see.
    size_t attached = !s.display_image.empty() + !s.isa_image.empty();
    EXPECT_EQ(count_of(board, "video BIOS in ACPI VFCT"), attached) << board;
}

// The case names become part of the test names, so they must be unique and made of letters and
// digits.
INSTANTIATE_TEST_SUITE_P(Cases, VfctSearch, ::testing::ValuesIn(vfct_cases),
                         [](const auto& info) { return std::string(info.param.name); });

using AcpiTables = SimTest;

// Writes one length after another into the header of the same memory and maps it as a table.
// Lengths from the bare header up to acpi_table_max map and are reported back; one less or one
// more gives null.
TEST_F(AcpiTables, MappingTakesLengthsFromTheHeaderWithinBounds)
{
    struct {
        u32 length;
        bool mapped;
    } cases[] = {
        {0, false},
        {acpi_header_size - 1, false},
        {acpi_header_size, true},
        {4096 + 100, true},
        {acpi_table_max, true},
        {acpi_table_max + 1, false},
        {0xffffffffu, false},
    };
    // Two pages are enough although the longest case claims far more: the test reads back only
    // bytes within these 8192.
    u32 phys = machine().mem().alloc_pages(2);
    ASSERT_NE(phys, 0u);
    u8* ram = machine().mem().ram(phys);
    for (u32 i = 0; i < 2 * 4096; i++)
        ram[i] = static_cast<u8>(i * 13);
    run([&] {
        ASSERT_EQ(zuv_mm_init(), 0);
        for (const auto& c : cases) {
            std::memcpy(ram + acpi_header_length, &c.length, 4);
            // A value none of the cases uses, so a mapping that succeeds without reporting its
            // length is noticed.
            u32 length = 0xdeadbeef;
            void* t = zuv_acpi_map_table(phys, &length);
            if (!c.mapped) {
                EXPECT_EQ(t, nullptr) << c.length;
                continue;
            }
            ASSERT_NE(t, nullptr) << c.length;
            EXPECT_EQ(length, c.length);
            // The last byte of the table, or of the two pages if the table is longer. For 4196
            // that is index 4195, in the second page, so a mapping of the first page alone would
            // not do.
            u32 last = std::min<u32>(c.length, 2 * 4096) - 1;
            EXPECT_EQ(static_cast<u8*>(t)[last], ram[last]) << "mapped up to its length: " << c.length;
            // Each mapping is given back before the next length is tried at the same address.
            iounmap_area(t);
        }
        machine().fail_calls("MapIoMem", 1, 1);
        // Uses the 4196 that mapped well in the loop, so null can only come from the failing call.
        // The index depends on the order of the cases above.
        std::memcpy(ram + acpi_header_length, &cases[3].length, 4);
        u32 length = 0;
        EXPECT_EQ(zuv_acpi_map_table(phys, &length), nullptr) << "the whole table cannot be mapped";
    });
}
