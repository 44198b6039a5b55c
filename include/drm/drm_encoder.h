// Encoders: each turns a CRTC's timing stream into one kind of output
// signal, optionally through a chain of bridges.
//
// Encoders are made while the driver initialises and destroyed through
// their destroy slot when the configuration is torn down.
#pragma once

#include <drm/drm_mode_object.h>
#include <vantu/list.h>
#include <vantu/types.h>

#include <stdarg.h>

namespace vmod {

struct drm_dev;
struct drm_file_priv;
struct drm_kms_crtc;
struct drm_kms_encoder;
struct drm_kms_encoder_helper_ops;

// Encoder types.
enum drm_encoder_type : int {
    DRM_MODE_ENCODER_NONE = 0,
    DRM_MODE_ENCODER_DAC = 1,
    DRM_MODE_ENCODER_TMDS = 2,
    DRM_MODE_ENCODER_LVDS = 3,
    DRM_MODE_ENCODER_TVDAC = 4,
    DRM_MODE_ENCODER_VIRTUAL = 5,
    DRM_MODE_ENCODER_DSI = 6,
    DRM_MODE_ENCODER_DPMST = 7,
    DRM_MODE_ENCODER_DPI = 8,
};

// The encoder's operations, in their fixed slot order.
struct drm_kms_encoder_funcs {
    void (*reset)(drm_kms_encoder* encoder);
    void (*destroy)(drm_kms_encoder* encoder);
    int (*late_register)(drm_kms_encoder* encoder);
    void (*early_unregister)(drm_kms_encoder* encoder);
};

struct drm_kms_encoder {
    drm_dev* dev;
    list_head head;  // in the mode configuration's encoder list
    drm_kms_object base;
    char* name;
    int encoder_type;
    u32 index;
    u32 possible_crtcs;
    u32 possible_clones;
    drm_kms_crtc* crtc;
    list_head bridge_chain;  // drm_kms_bridge, in signal order
    const drm_kms_encoder_funcs* funcs;
    const drm_kms_encoder_helper_ops* helper_private;
};

inline u32 drm_encoder_mask(const drm_kms_encoder* encoder) { return 1u << encoder->index; }

// "TMDS", "DP MST", ...; null for an unknown type.
const char* drm_encoder_type_name(int type);

// Adds the encoder; without a name format it is named "<type>-<object id>".
// -EINVAL for the 33rd encoder, -ENOMEM, or the id map's error.
[[nodiscard]] int drm_encoder_setup(drm_dev* dev, drm_kms_encoder* encoder, const drm_kms_encoder_funcs* funcs,
                                    int encoder_type, const char* name, ...) __attribute__((format(printf, 5, 6)));
[[nodiscard]] int drm_encoder_setup_core(drm_dev* dev, drm_kms_encoder* encoder, const drm_kms_encoder_funcs* funcs,
                                         int encoder_type, const char* name, va_list args)
    __attribute__((format(printf, 5, 0)));
// A zeroed container of size bytes living as long as the device, whose
// encoder at offset is set up and torn down with the device; funcs must
// have no destroy slot. The container or an error pointer.
void* drmm_encoder_new(drm_dev* dev, usize size, usize offset, const drm_kms_encoder_funcs* funcs, int encoder_type,
                       const char* name, ...) __attribute__((format(printf, 6, 7)));
// Detaches the bridges, gives the id back and clears the record.
void drm_encoder_teardown(drm_kms_encoder* encoder);

// Registration hooks of every encoder: the first late register error is
// returned.
[[nodiscard]] int drm_encoder_publish_all(drm_dev* dev);
void drm_encoder_unpublish_all(drm_dev* dev);

struct drm_mode_get_encoder_arg {
    u32 encoder_id;
    u32 encoder_type;
    u32 crtc_id;
    u32 possible_crtcs;
    u32 possible_clones;
};
#if defined(__i386__)
VMOD_CHECK_SIZE(drm_mode_get_encoder_arg, 20);
#endif

// Request handler (device, copied argument record, file).
int drm_ioctl_mode_getencoder(drm_dev* dev, void* data, drm_file_priv* file);

}  // namespace vmod
