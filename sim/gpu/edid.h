// A monitor's or panel's EDID, generated from its native timing: a 128-byte
// EDID 1.4 base block with that timing as the preferred detailed timing, the
// monitor name and range limits.
#pragma once

#include "vbt.h"

#include <string>
#include <vector>

namespace sim::gpu {

struct edid_desc {
    std::string name = "QSIM";     // up to 13 characters
    std::string vendor = "QSM";    // three capital letters
    u16 product = 1;
    bool digital = true;
    vbt_timing timing;
};

std::vector<u8> build_edid(const edid_desc& d);

}  // namespace sim::gpu
