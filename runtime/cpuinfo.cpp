// Processor identification through CPUID, the feature test, and the
// hot-plug states of a machine with one processor.
#include <vantu/cpuinfo.h>

#include <vantu/cpu.h>
#include <vantu/cpuhotplug.h>
#include <vantu/mm.h>
#include <vantu/string.h>

namespace vmod {

// Collects what CPUID reports into one global record and answers feature queries from it.
// zuv_cpu_identify clears the record, then reads the basic and extended leaves, trying each
// optional leaf after checking that the processor's reported level reaches it. Whatever is not
// read stays zero or gets a default at the end. zuv_cpu_has_feature looks at the stored words and
// does not run CPUID, so identification has to come first; read_signature relies on it too, once
// it has stored the leaf 1 words.
zuv_cpu_info_record zuv_cpu_info;

namespace {

constexpr u32 leaf_vendor = 0;
constexpr u32 leaf_signature = 1;
constexpr u32 leaf_structured = 7;
constexpr u32 leaf_ext_level = 0x80000000u;
constexpr u32 leaf_ext_features = 0x80000001u;
constexpr u32 leaf_ext_address = 0x80000008u;     // ECX bits 0-7: cores - 1
constexpr u32 leaf_ext_topology = 0x8000001eu;    // EBX bits 8-15: threads per core - 1
constexpr u32 ext_level_with_address = 0x80000007u;   // leaf 0x80000008 exists above this
constexpr u32 ext_level_with_topology = 0x8000001du;  // leaf 0x8000001e exists above this
constexpr u32 threads_per_core_shift = 8;

// Indexes into cpuid_regs::r, in the order cpu_cpuid fills it.
enum reg { eax, ebx, ecx, edx };

// Leaf 1 EAX.
constexpr u32 stepping_mask = 0xf;
constexpr u32 model_shift = 4;
constexpr u32 family_shift = 8;
constexpr u32 ext_model_shift = 16;
constexpr u32 ext_family_shift = 20;
constexpr u32 nibble = 0xf;
constexpr u32 ext_family_mask = 0xff;
constexpr u32 family_with_ext_family = 15;
constexpr u32 family_with_ext_model = 6;

// Leaf 1 EBX bits 8-15: the cache-line flush size in 8-byte units.
constexpr u32 clflush_size_shift = 8;
constexpr u32 clflush_size_unit = 8;
constexpr u16 default_cache_line = 64;
constexpr u32 byte_mask = 0xff;

constexpr u8 address_bits = 32;

struct vendor_row {
    char id[cpu_vendor_len + 1];
    u8 code;
};
constexpr vendor_row vendors[] = {
    {"GenuineIntel", cpu_vendor_intel},
    {"AuthenticAMD", cpu_vendor_amd},
    {"HygonGenuine", cpu_vendor_hygon},
};

struct cpuid_regs {
    u32 r[4];
};

cpuid_regs cpuid(u32 leaf, u32 subleaf = 0)
{
    cpuid_regs c;
    cpu_cpuid(leaf, subleaf, c.r);
    return c;
}

// Compares exactly cpu_vendor_len bytes, so the terminator in the table plays no part.
u8 vendor_code(const char* id)
{
    for (const vendor_row& v : vendors)
        if (memcmp(v.id, id, cpu_vendor_len) == 0)
            return v.code;
    return cpu_vendor_unknown;
}

void read_signature(zuv_cpu_info_record& ci)
{
    cpuid_regs c = cpuid(leaf_signature);
    u32 sig = c.r[eax];
    u32 family = sig >> family_shift & nibble;
    if (family == family_with_ext_family)
        family += sig >> ext_family_shift & ext_family_mask;
    // For signature 0x906ea the family is 6 and the model 0xe + (9 << 4) = 0x9e, stepping 10. For
    // 0xa20f10 the family is 15 + 10 = 25 and the model 0x21.
    u32 model = sig >> model_shift & nibble;
    if (family >= family_with_ext_model)
        model += (sig >> ext_model_shift & nibble) << model_shift;
    ci.family = static_cast<u8>(family);
    ci.model = static_cast<u8>(model);
    ci.stepping = static_cast<u8>(sig & stepping_mask);
    ci.features[cpu_word_leaf1_edx] = c.r[edx];
    ci.features[cpu_word_leaf1_ecx] = c.r[ecx];
    // The feature test reads the EDX word stored just above, so this must follow it. A size byte
    // of 8 gives 64 bytes.
    if (zuv_cpu_has_feature(cpu_feature_clflush))
        ci.cache_line_size = static_cast<u16>((c.r[ebx] >> clflush_size_shift & byte_mask) * clflush_size_unit);
}

// AMD reports cores per package and threads per core; what the runtime
// keeps is the cores, never fewer than one.
u16 amd_cores(u32 ext_level)
{
    // With 15 in the count byte and 1 in the threads byte, 16 / 2 gives 8 cores. The division can
    // reach 0 when the threads outnumber the count, as in 1 / 2.
    u32 n = (cpuid(leaf_ext_address).r[ecx] & byte_mask) + 1;
    if (ext_level > ext_level_with_topology) {
        n /= (cpuid(leaf_ext_topology).r[ebx] >> threads_per_core_shift & byte_mask) + 1;
        if (n == 0)
            n = 1;
    }
    return static_cast<u16>(n);
}

}  // namespace

void zuv_cpu_identify()
{
    zuv_cpu_info_record& ci = zuv_cpu_info;
    memset(&ci, 0, sizeof ci);

    cpuid_regs c = cpuid(leaf_vendor);
    ci.basic_level = c.r[eax];
    // The vendor string is spread over EBX, EDX and ECX, in that order.
    memcpy(ci.vendor_id, &c.r[ebx], 4);
    memcpy(ci.vendor_id + 4, &c.r[edx], 4);
    memcpy(ci.vendor_id + 8, &c.r[ecx], 4);
    ci.vendor_id[cpu_vendor_len] = 0;
    ci.vendor = vendor_code(ci.vendor_id);

    if (ci.basic_level >= leaf_signature)
        read_signature(ci);
    if (ci.basic_level >= leaf_structured)
        ci.features[cpu_word_leaf7_ebx] = cpuid(leaf_structured, 0).r[ebx];

    ci.ext_level = cpuid(leaf_ext_level).r[eax];
    if (ci.ext_level > leaf_ext_level) {
        c = cpuid(leaf_ext_features);
        ci.features[cpu_word_ext1_edx] = c.r[edx];
        ci.features[cpu_word_ext1_ecx] = c.r[ecx];
    }

    // Vendors other than cpu_vendor_amd keep 1, Hygon included.
    ci.cores = 1;
    if (ci.vendor == cpu_vendor_amd && ci.ext_level > ext_level_with_address)
        ci.cores = amd_cores(ci.ext_level);

    // Still zero when leaf 1 or CLFLUSH is absent, or when the size byte was 0.
    if (!ci.cache_line_size)
        ci.cache_line_size = default_cache_line;
    ci.cache_alignment = ci.cache_line_size;
    ci.phys_bits = address_bits;
    ci.virt_bits = address_bits;
    zuv_cache_line_size = ci.cache_line_size;
}

int zuv_cpu_has_feature(u32 bit)
{
    // A bit number is word * 32 + position: 35 means word 1, bit 3. Numbers past the last word
    // read as absent.
    if (bit / 32 >= cpu_feature_words)
        return 0;
    return zuv_cpu_info.features[bit / 32] >> (bit % 32) & 1;
}

// One processor that never leaves: only a start-up callback can ever run,
// and its result changes nothing.
int cpu_hotplug_state_setup(int state, const char* name, bool invoke, cpu_event_fn startup, cpu_event_fn teardown)
{
    constexpr u32 only_cpu = 0;
    if (invoke && startup)
        startup(only_cpu);
    return 0;
}

}  // namespace vmod
