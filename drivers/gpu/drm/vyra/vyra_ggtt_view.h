// GTT views: how a buffer object is seen through one binding in the global
// GTT. A view is also the key that tells an object's bindings apart, so two
// views compare bytewise over the type and that many parameter bytes (the
// type's value is the size of its parameters).
#pragma once

#include <vantu/types.h>

namespace vmod {

enum vyra_ggtt_view_type : u32 {
    VYRA_GGTT_VIEW_NORMAL = 0,
    VYRA_GGTT_VIEW_PARTIAL = 12,
    VYRA_GGTT_VIEW_ROTATED = 24,
    VYRA_GGTT_VIEW_REMAPPED = 28,
};

// One colour plane of a rotated or remapped view, in 4 KiB tiles.
struct __attribute__((packed)) vyra_remapped_plane_info {
    u32 offset;  // GTT pages from the start of the object
    u16 width;
    u16 height;
    u16 src_stride;
    u16 dst_stride;
};
VMOD_CHECK_SIZE(vyra_remapped_plane_info, 12);

// A window of the object's pages.
struct __attribute__((packed)) vyra_partial_view {
    u64 offset;  // pages into the object
    u32 size;    // pages
};
VMOD_CHECK_SIZE(vyra_partial_view, 12);

struct vyra_rotation_info {
    vyra_remapped_plane_info plane[2];
};
VMOD_CHECK_SIZE(vyra_rotation_info, 24);

struct vyra_remapped_info {
    vyra_remapped_plane_info plane[2];
    u32 unused_mbz;
};
VMOD_CHECK_SIZE(vyra_remapped_info, 28);

struct vyra_ggtt_view {
    vyra_ggtt_view_type type;
    union {
        vyra_partial_view partial;
        vyra_rotation_info rotated;
        vyra_remapped_info remapped;
    };
};
VMOD_CHECK_OFFSET(vyra_ggtt_view, partial, 4);
VMOD_CHECK_SIZE(vyra_ggtt_view, 32);

// GTT pages of a rotated view: each plane's columns, dst_stride pages each.
inline u32 intel_rotated_view_pages(const vyra_rotation_info* info)
{
    u32 pages = 0;
    for (const auto& p : info->plane)
        pages += u32{p.width} * p.dst_stride;
    return pages;
}

// GTT pages of a remapped view: each plane's rows, dst_stride pages each.
inline u32 intel_remapped_view_pages(const vyra_remapped_info* info)
{
    u32 pages = 0;
    for (const auto& p : info->plane)
        pages += u32{p.height} * p.dst_stride;
    return pages;
}

}  // namespace vmod
