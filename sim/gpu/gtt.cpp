/*
 * Maps table entries to RAM pages, keeping each entry as a raw value and decoding it afresh on
 * lookup. Table writes merge bytes into the stored entries and then report the touched range
 * through changed_. Lookups run from page_of() through get() to decode(), and end at the scratch
 * page when no backed page results.
 */
#include "gtt.h"

namespace sim::gpu {

namespace {

constexpr u64 pte_valid = 0x1;
constexpr u64 page_mask32 = 0xfffff000;
constexpr u64 gen8_address_mask = 0x7ffffff000ull;  // bits 12-38
constexpr u32 gen6_high_bits = 0xff0;               // address bits 39:32 in bits 11:4
constexpr u32 legacy_high_bits = 0xf0;              // address bits 35:32 in bits 7:4

}  // namespace

ggtt::ggtt(pte_format f, u32 entries, u64 ram_bytes, u64 scratch_phys, std::function<void(u32, u32)> changed)
    : format_(f),
      entries_(entries),
      chunks_((entries + chunk_entries - 1) / chunk_entries),
      ram_bytes_(ram_bytes),
      scratch_(scratch_phys),
      changed_(std::move(changed))
{
}

u64 ggtt::get(u32 entry) const
{
    const auto& c = chunks_[entry / chunk_entries];
    // A chunk no write has made reads as 0, which decode() takes as not valid. Callers check the
    // entry against entries_ first.
    return c ? (*c)[entry % chunk_entries] : 0;
}

u64& ggtt::slot(u32 entry)
{
    auto& c = chunks_[entry / chunk_entries];
    if (!c)
        c = std::make_unique<chunk>();
    return (*c)[entry % chunk_entries];
}

std::optional<u64> ggtt::decode(u64 pte) const
{
    if (!(pte & pte_valid))
        return std::nullopt;
    switch (format_) {
    case pte_format::gen8:
        return pte & gen8_address_mask;
    case pte_format::gen6:
        // Entry bit 4 becomes address bit 32: 0x12345011 decodes to 0x112345000.
        return (pte & page_mask32) | ((pte & gen6_high_bits) << 28);
    case pte_format::legacy:
        return (pte & page_mask32) | ((pte & legacy_high_bits) << 28);
    }
    return std::nullopt;
}

bool ggtt::valid(u32 entry) const { return entry < entries_ && decode(get(entry)); }

u64 ggtt::page_of(u32 entry) const
{
    if (entry >= entries_)
        return scratch_;
    return page_of_entry(get(entry));
}

u64 ggtt::page_of_entry(u64 pte) const
{
    auto a = decode(pte);
    // The whole page must lie below ram_bytes_, not just its first byte.
    return a && *a + page_bytes <= ram_bytes_ ? *a : scratch_;
}

u64 ggtt::read(u32 offset, unsigned size) const
{
    u64 v = 0;
    for (unsigned i = 0; i < size; i++) {
        u32 at = offset + i;
        u32 entry = at / entry_bytes();
        if (entry >= entries_)
            break;
        u32 byte = at % entry_bytes();
        v |= ((get(entry) >> (8 * byte)) & 0xff) << (8 * i);
    }
    return v;
}

void ggtt::write(u32 offset, unsigned size, u64 value)
{
    u32 first = offset / entry_bytes();
    u32 last = first;
    // A write may span entries: 8 bytes at offset 4 of a table with 4-byte entries touch entries 1
    // and 2, reported as changed_(1, 2). Bytes past the table's end are dropped.
    for (unsigned i = 0; i < size; i++) {
        u32 at = offset + i;
        u32 entry = at / entry_bytes();
        if (entry >= entries_)
            break;
        u32 byte = at % entry_bytes();
        u64 mask = 0xffull << (8 * byte);
        u64& pte = slot(entry);
        pte = (pte & ~mask) | (((value >> (8 * i)) & 0xff) << (8 * byte));
        last = entry;
    }
    if (first < entries_ && changed_)
        changed_(first, last - first + 1);
}

}  // namespace sim::gpu
