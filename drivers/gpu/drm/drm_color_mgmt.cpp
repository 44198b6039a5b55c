// Colour management: the CRTC colour properties, the legacy gamma table and
// its requests, look-up table checks, colour-matrix conversion and the YUV
// encoding and range properties of planes.
#include <drm/drm_atomic.h>
#include <drm/drm_color_mgmt.h>
#include <drm/drm_crtc.h>
#include <drm/drm_device.h>
#include <drm/drm_drv.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_modeset_lock.h>
#include <drm/drm_plane.h>
#include <drm/drm_print.h>
#include <drm/drm_property.h>
#include <vantu/errno.h>
#include <vantu/mutex.h>
#include <vantu/printk.h>
#include <vantu/slab.h>
#include <vantu/uaccess.h>

namespace vmod {

namespace {

#define color_dbg(...) drm_debug_print(DRM_DBG_CAT_KMS, __VA_ARGS__)

// An entry's position must equal its enumeration value, because drm_color_encoding_name indexes
// this table by value while new_enum_of_set goes by the type field. The assertion below catches a
// missing entry but not two that have changed places.
constexpr drm_prop_enum_item encoding_names[] = {
    {DRM_COLOR_YCBCR_BT601, "ITU-R BT.601 YCbCr"},
    {DRM_COLOR_YCBCR_BT709, "ITU-R BT.709 YCbCr"},
    {DRM_COLOR_YCBCR_BT2020, "ITU-R BT.2020 YCbCr"},
};
static_assert(sizeof(encoding_names) / sizeof(encoding_names[0]) == DRM_COLOR_ENCODING_COUNT);

// drm_color_range_name indexes this table by value, so it keeps the same ordering rule.
constexpr drm_prop_enum_item range_names[] = {
    {DRM_COLOR_YCBCR_LIMITED_RANGE, "YCbCr limited range"},
    {DRM_COLOR_YCBCR_FULL_RANGE, "YCbCr full range"},
};
static_assert(sizeof(range_names) / sizeof(range_names[0]) == DRM_COLOR_RANGE_COUNT);

// A set of values (bit i for value i) below 1 << count that holds the default.
bool value_set_ok(u32 supported, u32 count, u32 default_value)
{
    // With a count of 3 the set must lie between 1 and 7: 0b101 with default 2 passes, 0b101 with
    // default 1 fails because bit 1 is clear, and 8 fails on its own. The default is compared with
    // count before it is used as a shift.
    return supported != 0 && supported < (1u << count) && default_value < count &&
           (supported & (1u << default_value));
}

// The enumeration of the table's values that are in the set, in table order.
drm_kms_property* new_enum_of_set(drm_dev* dev, const char* name, const drm_prop_enum_item* table, u32 count,
                                  u32 supported)
{
    // One array serves both tables, so it has the length of the encodings; the build fails if the
    // ranges ever outgrow them.
    static_assert(DRM_COLOR_RANGE_COUNT <= DRM_COLOR_ENCODING_COUNT);
    drm_prop_enum_item items[DRM_COLOR_ENCODING_COUNT];
    int n = 0;
    // For a table of values 0, 1 and 2 and the set 0b101, entries 0 and 2 are copied and n ends at
    // 2. The caller has already passed the set through value_set_ok, so n is at least 1.
    for (u32 i = 0; i < count; i++)
        if (supported & (1u << table[i].type))
            items[n++] = table[i];
    return drm_property_new_enum(dev, 0, name, items, n);
}

// The CRTC of a gamma request, or null with the request's error.
drm_kms_crtc* request_crtc(drm_dev* dev, const drm_mode_crtc_lut_arg* req, drm_file_priv* file, int* err)
{
    *err = -EOPNOTSUPP;
    // The error is stored before each test, so a null return carries the code of the test that
    // failed. On success *err still holds -ENOENT, so callers must assign a result of their own
    // before they return it.
    if (!drm_core_check_feature(dev, DRIVER_MODESET))
        return nullptr;
    *err = -ENOENT;
    drm_kms_object* obj = drm_mode_object_lookup(dev, file, req->crtc_id, DRM_MODE_OBJECT_CRTC);
    return obj ? container_of(obj, &drm_kms_crtc::base) : nullptr;
}

// The legacy table's channels, red then green then blue, each gamma_size
// entries.
struct gamma_channels {
    u16* channel[3];
    usize bytes;  // of one channel
};

gamma_channels channels_of(u16* store, u32 gamma_size)
{
    // The pointers alias the store: writing through them changes the CRTC's table. For 256 entries
    // green starts at entry 256, blue at entry 512, and a channel takes 512 bytes. The cast comes
    // before the doubling because 2 * gamma_size could wrap in 32 bits.
    return {{store, store + gamma_size, store + 2 * static_cast<usize>(gamma_size)},
            static_cast<usize>(gamma_size) * sizeof(u16)};
}

// The client's three arrays in the request.
void* request_array(const drm_mode_crtc_lut_arg* req, int channel)
{
    // The order matches gamma_channels, so one index from 0 to 2 picks the same colour on both
    // sides of a copy.
    const u64 addr[] = {req->red, req->green, req->blue};
    return user_ptr_from_u64(addr[channel]);
}

// Compares pointers to learn whether drm_crtc_add_color_mgmt_props attached the property to this
// CRTC. A null property or a CRTC without a property list counts as not attached.
bool has_property(drm_kms_crtc* crtc, const drm_kms_property* property)
{
    const drm_kms_object_props* props = crtc->base.properties;
    for (s32 i = 0; property && props && i < props->count; i++)
        if (props->properties[i] == property)
            return true;
    return false;
}

// The legacy table as a look-up table blob committed through an update on
// the CRTC's gamma (or, without one, degamma) property; every modeset lock
// is held under ctx.
int commit_gamma_lut(drm_kms_crtc* crtc, const u16* red, const u16* green, const u16* blue, u32 size,
                     drm_kms_acquire_ctx* ctx)
{
    drm_dev* dev = crtc->dev;
    mode_config* config = &dev->mode_config;
    // Gamma wins when both properties are attached; degamma serves only as the substitute.
    bool use_gamma = has_property(crtc, config->gamma_lut_property);
    if (!use_gamma && !has_property(crtc, config->degamma_lut_property))
        return -ENODEV;

    drm_kms_atomic_state* state = drm_atomic_state_create(dev);
    if (!state)
        return -ENOMEM;

    int ret;
    // No initial data is passed, so the loop below has to fill all size entries before the blob
    // goes into a state.
    drm_kms_blob* blob = drm_property_blob_new(dev, static_cast<usize>(size) * sizeof(drm_color_lut), nullptr);
    if (IS_ERR(blob)) {
        ret = static_cast<int>(PTR_ERR(blob));
        drm_atomic_state_put(state);
        return ret;
    }
    auto* lut = static_cast<drm_color_lut*>(blob->data);
    for (u32 i = 0; i < size; i++)
        lut[i] = {red[i], green[i], blue[i], 0};

    // The context must be in place before the CRTC state is fetched, since the fetch takes the
    // CRTC's lock through it.
    state->acquire_ctx = ctx;
    drm_kms_crtc_state* crtc_state = drm_atomic_fetch_crtc_state(state, crtc);
    if (IS_ERR(crtc_state)) {
        ret = static_cast<int>(PTR_ERR(crtc_state));
    } else {
        // The table goes into one stage, and the other look-up table and the matrix are cleared;
        // otherwise values left by an earlier atomic commit would still act on top of the legacy
        // table. The compound assignments run all three swaps even after the first reports a
        // change.
        bool changed = drm_property_blob_swap(use_gamma ? &crtc_state->gamma_lut_blob : &crtc_state->degamma_lut_blob,
                                              blob);
        changed |= drm_property_blob_swap(use_gamma ? &crtc_state->degamma_lut_blob : &crtc_state->gamma_lut_blob,
                                          nullptr);
        changed |= drm_property_blob_swap(&crtc_state->ctm_blob, nullptr);
        if (changed)
            crtc_state->changed |= DRM_CRTC_COLOR_MGMT_CHANGED;
        ret = drm_atomic_commit_blocking(state);
    }
    // Both paths end here, so the state and the reference from the blob's creation are dropped
    // whether the fetch failed, the commit failed or all went well.
    drm_atomic_state_put(state);
    drm_property_blob_unref(blob);
    return ret;
}

}  // namespace

// A value past the table warns and yields a fixed text, so the result can be printed without a
// null check.
const char* drm_color_encoding_name(u32 encoding)
{
    if (WARN_ON(encoding >= DRM_COLOR_ENCODING_COUNT))
        return "unknown";
    return encoding_names[encoding].name;
}

const char* drm_color_range_name(u32 range)
{
    if (WARN_ON(range >= DRM_COLOR_RANGE_COUNT))
        return "unknown";
    return range_names[range].name;
}

// Both sets are checked before anything is created, so a bad argument leaves the plane untouched.
// A later allocation failure does not detach what was attached before it.
int drm_plane_add_color_props(drm_kms_plane* plane, u32 supported_encodings, u32 supported_ranges,
                              drm_color_encoding default_encoding, drm_color_range default_range)
{
    if (WARN_ON(!value_set_ok(supported_encodings, DRM_COLOR_ENCODING_COUNT, default_encoding)))
        return -EINVAL;
    if (WARN_ON(!value_set_ok(supported_ranges, DRM_COLOR_RANGE_COUNT, default_range)))
        return -EINVAL;

    drm_dev* dev = plane->dev;
    drm_kms_property* prop =
        new_enum_of_set(dev, "COLOR_ENCODING", encoding_names, DRM_COLOR_ENCODING_COUNT, supported_encodings);
    if (!prop)
        return -ENOMEM;
    plane->color_encoding_property = prop;
    drm_object_add_property(&plane->base, prop, default_encoding);
    // A state that already exists gets the default as well, to agree with the property's initial
    // value.
    if (plane->state)
        plane->state->yuv_encoding = default_encoding;

    prop = new_enum_of_set(dev, "COLOR_RANGE", range_names, DRM_COLOR_RANGE_COUNT, supported_ranges);
    if (!prop)
        return -ENOMEM;
    plane->color_range_property = prop;
    drm_object_add_property(&plane->base, prop, default_range);
    if (plane->state)
        plane->state->yuv_range = default_range;
    return 0;
}

// The properties belong to mode_config and are shared; only the attachment is per CRTC. A size of
// 0 leaves out both the table and its size property. The table and matrix properties start at 0,
// meaning no blob. What is attached here later decides through has_property whether a gamma
// request can be committed as a blob.
void drm_crtc_add_color_mgmt_props(drm_kms_crtc* crtc, u32 degamma_lut_size, bool has_ctm, u32 gamma_lut_size)
{
    mode_config* config = &crtc->dev->mode_config;
    if (degamma_lut_size) {
        drm_object_add_property(&crtc->base, config->degamma_lut_property, 0);
        drm_object_add_property(&crtc->base, config->degamma_lut_size_property, degamma_lut_size);
    }
    if (has_ctm)
        drm_object_add_property(&crtc->base, config->ctm_property, 0);
    if (gamma_lut_size) {
        drm_object_add_property(&crtc->base, config->gamma_lut_property, 0);
        drm_object_add_property(&crtc->base, config->gamma_lut_size_property, gamma_lut_size);
    }
}

// The old table goes first, so a failure leaves the CRTC with size 0, which makes
// drm_ioctl_mode_setgamma answer -ENOSYS. No lock is taken here.
int drm_crtc_set_gamma_size(drm_kms_crtc* crtc, u32 gamma_size)
{
    kfree(crtc->gamma_store);
    crtc->gamma_store = nullptr;
    crtc->gamma_size = 0;

    usize bytes;
    // An entry takes 6 bytes over the three channels, so 256 entries need 1536. The product can
    // overflow only where usize has 32 bits.
    if (__builtin_mul_overflow(static_cast<usize>(gamma_size), 3 * sizeof(u16), &bytes))
        return -ENOMEM;
    auto* store = static_cast<u16*>(kzalloc(bytes, ALLOC_KERNEL));
    if (!store)
        return -ENOMEM;
    gamma_channels ch = channels_of(store, gamma_size);
    // The start is a grey ramp: in a table of 256, entry 1 is 256, entry 128 is 32768 and entry
    // 255 is 65280.
    for (u32 i = 0; i < gamma_size; i++)
        ch.channel[0][i] = ch.channel[1][i] = ch.channel[2][i] = static_cast<u16>(i << 8);
    crtc->gamma_store = store;
    crtc->gamma_size = gamma_size;
    return 0;
}

// Stops at the first entry that breaks a requested test. A missing table or an empty set of tests
// passes.
int drm_color_lut_validate(const drm_kms_blob* lut, u32 tests)
{
    if (!lut || !tests)
        return 0;
    const auto* entry = static_cast<const drm_color_lut*>(lut->data);
    u32 count = drm_color_lut_size(lut);
    for (u32 i = 0; i < count; i++) {
        if ((tests & DRM_COLOR_LUT_EQUAL_CHANNELS) &&
            (entry[i].red != entry[i].blue || entry[i].red != entry[i].green)) {
            color_dbg("All LUT entries must have equal r/g/b\n");
            return -EINVAL;
        }
        // Each channel is compared with its own predecessor, and equal neighbours pass: red values
        // 10, 10, 9 fail at the third entry. Entry 0 has no predecessor.
        if (i > 0 && (tests & DRM_COLOR_LUT_NON_DECREASING) &&
            (entry[i].red < entry[i - 1].red || entry[i].green < entry[i - 1].green ||
             entry[i].blue < entry[i - 1].blue)) {
            color_dbg("LUT entries must never decrease.\n");
            return -EINVAL;
        }
    }
    return 0;
}

// Turns a sign-and-magnitude number with 32 fraction bits into two's complement with m integer
// bits, sign included, and n fraction bits. With m 2 and n 10, 1.5 arrives as 0x180000000 and
// shifts right by 22 to 1536; -2.5 gives magnitude 2560, is held to 2048 and returns as -2048.
// Lost fraction bits round towards zero. Negative results fill all 64 bits, so a narrower field
// needs masking.
u64 drm_color_ctm_to_fixed(u64 user_input, u32 m, u32 n)
{
    // Out-of-range formats are clamped so that no shift runs past 63.
    if (WARN_ON(m > 32 || n > 32)) {
        m = m > 32 ? 32 : m;
        n = n > 32 ? 32 : n;
    }
    // A format without bits would make the shift for the limit negative.
    if (m + n == 0)
        return 0;
    bool negative = user_input >> 63;
    u64 magnitude = (user_input & ~(1ull << 63)) >> (32 - n);
    // Two's complement reaches one step further below zero: with 12 bits in all the limits are
    // 2048 for negative and 2047 for positive input.
    u64 limit = 1ull << (m + n - 1);
    if (!negative)
        limit -= 1;
    if (magnitude > limit)
        magnitude = limit;
    return negative ? 0 - magnitude : magnitude;
}

int drm_ioctl_mode_getgamma(drm_dev* dev, void* data, drm_file_priv* file)
{
    auto* req = static_cast<drm_mode_crtc_lut_arg*>(data);
    int ret;
    drm_kms_crtc* crtc = request_crtc(dev, req, file, &ret);
    if (!crtc)
        return ret;
    // The client must name the exact size; there is no partial read. A CRTC without a table
    // succeeds with nothing copied.
    if (req->gamma_size != crtc->gamma_size)
        return -EINVAL;
    if (!crtc->gamma_size)
        return 0;

    // The store was allocated for these sizes, so nothing overflows.
    gamma_channels ch = channels_of(crtc->gamma_store, crtc->gamma_size);
    // drm_ioctl_mode_setgamma writes the store with every modeset lock held, so this one lock
    // keeps the three channels from mixing two tables.
    ret = drm_modeset_take_lock(&crtc->mutex, nullptr);
    if (ret)
        return ret;
    for (int c = 0; c < 3 && !ret; c++)
        ret = copy_to_user_checked(request_array(req, c), ch.channel[c], ch.bytes);
    drm_modeset_release_lock(&crtc->mutex);
    return ret;
}

int drm_ioctl_mode_setgamma(drm_dev* dev, void* data, drm_file_priv* file)
{
    auto* req = static_cast<drm_mode_crtc_lut_arg*>(data);
    int ret;
    drm_kms_crtc* crtc = request_crtc(dev, req, file, &ret);
    if (!crtc)
        return ret;

    mode_config* config = &dev->mode_config;
    // The driver's own gamma_set takes precedence. Without it the table can only travel as a blob,
    // which needs a gamma or degamma property on the CRTC.
    bool legacy_op = crtc->funcs->gamma_set != nullptr;
    if (!crtc->gamma_size || (!legacy_op && !has_property(crtc, config->gamma_lut_property) &&
                              !has_property(crtc, config->degamma_lut_property)))
        return -ENOSYS;
    if (req->gamma_size != crtc->gamma_size)
        return -EINVAL;

    u32 size = crtc->gamma_size;
    gamma_channels ch = channels_of(crtc->gamma_store, size);
    // Where it is needed, config->mutex is taken before any modeset lock and released after all of
    // them; keep that order.
    bool take_mutex = !drm_drv_uses_atomic_modeset(dev);
    if (take_mutex)
        zuv_mutex_acquire(&config->mutex);
    // A lock conflict can make this callback run again from the top, so all it does must be
    // repeatable: it reads the client's arrays anew and commit_gamma_lut builds a fresh state each
    // time.
    ret = drm_modeset_run_with_backoff(0, [&](drm_kms_acquire_ctx* ctx) {
        int err = drm_modeset_lock_every_object(dev, ctx);
        if (err)
            return err;
        if (WARN_ONCE(ch.bytes >= (1u << 30), "gamma table of %u bytes\n", static_cast<u32>(ch.bytes)))
            return -EFAULT;
        // The copy goes straight into the CRTC's store, so later reads through
        // drm_ioctl_mode_getgamma return this table.
        for (int c = 0; c < 3 && !err; c++)
            err = copy_from_user_checked(ch.channel[c], request_array(req, c), ch.bytes);
        if (err)
            return err;
        if (legacy_op)
            return crtc->funcs->gamma_set(crtc, ch.channel[0], ch.channel[1], ch.channel[2], size, ctx);
        return commit_gamma_lut(crtc, ch.channel[0], ch.channel[1], ch.channel[2], size, ctx);
    });
    if (take_mutex)
        zuv_mutex_release(&config->mutex);
    return ret;
}

}  // namespace vmod
