// The fixed data of the driver's own batches: the golden render-state batch
// of graphics versions 6 to 9 and the residual-clearing batch of version 7.
//
// The golden batches keep their real length, relocation offsets, leading
// commands and the position of their batch end; the state in between and
// the data after the end are placeholders (no-ops and zeros), and the
// relocated dwords sit inside commands the engine skips by length (the
// state base address, a state-pointer command), so each batch still parses.
// The two 832-byte clearing kernels are placeholders of that size too.
#pragma once

#include "drivers/gpu/drm/vyra/gt/intel_gpu_commands.h"
#include "drivers/gpu/drm/vyra/gt/intel_renderstate.h"

#include <vantu/types.h>

namespace vmod {

// The dwords of one golden batch: the leading commands, commands wrapped
// around relocations ({index, header}), relocated dwords ({index, value})
// and the batch end.
struct golden_cmd {
    u32 index;
    u32 value;
};

template <u32 N>
struct golden_batch {
    u32 dw[N];
};

template <u32 N, u32 L, u32 W, u32 R>
constexpr golden_batch<N> make_golden(const u32 (&lead)[L], const golden_cmd (&wraps)[W], const golden_cmd (&relocs)[R],
                                      u32 end)
{
    golden_batch<N> b{};
    for (u32 i = 0; i < L; i++)
        b.dw[i] = lead[i];
    for (const golden_cmd& w : wraps)
        b.dw[w.index] = w.value;
    for (const golden_cmd& r : relocs)
        b.dw[r.index] = r.value;
    b.dw[end] = MI_BATCH_BUFFER_END;
    return b;
}

// Offsets within the page that relocated dwords carry: 1 is the page itself
// (bit 0 the modify-enable of a base address), the others the batch's data.
inline constexpr u32 GOLDEN_BASE = 1;
inline constexpr u32 GOLDEN_DATA_A = 0x340;
inline constexpr u32 GOLDEN_DATA_B = 0x448;

inline constexpr u32 gen6_lead[] = {0x69040000, 0x790d0001, 0, 0, 0x78180000, 1, 0x61010008};
inline constexpr golden_cmd gen6_wraps[] = {{119, 0x780e0002}};
inline constexpr golden_cmd gen6_relocs[] = {
    {8, GOLDEN_BASE}, {9, GOLDEN_BASE}, {11, GOLDEN_BASE}, {120, GOLDEN_DATA_A | 1}, {121, GOLDEN_DATA_B | 1}};
inline constexpr auto gen6_golden = make_golden<275>(gen6_lead, gen6_wraps, gen6_relocs, 123);
inline constexpr s32 gen6_golden_relocs[] = {0x20, 0x24, 0x2c, 0x1e0, 0x1e4, -1};

inline constexpr u32 gen7_lead[] = {0x69040000, 0x61010008, 0, 1, 1, 0};
inline constexpr golden_cmd gen7_wraps[] = {{122, 0x78240000}};
inline constexpr golden_cmd gen7_relocs[] = {{3, GOLDEN_BASE}, {4, GOLDEN_BASE}, {6, GOLDEN_BASE}, {123, GOLDEN_DATA_A}};
inline constexpr auto gen7_golden = make_golden<240>(gen7_lead, gen7_wraps, gen7_relocs, 139);
inline constexpr s32 gen7_golden_relocs[] = {0x0c, 0x10, 0x18, 0x1ec, -1};

// From version 8 an address is two dwords; the state base address holds
// all four relocations.
inline constexpr u32 gen8_lead[] = {0x7a000004, 0x01000000, 0, 0, 0, 0, 0x69040000, 0x78140000};
inline constexpr golden_cmd gen8_wraps[] = {{485, 0x6101000e}};
inline constexpr golden_cmd gen8_relocs[] = {{486, GOLDEN_BASE}, {489, GOLDEN_BASE}, {491, GOLDEN_BASE}, {495, GOLDEN_BASE}};
inline constexpr auto gen8_golden = make_golden<944>(gen8_lead, gen8_wraps, gen8_relocs, 873);
inline constexpr s32 gen8_golden_relocs[] = {0x798, 0x7a4, 0x7ac, 0x7bc, -1};

inline constexpr u32 gen9_lead[] = {0x7a000004, 0x01000000, 0, 0, 0, 0, 0x69040300, 0x78140000};
inline constexpr golden_cmd gen9_wraps[] = {{489, 0x61010011}};
inline constexpr golden_cmd gen9_relocs[] = {{490, GOLDEN_BASE}, {493, GOLDEN_BASE}, {495, GOLDEN_BASE}, {499, GOLDEN_BASE}};
inline constexpr auto gen9_golden = make_golden<960>(gen9_lead, gen9_wraps, gen9_relocs, 885);
inline constexpr s32 gen9_golden_relocs[] = {0x7a8, 0x7b4, 0x7bc, 0x7cc, -1};

// Versions 6 to 9, indexed by version - 6.
inline constexpr intel_renderstate_rodata golden_rodata[] = {
    {gen6_golden_relocs, gen6_golden.dw, 275},
    {gen7_golden_relocs, gen7_golden.dw, 240},
    {gen8_golden_relocs, gen8_golden.dw, 944},
    {gen9_golden_relocs, gen9_golden.dw, 960},
};

// The aux batch of devices with pooled EUs: their pool configuration.
inline constexpr u32 GEN9_MEDIA_POOL_STATE = 0x70050004;
inline constexpr u32 GEN9_MEDIA_POOL_ENABLE = 0x80000000;
inline constexpr u32 GEN9_MEDIA_POOL_CONFIG = 0x00777000;

// ---------------------------------------------------------------------------
// The residual-clearing batch.

inline constexpr u32 CLEAR_KERNEL_DWORDS = 208;
// Placeholders of the two kernels' size (Haswell's and the others').
inline constexpr u32 hsw_clear_kernel[CLEAR_KERNEL_DWORDS] = {};
inline constexpr u32 ivb_clear_kernel[CLEAR_KERNEL_DWORDS] = {};

struct clear_batch_row {
    u32 threads;
    u32 width;
    u32 height;
    bool haswell;

    // The regions follow from the threads and the surface.
    constexpr u32 state_offset() const { return (1024 + 64 * threads + 4095) & ~4095u; }
    constexpr u32 surface_offset() const { return state_offset() + 4096; }
    constexpr u32 size() const { return surface_offset() + width * height; }
};

inline constexpr clear_batch_row hsw_gt3_clear{280, 1024, 256, true};
inline constexpr clear_batch_row hsw_gt2_clear{140, 1024, 256, true};
inline constexpr clear_batch_row hsw_gt1_clear{70, 1024, 256, true};
inline constexpr clear_batch_row ivb_gt2_clear{128, 512, 128, false};
inline constexpr clear_batch_row ivb_gt1_clear{36, 512, 128, false};
static_assert(hsw_gt3_clear.state_offset() == 0x5000 && hsw_gt3_clear.size() == 0x46000);
static_assert(hsw_gt2_clear.state_offset() == 0x3000 && hsw_gt2_clear.size() == 0x44000);
static_assert(hsw_gt1_clear.state_offset() == 0x2000 && hsw_gt1_clear.size() == 0x43000);
static_assert(ivb_gt2_clear.state_offset() == 0x3000 && ivb_gt2_clear.size() == 0x14000);
static_assert(ivb_gt1_clear.state_offset() == 0x1000 && ivb_gt1_clear.size() == 0x12000);

inline constexpr u32 clear_pc_flush[] = {0x7a000002, 0x00101021, 0, 0};
inline constexpr u32 clear_pc_invalidate[] = {0x7a000003, 0x00100002, 0, 0, 0, 0x7a000003, 0x00000004, 0, 0, 0};
inline constexpr u32 CLEAR_LRI_2 = 0x11000003;
inline constexpr u32 CLEAR_CACHE_MODE_0_DEFAULT = 0xffff0000;
inline constexpr u32 CLEAR_CACHE_MODE_0_IVB_GT1 = 0xffff0004;  // also Valleyview
inline constexpr u32 CLEAR_CACHE_MODE_1 = 0xffff0040;
inline constexpr u32 PIPELINE_SELECT_MEDIA = 0x69040001;
inline constexpr u32 STATE_BASE_ADDRESS_GEN7 = 0x61010008;
inline constexpr u32 MEDIA_VFE_STATE = 0x70000006;
inline constexpr u32 MEDIA_VFE_URB = 0x100;
inline constexpr u32 MEDIA_INTERFACE_DESCRIPTOR_LOAD = 0x70020002;
inline constexpr u32 MEDIA_OBJECT = 0x71000007;
inline constexpr u32 MEDIA_OBJECT_SCOREBOARD = 0x1e00;
inline constexpr u32 SURFACE_STATE_2D_R8 = 0x23000100;
inline constexpr u32 SURFACE_STATE_CHANNELS = 0x09770000;
inline constexpr u32 INTERFACE_DESCRIPTOR_THREAD = 0x2080;

}  // namespace vmod
