// Plane blending properties and the normalised zpos of the planes on each
// CRTC of an update.
#include <drm/drm_atomic.h>
#include <drm/drm_blend.h>
#include <drm/drm_crtc.h>
#include <drm/drm_device.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_plane.h>
#include <drm/drm_print.h>
#include <drm/drm_property.h>
#include <vantu/errno.h>
#include <vantu/printk.h>
#include <vantu/slab.h>
#include <vantu/sort.h>

namespace vmod {

namespace {

#define blend_dbg(...) drm_debug_print(DRM_DBG_CAT_ATOMIC, __VA_ARGS__)

// The number in each entry is a bit position, not a mask: rotate-180 is bit 2 and so has the value
// 4 in a rotation word. The four angles fill bits 0 to 3, which drm_rotation_reduce relies on when
// it steps from one angle to another.
constexpr drm_prop_enum_item rotation_names[] = {
    {0, "rotate-0"}, {1, "rotate-90"}, {2, "rotate-180"}, {3, "rotate-270"}, {4, "reflect-x"}, {5, "reflect-y"},
};

// Listed in this order whatever the values.
constexpr drm_prop_enum_item blend_mode_names[] = {
    {DRM_MODE_BLEND_PIXEL_NONE, "None"},
    {DRM_MODE_BLEND_PREMULTI, "Pre-multiplied"},
    {DRM_MODE_BLEND_COVERAGE, "Coverage"},
};
// The blend mode constants are plain numbers, while supported_modes holds one bit for each, so
// each constant is shifted into place here.
constexpr u32 blend_modes_valid =
    (1u << DRM_MODE_BLEND_PIXEL_NONE) | (1u << DRM_MODE_BLEND_PREMULTI) | (1u << DRM_MODE_BLEND_COVERAGE);

// True when exactly one angle bit is set; reflection bits are masked off first. Clearing the
// lowest set bit has to leave nothing: 0b0100 & 0b0011 is 0 and passes, 0b0011 & 0b0010 is 2 and
// fails. No angle at all fails as well.
bool one_angle(u32 rotation)
{
    u32 angle = rotation & DRM_MODE_ROTATE_MASK;
    return angle && !(angle & (angle - 1));
}

// Common tail of the two zpos functions. They pass the result of drm_property_new_range straight
// in, so a failed allocation is caught here for both, before the plane is touched.
int attach_zpos(drm_kms_plane* plane, drm_kms_property* prop, u32 zpos)
{
    if (!prop)
        return -ENOMEM;
    drm_object_add_property(&plane->base, prop, zpos);
    plane->zpos_property = prop;
    // A plane that already has a state gets the value in both fields, so zpos_normalized is not
    // left stale until the first normalisation.
    if (plane->state) {
        plane->state->zpos = zpos;
        plane->state->zpos_normalized = zpos;
    }
    return 0;
}

// Bottom to top: zpos, then plane id.
int zpos_compare(const void* a, const void* b)
{
    // The sorted array holds pointers, so each argument is a pointer to a state pointer.
    const drm_kms_plane_state* sa = *static_cast<drm_kms_plane_state* const*>(a);
    const drm_kms_plane_state* sb = *static_cast<drm_kms_plane_state* const*>(b);
    // Comparing rather than subtracting keeps the sign right for values that lie further apart
    // than an int can hold.
    if (sa->zpos != sb->zpos)
        return sa->zpos < sb->zpos ? -1 : 1;
    // Heap sort does not keep equal elements in order. The id settles ties, so planes sharing a
    // zpos come out in the same order each time.
    if (sa->plane->base.id != sb->plane->base.id)
        return sa->plane->base.id < sb->plane->base.id ? -1 : 1;
    return 0;
}

// Numbers the planes of one CRTC 0, 1, 2 and so on from the bottom, without gaps or duplicates.
// Planes 31, 28 and 40 with zpos 5, 5 and 9 become 1, 0 and 2: the tie goes to the lower id, 28.
int normalise_crtc(drm_dev* dev, drm_kms_atomic_state* state, drm_kms_crtc* crtc, drm_kms_crtc_state* crtc_state)
{
    mode_config* config = &dev->mode_config;
    blend_dbg("[CRTC:%d:%s] calculating normalized zpos values\n", crtc->base.id, crtc->name);

    // Room for every plane of the device, which is as many as the loop can store.
    usize total = static_cast<usize>(config->num_total_plane);
    auto* states = static_cast<drm_kms_plane_state**>(kmalloc(total * sizeof(drm_kms_plane_state*), ALLOC_KERNEL));
    if (!states)
        return -ENOMEM;

    usize n = 0;
    for (drm_kms_plane* plane : drm_list_entries<drm_kms_plane>(&config->plane_list, &drm_kms_plane::head)) {
        if (!(crtc_state->plane_mask & drm_plane_mask(plane)))
            continue;
        // plane_mask also names planes that the update has not touched. Their states are fetched
        // into it, because moving one plane can shift the number of all the others on the CRTC.
        drm_kms_plane_state* plane_state = drm_atomic_fetch_plane_state(state, plane);
        if (IS_ERR(plane_state)) {
            kfree(states);
            return static_cast<int>(PTR_ERR(plane_state));
        }
        states[n++] = plane_state;
        blend_dbg("[PLANE:%d:%s] processing zpos value %d\n", plane->base.id, plane->name, plane_state->zpos);
    }

    heap_sort(states, n, sizeof(*states), zpos_compare, nullptr);
    for (usize i = 0; i < n; i++) {
        drm_kms_plane* plane = states[i]->plane;
        states[i]->zpos_normalized = static_cast<u32>(i);
        blend_dbg("[PLANE:%d:%s] normalized zpos value %d\n", plane->base.id, plane->name, static_cast<int>(i));
    }
    // A CRTC that came here only because its plane_mask changed does not carry the flag yet.
    crtc_state->changed |= DRM_CRTC_ZPOS_REORDERED;
    kfree(states);
    return 0;
}

}  // namespace

int drm_plane_add_alpha_prop(drm_kms_plane* plane)
{
    // The range runs from 0 to fully opaque, and the plane starts out opaque, both in the property
    // and in a state that already exists.
    drm_kms_property* prop = drm_property_new_range(plane->dev, 0, "alpha", 0, DRM_BLEND_ALPHA_OPAQUE);
    if (!prop)
        return -ENOMEM;
    drm_object_add_property(&plane->base, prop, DRM_BLEND_ALPHA_OPAQUE);
    plane->alpha_property = prop;
    if (plane->state)
        plane->state->alpha = DRM_BLEND_ALPHA_OPAQUE;
    return 0;
}

int drm_plane_add_rotation_prop(drm_kms_plane* plane, u32 rotation, u32 supported_rotations)
{
    // The checks only report. The property is created either way, so the caller has to pass one
    // angle that is part of supported_rotations.
    WARN_ON(!(supported_rotations & DRM_MODE_ROTATE_MASK));
    WARN_ON(!one_angle(rotation));
    WARN_ON(rotation & ~supported_rotations);

    drm_kms_property* prop = drm_property_new_bitmask(plane->dev, 0, "rotation", rotation_names,
                                                      sizeof(rotation_names) / sizeof(rotation_names[0]),
                                                      supported_rotations);
    if (!prop)
        return -ENOMEM;
    drm_object_add_property(&plane->base, prop, rotation);
    if (plane->state)
        plane->state->rotation = rotation;
    plane->rotation_property = prop;
    return 0;
}

int drm_plane_add_zpos_prop(drm_kms_plane* plane, u32 zpos, u32 min, u32 max)
{
    return attach_zpos(plane, drm_property_new_range(plane->dev, 0, "zpos", min, max), zpos);
}

// Minimum and maximum are both zpos and the property is immutable, so userspace can read the
// position but not move the plane.
int drm_plane_add_fixed_zpos_prop(drm_kms_plane* plane, u32 zpos)
{
    return attach_zpos(plane, drm_property_new_range(plane->dev, DRM_MODE_PROP_IMMUTABLE, "zpos", zpos, zpos), zpos);
}

int drm_plane_add_blend_mode_prop(drm_kms_plane* plane, u32 supported_modes)
{
    // Pre-multiplied is mandatory because it is the initial value attached below. Unknown bits are
    // refused, since the name table has no entry for them.
    if (WARN_ON(supported_modes & ~blend_modes_valid) ||
        WARN_ON(!(supported_modes & (1u << DRM_MODE_BLEND_PREMULTI))))
        return -EINVAL;

    drm_dev* dev = plane->dev;
    // With unknown bits ruled out, the number of set bits equals the number of names the loop
    // adds: two for pre-multiplied plus coverage.
    drm_kms_property* prop =
        drm_property_new(dev, DRM_MODE_PROP_ENUM, "pixel blend mode", __builtin_popcount(supported_modes));
    if (!prop)
        return -ENOMEM;
    for (const drm_prop_enum_item& item : blend_mode_names) {
        if (!(supported_modes & (1u << item.type)))
            continue;
        int ret = drm_property_add_enum_value(prop, static_cast<u64>(item.type), item.name);
        // The property is not attached to the plane yet, so it can be freed here with whatever
        // values it already has.
        if (ret) {
            drm_property_free(dev, prop);
            return ret;
        }
    }
    drm_object_add_property(&plane->base, prop, DRM_MODE_BLEND_PREMULTI);
    plane->blend_mode_property = prop;
    return 0;
}

// Replaces an unsupported rotation by an equal one: half a turn further with both reflections
// flipped. Rotate-90 with reflect-x (bit 1) becomes rotate-270 (bit 3) with reflect-y. The result
// is not checked against supported_rotations, so the caller has to test it.
u32 drm_rotation_reduce(u32 rotation, u32 supported_rotations)
{
    if (!(rotation & ~supported_rotations))
        return rotation;
    u32 angle = rotation & DRM_MODE_ROTATE_MASK;
    // Adding 2 modulo 4 wraps within the angle bits: rotate-270 is bit 3, and (3 + 2) % 4 gives
    // bit 1, rotate-90. A missing angle counts as rotate-0 with its bit absent, hence the separate
    // case, since the count of trailing zeros is undefined for 0.
    u32 turned = angle ? 1u << ((__builtin_ctz(angle) + 2) % 4) : DRM_MODE_ROTATE_90;
    return turned | ((rotation & DRM_MODE_REFLECT_MASK) ^ DRM_MODE_REFLECT_MASK);
}

// Works in two passes: the first flags CRTCs on which a plane changed its zpos, the second
// renumbers those flagged and those whose set of planes changed. The order matters, as the second
// pass reads the flags of the first.
int drm_atomic_zpos_normalise(drm_dev* dev, drm_kms_atomic_state* state)
{
    for (int i = 0; i < dev->mode_config.num_total_plane; i++) {
        drm_kms_plane_state* old_state = state->planes[i].old_state;
        drm_kms_plane_state* new_state = state->planes[i].new_state;
        // Slots of planes outside the update have no ptr, and testing that first keeps their
        // states from being read. A plane without a CRTC has no place in any stack.
        if (!state->planes[i].ptr || !new_state->crtc || old_state->zpos == new_state->zpos)
            continue;
        // The plane's CRTC came into the update with the plane.
        drm_kms_crtc_state* crtc_state = drm_atomic_fetch_crtc_state(state, new_state->crtc);
        if (IS_ERR(crtc_state))
            return static_cast<int>(PTR_ERR(crtc_state));
        crtc_state->changed |= DRM_CRTC_ZPOS_REORDERED;
    }

    for (int i = 0; i < dev->mode_config.num_crtc; i++) {
        drm_kms_crtc* crtc = state->crtcs[i].ptr;
        if (!crtc)
            continue;
        drm_kms_crtc_state* old_state = state->crtcs[i].old_state;
        drm_kms_crtc_state* new_state = state->crtcs[i].new_state;
        // Planes that joined or left show up as a different plane_mask, so the first pass need not
        // look for them.
        if (old_state->plane_mask == new_state->plane_mask && !(new_state->changed & DRM_CRTC_ZPOS_REORDERED))
            continue;
        int ret = normalise_crtc(dev, state, crtc, new_state);
        if (ret)
            return ret;
    }
    return 0;
}

}  // namespace vmod

#undef blend_dbg
