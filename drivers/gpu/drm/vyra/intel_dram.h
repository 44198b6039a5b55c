// The memory configuration the display's watermark and bandwidth code
// needs, and the size of the embedded DRAM cache; both read once at probe.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct vyra_device;

enum intel_dram_type : u32 {
    INTEL_DRAM_UNKNOWN,
    INTEL_DRAM_DDR3,
    INTEL_DRAM_DDR4,
    INTEL_DRAM_LPDDR3,
    INTEL_DRAM_LPDDR4,
    INTEL_DRAM_DDR5,
    INTEL_DRAM_LPDDR5,
};

struct intel_dram_info {
    bool wm_level0_adjust;
    u8 channel_count;
    bool symmetric;
    intel_dram_type type;
    u8 qgv_point_count;
    u8 psf_gv_point_count;
};

// One DIMM: size in Gb, X-width, ranks.
struct dram_dimm_info {
    u16 size;
    u8 width;
    u8 ranks;
};

struct dram_channel_info {
    dram_dimm_info dimm_l;
    dram_dimm_info dimm_s;
    u8 ranks;
    bool has_16gb_dimm;
};

// The type's name as messages print it ("UNKNOWN" for the types without one).
const char* intel_dram_type_name(intel_dram_type type);

// Fills dev->dram_info; a failure leaves what was found with a message.
void intel_dram_probe(vyra_device* dev);
// Fills dev->edram_mb (0 without eDRAM).
void intel_edram_probe(vyra_device* dev);

}  // namespace vmod
