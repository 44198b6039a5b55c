// Encoders: set-up and teardown, registration hooks and the get-encoder
// request.
#include <drm/drm_bridge.h>
#include <drm/drm_connector.h>
#include <drm/drm_crtc.h>
#include <drm/drm_device.h>
#include <drm/drm_drv.h>
#include <drm/drm_encoder.h>
#include <drm/drm_lease.h>
#include <drm/drm_managed.h>
#include <drm/drm_mode_config.h>
#include <vantu/errno.h>
#include <vantu/kasprintf.h>
#include <vantu/printk.h>
#include <vantu/slab.h>
#include <vantu/string.h>

namespace vmod {

namespace {

// Sets up and tears down display encoders, runs their registration hooks and answers the request
// that describes one encoder to a client. Both set-up paths meet in drm_encoder_setup_core, which
// gives the encoder an object ID, a name and a place on the device's encoder list. With the plain
// path the caller arranges teardown, while the managed path ties it to the device's managed
// resources. The list and count in mode_config are the shared state that the hooks walk and
// teardown shrinks.
constexpr const char* encoder_type_names[] = {"None", "DAC", "TMDS", "LVDS", "TV", "Virtual", "DSI", "DP MST", "DPI"};
constexpr int encoder_type_count = sizeof(encoder_type_names) / sizeof(encoder_type_names[0]);
// The type value is the index into the table, so a new type without a name here stops the build.
static_assert(encoder_type_count == DRM_MODE_ENCODER_DPI + 1);

constexpr int max_encoders = 32;

}  // namespace

// Returns null for a type outside the table: 8 gives "DPI", while -1 and 9 give null.
const char* drm_encoder_type_name(int type)
{
    return type >= 0 && type < encoder_type_count ? encoder_type_names[type] : nullptr;
}

int drm_encoder_setup_core(drm_dev* dev, drm_kms_encoder* encoder, const drm_kms_encoder_funcs* funcs,
                           int encoder_type, const char* name, va_list args)
{
    mode_config* config = &dev->mode_config;
    // The test comes before the count grows, so with 32 encoders present the 33rd is refused.
    if (WARN_ON(config->num_encoder >= max_encoders))
        return -EINVAL;
    // The default name is made from the type.
    const char* type_name = drm_encoder_type_name(encoder_type);
    if (WARN_ON(!name && !type_name))
        return -EINVAL;

    // The object ID has to exist before the name is built, because the default name contains it: a
    // TMDS encoder with ID 31 becomes "TMDS-31".
    int ret = drm_mode_object_new(dev, &encoder->base, DRM_MODE_OBJECT_ENCODER);
    if (ret)
        return ret;
    encoder->dev = dev;
    encoder->encoder_type = encoder_type;
    encoder->funcs = funcs;
    if (name)
        encoder->name = alloc_vprintf(ALLOC_KERNEL, name, args);
    else
        encoder->name = alloc_printf(ALLOC_KERNEL, "%s-%d", type_name, encoder->base.id);
    // Only the object ID needs undoing here, as the encoder is not yet on the list or in the
    // count.
    if (!encoder->name) {
        drm_mode_object_retire(dev, &encoder->base);
        return -ENOMEM;
    }
    list_init(&encoder->bridge_chain);
    list_add_tail(&encoder->head, &config->encoder_list);
    encoder->index = static_cast<u32>(config->num_encoder++);
    return 0;
}

// A missing destroy hook only warns and set-up goes on, but funcs itself must not be null because
// it is read here.
int drm_encoder_setup(drm_dev* dev, drm_kms_encoder* encoder, const drm_kms_encoder_funcs* funcs, int encoder_type,
                      const char* name, ...)
{
    WARN_ON(!funcs->destroy);
    va_list args;
    va_start(args, name);
    int ret = drm_encoder_setup_core(dev, encoder, funcs, encoder_type, name, args);
    va_end(args);
    return ret;
}

void drm_encoder_teardown(drm_kms_encoder* encoder)
{
    drm_dev* dev = encoder->dev;
    list_head* pos;
    list_head* next;
    // Detaching a bridge may unlink it from the chain, so the walk keeps the next node in advance.
    list_for_each_safe(pos, next, &encoder->bridge_chain)
    {
        drm_bridge_detach_from_encoder(list_entry(pos, &drm_kms_bridge::chain_node));
    }
    drm_mode_object_retire(dev, &encoder->base);
    kfree(encoder->name);
    list_del(&encoder->head);
    dev->mode_config.num_encoder--;
    // Clearing comes last because the steps above still need the name, list node and object. It
    // also leaves dev null, which drmm_encoder_alloc_release uses to notice an encoder already
    // torn down.
    memset(encoder, 0, sizeof(*encoder));
}

static void drmm_encoder_alloc_release(drm_dev*, void* ptr)
{
    auto* encoder = static_cast<drm_kms_encoder*>(ptr);
    if (WARN_ON(!encoder->dev))
        return;
    drm_encoder_teardown(encoder);
}

// Allocates a zeroed container with the encoder at the given offset and returns the container, not
// the encoder. A destroy hook is refused because the managed action does the teardown. Testing
// offset > size first keeps size - offset from wrapping, as it would for size 100 and offset 120.
void* drmm_encoder_new(drm_dev* dev, usize size, usize offset, const drm_kms_encoder_funcs* funcs, int encoder_type,
                       const char* name, ...)
{
    if (WARN_ON(funcs && funcs->destroy))
        return ERR_PTR(-EINVAL);
    // The encoder must lie inside the container.
    if (WARN_ON(offset > size || sizeof(drm_kms_encoder) > size - offset))
        return ERR_PTR(-EINVAL);
    void* container = drm_managed_zalloc(dev, size, ALLOC_KERNEL);
    if (!container)
        return ERR_PTR(-EINVAL);
    auto* encoder = reinterpret_cast<drm_kms_encoder*>(static_cast<u8*>(container) + offset);

    va_list args;
    va_start(args, name);
    int ret = drm_encoder_setup_core(dev, encoder, funcs, encoder_type, name, args);
    va_end(args);
    if (ret)
        return ERR_PTR(ret);
    // If the action cannot be recorded it is run at once, so the encoder is already torn down when
    // the error is returned.
    ret = drm_managed_add_action_or_run(dev, drmm_encoder_alloc_release, encoder, "drmm_encoder_alloc_release");
    if (ret)
        return ERR_PTR(ret);
    return container;
}

// Stops at the first hook that fails and returns its error; encoders handled before it stay
// registered.
int drm_encoder_publish_all(drm_dev* dev)
{
    for (drm_kms_encoder* encoder : drm_list_entries(&dev->mode_config.encoder_list, &drm_kms_encoder::head)) {
        if (encoder->funcs && encoder->funcs->late_register) {
            int ret = encoder->funcs->late_register(encoder);
            if (ret)
                return ret;
        }
    }
    return 0;
}

void drm_encoder_unpublish_all(drm_dev* dev)
{
    for (drm_kms_encoder* encoder : drm_list_entries(&dev->mode_config.encoder_list, &drm_kms_encoder::head))
        if (encoder->funcs && encoder->funcs->early_unregister)
            encoder->funcs->early_unregister(encoder);
}

// The CRTC driving the encoder: from the connector states when there are
// any, else the legacy link.
static drm_kms_crtc* encoder_current_crtc(drm_kms_encoder* encoder)
{
    // One connector with a state is enough to rule out the legacy link: if none of them routes to
    // this encoder, the result is null.
    bool any_state = false;
    drm_kms_crtc* crtc = nullptr;
    drm_connector_iter iter;
    drm_connector_iter_start(encoder->dev, &iter);
    while (drm_kms_connector* connector = drm_connector_iter_advance(&iter)) {
        if (!connector->state)
            continue;
        any_state = true;
        if (connector->state->routed_encoder != encoder)
            continue;
        crtc = connector->state->crtc;
        break;
    }
    drm_connector_iter_finish(&iter);
    return any_state ? crtc : encoder->crtc;
}

int drm_ioctl_mode_getencoder(drm_dev* dev, void* data, drm_file_priv* file)
{
    auto* arg = static_cast<drm_mode_get_encoder_arg*>(data);
    if (!drm_core_check_feature(dev, DRIVER_MODESET))
        return -EOPNOTSUPP;
    drm_kms_object* obj = drm_mode_object_lookup(dev, file, arg->encoder_id, DRM_MODE_OBJECT_ENCODER);
    if (!obj)
        return -ENOENT;
    drm_kms_encoder* encoder = container_of(obj, &drm_kms_encoder::base);

    // Held while the connector states are read and until the CRTC's ID has been copied out.
    drm_kms_lock* lock = &dev->mode_config.connection_mutex;
    (void)drm_modeset_take_lock(lock, nullptr);
    drm_kms_crtc* crtc = encoder_current_crtc(encoder);
    // A CRTC that the caller's lease does not cover is reported as 0, the same as no CRTC.
    arg->crtc_id = crtc && drm_lease_object_held(file, crtc->base.id) ? crtc->base.id : 0;
    drm_modeset_release_lock(lock);

    arg->encoder_type = static_cast<u32>(encoder->encoder_type);
    arg->encoder_id = encoder->base.id;
    arg->possible_crtcs = drm_lease_mask_crtcs(file, encoder->possible_crtcs);
    arg->possible_clones = encoder->possible_clones;
    return 0;
}

}  // namespace vmod
