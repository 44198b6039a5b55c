// The legacy VGA plane, kept off while the driver owns the display.
#pragma once

namespace vmod {

struct vyra_device;

// Screen off through the sequencer, then the plane disabled; nothing when
// the plane is disabled already.
void intel_vga_plane_off(vyra_device* dev);
// The same, with a debug line, when something re-enabled the plane.
void intel_vga_plane_off_if_enabled(vyra_device* dev);
// The same, only when the VGA power domain is already on.
void intel_vga_plane_off_if_powered(vyra_device* dev);
// Rewrites the miscellaneous output register, which re-arms the VGA memory
// and I/O decode after the well that holds it was off.
void intel_vga_decode_rearm(vyra_device* dev);
// No VGA arbitration client exists on this host: registration succeeds.
[[nodiscard]] int intel_vga_client_register(vyra_device* dev);
void intel_vga_client_unregister(vyra_device* dev);

}  // namespace vmod
