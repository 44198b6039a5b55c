// Memory as the GT's command streamers see it: the global GTT (the entries
// the driver writes in the upper part of BAR 0), the per-process tables in
// the hardware's three formats (with 2 MiB and 1 GiB pages in directory
// entries, and tables of 64 KiB pages that use every sixteenth entry), or
// physical addresses. A page that no entry
// maps reads the scratch page and takes no writes; the caller hears of it
// to report the fault.
#pragma once

#include "gtt.h"

#include "host/memory.h"

#include <functional>

namespace sim::gpu {

// An address space of the GT.
struct gpu_space {
    enum class kind : u8 {
        ggtt,
        physical,
        ppgtt_gen6,   // one directory of 512 entries inside the global GTT's table
        ppgtt_3level, // four page-directory pointers
        ppgtt_4level, // a PML4
    };
    kind k = kind::ggtt;
    // gen6: [0] byte offset of the directory in the GTT's table, [1] the
    // valid 64 MiB chunks; 3-level: the four pointers; 4-level: [0] the PML4.
    u64 root[4] = {0, 0, 0, 0};

    bool per_process() const { return k != kind::ggtt && k != kind::physical; }
    bool operator==(const gpu_space&) const = default;
};

class gpu_memory {
public:
    // Told of every access that met a page no entry maps (write: a store).
    using fault_fn = std::function<void(const gpu_space&, u64 addr, bool write)>;

    gpu_memory(memory& mem, ggtt& table, u64 scratch_phys);

    // The RAM page that holds addr, or null when nothing maps it.
    u8* page(const gpu_space& s, u64 addr) const;

    // Whole accesses; a page no entry maps reads the scratch page and drops
    // writes, and the fault is told once per access.
    void read(const gpu_space& s, u64 addr, void* out, u64 bytes, const fault_fn& fault) const;
    void write(const gpu_space& s, u64 addr, const void* in, u64 bytes, const fault_fn& fault) const;
    u32 read32(const gpu_space& s, u64 addr, const fault_fn& fault) const;
    void write32(const gpu_space& s, u64 addr, u32 value, const fault_fn& fault) const;

    const u8* scratch() const { return mem_.ram(scratch_phys_); }
    memory& ram() const { return mem_; }

private:
    u8* ram_page(u64 phys) const;
    u64 read_entry64(u64 phys) const;
    u8* walk_gen6(const gpu_space& s, u64 addr) const;
    u8* walk_gen8(const gpu_space& s, u64 addr) const;

    memory& mem_;
    ggtt& table_;
    u64 scratch_phys_;
};

}  // namespace sim::gpu
