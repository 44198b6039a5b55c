// The engines as clients see them: sorted by user class and instance, given
// their final names (rcs0, bcs0, vcs0, vcs1, vecs0 ...), their index in the
// legacy execbuffer engine map, and summarised into the device's scheduler
// capabilities. Engines join a pending list at bring-up and the search tree
// at registration; they never leave the tree.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct gt_engine;
struct vyra_device;

// User classes.
inline constexpr u8 VYRA_ENGINE_CLASS_RENDER = 0;
inline constexpr u8 VYRA_ENGINE_CLASS_COPY = 1;
inline constexpr u8 VYRA_ENGINE_CLASS_VIDEO = 2;
inline constexpr u8 VYRA_ENGINE_CLASS_VIDEO_ENHANCE = 3;

// The device's scheduler capabilities (intel_driver_caps::scheduler).
inline constexpr u32 VYRA_SCHEDULER_CAP_ENABLED = 1u << 0;
inline constexpr u32 VYRA_SCHEDULER_CAP_PRIORITY = 1u << 1;
inline constexpr u32 VYRA_SCHEDULER_CAP_PREEMPTION = 1u << 2;
inline constexpr u32 VYRA_SCHEDULER_CAP_SEMAPHORES = 1u << 3;
inline constexpr u32 VYRA_SCHEDULER_CAP_ENGINE_BUSY_STATS = 1u << 4;
inline constexpr u32 VYRA_SCHEDULER_CAP_STATIC_PRIORITY_MAP = 1u << 5;

// An engine at bring-up joins the pending list.
void intel_engine_add_user(gt_engine* engine);
// GEM registration: the pending engines become the user-engine tree (those
// of a GT wedged on init or fini stay invisible).
void intel_engines_register_user(vyra_device* dev);
// Device registration: an "engine" object under the card's device with one
// object per user engine (named after it, with a ".defaults" below it); no
// attribute files.
void intel_engines_publish_sysfs(vyra_device* dev);
// GT removal: the tree is emptied before the engines go.
void intel_engines_forget_uabi(vyra_device* dev);
// The user engines in their sorted order: the first, and the one after
// engine (null at the end).
gt_engine* intel_engine_uabi_first(vyra_device* dev);
gt_engine* intel_engine_uabi_next(gt_engine* engine);
gt_engine* intel_engine_find_uabi(vyra_device* dev, u8 user_class, u8 user_instance);
// A bit per user class with an engine that has a default context image.
u32 intel_engines_with_default_image(vyra_device* dev);

}  // namespace vmod
