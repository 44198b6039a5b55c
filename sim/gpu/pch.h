// The south bridge beside the GPU, as the machine's ISA bridge (0:31.0)
// names it: its device id picks the PCH whose south display registers,
// hot-plug pins and GMBUS pins the model follows. A platform's display works
// with the PCHs of its generation only.
#pragma once

#include "display_layout.h"

#include <optional>

namespace sim::gpu {

// The PCH of an Intel ISA bridge's device id; none for a bridge that is no
// PCH (an ICH, an unknown id).
std::optional<pch_kind> pch_of_bridge(u16 device_id);
// A virtual machine's stand-in PCH (ids 0x7000-0x707f, 0x7100-0x717f): the
// platform's usual PCH is assumed.
bool virtual_pch_bridge(u16 device_id);
// The PCH's name ("Sunrise Point").
const char* pch_name(pch_kind k);
// Whether the display of this layout works with the PCH (`none`: no PCH).
bool pch_fits(const display_layout& l, pch_kind k);

}  // namespace sim::gpu
