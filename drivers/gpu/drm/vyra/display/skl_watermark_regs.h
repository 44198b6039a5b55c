// Watermark, DBUF share and memory-bus registers of the universal planes
// and cursors (display version 9 on), and the display arbiter control.
#pragma once

#include "drivers/gpu/drm/vyra/intel_device_info.h"
#include "drivers/gpu/drm/vyra/vyra_reg_types.h"

namespace vmod {

// Watermark registers of a plane: plane id p of pipe P sits at
// 0x70000 + 0x1000 x P + 0x100 x p; the cursor has its own block.
struct skl_wm_block;
using skl_wm_reg = hw_reg<skl_wm_block>;

constexpr skl_wm_reg skl_wm_register(pipe p, u32 id, u32 offset)
{
    return skl_wm_reg(0x70000 + 0x1000 * static_cast<u32>(p) + 0x100 * id + offset);
}
constexpr skl_wm_reg PLANE_WM(pipe p, u32 id, u32 level) { return skl_wm_register(p, id, 0x240 + 4 * level); }
constexpr skl_wm_reg PLANE_WM_SAGV(pipe p, u32 id) { return skl_wm_register(p, id, 0x258); }
constexpr skl_wm_reg PLANE_WM_SAGV_TRANS(pipe p, u32 id) { return skl_wm_register(p, id, 0x25c); }
constexpr skl_wm_reg PLANE_WM_TRANS(pipe p, u32 id) { return skl_wm_register(p, id, 0x268); }
// The share of the UV data before display version 11; the Y (or packed)
// share is PLANE_BUF_CFG.
constexpr skl_wm_reg PLANE_NV12_BUF_CFG(pipe p, u32 id) { return skl_wm_register(p, id, 0x278); }

constexpr skl_wm_reg CUR_WM(pipe p, u32 level) { return skl_wm_reg(0x70140 + 0x1000 * static_cast<u32>(p) + 4 * level); }
constexpr skl_wm_reg CUR_WM_SAGV(pipe p) { return skl_wm_reg(0x70158 + 0x1000 * static_cast<u32>(p)); }
constexpr skl_wm_reg CUR_WM_SAGV_TRANS(pipe p) { return skl_wm_reg(0x7015c + 0x1000 * static_cast<u32>(p)); }
constexpr skl_wm_reg CUR_WM_TRANS(pipe p) { return skl_wm_reg(0x70168 + 0x1000 * static_cast<u32>(p)); }
constexpr skl_wm_reg CUR_BUF_CFG(pipe p) { return skl_wm_reg(0x7017c + 0x1000 * static_cast<u32>(p)); }

inline constexpr u32 PLANE_WM_EN = 1u << 31;
inline constexpr u32 PLANE_WM_IGNORE_LINES = 1u << 30;
inline constexpr hw_field<skl_wm_block> PLANE_WM_LINES{0x003fc000};
inline constexpr hw_field<skl_wm_block> PLANE_WM_BLOCKS{0x00000fff};
// A DBUF share: (last block << 16) | first block, 0 when empty.
inline constexpr hw_field<skl_wm_block> DDB_ENTRY_START{0x00000fff};
inline constexpr hw_field<skl_wm_block> DDB_ENTRY_END{0x0fff0000};

// ALDERLAKE_P: the memory bus joined to one pipe.
struct mbus_ctl_block;
using mbus_ctl_reg = hw_reg<mbus_ctl_block>;
inline constexpr mbus_ctl_reg MBUS_CTL{0x4438c};
inline constexpr u32 MBUS_JOIN = 1u << 31;
inline constexpr u32 MBUS_HASHING_MODE_1x4 = 1u << 30;
inline constexpr hw_field<mbus_ctl_block> MBUS_JOIN_PIPE_SELECT{0x1c000000};
inline constexpr u32 MBUS_JOIN_PIPE_NONE = 7;

// The DBUF slices' tracker state service field (bits 18:16 here).
struct dbuf_tracker_block;
using dbuf_tracker_reg = hw_reg<dbuf_tracker_block>;
constexpr dbuf_tracker_reg DBUF_CTL_TRACKER(u32 slice)
{
    constexpr u32 offsets[4] = {0x45008, 0x44fe8, 0x44300, 0x44304};
    return dbuf_tracker_reg(offsets[slice < 4 ? slice : 0]);
}
inline constexpr hw_field<dbuf_tracker_block> DBUF_TRACKER_SERVICE{0x00070000};

// Display arbiter control 2: isochronous priority control.
struct disp_arb_block;
using disp_arb_reg = hw_reg<disp_arb_block>;
inline constexpr disp_arb_reg DISP_ARB_CTL2{0x45004};
inline constexpr u32 DISP_IPC_ENABLE = 1u << 3;

}  // namespace vmod
