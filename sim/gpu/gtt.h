// The global graphics translation table: the page-table entries (in the
// upper part of BAR 0 from generation 4, in BAR 3 on generation 3, at 64 KiB
// into the register window on generation 2), in the platform's entry
// format, and the translation
// the aperture (BAR 2) uses: aperture page n shows the RAM page entry n
// points at, or the scratch page when the entry is not valid or points
// outside RAM.
#pragma once

#include "platform.h"

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace sim::gpu {

constexpr u32 page_bytes = 4096;  // what one entry maps

class ggtt {
public:
    // `entries`: how many entries the table holds; `ram_bytes`: entries
    // pointing at or above it are not backed; `changed` is told the first
    // entry and count whose translation changed.
    ggtt(pte_format f, u32 entries, u64 ram_bytes, u64 scratch_phys, std::function<void(u32, u32)> changed);

    u32 entries() const { return entries_; }
    u32 entry_bytes() const { return format_ == pte_format::gen8 ? 8 : 4; }

    // Accesses at a byte offset into the table (1 to 8 bytes).
    u64 read(u32 offset, unsigned size) const;
    void write(u32 offset, unsigned size, u64 value);

    // The RAM page an entry translates to (the scratch page when it is not
    // valid or not backed), and whether the entry itself is valid.
    u64 page_of(u32 entry) const;
    bool valid(u32 entry) const;
    u64 raw(u32 entry) const { return entry < entries_ ? get(entry) : 0; }
    // The RAM page an entry value of the table's format translates to (the
    // scratch page when it is not valid or not backed): display page tables
    // hold entries of this format.
    u64 page_of_entry(u64 pte) const;

private:
    std::optional<u64> decode(u64 pte) const;

    // Entries live in chunks made on the first write: most of a table is
    // never written, and a machine is cheaper to build without it.
    static constexpr u32 chunk_entries = 512;
    using chunk = std::array<u64, chunk_entries>;
    u64 get(u32 entry) const;
    u64& slot(u32 entry);

    pte_format format_;
    u32 entries_;
    std::vector<std::unique_ptr<chunk>> chunks_;
    u64 ram_bytes_;
    u64 scratch_;
    std::function<void(u32, u32)> changed_;
};

}  // namespace sim::gpu
