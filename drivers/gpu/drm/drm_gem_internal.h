// Shared by the GEM base's files: its warnings carry the base's own label.
#pragma once

namespace vmod {

inline constexpr const char* drm_gem_warn_label = "drm_gem";

// A warning of the GEM base at line, with an optional text.
void drm_gem_warn(int line, const char* text = nullptr);

}  // namespace vmod
