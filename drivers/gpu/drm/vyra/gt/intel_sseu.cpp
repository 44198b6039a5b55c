// The slice/subslice/EU topology of each platform from its fuses, the
// totals and power-gating capabilities, the RPCS value, a running context's
// reconfiguration and the print lines.
#include "drivers/gpu/drm/vyra/gt/intel_sseu.h"

#include "drivers/gpu/drm/vyra/gt/intel_context_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_engine_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_regs.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_context.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt.h"
#include "drivers/gpu/drm/vyra/gt/intel_ring.h"
#include "drivers/gpu/drm/vyra/vyra_drv.h"
#include "drivers/gpu/drm/vyra/vyra_perf.h"
#include "drivers/gpu/drm/vyra/vyra_request.h"
#include "drivers/gpu/drm/vyra/vyra_vma.h"

#include <drm/drm_print.h>
#include <vantu/errno.h>
#include <vantu/mutex.h>
#include <vantu/printk.h>
#include <vantu/sched.h>
#include <vantu/string.h>

namespace vmod {

namespace {

// The RPCS register's fields.
constexpr u32 GEN8_RPCS_ENABLE = 1u << 31;
constexpr u32 GEN8_RPCS_S_CNT_ENABLE = 1u << 18;
constexpr u32 GEN8_RPCS_S_CNT_SHIFT = 15;
// Bits 15 to 17, so at most 7 slices fit; bit 18 just above is the enable of the count.
constexpr u32 GEN8_RPCS_S_CNT_MASK = 0x7u << GEN8_RPCS_S_CNT_SHIFT;
constexpr u32 GEN11_RPCS_S_CNT_SHIFT = 12;
// Six bits from 12 to 17: the field ends where the older one ends but starts three bits lower, so
// the shift must match the version.
constexpr u32 GEN11_RPCS_S_CNT_MASK = 0x3fu << GEN11_RPCS_S_CNT_SHIFT;
constexpr u32 GEN8_RPCS_SS_CNT_ENABLE = 1u << 11;
constexpr u32 GEN8_RPCS_SS_CNT_SHIFT = 8;
constexpr u32 GEN8_RPCS_SS_CNT_MASK = 0x7u << GEN8_RPCS_SS_CNT_SHIFT;
constexpr u32 GEN8_RPCS_EU_MAX_SHIFT = 4;
constexpr u32 GEN8_RPCS_EU_MAX_MASK = 0xfu << GEN8_RPCS_EU_MAX_SHIFT;
constexpr u32 GEN8_RPCS_EU_MIN_SHIFT = 0;
constexpr u32 GEN8_RPCS_EU_MIN_MASK = 0xfu;

// Where the warning of a dual-subslice split into too many slices is
// reported from.
constexpr int dss_split_line = 708;

// The store of the RPCS value into a running context's image.
constexpr u32 MI_STORE_DWORD_IMM_GEN4_GGTT = 0x10400002;
// In bytes, added to the global GTT address of the context's state object in sseu_emit_rpcs.
constexpr u32 lrc_rpcs_offset = 4364;

u32 hweight(u32 v) { return static_cast<u32>(__builtin_popcount(v)); }

// Stores the mask low byte first and drops bits beyond subslice_mask_bytes. The limits must be set
// before the call: with a stride of 0 nothing is written. It replaces the slice's old bytes and
// doesn't touch slice_mask.
void set_subslices(sseu_topology* sseu, u32 slice, u32 ss_mask)
{
    u32 offset = slice * sseu->subslice_mask_bytes;
    for (u32 i = 0; i < sseu->subslice_mask_bytes; i++)
        sseu->subslice_masks[offset + i] = static_cast<u8>(ss_mask >> (8 * i));
}

// Rows are packed by the platform's own subslice_limit, not by GEN_MAX_SUBSLICES. With 4 subslices
// and 1-byte EU masks, slice 1 subslice 2 is at (1 * 4 + 2) * 1 = 6. Changing the limits after
// masks have been stored would make every later lookup miss them.
u32 eu_offset(const sseu_topology* sseu, u32 slice, u32 subslice)
{
    return (slice * sseu->subslice_limit + subslice) * sseu->eu_mask_bytes;
}

// With 8 EUs one byte is written, with 10 or 16 two. Call it just for subslices that exist, since
// compute_eu_total counts whatever bits are stored here.
void set_eus(sseu_topology* sseu, u32 slice, u32 subslice, u16 eu_mask)
{
    u32 offset = eu_offset(sseu, slice, subslice);
    for (u32 i = 0; i < sseu->eu_mask_bytes; i++)
        sseu->eu_masks[offset + i] = static_cast<u8>(eu_mask >> (8 * i));
}

// Adds up the whole array without looking at the slice or subslice masks. The result is right only
// because intel_sseu_setup clears the record first and the set-up code writes EU masks for present
// subslices alone.
u32 compute_eu_total(const sseu_topology* sseu)
{
    u32 total = 0;
    for (u8 byte : sseu->eu_masks)
        total += hweight(byte);
    return total;
}

// Every present slice gets the same subslices and every present subslice
// the same EUs.
void intel_sseu_fill_uniform(sseu_topology* sseu, u8 s_en, u32 ss_en, u16 eu_en)
{
    // Bits of s_en at or above slice_limit are ignored.
    for (u32 s = 0; s < sseu->slice_limit; s++) {
        if (!(s_en & (1u << s)))
            continue;
        sseu->slice_mask |= 1u << s;
        // Must come before the inner loop, which reads the stored mask back and so sees it cut to
        // the bytes in use.
        set_subslices(sseu, s, ss_en);
        for (u32 ss = 0; ss < sseu->subslice_limit; ss++)
            if (intel_sseu_subslices_of(sseu, static_cast<u8>(s)) & (1u << ss))
                set_eus(sseu, s, ss, eu_en);
    }
    // All subslices are alike here, so the mask's own bit count serves and no average is needed.
    sseu->eus_per_subslice = static_cast<u8>(hweight(eu_en));
    sseu->eu_count = static_cast<u16>(compute_eu_total(sseu));
}

// EU masks of one slice from its disable word (a byte per subslice); the
// subslices left with 7 of 8 EUs are noted.
void fill_slice_eus(sseu_topology* sseu, u32 s, u32 eu_disable)
{
    // Reads the mask stored by set_subslices, so that call has to come first; otherwise the mask
    // is 0 and the slice gets no EUs.
    u32 ss_mask = intel_sseu_subslices_of(sseu, static_cast<u8>(s));
    for (u32 ss = 0; ss < sseu->subslice_limit; ss++) {
        if (!(ss_mask & (1u << ss)))
            continue;
        // A set fuse bit means a disabled EU. For a disable word of 0x000100, subslice 1 sees
        // 0x01, which inverts to 0xfe: 7 EUs, so bit 1 of subslices_with_7_eus is set. The cast
        // removes the bytes of the higher subslices.
        u8 eu_mask = static_cast<u8>(~(eu_disable >> (8 * ss)));
        set_eus(sseu, s, ss, eu_mask);
        if (hweight(eu_mask) == 7)
            sseu->subslices_with_7_eus[s] |= static_cast<u8>(1u << ss);
    }
}

// Rounding up keeps a few fused-off EUs from lowering the figure: 23 EUs in 3 subslices give (23 +
// 2) / 3 = 8. eu_count must already be set, and no subslices gives 0 rather than a division by
// zero.
u8 eus_per_subslice_rounded_up(const sseu_topology* sseu)
{
    u32 subslices = intel_sseu_subslice_total(sseu);
    return subslices ? static_cast<u8>((sseu->eu_count + subslices - 1) / subslices) : 0;
}

void hsw_sseu_setup(vyra_gt* gt, sseu_topology* sseu)
{
    vyra_device* dev = gt->device;
    u8 slice_mask;
    u8 ss_mask;
    // Slices and subslices come from the device info, not from a fuse. An unknown value is
    // reported and then treated as 1, the smallest configuration.
    switch (INTEL_INFO(dev)->gt) {
    default:
        VYRA_MISSING_CASE("(&(vyra)->__info)->gt", INTEL_INFO(dev)->gt);
        [[fallthrough]];
    case 1:
        slice_mask = 0x1;
        ss_mask = 0x1;
        break;
    case 2:
        slice_mask = 0x1;
        ss_mask = 0x3;
        break;
    case 3:
        slice_mask = 0x3;
        ss_mask = 0x3;
        break;
    }
    u32 fuse1 = intel_uncore_read(gt->uncore, HSW_PAVP_FUSE1);
    u32 eus;
    // The fuse selects the EU count of every subslice at once; an unknown value is reported and
    // taken as 10.
    switch (field_get(HSW_F1_EU_DIS, fuse1)) {
    default:
        VYRA_MISSING_CASE("(fuse1 & (0x3 << 16)) >> 16", field_get(HSW_F1_EU_DIS, fuse1));
        [[fallthrough]];
    case 0:
        eus = 10;
        break;
    case 1:
        eus = 8;
        break;
    case 2:
        eus = 6;
        break;
    }
    // The masks are contiguous from bit 0, so their bit counts also serve as limits: 0x3 gives 2,
    // covering indices 0 and 1.
    intel_sseu_limits_set(sseu, static_cast<u8>(hweight(slice_mask)), static_cast<u8>(hweight(ss_mask)),
                          static_cast<u8>(eus));
    sseu->slice_mask = slice_mask;
    sseu->eus_per_subslice = static_cast<u8>(eus);
    // Every slice below the limit is present, so no test of slice_mask is needed. The EU mask is
    // 0x3ff for 10 EUs and 0x3f for 6; two slices of two subslices with 10 EUs add up to 40.
    for (u32 s = 0; s < sseu->slice_limit; s++) {
        set_subslices(sseu, s, ss_mask);
        for (u32 ss = 0; ss < sseu->subslice_limit; ss++)
            set_eus(sseu, s, ss, static_cast<u16>((1u << eus) - 1));
    }
    sseu->eu_count = static_cast<u16>(compute_eu_total(sseu));
}

void chv_sseu_setup(vyra_gt* gt, sseu_topology* sseu)
{
    u32 fuse = intel_uncore_read(gt->uncore, CHV_FUSE_GT);
    sseu->slice_mask = 1;
    // Has to precede set_eus, whose offsets and byte count come from these limits.
    intel_sseu_limits_set(sseu, 1, 2, 8);
    u32 ss_mask = 0;
    if (!(fuse & CHV_FGT_DISABLE_SS0)) {
        ss_mask |= 1;
        // The fuse field marks disabled EUs, hence the inversion; a disabled subslice keeps its
        // zeroed EU mask and adds nothing to the total.
        set_eus(sseu, 0, 0, static_cast<u8>(~field_get(CHV_FGT_EU_DIS_SS0, fuse)));
    }
    if (!(fuse & CHV_FGT_DISABLE_SS1)) {
        ss_mask |= 2;
        set_eus(sseu, 0, 1, static_cast<u8>(~field_get(CHV_FGT_EU_DIS_SS1, fuse)));
    }
    set_subslices(sseu, 0, ss_mask);
    sseu->eu_count = static_cast<u16>(compute_eu_total(sseu));
    u32 subslices = intel_sseu_subslice_total(sseu);
    // Rounds down, unlike eus_per_subslice_rounded_up, so 15 EUs in 2 subslices give 7.
    sseu->eus_per_subslice = subslices ? static_cast<u8>(sseu->eu_count / subslices) : 0;
    sseu->slice_pg = 0;
    // Gating subslices needs a second one to turn off.
    sseu->subslice_pg = subslices > 1;
    sseu->eu_pg = sseu->eus_per_subslice > 2;
}

void bdw_sseu_setup(vyra_gt* gt, sseu_topology* sseu)
{
    intel_uncore_unit* uncore = gt->uncore;
    u32 fuse2 = intel_uncore_read(uncore, GEN8_FUSE2);
    intel_sseu_limits_set(sseu, 3, 3, 8);
    sseu->slice_mask = static_cast<u8>(field_get(GEN8_F2_S_ENA, fuse2));
    // One disable field serves all slices, so each present slice gets the same subslice mask; only
    // the EU masks differ.
    u32 ss_mask = ~field_get(GEN8_F2_SS_DIS, fuse2) & 0x7;
    // The three disable registers form one 72-bit field: 24 bits a slice.
    u32 d0 = intel_uncore_read(uncore, GEN8_EU_DISABLE(0));
    u32 d1 = intel_uncore_read(uncore, GEN8_EU_DISABLE(1));
    u32 d2 = intel_uncore_read(uncore, GEN8_EU_DISABLE(2));
    // Slice 1 straddles two registers: the top byte of d0 is its subslice 0 and the low half of d1
    // its subslices 1 and 2. Slice 2 takes the high half of d1 for subslices 0 and 1 and the low
    // byte of d2 for subslice 2.
    const u32 eu_disable[3] = {
        d0 & 0xffffff,
        (d0 >> 24) | (d1 & 0xffff) << 8,
        (d1 >> 16) | (d2 & 0xff) << 16,
    };
    for (u32 s = 0; s < sseu->slice_limit; s++) {
        if (!(sseu->slice_mask & (1u << s)))
            continue;
        set_subslices(sseu, s, ss_mask);
        fill_slice_eus(sseu, s, eu_disable[s]);
    }
    sseu->eu_count = static_cast<u16>(compute_eu_total(sseu));
    // Reads eu_count and the subslice masks, so it can't move above the loop or the total.
    sseu->eus_per_subslice = eus_per_subslice_rounded_up(sseu);
    sseu->slice_pg = hweight(sseu->slice_mask) > 1;
    sseu->subslice_pg = 0;
    sseu->eu_pg = 0;
}

void gen9_sseu_setup(vyra_gt* gt, sseu_topology* sseu)
{
    vyra_device* dev = gt->device;
    intel_uncore_unit* uncore = gt->uncore;
    bool lp = INTEL_INFO(dev)->is_lp;
    u32 fuse2 = intel_uncore_read(uncore, GEN8_FUSE2);
    sseu->slice_mask = static_cast<u8>(field_get(GEN8_F2_S_ENA, fuse2));
    u32 ss_mask = ~field_get(GEN9_F2_SS_DIS, fuse2);
    // The low-power parts have one slice of up to 3 subslices, the others up to 3 slices of 4. The
    // mask is trimmed to match because the inversion sets every bit above the fuse field.
    if (lp) {
        intel_sseu_limits_set(sseu, 1, 3, 8);
        ss_mask &= 0x7;
    } else {
        intel_sseu_limits_set(sseu, 3, 4, 8);
        ss_mask &= 0xf;
    }
    for (u32 s = 0; s < sseu->slice_limit; s++) {
        if (!(sseu->slice_mask & (1u << s)))
            continue;
        set_subslices(sseu, s, ss_mask);
        // Each slice has its own disable register here, with one byte for each of up to 4
        // subslices, so no repacking as on Broadwell is needed.
        fill_slice_eus(sseu, s, intel_uncore_read(uncore, GEN8_EU_DISABLE(s)));
    }
    sseu->eu_count = static_cast<u16>(compute_eu_total(sseu));
    sseu->eus_per_subslice = eus_per_subslice_rounded_up(sseu);
    // The two families gate different units: low-power parts subslices, the others whole slices,
    // and each only when it has more than one.
    sseu->slice_pg = !lp && hweight(sseu->slice_mask) > 1;
    sseu->subslice_pg = lp && intel_sseu_subslice_total(sseu) > 1;
    sseu->eu_pg = sseu->eus_per_subslice > 2;

    if (lp) {
        // This changes the device info, not just the topology. The flag is only ever set here, so
        // a value already set survives with fewer than 3 subslices, which is when the smaller pool
        // sizes apply.
        u32 ss0 = intel_sseu_subslices_of(sseu, 0);
        if (hweight(ss0) == 3)
            dev->__info.has_pooled_eu = 1;
        // The choice depends on which subslices remain, not only on how many: 0x7 gives 9, 0x5
        // gives 6, while 0x3 and 0x6, also two subslices, give 3.
        if (INTEL_INFO(dev)->has_pooled_eu) {
            if ((ss0 & 0x7) == 0x7)
                sseu->pool_min_eus = 9;
            else if ((ss0 & 0x5) == 0x5)
                sseu->pool_min_eus = 6;
            else
                sseu->pool_min_eus = 3;
        }
    }
}

void gen11_sseu_setup(vyra_gt* gt, sseu_topology* sseu)
{
    vyra_device* dev = gt->device;
    intel_uncore_unit* uncore = gt->uncore;
    if (IS_PLATFORM(dev, INTEL_ELKHARTLAKE) || IS_PLATFORM(dev, INTEL_JASPERLAKE))
        intel_sseu_limits_set(sseu, 1, 4, 8);
    else
        intel_sseu_limits_set(sseu, 1, 8, 8);
    // The slice register holds enable bits and is used as read; the subslice and EU registers hold
    // disable bits and are inverted.
    u8 s_en = static_cast<u8>(intel_uncore_read(uncore, GEN11_GT_SLICE_ENABLE));
    u32 ss_en = ~intel_uncore_read(uncore, GEN11_GT_SUBSLICE_DISABLE);
    u16 eu_en = static_cast<u8>(~intel_uncore_read(uncore, GEN11_EU_DISABLE));
    intel_sseu_fill_uniform(sseu, s_en, ss_en, eu_en);
    sseu->slice_pg = 1;
    sseu->subslice_pg = 1;
    sseu->eu_pg = 1;
}

void gen12_sseu_setup(vyra_gt* gt, sseu_topology* sseu)
{
    vyra_device* dev = gt->device;
    intel_uncore_unit* uncore = gt->uncore;
    // 32 subslices need a 4-byte mask, 6 need one byte; with 16 EUs each EU mask takes two bytes.
    bool wide = IS_PLATFORM(dev, INTEL_XEHPSDV) || IS_PLATFORM(dev, INTEL_DG2);
    intel_sseu_limits_set(sseu, 1, wide ? 32 : 6, 16);
    // From 12.50 on the slice register isn't read and one slice is assumed. The EU fuse also
    // changes meaning: before 12.50 its bits mark disabled pairs and are inverted, from then on
    // they mark enabled ones.
    bool xehp = GRAPHICS_VER_FULL(dev) >= IP_VER(12, 50);
    u8 s_en = xehp ? 1 : static_cast<u8>(intel_uncore_read(uncore, GEN11_GT_SLICE_ENABLE));
    u32 dss_en = intel_uncore_read(uncore, GEN12_GT_DSS_ENABLE);
    u8 eu_fuse = static_cast<u8>(intel_uncore_read(uncore, GEN11_EU_DISABLE));
    if (!xehp)
        eu_fuse = static_cast<u8>(~eu_fuse);
    // Each fuse bit stands for a pair of EUs.
    u16 eu_en = 0;
    // A fuse of 0x05 sets bits 0, 1, 4 and 5, giving 0x0033, or 4 EUs; all 8 bits give 16 EUs, the
    // limit set above.
    for (u32 i = 0; i < 8; i++)
        if (eu_fuse & (1u << i))
            eu_en |= static_cast<u16>(0x3u << (2 * i));
    intel_sseu_fill_uniform(sseu, s_en, dss_en, eu_en);
    // The subslice and EU flags stay 0 from the cleared record, so the RPCS value carries just a
    // slice count on these versions.
    sseu->slice_pg = 1;
}

// The write is done by the GPU, from a request on the engine's kernel context. The caller must
// keep ce pinned, as intel_context_set_sseu does, so that the address of ce->state holds while the
// request is built.
int sseu_emit_rpcs(intel_context* ce, u32 rpcs)
{
    gt_engine* engine = ce->engine;
    // Held just while the request is created, and released before the error check so that both
    // outcomes drop it.
    intel_engine_wake_get(engine);
    vyra_request* rq = vyra_request_new_on_context(engine->kernel_context);
    intel_engine_wake_put(engine);
    if (IS_ERR(rq))
        return static_cast<int>(PTR_ERR(rq));
    int err = intel_context_prepare_remote_request(ce, rq);
    if (!err) {
        // The reservation must match the four dwords written: command, low address, high address
        // (0, as the address is 32 bits) and value.
        u32* cs = intel_ring_reserve_dwords(rq, 4);
        if (IS_ERR(cs)) {
            err = static_cast<int>(PTR_ERR(cs));
        } else {
            *cs++ = MI_STORE_DWORD_IMM_GEN4_GGTT;
            *cs++ = static_cast<u32>(vyra_vma_offset(ce->state)) + lrc_rpcs_offset;
            *cs++ = 0;
            *cs++ = rpcs;
            intel_ring_advance(rq, cs);
        }
    }
    // Once created, the request is queued even after an error; it then goes out without the store,
    // and the error still reaches the caller.
    vyra_request_finish_and_queue(rq);
    return err;
}

const char* yesno(bool v) { return v ? "yes" : "no"; }

}  // namespace

// Sizes round up to whole bytes: 4 subslices take 1 byte, 10 EUs take 2. Nothing is checked
// against the arrays, which hold 3 slices of 32 subslices of 16 EUs: 3 * 4 = 12 and 3 * 32 * 2 =
// 192 bytes.
void intel_sseu_limits_set(sseu_topology* sseu, u8 slices, u8 subslices, u8 eus)
{
    sseu->slice_limit = slices;
    sseu->subslice_limit = subslices;
    sseu->eu_limit = eus;
    sseu->subslice_mask_bytes = static_cast<u8>((subslices + 7) / 8);
    sseu->eu_mask_bytes = static_cast<u8>((eus + 7) / 8);
}

// The record is cleared first because the set-up functions OR bits into it and the totals count
// every byte. The named platforms are tested before the version numbers. A device that matches no
// branch keeps slice_limit 0, which intel_sseu_print_topology shows as unavailable.
void intel_sseu_setup(vyra_gt* gt)
{
    vyra_device* dev = gt->device;
    sseu_topology* sseu = &gt->gt_info.sseu;
    u32 ver = GRAPHICS_VER(dev);
    *sseu = {};
    if (IS_PLATFORM(dev, INTEL_HASWELL))
        hsw_sseu_setup(gt, sseu);
    else if (IS_PLATFORM(dev, INTEL_CHERRYVIEW))
        chv_sseu_setup(gt, sseu);
    else if (IS_PLATFORM(dev, INTEL_BROADWELL))
        bdw_sseu_setup(gt, sseu);
    else if (ver == 9)
        gen9_sseu_setup(gt, sseu);
    else if (ver == 11)
        gen11_sseu_setup(gt, sseu);
    else if (ver >= 12)
        gen12_sseu_setup(gt, sseu);
}

// Recounts the stored masks instead of returning eu_count, so it also reflects masks changed since
// set-up.
u16 intel_sseu_eu_total(const sseu_topology* sseu) { return static_cast<u16>(compute_eu_total(sseu)); }

u32 intel_sseu_subslice_total(const sseu_topology* sseu)
{
    u32 total = 0;
    for (u8 byte : sseu->subslice_masks)
        total += hweight(byte);
    return total;
}

// Reassembles the bytes low first; with a 4-byte stride slice 2 is read from bytes 8 to 11. An
// index past the array's slices gives 0, as does an absent slice, whose bytes were never written.
u32 intel_sseu_subslices_of(const sseu_topology* sseu, u8 slice)
{
    if (slice >= GEN_MAX_SLICES)
        return 0;
    u32 offset = slice * sseu->subslice_mask_bytes;
    u32 mask = 0;
    for (u32 i = 0; i < sseu->subslice_mask_bytes && offset + i < GEN_SSEU_SUBSLICE_BYTES; i++)
        mask |= static_cast<u32>(sseu->subslice_masks[offset + i]) << (8 * i);
    return mask;
}

u32 intel_sseu_subslice_count(const sseu_topology* sseu, u8 slice) { return hweight(intel_sseu_subslices_of(sseu, slice)); }

// The subslice must be below subslice_limit, since a larger one lands in the next slice's bytes.
// The loop's bound only stops reads past the end of the array.
u16 intel_sseu_eus_of(const sseu_topology* sseu, u32 slice, u32 subslice)
{
    u32 offset = eu_offset(sseu, slice, subslice);
    u16 mask = 0;
    for (u32 i = 0; i < sseu->eu_mask_bytes && offset + i < GEN_SSEU_EU_BYTES; i++)
        mask |= static_cast<u16>(sseu->eu_masks[offset + i] << (8 * i));
    return mask;
}

u16 intel_sseu_slices_from_dss(u64 dss_mask, u32 dss_per_slice)
{
    // Also keeps the division below from dividing by zero.
    if (!dss_per_slice)
        return 0;
    // More groups than the slice mask has bits: warned, and the groups
    // past bit 15 are lost.
    if (64 / dss_per_slice > 16)
        zuv_warn(VMOD_FILE_LABEL, dss_split_line, taint_warn,
                 "WARN_ON(sizeof(dss_mask) * 8 / dss_per_slice > 8 * sizeof(slice_mask))\n");
    u16 slice_mask = 0;
    // Shifting a 64-bit value by 64 is undefined in C++, so a group that wide is handled apart,
    // here and in the loop: it takes the whole mask and ends after one pass.
    u64 group = dss_per_slice >= 64 ? ~0ull : (1ull << dss_per_slice) - 1;
    // With 4 per slice, a mask of 0x30 has an empty group 0 and 0x3 in group 1, so the result is
    // 0x2. The loop stops as soon as no bits remain.
    for (u32 i = 0; dss_mask; i++) {
        if (i < 16 && (dss_mask & group))
            slice_mask |= static_cast<u16>(1u << i);
        dss_mask = dss_per_slice >= 64 ? 0 : dss_mask >> dss_per_slice;
    }
    return slice_mask;
}

sseu_request intel_sseu_from_device_info(const sseu_topology* sseu)
{
    sseu_request req = {};
    req.slice_mask = sseu->slice_mask;
    // Slice 0 stands for all slices, and the 8-bit field keeps only its first 8 subslices.
    req.subslice_mask = static_cast<u8>(intel_sseu_subslices_of(sseu, 0));
    req.min_eus_per_subslice = sseu->eus_per_subslice;
    req.max_eus_per_subslice = sseu->eus_per_subslice;
    return req;
}

u32 intel_sseu_rpcs_value(vyra_gt* gt, const sseu_request* request)
{
    vyra_device* dev = gt->device;
    const sseu_topology* sseu = &gt->gt_info.sseu;
    u32 ver = GRAPHICS_VER(dev);
    if (ver < 9)
        return 0;
    sseu_request req = *request;
    // A configuration held by perf replaces the caller's request entirely, whichever context it is
    // for.
    if (const sseu_request* exclusive = vyra_perf_exclusive_sseu(dev))
        req = *exclusive;

    // The register takes counts, not masks, so which slices or subslices were asked for is lost
    // here.
    u32 slices = hweight(req.slice_mask);
    u32 subslices = hweight(req.subslice_mask);
    // A local copy, since the version 11 case below may clear it without changing the shared
    // topology.
    bool subslice_pg = sseu->subslice_pg;
    u32 rpcs = 0;

    // Version 11 reads a request for more than half the subslices of one
    // slice as two slices of half as many.
    if (ver == 11 && slices == 1) {
        // With 8 subslices the threshold is 4: a request for 8 becomes two slices with no subslice
        // count, while a request for 4 stays one slice with a count of 4. The count has to be left
        // out because 8 doesn't fit its three bits and would read as 0.
        u32 half = intel_sseu_subslice_count(sseu, 0) / 2;
        if (subslices > (half < 4 ? half : 4)) {
            subslice_pg = false;
            slices = 2;
        }
    }
    // Each part is added only if the topology can gate that unit. On version 9 with slice and EU
    // gating, 3 slices and 8 EUs as both bounds give 0x80058088.
    if (sseu->slice_pg) {
        rpcs |= GEN8_RPCS_ENABLE | GEN8_RPCS_S_CNT_ENABLE;
        if (ver >= 11)
            rpcs |= (slices << GEN11_RPCS_S_CNT_SHIFT) & GEN11_RPCS_S_CNT_MASK;
        else
            rpcs |= (slices << GEN8_RPCS_S_CNT_SHIFT) & GEN8_RPCS_S_CNT_MASK;
    }
    if (subslice_pg)
        rpcs |= GEN8_RPCS_ENABLE | GEN8_RPCS_SS_CNT_ENABLE | ((subslices & 7) << GEN8_RPCS_SS_CNT_SHIFT);
    if (sseu->eu_pg)
        rpcs |= GEN8_RPCS_ENABLE | ((req.min_eus_per_subslice << GEN8_RPCS_EU_MIN_SHIFT) & GEN8_RPCS_EU_MIN_MASK) |
                ((req.max_eus_per_subslice << GEN8_RPCS_EU_MAX_SHIFT) & GEN8_RPCS_EU_MAX_MASK);
    return rpcs;
}

// pin_mutex is held from the comparison to the final store, so two changes to one context can't
// interleave. If the wait for it is interrupted, the error is returned and nothing has changed.
int intel_context_set_sseu(intel_context* ce, sseu_request req)
{
    int err = zuv_mutex_acquire_intr(&ce->pin_mutex);
    if (err)
        return err;
    // Comparing raw bytes works because the struct is four u8 fields without padding. An unchanged
    // request costs no GPU work.
    if (!memcmp(&ce->sseu, &req, sizeof(req))) {
        zuv_mutex_release(&ce->pin_mutex);
        return 0;
    }
    bool pinned = false;
    {
        // Takes an extra pin only if the context is already pinned, so it can't be unpinned while
        // the request is built. The inner scope ends the guarded section before sseu_emit_rpcs
        // runs. An unpinned context skips the request and only has its stored configuration
        // changed.
        irq_lock_guard section;
        if (ce->pin_count > 0) {
            ce->pin_count++;
            pinned = true;
        }
    }
    if (pinned) {
        // The image of a pinned context may be in use by the GPU: a request
        // on the kernel context rewrites it after the context's last one.
        err = sseu_emit_rpcs(ce, intel_sseu_rpcs_value(ce->engine->gt, &req));
        // Gives back the extra pin whether or not the request could be made.
        intel_context_unpin(ce);
    }
    // On failure the old configuration stays, so a retry with the same request isn't taken for
    // unchanged by the comparison above.
    if (!err)
        ce->sseu = req;
    zuv_mutex_release(&ce->pin_mutex);
    return err;
}

void intel_sseu_dump(const sseu_topology* sseu, drm_print_sink* p)
{
    drm_printer_printf(p, "slice total: %u, mask=%04x\n", hweight(sseu->slice_mask), sseu->slice_mask);
    drm_printer_printf(p, "subslice total: %u\n", intel_sseu_subslice_total(sseu));
    // Goes by the limit, not the mask, so fused-off slices appear too, with 0 subslices.
    for (u32 s = 0; s < sseu->slice_limit; s++)
        drm_printer_printf(p, "slice%d: %u subslices, mask=%08x\n", static_cast<int>(s),
                           intel_sseu_subslice_count(sseu, static_cast<u8>(s)),
                           intel_sseu_subslices_of(sseu, static_cast<u8>(s)));
    drm_printer_printf(p, "EU total: %u\n", sseu->eu_count);
    drm_printer_printf(p, "EU per subslice: %u\n", sseu->eus_per_subslice);
    drm_printer_printf(p, "has slice power gating: %s\n", yesno(sseu->slice_pg));
    drm_printer_printf(p, "has subslice power gating: %s\n", yesno(sseu->subslice_pg));
    drm_printer_printf(p, "has EU power gating: %s\n", yesno(sseu->eu_pg));
}

void intel_sseu_print_topology(const sseu_topology* sseu, drm_print_sink* p)
{
    // No set-up function ran for this platform, so there are no strides or masks to walk.
    if (sseu->slice_limit == 0) {
        drm_printer_printf(p, "Unavailable\n");
        return;
    }
    for (u32 s = 0; s < sseu->slice_limit; s++) {
        u32 ss_mask = intel_sseu_subslices_of(sseu, static_cast<u8>(s));
        drm_printer_printf(p, "slice%d: %u subslice(s) (0x%08x):\n", static_cast<int>(s), hweight(ss_mask), ss_mask);
        for (u32 ss = 0; ss < sseu->subslice_limit; ss++) {
            // A fused-off subslice still gets a line, with 0 EUs, because its mask was left zero.
            u16 eus = intel_sseu_eus_of(sseu, s, ss);
            drm_printer_printf(p, "\tsubslice%d: %u EUs (0x%hx)\n", static_cast<int>(ss), hweight(eus), eus);
        }
    }
}

}  // namespace vmod
