// The mode configuration of a DRM device: the root of its mode-setting
// state. It holds the object lists, the identifier map, the locks, the
// standard properties, the framebuffer limits and the driver's hooks.
//
// Lock order: mode_config.mutex, then the modeset locks under an acquire
// context (connection_mutex, CRTCs, planes, private objects), then the
// short-held idr_mutex, fb_lock and blob_lock.
#pragma once

#include <drm/drm_modes.h>
#include <drm/drm_modeset_lock.h>
#include <vantu/idr.h>
#include <vantu/list.h>
#include <vantu/llist.h>
#include <vantu/mutex.h>
#include <vantu/spinlock.h>
#include <vantu/types.h>
#include <vantu/workqueue.h>

namespace vmod {

struct drm_dev;
struct drm_file_priv;
struct drm_kms_atomic_state;
struct drm_kms_config_helper_ops;
struct drm_kms_fb_cmd;
struct drm_kms_format_info;
struct drm_kms_framebuffer;
struct drm_kms_property;

// The driver's configuration hooks, in their fixed slot order.
struct drm_kms_config_funcs {
    drm_kms_framebuffer* (*fb_create)(drm_dev* dev, drm_file_priv* file, const drm_kms_fb_cmd* cmd);
    const drm_kms_format_info* (*get_format_info)(const drm_kms_fb_cmd* cmd);
    void (*output_poll_changed)(drm_dev* dev);
    drm_mode_status (*mode_valid)(drm_dev* dev, const drm_kms_mode* mode);
    int (*atomic_check)(drm_dev* dev, drm_kms_atomic_state* state);
    int (*atomic_commit)(drm_dev* dev, drm_kms_atomic_state* state, bool nonblock);
    drm_kms_atomic_state* (*atomic_state_alloc)(drm_dev* dev);
    void (*atomic_state_clear)(drm_kms_atomic_state* state);
    void (*atomic_state_free)(drm_kms_atomic_state* state);
};

struct mode_config {
    // Probing, legacy paths and connector mode lists.
    vmod::mutex mutex;
    // Connector states and the routing of connectors.
    drm_kms_lock connection_mutex;
    // Held by drm_modeset_lock_everything until the matching unlock.
    drm_kms_acquire_ctx* acquire_ctx;

    vmod::mutex idr_mutex;
    idr_map object_idr;  // mode objects, ids from 1
    idr_map tile_idr;    // tile groups, ids from 1

    vmod::mutex fb_lock;
    int num_fb;
    list_head fb_list;

    spinlock connector_list_lock;
    int num_connector;
    ida_pool connector_ida;  // connector indices 0-31
    list_head connector_list;
    llist_list connector_free_list;  // last references dropped by iterators
    work_item connector_free_work;

    int num_encoder;
    list_head encoder_list;
    int num_crtc;
    list_head crtc_list;
    int num_total_plane;
    list_head plane_list;
    list_head property_list;  // creation order
    list_head privobj_list;

    vmod::mutex blob_lock;
    list_head property_blob_list;

    int min_width;
    int min_height;
    int max_width;
    int max_height;
    const drm_kms_config_funcs* funcs;
    const drm_kms_config_helper_ops* helpers;

    bool allow_fb_modifiers;  // a plane lists modifiers
    bool prefer_xbgr_30bpp;   // legacy depth 30 means XB30
    bool async_page_flip;     // flips need not wait for vblank
    // Output polling: set up, running (not paused), a notification owed
    // by a probe that saw a change.
    bool poll_enabled;
    bool poll_running;
    bool delayed_event;
    bool poll_switch_seen;  // the global switch as polling last saw it
    delayed_work_item output_poll_work;
    bool normalize_zpos;  // the default check normalises zpos
    // The snapshot taken when the outputs were suspended.
    drm_kms_atomic_state* suspend_state;

    // What clients are told of dumb buffers and the cursor; a size of 0
    // reads as 64.
    u32 preferred_depth;
    u32 prefer_shadow;
    u32 cursor_width;
    u32 cursor_height;

    // Standard connector properties.
    drm_kms_property* edid_property;
    drm_kms_property* dpms_property;
    drm_kms_property* path_property;
    drm_kms_property* tile_property;
    drm_kms_property* link_status_property;
    drm_kms_property* non_desktop_property;
    drm_kms_property* hdr_output_metadata_property;
    // Optional connector properties, made on first use.
    drm_kms_property* dvi_i_subconnector_property;
    drm_kms_property* dvi_i_select_subconnector_property;
    drm_kms_property* dp_subconnector_property;
    drm_kms_property* tv_subconnector_property;
    drm_kms_property* tv_select_subconnector_property;
    drm_kms_property* tv_mode_property;
    drm_kms_property* tv_left_margin_property;
    drm_kms_property* tv_right_margin_property;
    drm_kms_property* tv_top_margin_property;
    drm_kms_property* tv_bottom_margin_property;
    drm_kms_property* tv_brightness_property;
    drm_kms_property* tv_contrast_property;
    drm_kms_property* tv_flicker_reduction_property;
    drm_kms_property* tv_overscan_property;
    drm_kms_property* tv_saturation_property;
    drm_kms_property* tv_hue_property;
    drm_kms_property* scaling_mode_property;
    drm_kms_property* aspect_ratio_property;
    drm_kms_property* content_type_property;
    drm_kms_property* suggested_x_property;
    drm_kms_property* suggested_y_property;
    drm_kms_property* panel_orientation_property;

    // Standard plane and CRTC properties.
    drm_kms_property* plane_type_property;
    drm_kms_property* prop_src_x;
    drm_kms_property* prop_src_y;
    drm_kms_property* prop_src_w;
    drm_kms_property* prop_src_h;
    drm_kms_property* prop_crtc_x;
    drm_kms_property* prop_crtc_y;
    drm_kms_property* prop_crtc_w;
    drm_kms_property* prop_crtc_h;
    drm_kms_property* prop_fb_id;
    drm_kms_property* prop_in_fence_fd;
    drm_kms_property* prop_out_fence_ptr;
    drm_kms_property* prop_crtc_id;
    drm_kms_property* prop_fb_damage_clips;
    drm_kms_property* prop_active;
    drm_kms_property* prop_mode_id;
    drm_kms_property* prop_vrr_enabled;
    drm_kms_property* degamma_lut_property;
    drm_kms_property* degamma_lut_size_property;
    drm_kms_property* ctm_property;
    drm_kms_property* gamma_lut_property;
    drm_kms_property* gamma_lut_size_property;
    drm_kms_property* modifiers_property;  // "IN_FORMATS"

    // Writeback connector properties, made by the first such connector.
    drm_kms_property* writeback_fb_id_property;
    drm_kms_property* writeback_pixel_formats_property;
    drm_kms_property* writeback_out_fence_ptr_property;
};

// The records of a mode-configuration list in order, for range-for; the
// loop body must not unlink the current record.
template <typename T>
class drm_list_entries {
public:
    drm_list_entries(list_head* head, list_head T::*member) : head_(head), member_(member) {}
    class iterator {
    public:
        iterator(list_head* pos, list_head T::*member) : pos_(pos), member_(member) {}
        T* operator*() const { return list_entry(pos_, member_); }
        iterator& operator++()
        {
            pos_ = pos_->next;
            return *this;
        }
        bool operator!=(const iterator& other) const { return pos_ != other.pos_; }

    private:
        list_head* pos_;
        list_head T::*member_;
    };
    iterator begin() const { return {head_->next, member_}; }
    iterator end() const { return {head_, member_}; }

private:
    list_head* head_;
    list_head T::*member_;
};

// The device has the atomic feature or the driver an atomic commit hook.
bool drm_drv_uses_atomic_modeset(const drm_dev* dev);

// Sets up the configuration with its standard properties; -ENOMEM (and
// nothing left behind) when one cannot be made. Teardown runs when the
// device goes.
[[nodiscard]] int drm_mode_config_setup(drm_dev* dev);
// Destroys encoders, connectors, properties, planes, CRTCs, blobs and
// leaked framebuffers, in that order.
void drm_mode_config_teardown(drm_dev* dev);
// The reset hook of every plane, CRTC, encoder and connector.
void drm_mode_config_reset_all(drm_dev* dev);

// The resources request: pointers are the client's, as 64-bit numbers.
struct drm_mode_card_res_arg {
    u64 fb_id_ptr;
    u64 crtc_id_ptr;
    u64 connector_id_ptr;
    u64 encoder_id_ptr;
    u32 count_fbs;
    u32 count_crtcs;
    u32 count_connectors;
    u32 count_encoders;
    u32 min_width;
    u32 max_width;
    u32 min_height;
    u32 max_height;
};
#if defined(__i386__)
VMOD_CHECK_OFFSET(drm_mode_card_res_arg, count_fbs, 32);
VMOD_CHECK_OFFSET(drm_mode_card_res_arg, min_width, 48);
VMOD_CHECK_SIZE(drm_mode_card_res_arg, 64);
#endif
// Request handler (device, copied argument record, file).
int drm_ioctl_mode_getresources(drm_dev* dev, void* data, drm_file_priv* file);

// Before registration: warns about an inconsistent configuration, changes
// nothing else.
void drm_mode_config_check(drm_dev* dev);
// Publishes planes, CRTCs, encoders, then connectors; a failure undoes the
// published ones and is returned.
[[nodiscard]] int drm_mode_config_publish_all(drm_dev* dev);
void drm_mode_config_unpublish_all(drm_dev* dev);

}  // namespace vmod
