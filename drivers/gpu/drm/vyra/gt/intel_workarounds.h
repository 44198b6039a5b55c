// Workarounds: register settings that correct hardware errata or tune the
// hardware, collected once at load into sorted lists (one row per register)
// and written wherever the hardware may have lost them: the GT list at
// every GT hardware init (then verified), each engine's list and register
// whitelist at every engine resume, and the render engine's context list as
// register loads recorded into the default context image.
//
// Lists are built single-threaded at load and never change afterwards;
// applying and verifying run inside the register-access lock with the
// forcewake of every row held at once.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct gt_engine;
struct vyra_device;
struct vyra_gt;
struct vyra_request;
struct wa_list;

// One row. In a whitelist the register word carries access flags.
struct wa_entry {
    u32 reg;
    u32 clr;   // bits the read-modify-write clears; 0: write set unread
    u32 set;
    u32 read;  // bits verification checks; 0: never checked
    u8 masked; // the upper 16 bits select the lower bits a write changes
};

// Whitelist access flags of a register word.
inline constexpr u32 RING_FORCE_TO_NONPRIV_ACCESS_RD = 1u << 28;
inline constexpr u32 RING_FORCE_TO_NONPRIV_RANGE_4 = 1u << 0;
// NONPRIV slots of an engine.
inline constexpr u32 RING_MAX_NONPRIV_SLOTS = 12;

// A list is started with its names, grown by additions and finished once.
void wa_list_start(wa_list* wal, const char* name, const char* engine_name);
// Adds a row, or merges it into the row of the same register (a later row
// wins for bits an earlier one set, with an error printed).
void wa_list_add(wa_list* wal, const wa_entry& wa);
// Storage shrunk to the rows; "Initialized ..." debug for a non-empty list.
void wa_list_finish(wa_list* wal);
void intel_wa_list_free(wa_list* wal);
// The multicast steering row for a slice and subslice.
void mcr_steering_row(wa_list* wal, u32 slice, u32 subslice);

// The GT list (in the device record), built at load and freed at release.
void intel_gt_init_workarounds(vyra_device* dev);
void intel_gt_free_workarounds(vyra_device* dev);
void intel_gt_apply_workarounds(vyra_gt* gt);
// Whether every checked row still holds; "workaround lost" per row that
// does not.
bool intel_gt_verify_workarounds(vyra_gt* gt, const char* from);

// The three lists of an engine, built at engine bring-up; the context list
// only for the render engine.
void intel_engine_init_ctx_workarounds(gt_engine* engine);
void intel_engine_init_whitelist(gt_engine* engine);
void intel_engine_init_workarounds(gt_engine* engine);
// At every engine restart, in this order, before the back end's restart.
void intel_engine_apply_workarounds(gt_engine* engine);
void intel_engine_apply_whitelist(gt_engine* engine);
// The context list as one register load into the request: 0 or the
// emitters' error.
[[nodiscard]] int intel_engine_emit_ctx_workarounds(vyra_request* rq);

}  // namespace vmod
