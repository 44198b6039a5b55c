// Temporary stand-in for the driver's ioctl table until the driver's own
// table exists: three rows that show how the table is reached (one that
// echoes its argument, one large one, one for the master only), the
// requests built so far in their own rows; every other row is empty.
// Replaced by the driver's table.
#include <drivers/gpu/drm/vyra/gem/vyra_gem_create.h>
#include <drivers/gpu/drm/vyra/gem/vyra_gem_userptr.h>
#include <drivers/gpu/drm/vyra/vyra_drm_desc.h>
#include <drivers/gpu/drm/vyra/vyra_drm_requests.h>

#include <drm/drm_ioctl.h>

namespace vmod {

namespace {

constexpr u32 ioctl_dir_in = 1u << 30;
constexpr u32 ioctl_dir_out = 1u << 31;
constexpr u32 ioctl_type_drm = 0x64;
constexpr u32 driver_ioctl_base = 0x40;

constexpr u32 ioctl_cmd(u32 index, u32 size, u32 dir)
{
    return dir | size << 16 | ioctl_type_drm << 8 | (driver_ioctl_base + index);
}

// {in, out}: out = in + 1.
int test_echo(drm_dev*, void* data, drm_file_priv*)
{
    auto* words = static_cast<u32*>(data);
    words[1] = words[0] + 1;
    return 0;
}

// 256 bytes, reversed in place.
int test_reverse(drm_dev*, void* data, drm_file_priv*)
{
    auto* bytes = static_cast<u8*>(data);
    for (u32 i = 0, j = 255; i < j; i++, j--) {
        u8 t = bytes[i];
        bytes[i] = bytes[j];
        bytes[j] = t;
    }
    return 0;
}

int test_master_only(drm_dev*, void*, drm_file_priv*) { return 0; }

}  // namespace

const drm_ioctl_row vyra_ioctls[vyra_ioctl_count] = {
    {ioctl_cmd(0, 8, ioctl_dir_in | ioctl_dir_out), DRM_RENDER_ALLOW, test_echo, "VYRA_TEST_ECHO"},
    {ioctl_cmd(1, 256, ioctl_dir_in | ioctl_dir_out), DRM_AUTH | DRM_RENDER_ALLOW, test_reverse,
     "VYRA_TEST_REVERSE"},
    {ioctl_cmd(2, 4, ioctl_dir_in), DRM_AUTH | DRM_MASTER, test_master_only, "VYRA_TEST_MASTER"},
    // 3-26
    {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {},
    {VYRA_IOCTL_GEM_CREATE, DRM_RENDER_ALLOW, vyra_gem_create_ioctl, "VYRA_GEM_CREATE"},  // 27
    // 28-50
    {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {},
    {VYRA_IOCTL_GEM_USERPTR, DRM_RENDER_ALLOW, vyra_gem_userptr_ioctl, "VYRA_GEM_USERPTR"},  // 51
    // 52-59
    {}, {}, {}, {}, {}, {}, {}, {},
    {VYRA_IOCTL_GEM_CREATE_EXT, DRM_RENDER_ALLOW, vyra_gem_create_ext_ioctl, "VYRA_GEM_CREATE_EXT"},  // 60
};
static_assert(VYRA_IOCTL_GEM_CREATE == ioctl_cmd(27, sizeof(vyra_gem_create_args), ioctl_dir_in | ioctl_dir_out));
static_assert(VYRA_IOCTL_GEM_USERPTR == ioctl_cmd(51, sizeof(vyra_gem_userptr_args), ioctl_dir_in | ioctl_dir_out));
static_assert(VYRA_IOCTL_GEM_CREATE_EXT ==
              ioctl_cmd(60, sizeof(vyra_gem_create_ext_args), ioctl_dir_in | ioctl_dir_out));

}  // namespace vmod
