// The chipset table of the oldest chipsets' GTT: first match wins.
#include "drivers/gpu/drm/vyra/intel_gtt_legacy_chipsets.h"

namespace vmod {

// Maps a GPU's PCI device id to a display name and a chipset family. The probe walks the rows
// through gmch_match, logs the name and uses the family as the index into its driver table;
// 0x29c2, for example, leads to the G33 row with generation 3 and a 36-bit DMA mask. When the
// caller names no GPU, the row order also decides which present device is taken. A new row needs
// GMCH_CHIPSET_COUNT raised with it, since excess rows do not compile.
const gmch_chipset gmch_chipsets[GMCH_CHIPSET_COUNT] = {
    {0x7121, "i810", gmch_family::i81x},
    {0x7123, "i810", gmch_family::i81x},
    {0x7125, "i810", gmch_family::i81x},
    {0x1132, "i815", gmch_family::i81x},
    {0x3577, "830M", gmch_family::i8xx},
    {0x2562, "845G", gmch_family::i8xx},
    {0x358e, "854", gmch_family::i8xx},
    {0x3582, "855GM", gmch_family::i8xx},
    {0x2572, "865", gmch_family::i8xx},
    {0x258a, "E7221 (vyra)", gmch_family::i915},
    {0x2582, "915G", gmch_family::i915},
    {0x2592, "915GM", gmch_family::i915},
    {0x2772, "945G", gmch_family::i915},
    {0x27a2, "945GM", gmch_family::i915},
    {0x27ae, "945GME", gmch_family::i915},
    {0x2972, "946GZ", gmch_family::i965},
    {0x2982, "G35", gmch_family::i965},
    {0x2992, "965Q", gmch_family::i965},
    {0x29a2, "965G", gmch_family::i965},
    {0x2a02, "965GM", gmch_family::i965},
    {0x2a12, "965GME/GLE", gmch_family::i965},
    {0x29c2, "G33", gmch_family::g33},
    {0x29b2, "Q35", gmch_family::g33},
    {0x29d2, "Q33", gmch_family::g33},
    {0xa011, "GMA3150", gmch_family::pineview},
    {0xa001, "GMA3150", gmch_family::pineview},
    {0x2a42, "GM45", gmch_family::g4x},
    {0x2e02, "Eaglelake", gmch_family::g4x},
    {0x2e12, "Q45/Q43", gmch_family::g4x},
    {0x2e22, "G45/G43", gmch_family::g4x},
    {0x2e42, "B43", gmch_family::g4x},
    {0x2e92, "B43", gmch_family::g4x},
    {0x2e32, "G41", gmch_family::g4x},
    {0x0042, "HD Graphics", gmch_family::ironlake},
    {0x0046, "HD Graphics", gmch_family::ironlake},
};

}  // namespace vmod
