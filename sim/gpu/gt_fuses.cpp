// The GT's fuse registers per generation from the machine's fuse variant.
#include "gt_fuses.h"

#include <cassert>

namespace sim::gpu {

namespace {

// What a part of each kind has on when the machine says nothing.
struct topology_default {
    u8 slices;
    u32 subslices;
    u16 eus;
};

topology_default usual_topology(const platform& p)
{
    switch (p.kind) {
    case platform_kind::broxton:
        return {1, 0x7, 0x3f};
    case platform_kind::geminilake:
        return {1, 0x3, 0x3f};
    case platform_kind::elkhartlake:
    case platform_kind::jasperlake:
        return {1, 0xf, 0xff};
    case platform_kind::icelake:
        return {1, 0xff, 0xff};
    case platform_kind::rocketlake:
    case platform_kind::alderlake_s:
        return {1, 0x3, 0xff};
    case platform_kind::tigerlake:
    case platform_kind::alderlake_p:
        return {1, 0x3f, 0xff};
    default:
        return {1, 0x7, 0xff};
    }
}

constexpr std::pair<u32, u32> crystal_codes[] = {{24000, 0}, {19200, 1}, {38400, 2}, {25000, 3}};

void fixed(regfile& r, u32 offset, u32 value, const char* name)
{
    r.add({.offset = offset, .reset = value, .writable = 0, .name = name});
}

}  // namespace

std::optional<u32> crystal_code(u32 khz)
{
    for (auto [f, code] : crystal_codes)
        if (f == khz)
            return code;
    return std::nullopt;
}

gt_fuses::gt_fuses(regfile& r, const platform& p, const gt_fuse_config& c)
{
    build_media(r, p, c);
    build_topology(r, p, c);
    build_clocks(r, p, c);
    build_context_size(r, p);
    build_mocs(r, p);
}

// Before graphics version 11 a family has one decoder from G4X on and one
// enhancement engine from Haswell on; the platform table lists the later
// parts' instances.
media_engines fused_media(const platform& p, const gt_fuse_config& c)
{
    using K = platform_kind;
    u8 vd = p.vd_mask, ve = p.ve_mask;
    if (p.gen < 11) {
        if (!vd)
            vd = p.kind == K::g45 || p.kind == K::gm45 || p.gen >= 5 ? 1 : 0;
        ve = p.kind == K::haswell || p.gen >= 8 ? 1 : 0;
    }
    return {static_cast<u8>(vd & ~c.vdbox_disable), static_cast<u8>(ve & ~c.vebox_disable & 0xf)};
}

// Before IP 12.50 the media fuse register holds disable bits, instances the
// part does not have among them.
void gt_fuses::build_media(regfile& r, const platform& p, const gt_fuse_config& c)
{
    media_engines m = fused_media(p, c);
    vdbox_ = m.vdbox;
    vebox_ = m.vebox;
    if (p.gen < 11)
        return;
    u32 vd_off = static_cast<u8>(~vdbox_);
    u32 ve_off = ~vebox_ & 0xfu;
    fixed(r, reg::media_fuse, vd_off | ve_off << 16, "GEN11_GT_VEBOX_VDBOX_DISABLE");
}

void gt_fuses::build_topology(regfile& r, const platform& p, const gt_fuse_config& c)
{
    topology_default d = usual_topology(p);
    u8 slices = c.slices.value_or(d.slices);
    u32 subslices = c.subslices.value_or(d.subslices);
    u16 eus = c.eus.value_or(d.eus);
    u8 eu_off = static_cast<u8>(~eus);

    if (p.kind == platform_kind::haswell) {
        // Bits 17:16: 0 ten EUs a subslice, 1 eight, 2 six.
        u32 code = eus == 0x3f ? 2 : eus == 0xff ? 1 : 0;
        fixed(r, reg::hsw_pavp_fuse1, code << 16, "HSW_PAVP_FUSE1");
    } else if (p.kind == platform_kind::cherryview) {
        u32 v = (subslices & 1 ? 0 : 1u << 10) | (subslices & 2 ? 0 : 1u << 11);
        v |= static_cast<u32>(eu_off) << 16 | static_cast<u32>(eu_off) << 24;
        fixed(r, reg::chv_fuse_gt, v, "CHV_FUSE_GT");
    } else if (p.gen == 8) {
        fixed(r, reg::fuse2, static_cast<u32>(slices & 7) << 25 | (~subslices & 7) << 21, "GEN8_FUSE2");
        // One 72-bit EU disable field over three registers, 24 bits a slice
        // and a byte a subslice.
        u32 word = eu_off * 0x010101u;
        u32 s0 = slices & 1 ? word : 0, s1 = slices & 2 ? word : 0, s2 = slices & 4 ? word : 0;
        fixed(r, reg::eu_disable0, s0 | s1 << 24, "GEN8_EU_DISABLE0");
        fixed(r, reg::eu_disable0 + 4, s1 >> 8 | s2 << 16, "GEN8_EU_DISABLE1");
        fixed(r, reg::eu_disable0 + 8, s2 >> 16, "GEN8_EU_DISABLE2");
    } else if (p.gen == 9) {
        fixed(r, reg::fuse2, static_cast<u32>(slices & 7) << 25 | (~subslices & 0xf) << 20, "GEN8_FUSE2");
        for (u32 s = 0; s < 3; s++)
            fixed(r, reg::eu_disable0 + 4 * s, eu_off * 0x01010101u, "GEN9_EU_DISABLE");
    } else if (p.gen == 11) {
        fixed(r, reg::slice_enable, slices, "GEN11_GT_SLICE_ENABLE");
        fixed(r, reg::subslice_fuse, ~subslices & 0xff, "GEN11_GT_SUBSLICE_DISABLE");
        fixed(r, reg::eu_disable0, eu_off, "GEN11_EU_DISABLE");
        fixed(r, reg::mirror_fuse3, 0, "GEN10_MIRROR_FUSE3");
    } else if (p.gen >= 12) {
        fixed(r, reg::slice_enable, slices, "GEN11_GT_SLICE_ENABLE");
        fixed(r, reg::subslice_fuse, subslices, "GEN12_GT_DSS_ENABLE");
        fixed(r, reg::eu_disable0, eu_off, "GEN11_EU_DISABLE");
        fixed(r, reg::mirror_fuse3, 0, "GEN10_MIRROR_FUSE3");
    }
}

// The timestamp runs from the crystal: on graphics version 9 through the
// CTC divider (a shift of 3 is undivided), later undivided.
void gt_fuses::build_clocks(regfile& r, const platform& p, const gt_fuse_config& c)
{
    constexpr u32 no_divide = 3u << 1;
    if (p.gen < 9)
        return;
    if (p.gen == 9) {
        u64 crystal = p.lp ? 19'200'000 : 24'000'000;
        u32 shift = 3;
        while (shift && (p.timestamp_hz << (3 - shift)) < crystal)
            shift--;
        assert((p.timestamp_hz << (3 - shift)) == crystal && "a timestamp the CTC divider cannot make");
        fixed(r, reg::ctc_config, shift << 1, "RPM_CONFIG0_CTC");
        return;
    }
    fixed(r, reg::ctc_config, 0, "RPM_CONFIG0_CTC");
    if (p.gen < 11)
        return;
    u32 usual = p.gen >= 12 ? 19200 : 24000;
    u32 code = crystal_code(c.crystal_khz.value_or(usual)).value_or(0);
    fixed(r, reg::rpm_config0, code << 3 | no_divide, "RPM_CONFIG0");
}

// The render context image of the older parts, in 64-byte units.
void gt_fuses::build_context_size(regfile& r, const platform& p)
{
    if (p.gen == 4 || p.gen == 5)
        fixed(r, reg::cxt_size, 0x11f, "CXT_SIZE");
    else if (p.gen == 6)
        fixed(r, reg::cxt_size, 0x19u << 18 | 0x27u << 6 | 0x2b, "CXT_SIZE");
    else if (p.gen == 7 && p.kind != platform_kind::haswell)
        fixed(r, reg::gen7_cxt_size, 0x5au << 9 | 0x20, "GEN7_CXT_SIZE");
}

// The per-engine tables (and VCS2's apart), and the render L3 table where
// it is not a multicast register.
void gt_fuses::build_mocs(regfile& r, const platform& p)
{
    if (p.gen < 9)
        return;
    r.add_storage(0xc800, 0xccff);
    r.add_storage(0x10000, 0x100ff);
    if (p.gen >= 11)
        r.add_storage(0xb000, 0xb0ff);
}

}  // namespace sim::gpu
