// The GT's engines as a machine has them: each engine's class, instance and
// register block per graphics version, and which engines a platform has.
#pragma once

#include "platform.h"

#include <optional>
#include <string_view>

namespace sim::gpu {

enum class engine_class : u8 { render = 0, video = 1, enhance = 2, copy = 3 };

// Engine ids: render 0, copy 1, video decode 2-9, video enhancement 10-13.
constexpr u32 gt_engine_ids = 14;
constexpr u32 rcs0 = 0, bcs0 = 1, vcs0 = 2, vecs0 = 10;

struct engine_desc {
    const char* name;    // "rcs0", "vcs1", ...
    engine_class cls;
    u8 instance;
};
const engine_desc& engine_info(u32 id);
// The id of an engine by its name, or none.
std::optional<u32> engine_named(std::string_view name);
// The engine's register block on a graphics version (0: it has none there).
u32 engine_base(u32 id, u8 gen);

// The engines a machine of this platform has, a bit per engine id, from the
// media instances its fuses leave (fused_media in gt_fuses.h).
u32 engine_mask(const platform& p, u8 vdbox, u8 vebox);

}  // namespace sim::gpu
