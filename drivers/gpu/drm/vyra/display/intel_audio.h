// Display audio.
#pragma once

namespace vmod {

struct vyra_device;

// Fills the audio codec slots of the display hook table.
void intel_audio_select_codec_hooks(vyra_device* dev);

// The LPE audio interrupt of VALLEYVIEW and CHERRYVIEW (interrupt context).
void intel_lpe_audio_irq_handler(vyra_device* dev);

}  // namespace vmod
