// Host contract: the firmware's ACPI tables behind AcpiGetRootPtr, and the
// table builder that tests use to bend them.
#include "support/sim_test.h"

#include "host/acpi.h"
#include "host/machines.h"
#include "host/memory.h"
#include "host/pci.h"

#include <quarnevel/host.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// This is the kernel address of physical 0xe0000, where other tests here read the same root
// pointer straight from RAM.
constexpr vmod::u32 rsdp_kernel = 0x800e0000;
// The stolen range begins 64 MiB below the 1 GiB mark, at 0x3c000000.
constexpr vmod::u64 stolen_base = (1024u - 64u) << 20;

vmod::u32 rd32(const vmod::u8* p)
{
    vmod::u32 v;
    std::memcpy(&v, p, 4);
    return v;
}

// Copying the bytes avoids an unaligned load: XSDT entries start at offset 36, which isn't a
// multiple of eight.
vmod::u64 rd64(const vmod::u8* p)
{
    vmod::u64 v;
    std::memcpy(&v, p, 8);
    return v;
}

vmod::u16 rd16(const vmod::u8* p)
{
    vmod::u16 v;
    std::memcpy(&v, p, 2);
    return v;
}

// The addition wraps at 256. An ACPI table is valid when all its bytes, the checksum byte
// included, add up to zero.
vmod::u8 sum(const vmod::u8* p, size_t n)
{
    vmod::u8 s = 0;
    for (size_t i = 0; i < n; i++)
        s = static_cast<vmod::u8>(s + p[i]);
    return s;
}

// The length is explicit because signatures in the tables have no terminating zero.
std::string sig(const vmod::u8* p, size_t n = 4) { return std::string(reinterpret_cast<const char*>(p), n); }

class Acpi : public SimTest {
protected:
    sim::machine_config config() override { return *sim::named_machine("laptop"); }

    const vmod::u8* ram(vmod::u64 phys) { return machine().mem().ram(phys); }

    // The tables a root table (entry size 4 or 8) lists, checked as a reader
    // would: signature, length and checksum of the root table itself.
    std::vector<vmod::u64> listed(vmod::u64 phys, const char* signature, unsigned entry)
    {
        // Entries follow the 36-byte header up to the length in the table. An RSDT of 44 bytes
        // thus lists (44 - 36) / 4 = 2 tables, and the XSDT for the same two is 52 bytes long.
        // 32-bit entries are widened so that both lists can be compared directly.
        std::vector<vmod::u64> out;
        const vmod::u8* t = ram(phys);
        EXPECT_EQ(sig(t), signature);
        vmod::u32 len = rd32(t + 4);
        EXPECT_EQ((len - 36) % entry, 0u);
        EXPECT_EQ(sum(t, len), 0);
        for (vmod::u32 off = 36; off + entry <= len; off += entry)
            out.push_back(entry == 4 ? rd32(t + off) : rd64(t + off));
        return out;
    }

    // Signature of each listed table, each checked for a valid checksum.
    std::vector<std::string> signatures(const std::vector<vmod::u64>& tables)
    {
        // The order of the root table is kept, so callers can match a signature to the address at
        // the same index.
        std::vector<std::string> out;
        for (vmod::u64 a : tables) {
            const vmod::u8* t = ram(a);
            EXPECT_EQ(sum(t, rd32(t + 4)), 0) << sig(t);
            out.push_back(sig(t));
        }
        return out;
    }
};

class AcpiWithVfct : public Acpi {
protected:
    sim::machine_config config() override
    {
        auto cfg = *sim::named_machine("laptop");
        // Multiplying by 7 and keeping the low byte gives a pattern that repeats only every 256
        // bytes, so an image copied from a slightly wrong offset would not compare equal.
        for (int i = 0; i < 1000; i++)
            cfg.vfct_image.push_back(static_cast<vmod::u8>(i * 7));
        // Device 2, function 0 is packed as devfn 16. The test expects to find the two numbers
        // unpacked in the table.
        cfg.vfct_devfn = 2 << 3;
        return cfg;
    }
};

class NoAcpi : public Acpi {
protected:
    sim::machine_config config() override
    {
        auto cfg = *sim::named_machine("laptop");
        cfg.acpi = false;
        return cfg;
    }
};

}  // namespace

TEST_F(Acpi, RootPointerLeadsToMatchingRsdtAndXsdt)
{
    void* root = nullptr;
    run([&] { root = AcpiGetRootPtr(); });
    ASSERT_EQ(root, vmod::host_ptr(rsdp_kernel));
    const auto* r = static_cast<const vmod::u8*>(root);
    EXPECT_EQ(sig(r, 8), "RSD PTR ");
    // The first 20 bytes have a checksum of their own, and the extended one covers all 36. Both
    // must hold at once.
    EXPECT_EQ(sum(r, 20), 0);
    EXPECT_EQ(sum(r, 36), 0);
    EXPECT_EQ(r[15], 2);
    EXPECT_EQ(rd32(r + 20), 36u);

    auto from_rsdt = listed(rd32(r + 16), "RSDT", 4);
    auto from_xsdt = listed(rd64(r + 24), "XSDT", 8);
    // Both root tables must list the same physical addresses in the same order, not merely tables
    // of the same kind.
    EXPECT_EQ(from_rsdt, from_xsdt);
    EXPECT_EQ(signatures(from_xsdt), std::vector<std::string>{"FACP"});

    // The tables sit in RAM that the page pool no longer hands out, clear
    // of the stolen range.
    for (vmod::u64 a : {vmod::u64(rd32(r + 16)), rd64(r + 24), from_xsdt[0]}) {
        EXPECT_TRUE(machine().mem().page_in_use(static_cast<vmod::u32>(a))) << std::hex << a;
        // The end of each table is compared, address plus length, so one that starts below the
        // stolen range and runs into it also fails.
        EXPECT_LT(a + rd32(ram(a) + 4), stolen_base) << std::hex << a;
    }
}

TEST_F(AcpiWithVfct, VfctCarriesTheImageForTheConfiguredFunction)
{
    const auto* r = ram(0xe0000);
    auto tables = listed(rd64(r + 24), "XSDT", 8);
    ASSERT_EQ(signatures(tables), (std::vector<std::string>{"FACP", "VFCT"}));
    EXPECT_EQ(listed(rd32(r + 16), "RSDT", 4), tables);

    const vmod::u64 vfct = tables[1];
    const vmod::u32 len = rd32(ram(vfct) + 4);
    // The length is made up of 76 bytes up to the first image entry, 28 bytes of entry header and
    // the 1000 image bytes, 1104 in all.
    EXPECT_EQ(len, 76u + 28u + 1000u);

    // Read it as the driver does, through a mapping of its physical pages.
    run([&] {
        auto* t = static_cast<const vmod::u8*>(MapIoMem(static_cast<vmod::u32>(vfct), len, vmod::host_pg_kernel_rw));
        ASSERT_NE(t, nullptr);
        // The table gives the offset of its first image entry at byte 52, and the fields below are
        // read relative to that entry.
        vmod::u32 entry = rd32(t + 52);
        ASSERT_EQ(entry, 76u);
        const auto* h = t + entry;
        EXPECT_EQ(rd32(h + 0), 0u);       // bus
        EXPECT_EQ(rd32(h + 4), 2u);       // device
        EXPECT_EQ(rd32(h + 8), 0u);       // function
        EXPECT_EQ(rd16(h + 12), 0x8086);  // vendor
        EXPECT_EQ(rd16(h + 14), 0x5916);  // device id
        EXPECT_EQ(rd16(h + 16), 0x17aa);  // subsystem vendor
        EXPECT_EQ(rd16(h + 18), 0x2248);  // subsystem id
        EXPECT_EQ(rd32(h + 20), 2u);      // revision
        EXPECT_EQ(rd32(h + 24), 1000u);   // image length
        EXPECT_EQ(entry + 28u + 1000u, len);
        EXPECT_EQ(std::memcmp(h + 28, machine().config().vfct_image.data(), 1000), 0);
    });
}

TEST_F(NoAcpi, RootPointerIsAbsent)
{
    // Starting from a non-null value means the null seen below must have come from the call.
    void* root = reinterpret_cast<void*>(1);
    run([&] { root = AcpiGetRootPtr(); });
    EXPECT_EQ(root, nullptr);
    EXPECT_NE(sig(ram(0xe0000), 8), "RSD PTR ");
}

// ---------------------------------------------------------------------------
// Bent tables for the readers' own tests.

TEST_F(NoAcpi, BuilderMakesTheMalformedTablesReadersMustSurvive)
{
    sim::vfct_image good{0, 2, 0, 0x8086, 0x5916, 0, 0, 2, std::vector<vmod::u8>(64, 0xaa), std::nullopt};
    sim::vfct_image overlong = good;
    // Only the stated length changes. The entry still carries 64 bytes, so the claim and the data
    // disagree.
    overlong.image_length = 4096;  // runs past the table

    sim::acpi_tables t;
    // This replaces only the address written in the root pointer. The XSDT itself is still built,
    // at the address returned in at.xsdt.
    t.xsdt_address = 0x100000000ull;  // an XSDT a 32-bit reader cannot reach
    t.tables = {sim::acpi_facp(), sim::acpi_vfct({good, overlong})};
    auto at = sim::acpi_install(machine(), t);

    void* root = nullptr;
    run([&] { root = AcpiGetRootPtr(); });
    ASSERT_EQ(root, vmod::host_ptr(rsdp_kernel));
    const auto* r = static_cast<const vmod::u8*>(root);
    EXPECT_EQ(rd64(r + 24), 0x100000000ull);
    EXPECT_EQ(sum(r, 36), 0);  // still a valid pointer
    EXPECT_EQ(rd32(r + 16), at.rsdt);
    auto tables = listed(at.rsdt, "RSDT", 4);
    EXPECT_EQ(signatures(tables), (std::vector<std::string>{"FACP", "VFCT"}));
    EXPECT_EQ(listed(at.xsdt, "XSDT", 8), tables);  // the real XSDT still exists

    const vmod::u8* v = ram(tables[1]);
    vmod::u32 len = rd32(v + 4);
    EXPECT_EQ(len, 76u + 2 * (28u + 64u));
    // The second entry starts after the 76-byte front part and the first entry's 28 + 64 bytes, at
    // offset 168. With a stated length of 4096 it would end at 4292, far beyond the table's 260
    // bytes.
    const vmod::u8* second = v + 76 + 28 + 64;
    EXPECT_EQ(rd32(second + 24), 4096u);
    EXPECT_GT(76u + 28 + 64 + 28 + rd32(second + 24), len);
}

TEST_F(NoAcpi, BuilderWritesTheRootPointerOfEachRevision)
{
    struct {
        vmod::u8 revision;
        bool rsdt, xsdt;
        vmod::u32 bytes;  // covered by checksums
    } cases[] = {
        {0, true, false, 20},
        {2, true, true, 36},
        {2, false, true, 36},
    };
    // Each round installs over the previous root pointer on the same machine, so the fields
    // checked as zero must be written as zero, not just left alone.
    for (auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "revision " << int(c.revision) << " rsdt " << c.rsdt);
        sim::acpi_tables t;
        t.revision = c.revision;
        t.rsdt = c.rsdt;
        t.xsdt = c.xsdt;
        t.tables = {sim::acpi_facp()};
        auto at = sim::acpi_install(machine(), t);
        const vmod::u8* r = ram(0xe0000);
        EXPECT_EQ(sig(r, 8), "RSD PTR ");
        EXPECT_EQ(r[15], c.revision);
        EXPECT_EQ(sum(r, c.bytes), 0);
        EXPECT_EQ(rd32(r + 16), c.rsdt ? at.rsdt : 0u);
        // Revision 0 ends after 20 bytes, so the XSDT address and the length field beyond them
        // must read as zero.
        EXPECT_EQ(rd64(r + 24), c.revision >= 2 ? at.xsdt : 0u);
        if (c.revision < 2) {
            EXPECT_EQ(rd32(r + 20), 0u);
        }
        // Without an RSDT the address field is zero and there is no table to walk.
        if (c.rsdt) {
            EXPECT_EQ(signatures(listed(at.rsdt, "RSDT", 4)), std::vector<std::string>{"FACP"});
        }
    }
}

TEST(AcpiTable, ChecksumFollowsABentField)
{
    auto t = sim::acpi_table("TEST", 3, {1, 2, 3, 4});
    EXPECT_EQ(t.size(), 40u);
    EXPECT_EQ(sig(t.data()), "TEST");
    EXPECT_EQ(rd32(t.data() + 4), 40u);
    EXPECT_EQ(t[8], 3);
    EXPECT_EQ(sum(t.data(), t.size()), 0);
    // The payload 1, 2, 3, 4 follows the 36-byte header, so byte 38 held 3. Changing it to 0x77
    // shifts the sum by 0x74, which breaks the checksum until it is recomputed.
    t[38] = 0x77;
    EXPECT_NE(sum(t.data(), t.size()), 0);
    sim::acpi_fix_checksum(t);
    EXPECT_EQ(sum(t.data(), t.size()), 0);
    // A table signature has four characters, so a longer one must be refused.
    EXPECT_THROW(sim::acpi_table("TOOLONG", 1, {}), std::invalid_argument);
}
