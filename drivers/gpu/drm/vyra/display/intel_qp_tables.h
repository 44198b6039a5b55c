// Minimum and maximum QP of each rate-control range for display version
// 13's computed rate control.
#pragma once

#include <vantu/types.h>

namespace vmod {

// The QP of range `range` for bpc (8, 10 or 12) at compressed bpp (whole
// bits, 6 up to 3 x bpc); 0 with a warning for another bpc.
u8 dsc_qp_table_min(int bpc, int range, int bpp);
u8 dsc_qp_table_max(int bpc, int range, int bpp);

}  // namespace vmod
