// The aperture (the CPU's window on the global GTT) and the fence registers
// that detile it.
//
// How the host maps an aperture page:
// - A page that no enabled fence register covers aliases the RAM page its
//   GTT entry points at (linear_page; intel_gpu::bar_alias answers it). The
//   host maps it natively: plain loads and stores reach RAM, and the
//   mapping follows a rebind of the entry (memory::alias_changed).
// - A page inside a fenced range has no alias: the host maps it as device
//   memory, and every access goes through the device (memory::read and
//   write, the processor layer's cpu_mmio_* accessors, or memory::read_bytes
//   and write_bytes for a range), which detiles it here as the fence says.
//   Writing or clearing a fence register remaps the pages it covered and
//   covers, so a mapping made before the fence changes follows it.
//
// Detiling: a byte at offset L from the fence's start lies in row L /
// stride, column L % stride; the tiled layout stores the tile holding it at
// (row / tile height * tiles per row + column / tile width) * tile bytes.
// X tiles are row-major (rows of the tile width), Y tiles are column-major
// in 16-byte columns. Tiles are 512 bytes by 8 rows (X) and 128 bytes by 32
// rows (Y); graphics version 2 has 128-by-16 tiles of 2 KiB for both, and
// the VYRAG and VYRAGM Y tiles are 512 by 8 in 16-byte columns. The
// tiled address goes through the GTT to a RAM address whose bit 6 the
// memory controller swizzles (flips by the XOR of other address bits) as
// the memory configuration says.
#pragma once

#include "gtt.h"
#include "platform.h"
#include "regfile.h"

#include <functional>
#include <optional>
#include <vector>

namespace sim::gpu {

enum class tiling_kind : u8 { none, x, y };

// Which physical address bits flip bit 6 of a tiled access.
enum class swizzle_kind : u8 { none, bit9, bit9_10, bit9_11, bit9_10_11, bit9_17, bit9_10_17 };

// One enabled fence register, decoded.
struct fence_range {
    u32 id = 0;
    u32 start = 0;   // GTT address
    u32 size = 0;    // bytes
    u32 stride = 0;  // bytes per row
    tiling_kind tiling = tiling_kind::none;
};

struct tile_shape {
    u32 width;    // bytes
    u32 height;   // rows
    bool y_major; // 16-byte columns of `height` rows
    u32 bytes() const { return width * height; }
};

// The tile of a tiling on a platform.
tile_shape tile_of(const platform& p, tiling_kind t);
// Offset in the tiled layout of the byte at linear offset `linear` of a
// surface with this tile and stride.
u64 tiled_offset(const tile_shape& tile, u32 stride, u64 linear);
// A RAM address with bit 6 swizzled.
u64 swizzled(swizzle_kind s, u64 phys);

class aperture_view {
public:
    // `remap` is told the first aperture page and page count whose
    // translation changed (a fence register written).
    aperture_view(const platform& p, regfile& regs, ggtt& gtt, std::function<void(u32, u32)> remap);

    // Fences, as their registers say now.
    const std::vector<fence_range>& fences() const { return fences_; }
    const fence_range* fence_at(u64 gtt_address) const;
    // The swizzle the memory controller applies to tiled accesses now.
    swizzle_kind swizzle_for(tiling_kind t) const;

    // The RAM page aperture page `page` aliases; none inside a fenced range.
    std::optional<u64> linear_page(u32 page) const;
    // The RAM address that aperture byte `offset` reaches.
    u64 phys_of(u64 offset) const;
    // Accesses of 1 to 8 bytes at any offset (each byte detiled).
    u64 read(u64 offset, unsigned size);
    void write(u64 offset, unsigned size, u64 value);

    // Set as RAM is known (the machine attaches after the GPU is built).
    void set_ram(u8* ram, u64 bytes)
    {
        ram_ = ram;
        ram_bytes_ = bytes;
    }

private:
    void reread();
    std::optional<fence_range> decode(u32 id) const;

    const platform& p_;
    regfile& regs_;
    ggtt& gtt_;
    std::function<void(u32, u32)> remap_;
    std::vector<fence_range> fences_;
    u8* ram_ = nullptr;
    u64 ram_bytes_ = 0;
};

}  // namespace sim::gpu
