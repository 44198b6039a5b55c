// Small mode-setting helpers for drivers.
#include <drm/drm_connector.h>
#include <drm/drm_device.h>
#include <drm/drm_fourcc.h>
#include <drm/drm_framebuffer.h>
#include <drm/drm_mode_config.h>
#include <drm/drm_modeset_helper.h>
#include <vantu/sched.h>

namespace vmod {

namespace {

// Moves the built-in panels to the front of a device's connector list, and copies a client's
// framebuffer request into a framebuffer.
bool is_panel(const drm_kms_connector* connector)
{
    return connector->connector_type == DRM_MODE_CONNECTOR_eDP || connector->connector_type == DRM_MODE_CONNECTOR_DSI ||
           connector->connector_type == DRM_MODE_CONNECTOR_LVDS;
}

}  // namespace

void drm_connectors_panels_first(drm_dev* dev)
{
    mode_config* config = &dev->mode_config;
    list_head panels;
    list_init(&panels);

    irq_lock_guard guard(&config->connector_list_lock);
    list_head* pos = config->connector_list.next;
    while (pos != &config->connector_list) {
        // Read before the move, because adding pos to panels overwrites its next pointer.
        list_head* next = pos->next;
        if (is_panel(container_of(pos, &drm_kms_connector::head))) {
            list_unlink(pos);
            list_add_tail(pos, &panels);
        }
        pos = next;
    }
    // Both groups keep their own order: A, eDP, B, DSI becomes eDP, DSI, A, B.
    list_splice_init(&panels, &config->connector_list);
}

void drm_framebuffer_fill_from_request(drm_dev* dev, drm_kms_framebuffer* fb, const drm_kms_fb_cmd* cmd)
{
    fb->dev = dev;
    fb->format = drm_fb_cmd_format_info(dev, cmd);
    fb->width = cmd->width;
    fb->height = cmd->height;
    for (int i = 0; i < 4; i++) {
        fb->pitches[i] = cmd->pitches[i];
        fb->offsets[i] = cmd->offsets[i];
    }
    // The framebuffer has a single modifier, so the first entry stands for all four planes and the
    // others are not read.
    fb->modifier = cmd->modifier[0];
    fb->flags = cmd->flags;
}

}  // namespace vmod
