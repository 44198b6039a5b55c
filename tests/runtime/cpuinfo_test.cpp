// Processor identification: family, model and stepping from the signature,
// the vendor code, the feature words, the cache-line size that the
// allocator gets, and the core count of AMD processors.
#include "support/sim_test.h"

#include <vantu/cpuhotplug.h>
#include <vantu/cpuinfo.h>
#include <vantu/mm.h>

#include <cstring>
#include <map>
#include <utility>
#include <vector>

using namespace vmod;

namespace {

using leaves = std::map<std::pair<u32, u32>, sim::cpuid_leaf>;

// Leaf 0 of a vendor: EBX, EDX, ECX hold its 12 characters.
sim::cpuid_leaf vendor_leaf(u32 max_leaf, const char* vendor)
{
    u32 w[3];
    std::memcpy(w, vendor, 12);
    // The leaf lists its registers as EAX, EBX, ECX, EDX, while the name runs EBX, EDX, ECX. Its
    // third word therefore goes in before its second: "Genu" to EBX, "ntel" to ECX, "ineI" to EDX.
    return {max_leaf, w[0], w[2], w[1]};
}

// Packs the fields at their bit positions without masking, so an argument too wide for its field
// would spill into the next one. For example signature(6, 7, 15, 1, 2) is 0x670f12.
constexpr u32 signature(u32 ext_family, u32 ext_model, u32 family, u32 model, u32 stepping)
{
    return ext_family << 20 | ext_model << 16 | family << 8 | model << 4 | stepping;
}

// The two values are equal but belong to different registers of leaf 1: the flush bit is tested in
// EDX, the SSE4.1 bit in ECX. As feature numbers they are 19 and 4 * 32 + 19 = 147.
constexpr u32 clflush_bit = 1u << 19;
constexpr u32 sse41_bit = 1u << 19;

// A processor with leaves up to 1 and the extended leaves given.
leaves processor(const char* vendor, u32 sig, u32 ebx, u32 edx, u32 ecx, leaves extra = {})
{
    // The parameters take EDX before ECX, but the leaf stores ECX first, hence the swap here.
    leaves l = {{{0, 0}, vendor_leaf(1, vendor)}, {{1, 0}, {sig, ebx, ecx, edx}}};
    // The extra leaves are assigned, not inserted, so one with the key of leaf 0 or 1 would
    // replace the default.
    for (auto& [k, v] : extra)
        l[k] = v;
    return l;
}

// One processor and the record expected from it. The map is keyed by leaf and subleaf; the members
// after it are filled in the order family, model, stepping, vendor, line size, cores.
struct identify_case {
    const char* what;
    leaves cpuid;
    u8 family, model, stepping, vendor;
    u16 cache_line, cores;
};

// Runs the identification on a thread of the simulated machine. A failed assertion here ends only
// this helper, so the caller still goes on to its own checks.
void identify(sim::machine& m)
{
    auto r = m.run([] { zuv_cpu_identify(); });
    ASSERT_TRUE(r.ok) << r.failure;
}

}  // namespace

TEST(CpuIdentify, TheRecordHoldsWhatTheProcessorReports)
{
    // ECX of leaf 0x80000008 holds the core count less one, so 7 must come out as 8 cores.
    const leaves amd_ext = {{{0x80000000, 0}, {0x80000008, 0, 0, 0}}, {{0x80000008, 0}, {0, 0, 7, 0}}};
    // Adds a threads-per-core field, also stored less one, in bits 8 and up of EBX: 8 cores / (1 +
    // 1) threads gives 4.
    const leaves amd_topology = {{{0x80000000, 0}, {0x8000001e, 0, 0, 0}},
                                 {{0x80000008, 0}, {0, 0, 7, 0}},
                                 {{0x8000001e, 0}, {0, 1 << 8, 0, 0}}};
    // Here 3 + 1 = 4 cores meet 7 + 1 = 8 threads per core. The integer division gives 0, which
    // has to be raised to 1 so that no processor reports zero cores.
    const leaves amd_more_threads = {{{0x80000000, 0}, {0x8000001e, 0, 0, 0}},
                                     {{0x80000008, 0}, {0, 0, 3, 0}},
                                     {{0x8000001e, 0}, {0, 7 << 8, 0, 0}}};
    // In the first case family 15 + 6 gives 21 and model 7 << 4 | 1 gives 0x71. The flush size
    // sits in bits 8 and up of EBX in units of 8 bytes, so 8 means a 64-byte line and 16 means
    // 128.
    const identify_case cases[] = {
        {"family 15 adds the extended family, and the model its extended bits",
         processor("AuthenticAMD", signature(6, 7, 15, 1, 2), 8 << 8, clflush_bit, 0), 21, 0x71, 2, cpu_vendor_amd,
         64, 1},
        {"family 6 takes the extended model",
         processor("GenuineIntel", signature(0, 8, 6, 0xe, 9), 8 << 8, clflush_bit, 0), 6, 0x8e, 9, cpu_vendor_intel,
         64, 1},
        {"below family 6 the extended model is ignored, and so is the extended family below 15",
         processor("GenuineIntel", signature(3, 3, 5, 4, 1), 8 << 8, clflush_bit, 0), 5, 4, 1, cpu_vendor_intel, 64, 1},
        {"the flush size gives the line", processor("GenuineIntel", signature(0, 0, 6, 1, 0), 16 << 8, clflush_bit, 0),
         6, 1, 0, cpu_vendor_intel, 128, 1},
        {"no cache-line flush: 64 whatever the size field says",
         processor("GenuineIntel", signature(0, 0, 6, 1, 0), 16 << 8, 0, 0), 6, 1, 0, cpu_vendor_intel, 64, 1},
        {"a flush size of 0: 64", processor("GenuineIntel", signature(0, 0, 6, 1, 0), 0, clflush_bit, 0), 6, 1, 0,
         cpu_vendor_intel, 64, 1},
        {"no leaf 1: nothing but the vendor", {{{0, 0}, vendor_leaf(0, "GenuineIntel")}}, 0, 0, 0, cpu_vendor_intel,
         64, 1},
        {"AMD cores from leaf 0x80000008",
         processor("AuthenticAMD", signature(0, 0, 15, 1, 0), 0, 0, 0, amd_ext), 15, 1, 0, cpu_vendor_amd, 64, 8},
        {"AMD cores divided by the threads per core",
         processor("AuthenticAMD", signature(0, 0, 15, 1, 0), 0, 0, 0, amd_topology), 15, 1, 0, cpu_vendor_amd, 64, 4},
        {"more threads per core than cores: 1",
         processor("AuthenticAMD", signature(0, 0, 15, 1, 0), 0, 0, 0, amd_more_threads), 15, 1, 0, cpu_vendor_amd, 64,
         1},
        {"the same leaves on another vendor count 1",
         processor("HygonGenuine", signature(0, 0, 15, 1, 0), 0, 0, 0, amd_topology), 15, 1, 0, cpu_vendor_hygon, 64,
         1},
        {"an unknown vendor", processor("CentaurHauls", signature(0, 0, 6, 1, 0), 0, 0, 0), 6, 1, 0,
         cpu_vendor_unknown, 64, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The leaves belong to the machine's configuration, so they are set before the machine is
        // built, and each case builds its own.
        sim::machine_config cfg;
        cfg.cpuid = c.cpuid;
        sim::machine m(cfg);
        identify(m);
        const zuv_cpu_info_record& ci = zuv_cpu_info;
        EXPECT_EQ(ci.family, c.family);
        EXPECT_EQ(ci.model, c.model);
        EXPECT_EQ(ci.stepping, c.stepping);
        EXPECT_EQ(ci.vendor, c.vendor);
        EXPECT_EQ(ci.cache_line_size, c.cache_line);
        // The line size is kept in three places, two in the record and one for the allocator, and
        // they have to agree in each case.
        EXPECT_EQ(ci.cache_alignment, c.cache_line);
        EXPECT_EQ(zuv_cache_line_size, c.cache_line) << "the allocator's line";
        EXPECT_EQ(ci.cores, c.cores);
        // Both widths are 32 for all the cases, including those with a leaf 0x80000008 whose EAX
        // is 0.
        EXPECT_EQ(ci.phys_bits, 32);
        EXPECT_EQ(ci.virt_bits, 32);
        EXPECT_TRUE(m.host_errors().empty());
    }
}

TEST(CpuIdentify, VendorCodesFollowTheVendorString)
{
    // The last name differs from Intel's in its ninth letter only, which lies in ECX. A comparison
    // of just EBX and EDX would take it for Intel.
    const std::pair<const char*, u8> cases[] = {
        {"GenuineIntel", cpu_vendor_intel},
        {"AuthenticAMD", cpu_vendor_amd},
        {"HygonGenuine", cpu_vendor_hygon},
        {"GenuineIotel", cpu_vendor_unknown},
    };
    for (auto [vendor, code] : cases) {
        sim::machine_config cfg;
        // Only the vendor is chosen here; the remaining leaves are the machine's defaults, whose
        // highest levels are checked below.
        cfg.cpu_vendor = vendor;
        sim::machine m(cfg);
        identify(m);
        EXPECT_EQ(zuv_cpu_info.vendor, code) << vendor;
        EXPECT_STREQ(zuv_cpu_info.vendor_id, vendor);
        EXPECT_EQ(zuv_cpu_info.basic_level, 7u);
        EXPECT_EQ(zuv_cpu_info.ext_level, 0x80000008u);
    }
}

// Each used word comes from its own register, and only when the processor
// has the leaf.
TEST(CpuIdentify, FeatureBitsComeFromTheirLeaves)
{
    // A feature number is word * 32 + bit, so 159 is word 4, bit 31.
    struct feature_case {
        const char* what;
        leaves cpuid;
        std::vector<std::pair<u32, int>> bits;  // feature number, expected
    };
    const u32 edx1 = 1u << 5 | clflush_bit;
    const u32 ecx1 = sse41_bit | 1u << 31;
    // Several cases supply a leaf that must stay unread: one above the reported maximum, or
    // subleaf 1 of leaf 7. Its bits would show up as features if the limit or the subleaf were
    // ignored. The last case sets all bits of leaf 1 and asks for 24 * 32 = 768, the first number
    // past the words, which has to answer 0.
    const feature_case cases[] = {
        {"leaf 1 EDX is word 0 and ECX word 4",
         processor("GenuineIntel", signature(0, 0, 6, 1, 0), 8 << 8, edx1, ecx1),
         {{19, 1}, {5, 1}, {6, 0}, {147, 1}, {159, 1}, {148, 0}, {32 * 1 + 29, 0}}},
        {"neither cache-line flush nor SSE4.1", processor("GenuineIntel", signature(0, 0, 6, 1, 0), 8 << 8, 0, 0),
         {{19, 0}, {147, 0}}},
        {"extended leaf 0x80000001: EDX word 1, ECX word 6",
         processor("GenuineIntel", signature(0, 0, 6, 1, 0), 0, 0, 0,
                   {{{0x80000000, 0}, {0x80000001, 0, 0, 0}}, {{0x80000001, 0}, {0, 0, 1u << 3, 1u << 29}}}),
         {{32 * 1 + 29, 1}, {32 * 6 + 3, 1}, {32 * 6 + 4, 0}}},
        {"no extended leaf above 0x80000000: words 1 and 6 stay 0",
         processor("GenuineIntel", signature(0, 0, 6, 1, 0), 0, 0, 0,
                   {{{0x80000000, 0}, {0x80000000, 0, 0, 0}}, {{0x80000001, 0}, {0, 0, 1u << 3, 1u << 29}}}),
         {{32 * 1 + 29, 0}, {32 * 6 + 3, 0}}},
        {"leaf 7 EBX is word 9 when leaf 7 exists",
         {{{0, 0}, vendor_leaf(7, "GenuineIntel")}, {{7, 0}, {0, 1u << 9, 0, 0}}, {{7, 1}, {0, 1u << 10, 0, 0}}},
         {{32 * 9 + 9, 1}, {32 * 9 + 10, 0}}},
        {"leaf 7 is not read below it",
         {{{0, 0}, vendor_leaf(6, "GenuineIntel")}, {{7, 0}, {0, 1u << 9, 0, 0}}},
         {{32 * 9 + 9, 0}}},
        {"numbers past the words", processor("GenuineIntel", signature(0, 0, 6, 1, 0), 0, ~0u, ~0u),
         {{24 * 32, 0}, {~0u, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        sim::machine_config cfg;
        cfg.cpuid = c.cpuid;
        sim::machine m(cfg);
        identify(m);
        // Comparing with 1 and not just with nonzero pins the result to exactly 0 or 1, whatever
        // the bit's position.
        for (auto [bit, want] : c.bits)
            EXPECT_EQ(zuv_cpu_has_feature(bit), want) << "feature " << bit;
    }
}

TEST(CpuIdentify, HotplugSetUpRunsTheStartUpOnlyWhenAsked)
{
    // A lambda can become a plain function pointer only if it captures nothing, so the results go
    // through statics. They keep their values between runs of the test and are therefore reset by
    // hand.
    static int runs;
    static u32 seen_cpu;
    runs = 0;
    // The start-up is expected to see CPU 0, so the initial value must be something else to tell a
    // call from no call.
    seen_cpu = 99;
    auto startup = [](u32 cpu) {
        runs++;
        seen_cpu = cpu;
        // A failing result, so that the check below can tell a dropped result from one passed on.
        return -5;
    };
    auto teardown = [](u32) { return 0; };
    EXPECT_EQ(cpu_hotplug_state_setup(1, "a", false, startup, teardown), 0);
    EXPECT_EQ(runs, 0);
    // A missing start-up is accepted even when the call asks for it to be run.
    EXPECT_EQ(cpu_hotplug_state_setup(1, "a", true, nullptr, teardown), 0);
    EXPECT_EQ(cpu_hotplug_state_setup(1, "a", true, startup, teardown), 0) << "the start-up's result is not passed on";
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(seen_cpu, 0u);
}
