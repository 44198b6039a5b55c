// The command parser: per-engine tables of the commands and registers a
// client batch may use (graphics version 7, and the version 9 blitter),
// the copy of a client batch into a shadow the client cannot change and
// its check there, and the parser version the parameter query reports.
//
// Contract:
// - Engine set-up calls the initialisation once per engine (0, or -EINVAL
//   when the engine requires the parser and could not be set up to use it)
//   and the clean-up when the engine goes; the tables are read-only between.
// - cmd_parser_check_batch runs in the caller's thread with the batch and
//   shadow objects locked in its wound-wait context. offset and length are
//   multiples of 4 inside the batch object, length nonzero; the shadow holds
//   length bytes (8 more with a trampoline).
#pragma once

#include <vantu/types.h>

namespace vmod {

struct gt_engine;
struct vyra_vma;

[[nodiscard]] int cmd_parser_init_engine(gt_engine* engine);
void cmd_parser_cleanup_engine(gt_engine* engine);

// Copies the batch into the shadow and walks it: 0 (the shadow may run),
// -EACCES (a command or register is not allowed), -EINVAL (malformed),
// -ENOMEM (no room to check a jump) or the copy's error. With a trampoline
// (graphics version 7) a privilege failure empties the shadow and jumps to
// the client's batch instead, which then runs unprivileged: the result is 0.
[[nodiscard]] int cmd_parser_check_batch(gt_engine* engine, vyra_vma* batch, u32 batch_offset, u32 batch_length,
                                         vyra_vma* shadow, bool trampoline);

// The walk over a batch already copied: length bytes at cmds (with 8 more
// for the trampoline, and zeros after the batch up to the walk's end), the
// client's batch and the shadow at the GPU addresses given. Results as
// above; jumps are rewritten in place.
[[nodiscard]] int cmd_parser_check_shadow(gt_engine* engine, u32* cmds, u32 length, u64 batch_address,
                                          u64 shadow_address, bool trampoline);

// What cmd_parser_version (intel_gt.h) reports when any
// user-visible engine uses the parser.
inline constexpr u32 VYRA_CMD_PARSER_VERSION = 10;

}  // namespace vmod
