/*
 * Turns CPU accesses to the aperture into RAM accesses. Writes to the watched fence registers make
 * reread() rebuild fences_, the list that the lookups use, and report the affected pages through
 * remap_. Each byte of a read or write goes through phys_of(): find the fence, compute the tiled
 * offset, translate it through the GTT, then swizzle bit 6. An unfenced byte goes through the GTT
 * alone. The swizzle is worked out from the memory configuration registers at each access, so
 * nothing has to be refreshed when they change.
 */
#include "aperture.h"

#include <algorithm>
#include <cstring>

namespace sim::gpu {

namespace {

// Fence registers: 32-bit ones of versions 2 and 3, 64-bit ones (low dword
// first) from version 4.
constexpr u32 fence32_first = 0x2000;
constexpr u32 fence32_second_bank = 0x3000;  // version 3, fences 8 to 15
constexpr u32 fence965_first = 0x3000;
constexpr u32 fence_snb_first = 0x100000;
constexpr u32 fence_valid = 1u << 0;
constexpr u32 fence32_y = 1u << 12;
constexpr u32 fence64_y = 1u << 1;
constexpr u32 fence_page_mask = 0xfffff000u;

// The memory configuration behind the swizzle.
constexpr u32 mch_dcc = 0x10200;          // addressing mode and channel XOR
constexpr u32 mch_dcc2 = 0x10204;
constexpr u32 mch_c0drb3 = 0x10206;       // 16-bit
constexpr u32 mch_c1drb3 = 0x10606;
constexpr u32 mad_dimm_c0 = 0x145004;
constexpr u32 mad_dimm_c1 = 0x145008;
constexpr u32 disp_arb_ctl = 0x45000;
constexpr u32 disp_tile_swizzle = 1u << 13;
constexpr u32 tile_ctl = 0x101000;
constexpr u32 tile_ctl_swizzle = 1u << 0;

constexpr u32 dcc_mode_mask = 3;
constexpr u32 dcc_dual_interleaved = 2;
constexpr u32 dcc_xor_bit17 = 1u << 9;
constexpr u32 dcc_xor_disabled = 1u << 10;
constexpr u32 dcc2_enhanced_disabled = 1u << 20;

// Bounds both the registers the constructor watches and those reread() decodes, so the two stay in
// step. VALLEYVIEW is singled out because its generation alone would give it 32.
u32 fence_count(const platform& p)
{
    bool vlv = p.kind == platform_kind::valleyview || p.kind == platform_kind::cherryview;
    if (p.gen >= 7 && !vlv)
        return 32;
    if (p.gen >= 4 || vlv)
        return 16;
    switch (p.kind) {
    case platform_kind::i945g:
    case platform_kind::i945gm:
    case platform_kind::g33:
    case platform_kind::pineview:
        return 16;
    default:
        return 8;
    }
}

bool bit(u64 v, unsigned n) { return (v >> n) & 1; }

}  // namespace

tile_shape tile_of(const platform& p, tiling_kind t)
{
    if (p.gen == 2)
        return {128, 16, t == tiling_kind::y};
    if (t == tiling_kind::y) {
        if (p.kind == platform_kind::vyrag || p.kind == platform_kind::vyragm)
            return {512, 8, true};
        return {128, 32, true};
    }
    return {512, 8, false};
}

u64 tiled_offset(const tile_shape& tile, u32 stride, u64 linear)
{
    // A stride of zero would divide by zero below, and one narrower than a tile would give zero
    // tiles per row, so such offsets stay linear.
    if (!stride || stride < tile.width)
        return linear;
    // With 512-by-8 X tiles and stride 1024, linear offset 9816 is row 9, column 600. That is tile
    // 1 * 2 + 1 = 3, with x = 88 and y = 1, so the result is 3 * 4096 + 512 + 88 = 12888.
    u64 row = linear / stride;
    u64 col = linear % stride;
    u64 tiles_per_row = stride / tile.width;
    u64 x = col % tile.width;
    u64 y = row % tile.height;
    u64 tile_index = (row / tile.height) * tiles_per_row + col / tile.width;
    // In a 128-by-32 Y tile, x = 20 and y = 3 lie in the second 16-byte column: 1 * 512 + 3 * 16 +
    // 4 = 564.
    u64 inside = tile.y_major ? (x / 16) * (16 * tile.height) + y * 16 + x % 16 : y * tile.width + x;
    return tile_index * tile.bytes() + inside;
}

// Flips bit 6 when an odd number of the selected bits is set. With bit9_10, 0x200 becomes 0x240,
// while 0x600 stays as it is because its two set bits cancel out.
u64 swizzled(swizzle_kind s, u64 phys)
{
    bool flip = false;
    switch (s) {
    case swizzle_kind::none:
        return phys;
    case swizzle_kind::bit9:
        flip = bit(phys, 9);
        break;
    case swizzle_kind::bit9_10:
        flip = bit(phys, 9) ^ bit(phys, 10);
        break;
    case swizzle_kind::bit9_11:
        flip = bit(phys, 9) ^ bit(phys, 11);
        break;
    case swizzle_kind::bit9_10_11:
        flip = bit(phys, 9) ^ bit(phys, 10) ^ bit(phys, 11);
        break;
    case swizzle_kind::bit9_17:
        flip = bit(phys, 9) ^ bit(phys, 17);
        break;
    case swizzle_kind::bit9_10_17:
        flip = bit(phys, 9) ^ bit(phys, 10) ^ bit(phys, 17);
        break;
    }
    return flip ? phys ^ (1u << 6) : phys;
}

aperture_view::aperture_view(const platform& p, regfile& regs, ggtt& gtt, std::function<void(u32, u32)> remap)
    : p_(p), regs_(regs), gtt_(gtt), remap_(std::move(remap))
{
    u32 n = fence_count(p_);
    // The handlers capture this, so the object must keep its address while the register file can
    // call them. Both dwords of a 64-bit fence are watched, since a change to either one can alter
    // the range.
    auto watch = [this](u32 offset) { regs_.on_write(offset, [this](u32, u32, u32) { reread(); }); };
    for (u32 i = 0; i < n; i++) {
        if (p_.gen >= 6) {
            watch(fence_snb_first + 8 * i);
            watch(fence_snb_first + 8 * i + 4);
        } else if (p_.gen >= 4) {
            watch(fence965_first + 8 * i);
            watch(fence965_first + 8 * i + 4);
        } else {
            watch(i < 8 ? fence32_first + 4 * i : fence32_second_bank + 4 * (i - 8));
        }
    }
}

std::optional<fence_range> aperture_view::decode(u32 id) const
{
    fence_range f;
    f.id = id;
    if (p_.gen >= 4) {
        u32 first = p_.gen >= 6 ? fence_snb_first : fence965_first;
        u32 lo = regs_.get(first + 8 * id);
        u32 hi = regs_.get(first + 8 * id + 4);
        if (!(lo & fence_valid))
            return std::nullopt;
        f.tiling = lo & fence64_y ? tiling_kind::y : tiling_kind::x;
        f.start = lo & fence_page_mask;
        // The high dword names the last page inside the fence, so one page is added to get the
        // exclusive end. A start of 0x100000 and a last page of 0x1ff000 give a size of 0x100000.
        u32 end = (hi & fence_page_mask) + 4096;
        if (end <= f.start)
            return std::nullopt;
        f.size = end - f.start;
        // The pitch is stored in 128-byte units less one: a field of 31 means a stride of 4096.
        // From generation 6 it sits in the high dword, before that in the low one.
        u32 pitch_units = p_.gen >= 6 ? (hi & (p_.gen >= 7 ? 0x7ffu : 0x3ffu)) : (lo >> 2) & 0x3ffu;
        f.stride = (pitch_units + 1) * 128;
        return f;
    }
    u32 v = regs_.get(id < 8 ? fence32_first + 4 * id : fence32_second_bank + 4 * (id - 8));
    if (!(v & fence_valid))
        return std::nullopt;
    f.tiling = v & fence32_y ? tiling_kind::y : tiling_kind::x;
    u32 unit = p_.gen == 2 ? 512u << 10 : 1u << 20;
    // Size and pitch are powers of two here: a size field of 2 gives 4 MiB in 1 MiB units, and a
    // pitch field of 3 gives an X stride of 512 << 3 = 4096. The start is cut down to a multiple
    // of the size.
    f.size = unit << ((v >> 8) & 0xf);
    f.start = v & ~(f.size - 1) & (p_.gen == 2 ? 0xfff80000u : 0xfff00000u);
    f.stride = tile_of(p_, f.tiling).width << ((v >> 4) & 0xf);
    return f;
}

// Compares the old and new lists in both directions, so a fence that moves reports its old range
// as well as its new one, and an untouched fence reports nothing. fences_ is replaced before
// remap_ runs, so a callback that asks about a page gets the new state.
void aperture_view::reread()
{
    std::vector<fence_range> now;
    u32 n = fence_count(p_);
    for (u32 i = 0; i < n; i++)
        if (auto f = decode(i))
            now.push_back(*f);
    auto same = [](const fence_range& a, const fence_range& b) {
        return a.id == b.id && a.start == b.start && a.size == b.size && a.stride == b.stride && a.tiling == b.tiling;
    };
    std::vector<fence_range> changed;
    for (auto& f : fences_)
        if (std::none_of(now.begin(), now.end(), [&](const fence_range& g) { return same(f, g); }))
            changed.push_back(f);
    for (auto& f : now)
        if (std::none_of(fences_.begin(), fences_.end(), [&](const fence_range& g) { return same(f, g); }))
            changed.push_back(f);
    fences_ = std::move(now);
    if (remap_)
        for (auto& f : changed)
            remap_(f.start / page_bytes, (f.size + page_bytes - 1) / page_bytes);
}

const fence_range* aperture_view::fence_at(u64 gtt_address) const
{
    // Subtracting the start, rather than adding start and size, avoids a 32-bit sum that could
    // wrap. Where ranges overlap, the lowest fence id wins, as reread() fills the list in id
    // order.
    for (auto& f : fences_)
        if (gtt_address >= f.start && gtt_address - f.start < f.size)
            return &f;
    return nullptr;
}

swizzle_kind aperture_view::swizzle_for(tiling_kind t) const
{
    using S = swizzle_kind;
    // Picks the X or the Y variant; X tiling mixes in bit 10 on top of the bits that Y uses.
    auto pair = [t](S x, S y) { return t == tiling_kind::y ? y : x; };
    if (t == tiling_kind::none)
        return S::none;
    if (p_.gen >= 8 || p_.kind == platform_kind::valleyview || p_.gen == 2)
        return S::none;
    regfile& r = regs_;
    if (p_.gen >= 6) {
        if (!(r.get(tile_ctl) & tile_ctl_swizzle))
            return S::none;
        bool symmetric = (r.get(mad_dimm_c0) & 0xffff) == (r.get(mad_dimm_c1) & 0xffff);
        return symmetric ? pair(S::bit9_10, S::bit9) : S::none;
    }
    if (p_.gen == 5)
        return r.get(disp_arb_ctl) & disp_tile_swizzle ? pair(S::bit9_10, S::bit9) : S::none;
    if (p_.kind == platform_kind::g33 || p_.kind == platform_kind::i965g || p_.kind == platform_kind::g45) {
        // Flex memory: symmetric channels interleave; the rest is modelled
        // as not swizzled.
        u32 c0 = (r.get(mch_c0drb3 & ~3u) >> (8 * (mch_c0drb3 & 3))) & 0xffff;
        // 0x10606 is not dword-aligned, so the dword at 0x10604 is read and shifted right by 8 * 2
        // = 16 to get the register.
        u32 c1 = (r.get(mch_c1drb3 & ~3u) >> (8 * (mch_c1drb3 & 3))) & 0xffff;
        return c0 == c1 ? pair(S::bit9_10, S::bit9) : S::none;
    }
    u32 dcc = r.get(mch_dcc);
    if ((dcc & dcc_mode_mask) != dcc_dual_interleaved)
        return S::none;
    if (p_.gen == 4 && !(r.get(mch_dcc2) & dcc2_enhanced_disabled))
        return S::none;
    if (dcc & dcc_xor_disabled)
        return pair(S::bit9_10, S::bit9);
    if (!(dcc & dcc_xor_bit17))
        return pair(S::bit9_10_11, S::bit9_11);
    return pair(S::bit9_10_17, S::bit9_17);
}

std::optional<u64> aperture_view::linear_page(u32 page) const
{
    u64 at = static_cast<u64>(page) * page_bytes;
    // Tests for overlap rather than for the page's first byte, so a page that is only partly
    // fenced has no alias either.
    for (auto& f : fences_)
        if (at + page_bytes > f.start && at < static_cast<u64>(f.start) + f.size)
            return std::nullopt;
    return gtt_.page_of(page);
}

u64 aperture_view::phys_of(u64 offset) const
{
    const fence_range* f = fence_at(offset);
    if (!f)
        return gtt_.page_of(static_cast<u32>(offset / page_bytes)) + offset % page_bytes;
    // The tiled offset is a GTT address, and the swizzle looks at physical bits, so it can only be
    // applied after the page translation.
    u64 gtt_address = f->start + tiled_offset(tile_of(p_, f->tiling), f->stride, offset - f->start);
    u64 phys = gtt_.page_of(static_cast<u32>(gtt_address / page_bytes)) + gtt_address % page_bytes;
    return swizzled(swizzle_for(f->tiling), phys);
}

u64 aperture_view::read(u64 offset, unsigned size)
{
    u64 v = 0;
    // Each byte is translated separately because neighbours can land in different tiles or pages.
    // The lowest offset gives the lowest byte, and a byte outside RAM reads as 0xff.
    for (unsigned i = 0; i < size && i < 8; i++) {
        u64 phys = phys_of(offset + i);
        u8 b = ram_ && phys < ram_bytes_ ? ram_[phys] : 0xff;
        v |= static_cast<u64>(b) << (8 * i);
    }
    return v;
}

void aperture_view::write(u64 offset, unsigned size, u64 value)
{
    for (unsigned i = 0; i < size && i < 8; i++) {
        u64 phys = phys_of(offset + i);
        // Bytes that fall outside RAM are dropped, while the rest of the same access still lands.
        if (ram_ && phys < ram_bytes_)
            ram_[phys] = static_cast<u8>(value >> (8 * i));
    }
}

}  // namespace sim::gpu
