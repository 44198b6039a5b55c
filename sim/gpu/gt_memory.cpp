/*
 * Turns GT addresses into host pointers and copies data through them. An access is cut at page
 * boundaries, and page() picks the translation for the space's kind: a lookup in the global GTT, a
 * walk of per-process tables in RAM, or no translation at all. A null pointer is the one sign of a
 * failed translation at every stage, and read and write turn it into scratch data or a dropped
 * store plus a fault call. Nothing is cached, so a changed table entry counts from the next page
 * looked up.
 */
#include "gt_memory.h"

#include <algorithm>
#include <cstring>

namespace sim::gpu {

namespace {

constexpr u64 ppgtt_present = 1u << 0;
constexpr u64 ppgtt_page_size = 1u << 7;     // a 1 GiB or 2 MiB page in a directory entry
constexpr u64 ppgtt_64k_table = 1u << 11;    // the table behind a directory entry maps 64 KiB pages
constexpr u64 ppgtt_address = 0x0000fffffffff000ull;
constexpr u32 gen6_pde_valid = 1u << 0;
constexpr u32 gen6_high_address = 0xff0;      // address bits 39:32 in bits 11:4
constexpr u32 gen6_pd_entries = 512;          // each maps 4 MiB
constexpr u32 gen6_pt_entries = 1024;
constexpr u64 gen6_chunk_shift = 26;          // DCLV: one bit per 64 MiB

// Bits 11:4 of the entry move up by 28 to become address bits 39:32: entry 0x12345011 gives
// 0x112345000.
u64 gen6_address(u32 entry) { return (entry & 0xfffff000u) | (static_cast<u64>(entry & gen6_high_address) << 28); }

}  // namespace

gpu_memory::gpu_memory(memory& mem, ggtt& table, u64 scratch_phys)
    : mem_(mem), table_(table), scratch_phys_(scratch_phys)
{
}

// Returns the start of the page, not the byte at phys; callers add the offset within the page
// themselves.
u8* gpu_memory::ram_page(u64 phys) const
{
    if (phys + page_bytes > mem_.ram_bytes())
        return nullptr;
    return mem_.ram(phys & ~static_cast<u64>(page_bytes - 1));
}

// An entry that lies outside RAM reads as 0. Its present bit is then clear, so the walk ends as
// unmapped without a separate error path.
u64 gpu_memory::read_entry64(u64 phys) const
{
    u8* p = ram_page(phys);
    if (!p)
        return 0;
    u64 v;
    // The offset is rounded down to a multiple of eight, which keeps the eight-byte copy inside
    // the page.
    std::memcpy(&v, p + (phys & (page_bytes - 1) & ~7ull), sizeof v);
    return v;
}

// Graphics versions 6 and 7: the directory's entries sit in the global
// GTT's own table; each points at a table of 1024 four-byte entries.
u8* gpu_memory::walk_gen6(const gpu_space& s, u64 addr) const
{
    // A clear chunk bit ends the walk before the directory is read. Address 0x0c000000 tests bit
    // 3.
    if (!(s.root[1] >> (addr >> gen6_chunk_shift) & 1))
        return nullptr;
    // Address 0x00c01000 uses directory entry 3 and, further down, entry 1 of the table it points
    // to.
    u64 pde_index = (addr >> 22) % gen6_pd_entries;
    u32 pde = static_cast<u32>(table_.read(static_cast<u32>(s.root[0] + 4 * pde_index), 4));
    if (!(pde & gen6_pde_valid))
        return nullptr;
    u64 pt = gen6_address(pde);
    u8* table = ram_page(pt);
    if (!table)
        return nullptr;
    u32 pte;
    std::memcpy(&pte, table + 4 * ((addr >> 12) % gen6_pt_entries), sizeof pte);
    if (!(pte & 1))
        return nullptr;
    return ram_page(gen6_address(pte));
}

// Graphics version 8 on: 64-bit entries, four levels from a PML4 or three
// from the four page-directory pointers; a directory entry may map a whole
// 1 GiB or 2 MiB page.
u8* gpu_memory::walk_gen8(const gpu_space& s, u64 addr) const
{
    u64 directory;
    if (s.k == gpu_space::kind::ppgtt_4level) {
        if (addr >> 48)
            return nullptr;
        u64 pml4e = read_entry64((s.root[0] & ppgtt_address) + 8 * ((addr >> 39) & 0x1ff));
        if (!(pml4e & ppgtt_present))
            return nullptr;
        u64 pdpe = read_entry64((pml4e & ppgtt_address) + 8 * ((addr >> 30) & 0x1ff));
        if (!(pdpe & ppgtt_present))
            return nullptr;
        // The entry gives the 1 GiB base and the address supplies bits 29:12. The low twelve bits
        // stay out because the copy loops add them.
        if (pdpe & ppgtt_page_size)
            return ram_page((pdpe & ppgtt_address & ~0x3fffffffull) + (addr & 0x3ffff000));
        directory = pdpe & ppgtt_address;
    } else {
        // Three levels: each of the four pointers names a directory.
        if (addr >> 32)
            return nullptr;
        directory = s.root[(addr >> 30) & 3] & ppgtt_address;
        // Here a pointer counts as absent when its address bits are zero; its present bit is not
        // tested.
        if (!directory)
            return nullptr;
    }
    u64 pde = read_entry64(directory + 8 * ((addr >> 21) & 0x1ff));
    if (!(pde & ppgtt_present))
        return nullptr;
    // With a 2 MiB page at 0x40000000, address 0x00345678 lands in the RAM page at 0x40145000.
    if (pde & ppgtt_page_size)
        return ram_page((pde & ppgtt_address & ~0x1fffffull) + (addr & 0x1ff000));
    // A table of 64 KiB pages uses every sixteenth entry.
    if (pde & ppgtt_64k_table) {
        // Address 0x00045000 reads entry 64 (16 * 4), and bits 15:12 then choose the 4 KiB page at
        // 0x5000 within the 64 KiB one.
        u64 pte = read_entry64((pde & ppgtt_address) + 8 * 16 * ((addr >> 16) & 0x1f));
        return pte & ppgtt_present ? ram_page((pte & ppgtt_address & ~0xffffull) + (addr & 0xf000)) : nullptr;
    }
    u64 pte = read_entry64((pde & ppgtt_address) + 8 * ((addr >> 12) & 0x1ff));
    return pte & ppgtt_present ? ram_page(pte & ppgtt_address) : nullptr;
}

u8* gpu_memory::page(const gpu_space& s, u64 addr) const
{
    switch (s.k) {
    case gpu_space::kind::ggtt: {
        u64 entry = addr >> 12;
        // The index is checked against the table's size before the entry is looked at, and before
        // it is narrowed to 32 bits.
        if (entry >= table_.entries() || !table_.valid(static_cast<u32>(entry)))
            return nullptr;
        return ram_page(table_.page_of(static_cast<u32>(entry)));
    }
    case gpu_space::kind::physical:
        return ram_page(addr);
    case gpu_space::kind::ppgtt_gen6:
        return walk_gen6(s, addr);
    case gpu_space::kind::ppgtt_3level:
    case gpu_space::kind::ppgtt_4level:
        return walk_gen8(s, addr);
    }
    return nullptr;
}

void gpu_memory::read(const gpu_space& s, u64 addr, void* out, u64 bytes, const fault_fn& fault) const
{
    auto* dst = static_cast<u8*>(out);
    bool told = false;
    while (bytes) {
        // Neighbouring GT pages can lie anywhere in RAM, so a copy never crosses a page end: eight
        // bytes at 0x1ffc become four and four.
        u64 in_page = std::min<u64>(bytes, page_bytes - (addr & (page_bytes - 1)));
        const u8* p = page(s, addr);
        if (!p) {
            p = scratch();
            if (!told && fault)
                fault(s, addr, false);
            told = true;
        }
        // If there is no scratch page in RAM either, the caller gets zeros instead of an untouched
        // buffer.
        if (p)
            std::memcpy(dst, p + (addr & (page_bytes - 1)), in_page);
        else
            std::memset(dst, 0, in_page);
        dst += in_page;
        addr += in_page;
        bytes -= in_page;
    }
}

void gpu_memory::write(const gpu_space& s, u64 addr, const void* in, u64 bytes, const fault_fn& fault) const
{
    auto* src = static_cast<const u8*>(in);
    bool told = false;
    while (bytes) {
        u64 in_page = std::min<u64>(bytes, page_bytes - (addr & (page_bytes - 1)));
        // Unlike a read, a store to an unmapped page does not touch the scratch page, and later
        // pages of the same access are still written.
        if (u8* p = page(s, addr))
            std::memcpy(p + (addr & (page_bytes - 1)), src, in_page);
        else if (!told && fault) {
            fault(s, addr, true);
            told = true;
        }
        src += in_page;
        addr += in_page;
        bytes -= in_page;
    }
}

u32 gpu_memory::read32(const gpu_space& s, u64 addr, const fault_fn& fault) const
{
    u32 v = 0;
    read(s, addr, &v, sizeof v, fault);
    return v;
}

void gpu_memory::write32(const gpu_space& s, u64 addr, u32 value, const fault_fn& fault) const
{
    write(s, addr, &value, sizeof value, fault);
}

}  // namespace sim::gpu
