// Small mode-setting helpers for drivers: the order of the connector list
// and framebuffer records filled from a creation request.
#pragma once

namespace vmod {

struct drm_dev;
struct drm_kms_fb_cmd;
struct drm_kms_framebuffer;

// Moves the built-in panels (LVDS, eDP, DSI) to the front of the connector
// list, keeping the order within panels and within the others, so that a
// client that takes the first connector finds the panel.
void drm_connectors_panels_first(drm_dev* dev);

// Fills the framebuffer's device, format, size, pitches, offsets, modifier
// (the first plane's) and flags from the request.
void drm_framebuffer_fill_from_request(drm_dev* dev, drm_kms_framebuffer* fb, const drm_kms_fb_cmd* cmd);

}  // namespace vmod
