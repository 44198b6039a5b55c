// In-kernel clients: set-up on a private file, the device's client list
// with its hooks, and framebuffers on dumb buffers with kernel mappings.
#include <drm/drm_client.h>

#include <drm/drm_device.h>
#include <drm/drm_drv.h>
#include <drm/drm_dumb_buffers.h>
#include <drm/drm_file.h>
#include <drm/drm_fourcc.h>
#include <drm/drm_framebuffer.h>
#include <drm/drm_gem.h>
#include <drm/drm_print.h>
#include <drm/drm_rect.h>
#include <vantu/device.h>
#include <vantu/errno.h>
#include <vantu/printk.h>
#include <vantu/slab.h>
#include <vantu/sprintf.h>

namespace vmod {

namespace {

constexpr const char* client_warn_label = "drivers/gpu/drm/drm_client";
constexpr int warn_line_fb_lookup = 387;

// Undoes what drm_client_fb_create got done, so it also takes a half-built buffer: a null gem or a
// handle of 0 means there is nothing to give back for that step. The framebuffer is not touched;
// drm_client_fb_destroy removes it first.
void buffer_free(drm_kms_client_buffer* buffer)
{
    drm_file_priv* file = buffer->client->file;
    if (buffer->gem) {
        drm_gem_unmap_kernel(buffer->gem, &buffer->map);
        drm_gem_object_unref(buffer->gem);
    }
    if (buffer->handle)
        (void)drm_dumb_buffer_destroy(buffer->client->dev, buffer->handle, file);
    kfree(buffer);
}

// Calls the hook of every listed client that has it.
void call_client_hooks(drm_dev* dev, int (*drm_kms_client_funcs::*hook)(drm_kms_client*))
{
    if (!drm_core_check_feature(dev, DRIVER_MODESET))
        return;
    // Held across the hooks, so a hook must not call drm_client_add_to_device for this device,
    // which waits for the same mutex.
    mutex_guard lock(&dev->clientlist_mutex);
    for (drm_kms_client* client : drm_list_entries(&dev->clientlist, &drm_kms_client::list)) {
        if (!client->funcs || !(client->funcs->*hook))
            continue;
        // A failing hook is only logged, and the clients after it still get their call.
        int ret = (client->funcs->*hook)(client);
        drm_device_debug(dev, DRM_DBG_CAT_KMS, "%s: ret=%d\n", client->name, ret);
    }
}

}  // namespace

// ---------------------------------------------------------------------------
// Clients.

int drm_client_init(drm_dev* dev, drm_kms_client* client, const char* name, const drm_kms_client_funcs* funcs)
{
    // Client framebuffers are made from dumb buffers, so a driver without dumb_create is refused
    // too.
    if (!drm_core_check_feature(dev, DRIVER_MODESET) || !dev->driver->dumb_create)
        return -EOPNOTSUPP;

    client->dev = dev;
    client->name = name;
    client->funcs = funcs;
    list_init(&client->list);

    int ret = drm_client_modesets_create(client);
    if (ret)
        return ret;

    // Comes after the modesets, so a failure here has only those to undo.
    drm_file_priv* file = drm_file_alloc(dev->primary);
    if (IS_ERR(file)) {
        drm_client_modesets_free(client);
        return static_cast<int>(PTR_ERR(file));
    }
    {
        mutex_guard lock(&dev->filelist_mutex);
        list_add_tail(&file->lhead, &dev->filelist_internal);
    }
    client->file = file;
    // Taken last, when nothing can fail any more; drm_client_teardown gives it back.
    drm_device_ref(dev);
    return 0;
}

// Needs drm_client_init to have run, as that sets dev. Hooks are called only for clients on this
// list.
void drm_client_add_to_device(drm_kms_client* client)
{
    drm_dev* dev = client->dev;
    mutex_guard lock(&dev->clientlist_mutex);
    list_add_tail(&client->list, &dev->clientlist);
}

// Neither unlinks the client nor frees it; drm_device_clients_release does both around this call.
// The device reference goes last, since the steps before it still work on the device's objects.
void drm_client_teardown(drm_kms_client* client)
{
    drm_dev* dev = client->dev;
    drm_device_debug(dev, DRM_DBG_CAT_KMS, "%s\n", client->name);
    drm_client_modesets_free(client);
    drm_file_close_and_destroy(client->file);
    client->file = nullptr;
    drm_device_unref(dev);
}

void drm_device_clients_release(drm_dev* dev)
{
    if (!drm_core_check_feature(dev, DRIVER_MODESET))
        return;
    mutex_guard lock(&dev->clientlist_mutex);
    list_head *pos, *n;
    // The next entry is saved ahead, since the client may be freed inside the loop.
    list_for_each_safe(pos, n, &dev->clientlist)
    {
        drm_kms_client* client = list_entry(pos, &drm_kms_client::list);
        list_del(&client->list);
        // A client with an unregister hook is left to it entirely, teardown and freeing included.
        // Any other is freed with kfree here, so it must have been allocated from the kernel heap.
        if (client->funcs && client->funcs->unregister) {
            client->funcs->unregister(client);
        } else {
            drm_client_teardown(client);
            kfree(client);
        }
    }
}

void drm_device_clients_hotplug(drm_dev* dev) { call_client_hooks(dev, &drm_kms_client_funcs::hotplug); }

void drm_kms_clients_restore(drm_dev* dev) { call_client_hooks(dev, &drm_kms_client_funcs::restore); }

// ---------------------------------------------------------------------------
// Client framebuffers.

drm_kms_client_buffer* drm_client_fb_create(drm_kms_client* client, u32 width, u32 height, u32 fourcc)
{
    drm_dev* dev = client->dev;
    drm_file_priv* file = client->file;
    const drm_kms_format_info* info = drm_fourcc_to_format_info(fourcc);
    if (!info)
        return ERR_PTR<drm_kms_client_buffer>(-EINVAL);

    // Zeroed memory matters here: buffer_free reads gem and handle to see how far the set-up got.
    auto* buffer = static_cast<drm_kms_client_buffer*>(kzalloc(sizeof(drm_kms_client_buffer), ALLOC_KERNEL));
    if (!buffer)
        return ERR_PTR<drm_kms_client_buffer>(-ENOMEM);
    buffer->client = client;

    // Bytes per block of the first plane times 8, so a 4-byte pixel gives 32.
    u32 bpp = info->block_bytes[0] * 8u;
    drm_dumb_create_args dumb = {height, width, bpp, 0, 0, 0, 0};
    int ret = drm_dumb_buffer_create(dev, &dumb, file);
    if (ret)
        goto err_free;
    buffer->handle = dumb.handle;
    buffer->pitch = dumb.pitch;
    buffer->gem = drm_gem_handle_to_object(file, dumb.handle);
    if (!buffer->gem) {
        ret = -ENOENT;
        goto err_free;
    }

    {
        // The pitch is the one dumb creation gave back, not width times pixel size. The inner
        // block ends the scope of legacy before err_free, as the earlier jumps may not cross its
        // initialisation.
        drm_kms_fb_legacy_cmd legacy = {0, width, height, dumb.pitch, bpp, info->depth, dumb.handle};
        ret = drm_framebuffer_add_legacy(dev, &legacy, file);
        if (ret)
            goto err_free;
        buffer->fb = drm_framebuffer_find_by_id(dev, file, legacy.fb_id);
    }
    if (!buffer->fb) {
        zuv_warn(client_warn_label, warn_line_fb_lookup, taint_warn, nullptr);
        ret = -ENOENT;
        goto err_free;
    }
    // The client's file keeps the framebuffer; the lookup's reference goes.
    drm_framebuffer_unref(buffer->fb);
    str_printf(buffer->fb->comm, sizeof buffer->fb->comm, "%s", client->name);
    return buffer;

err_free:
    buffer_free(buffer);
    return ERR_PTR<drm_kms_client_buffer>(ret);
}

void drm_client_fb_destroy(drm_kms_client_buffer* buffer)
{
    if (!buffer)
        return;
    if (buffer->fb) {
        drm_kms_client* client = buffer->client;
        // Read before the removal, after which the framebuffer may be gone, as the message below
        // still needs it.
        u32 id = buffer->fb->base.id;
        int ret = drm_framebuffer_remove_for_file(client->dev, id, client->file);
        if (ret)
            dev_print_err(client->dev->dev, "[drm] *ERROR* Error removing FB:%u (%d)\n", id, ret);
    }
    buffer_free(buffer);
}

int drm_client_buffer_map(drm_kms_client_buffer* buffer, drm_kernel_map* map)
{
    // A second mapping would lose the first.
    if (!buffer->map.vaddr) {
        // On failure the caller's map is left as it was. Later calls hand out the same mapping, so
        // a single drm_client_buffer_unmap ends it for everyone who holds a copy.
        int ret = drm_gem_map_kernel(buffer->gem, &buffer->map);
        if (ret)
            return ret;
    }
    *map = buffer->map;
    return 0;
}

void drm_client_buffer_unmap(drm_kms_client_buffer* buffer) { drm_gem_unmap_kernel(buffer->gem, &buffer->map); }

int drm_client_fb_flush(drm_kms_client_buffer* buffer, const drm_kms_rect* rect)
{
    drm_kms_framebuffer* fb = buffer->fb;
    // A framebuffer without a dirty hook has nothing to be told, so this counts as success.
    if (!fb || !fb->funcs->dirty)
        return 0;
    if (!rect)
        return fb->funcs->dirty(fb, buffer->client->file, 0, 0, nullptr, 0);
    // The clip lives on the stack, so the pointer is good only during the hook's call.
    drm_clip_rect clip = {static_cast<u16>(rect->x1), static_cast<u16>(rect->y1), static_cast<u16>(rect->x2),
                          static_cast<u16>(rect->y2)};
    return fb->funcs->dirty(fb, buffer->client->file, 0, 0, &clip, 1);
}

}  // namespace vmod
