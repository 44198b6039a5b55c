// The 68-byte mode record of user space on the 32-bit target: its layout and
// a round trip through the kernel's mode record.
#include <drm/drm_device.h>
#include <drm/drm_modes.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

using namespace vmod;

static_assert(sizeof(drm_kms_mode_info) == 68);
static_assert(offsetof(drm_kms_mode_info, vrefresh) == 24 && offsetof(drm_kms_mode_info, name) == 36);

TEST(UserModeRecord32, RoundTripKeepsEveryByte)
{
    drm_kms_mode_info in = {};
    in.clock = 148500;
    const u16 timings[10] = {1920, 2008, 2052, 2200, 5, 1080, 1084, 1089, 1125, 1};
    std::memcpy(&in.hdisplay, timings, sizeof(timings));
    in.vrefresh = 60;
    in.flags = DRM_MODE_FLAG_PHSYNC | DRM_MODE_FLAG_PVSYNC | DRM_MODE_FLAG_HSKEW | (2u << 19);
    in.type = DRM_MODE_TYPE_PREFERRED | DRM_MODE_TYPE_DRIVER;
    std::strcpy(in.name, "1920x1080");

    drm_dev dev = {};
    drm_kms_mode mode = {};
    ASSERT_EQ(drm_mode_from_user(&dev, &mode, &in), 0);
    EXPECT_EQ(mode.picture_aspect, DRM_MODE_PICTURE_ASPECT_16_9);
    drm_kms_mode_info out;
    std::memset(&out, 0xa5, sizeof(out));
    drm_mode_to_user(&out, &mode);
    EXPECT_EQ(std::memcmp(&out, &in, sizeof(in)), 0);
}
