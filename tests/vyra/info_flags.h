// The set flags of a device-info record as text, names in declared order,
// so that a test compares a whole flag set in one line.
#pragma once

#include "drivers/gpu/drm/vyra/intel_device_info.h"

#include <string>

inline std::string general_flags(const vmod::device_info_record& r)
{
    std::string s;
#define VYRA_TEST_FLAG(name)                     \
    if (r.name)                                  \
        s += s.empty() ? #name : " " #name;
    VYRA_GENERAL_FLAGS(VYRA_TEST_FLAG)
#undef VYRA_TEST_FLAG
    return s;
}

inline std::string display_flags(const vmod::device_info_record& r)
{
    std::string s;
#define VYRA_TEST_FLAG(name)                     \
    if (r.display.name)                          \
        s += s.empty() ? #name : " " #name;
    VYRA_DISPLAY_FLAGS(VYRA_TEST_FLAG)
#undef VYRA_TEST_FLAG
    return s;
}
