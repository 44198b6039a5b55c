// Encoders: each turns a CRTC's timing stream into one kind of output
// signal.
//
// So far only what the mode configuration uses: the list link, object
// header, name, type, index, the possible CRTCs and clones and the
// operations. Initialisation and bridges join it with the encoder code.
#pragma once

#include <drm/drm_mode_object.h>
#include <vantu/list.h>
#include <vantu/types.h>

namespace vmod {

struct drm_dev;
struct drm_kms_crtc;
struct drm_kms_encoder;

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
    list_head bridge_chain;
    const drm_kms_encoder_funcs* funcs;
};

inline u32 drm_encoder_mask(const drm_kms_encoder* encoder) { return 1u << encoder->index; }

// Registration hooks of every encoder, as for CRTCs.
[[nodiscard]] int drm_encoder_publish_all(drm_dev* dev);
void drm_encoder_unpublish_all(drm_dev* dev);

}  // namespace vmod
