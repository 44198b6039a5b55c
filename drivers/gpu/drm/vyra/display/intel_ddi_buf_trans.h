// Buffer translation tables of the DDI ports: for each PHY kind, output
// kind and link rate band, the PHY settings of every drive level, and the
// per-platform choice of table for a pipe's state.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct crtc_state;
struct intel_encoder;

// HASWELL to COFFEELAKE DDI buffers.
struct hsw_ddi_buf_trans {
    u32 trans1;
    u32 trans2;
    u8 i_boost;
};

struct bxt_ddi_buf_trans {
    u8 margin;
    u8 scale;
    u8 enable;  // scale enable
    u8 deemphasis;
};

// Combo PHYs of ICELAKE and later.
struct icl_ddi_buf_trans {
    u8 swing_select;  // 4 bits
    u8 n_scalar;
    u8 cursor_coeff;
    u8 post_cursor_2;
    u8 post_cursor_1;
};

// ICELAKE Type-C (MG) PHYs: the de-emphasis override fields.
struct icl_mg_phy_ddi_buf_trans {
    u32 cri_txdeemph_override_11_6;
    u32 cri_txdeemph_override_5_0;
    u32 cri_txdeemph_override_17_12;
};

// Dekel PHYs of the Type-C ports of display version 12 on.
struct tgl_dkl_phy_ddi_buf_trans {
    u32 vswing;
    u32 preshoot;
    u32 de_emphasis;
};

// One row; all rows of a table are of the same kind.
union intel_ddi_buf_trans_entry {
    hsw_ddi_buf_trans hsw;
    bxt_ddi_buf_trans bxt;
    icl_ddi_buf_trans icl;
    icl_mg_phy_ddi_buf_trans mg;
    tgl_dkl_phy_ddi_buf_trans dkl;
};

struct intel_ddi_buf_trans {
    const intel_ddi_buf_trans_entry* entries;
    u8 row_count;
    u8 hdmi_default_row;  // the HDMI row when the VBT gives no level shift
};

// Chooses the encoder's buf_trans_table hook for its platform and PHY.
void intel_ddi_pick_buf_trans_hook(intel_encoder* encoder);

// The row count of the encoder's table for an HDMI state, and its default
// row (both 0 with a warning when there is no table).
int intel_ddi_hdmi_level_count(intel_encoder* encoder, const crtc_state* cstate, int* default_row);

bool intel_buf_trans_is_hobl_table(const intel_ddi_buf_trans* table);

}  // namespace vmod
