// Display audio: the sink's ELD in the display engine's audio registers,
// the audio clock relation (N for HDMI, Maud/Naud for DP), the pipe to
// encoder map of the audio side and the audio component an HD-audio
// driver would bind.
#pragma once

#include "drivers/gpu/drm/vyra/display/intel_port.h"
#include "drivers/gpu/drm/vyra/intel_device_info.h"
#include "drivers/gpu/drm/vyra/intel_runtime_pm.h"

#include <vantu/mutex.h>
#include <vantu/types.h>

namespace vmod {

struct platform_device;

struct crtc_state;
struct drm_kms_connector_state;
struct intel_encoder;
struct vyra_device;
struct zuv_device;

// At most this many ELD bytes go to the hardware's ELD buffer.
inline constexpr u32 VYRA_HW_ELD_BYTES = 84;

// What the display offers a bound audio driver.
struct vyra_audio_component_ops {
    intel_wakeref_t (*get_power)(vyra_device* dev);
    void (*put_power)(vyra_device* dev, intel_wakeref_t wakeref);
    void (*codec_wake_override)(vyra_device* dev, bool enable);
    int (*get_cdclk_freq)(vyra_device* dev);
    int (*sync_audio_rate)(vyra_device* dev, int port, int pipe, int rate);
    int (*get_eld)(vyra_device* dev, int port, int pipe, bool* enabled, u8* buf, int max_bytes);
};

// What a bound audio driver hands in: its operations and device, the
// ELD-change callback with its context, the sample rate per port.
struct vyra_audio_component {
    struct {
        const vyra_audio_component_ops* ops;
        zuv_device* dev;
    } base;
    void (*pin_eld_notify)(void* audio_ptr, int port, int pipe);
    void* audio_ptr;
    int aud_sample_rate[VYRA_MAX_PORTS];
};

// The device's audio state.
struct intel_audio_state {
    mutex av_mutex;  // "&dev_priv->av_mutex"
    intel_encoder* av_enc_map[VYRA_MAX_PIPES];
    vyra_audio_component* acomp;  // null until bound
    int power_refcount;
    u32 freq_cntrl;  // the saved AUD_FREQ_CNTRL value
    bool component_registered;
    bool lpe_present;  // the LPE audio device took over
    // LPE audio: the interrupt given to its device (-1 none) and the
    // device (present exactly when set).
    int lpe_audio_irq;
    platform_device* lpe_audio_device;
};

// Fills the audio codec slots of the display hook table.
void intel_audio_select_codec_hooks(vyra_device* dev);
// Display initialisation: the audio mutex.
void intel_audio_init(vyra_device* dev);

// The output sequences, when the crtc state carries audio.
void intel_audio_output_enable(intel_encoder* encoder, const crtc_state* cstate,
                               const drm_kms_connector_state* conn_state);
void intel_audio_output_disable(intel_encoder* encoder, const crtc_state* old_cstate,
                                const drm_kms_connector_state* old_conn_state);

// Device registration and unregistration.
void intel_audio_component_setup(vyra_device* dev);
void intel_audio_component_teardown(vyra_device* dev);

// The audio component operations (reached only once bound).
int intel_audio_component_bind(vyra_device* dev, zuv_device* hda_dev, vyra_audio_component* acomp);
void intel_audio_component_unbind(vyra_device* dev);
intel_wakeref_t intel_audio_component_get_power(vyra_device* dev);
void intel_audio_component_put_power(vyra_device* dev, intel_wakeref_t wakeref);
void intel_audio_component_codec_wake_override(vyra_device* dev, bool enable);
int intel_audio_component_get_cdclk_freq(vyra_device* dev);
int intel_audio_component_sync_audio_rate(vyra_device* dev, int port, int pipe, int rate);
int intel_audio_component_get_eld(vyra_device* dev, int port, int pipe, bool* enabled, u8* buf, int max_bytes);


}  // namespace vmod
