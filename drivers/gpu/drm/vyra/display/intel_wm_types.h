// The watermark records of the families before display version 9: what a
// CRTC state computes, what a CRTC has in effect and the register images
// the device keeps of what was last written.
#pragma once

#include <vantu/types.h>

namespace vmod {

// PCH platforms (display versions 5 to 8): levels 0 to 4.
inline constexpr int ILK_WM_LEVELS = 5;

// Primary, sprite and cursor in 64-byte units, FBC in lines; all ones when
// the level's latency is 0.
struct ilk_wm_level {
    bool enable;
    u32 pri_val;
    u32 spr_val;
    u32 cur_val;
    u32 fbc_val;
};

struct ilk_pipe_wm {
    ilk_wm_level wm[ILK_WM_LEVELS];
    bool fbc_wm_enabled;
    bool pipe_enabled;
    bool sprites_enabled;
    bool sprites_scaled;
};

// The register image: level 0 per pipe, LP1 to LP3, their sprite parts;
// partitioning 0 is the 1:1 split, 1 the 5:6 split.
struct ilk_wm_values {
    u32 wm_pipe[3];
    u32 wm_lp[3];
    u32 wm_lp_spr[3];
    bool enable_fbc_wm;
    u32 partitioning;
};

// VALLEYVIEW/CHERRYVIEW (PM2, PM5, DDR DVFS) and G4X (normal, SR, HPLL).
inline constexpr int G4X_WM_LEVELS = 3;
inline constexpr int G4X_WM_LEVEL_NORMAL = 0;
inline constexpr int G4X_WM_LEVEL_SR = 1;
inline constexpr int G4X_WM_LEVEL_HPLL = 2;
inline constexpr int VLV_WM_LEVEL_PM2 = 0;
inline constexpr int VLV_WM_LEVEL_PM5 = 1;
inline constexpr int VLV_WM_LEVEL_DDR_DVFS = 2;
inline constexpr u16 G4X_WM_IMPOSSIBLE = 0xffff;

// By plane id (0 primary, 1 and 2 sprites, 7 cursor).
struct g4x_pipe_wm {
    u16 plane[8];
    u16 fbc;
};

struct g4x_sr_wm {
    u16 plane;
    u16 cursor;
    u16 fbc;
};

// Inverted watermarks: the FIFO entries left.
struct vlv_wm_state {
    g4x_pipe_wm wm[G4X_WM_LEVELS];
    g4x_sr_wm sr[G4X_WM_LEVELS];
    u8 num_levels;
    bool cxsr;
};

struct g4x_wm_state {
    g4x_pipe_wm wm;
    g4x_sr_wm sr;
    g4x_sr_wm hpll;
    bool cxsr;
    bool hpll_en;
    bool fbc_en;
};

struct vlv_wm_values {
    g4x_pipe_wm pipe[3];
    g4x_sr_wm sr;
    u8 ddl[3][8];  // drain latency byte per plane id
    u8 level;
    bool cxsr;
};

struct g4x_wm_values {
    g4x_pipe_wm pipe[2];
    g4x_sr_wm sr;
    g4x_sr_wm hpll;
    bool cxsr;
    bool hpll_en;
    bool fbc_en;
};

}  // namespace vmod
