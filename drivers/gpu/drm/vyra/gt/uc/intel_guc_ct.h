// The GuC's command transport: a host-to-GuC and a GuC-to-host ring in one
// GGTT buffer, each with a descriptor both sides update. Requests carry a
// 16-bit fence that the GuC's reply repeats; events flow both ways.
//
// The G2H ring is written by the GuC: every index and length read from it
// is checked against the ring before use, and a ring found inconsistent is
// marked broken until the next start.
#pragma once

#include "drivers/gpu/drm/vyra/gt/uc/intel_uc_types.h"

#include <vantu/types.h>

namespace vmod {

struct drm_print_sink;

// Shared buffer layout.
inline constexpr u32 GUC_CT_BUFFER_BYTES = 0x6000;
inline constexpr u32 GUC_CT_H2G_DESC = 0x0000;
inline constexpr u32 GUC_CT_G2H_DESC = 0x0800;
inline constexpr u32 GUC_CT_H2G_RING = 0x1000;
inline constexpr u32 GUC_CT_G2H_RING = 0x2000;
inline constexpr u32 GUC_CT_H2G_DWORDS = 1024;
inline constexpr u32 GUC_CT_G2H_DWORDS = 4096;
inline constexpr u32 GUC_CT_G2H_RESERVED = 1024;
inline constexpr u32 GUC_CT_DESC_BYTES = 64;

// Descriptor dwords and status bits.
inline constexpr u32 GUC_CT_DESC_HEAD = 0;
inline constexpr u32 GUC_CT_DESC_TAIL = 1;
inline constexpr u32 GUC_CT_DESC_STATUS = 2;
inline constexpr u32 GUC_CT_STATUS_OVERFLOW = 1u << 0;
inline constexpr u32 GUC_CT_STATUS_UNDERFLOW = 1u << 1;

// Message headers: the CT header, then the HXG header.
inline constexpr u32 GUC_CT_FENCE_SHIFT = 16;
inline constexpr u32 GUC_CT_FORMAT_SHIFT = 12;
inline constexpr u32 GUC_CT_FORMAT_MASK = 0xf;
inline constexpr u32 GUC_CT_LEN_MASK = 0xff;
inline constexpr u32 GUC_HXG_ORIGIN_GUC = 1u << 31;
inline constexpr u32 GUC_HXG_TYPE_SHIFT = 28;
inline constexpr u32 GUC_HXG_TYPE_MASK = 0x7;
inline constexpr u32 GUC_HXG_TYPE_REQUEST = 0;
inline constexpr u32 GUC_HXG_TYPE_EVENT = 1;
inline constexpr u32 GUC_HXG_TYPE_NO_RESPONSE_BUSY = 3;
inline constexpr u32 GUC_HXG_TYPE_NO_RESPONSE_RETRY = 5;
inline constexpr u32 GUC_HXG_TYPE_RESPONSE_FAILURE = 6;
inline constexpr u32 GUC_HXG_TYPE_RESPONSE_SUCCESS = 7;
inline constexpr u32 GUC_HXG_ACTION_MASK = 0xffff;
inline constexpr u32 GUC_HXG_DATA_MASK = 0x0fffffff;
inline constexpr u32 GUC_HXG_DATA0_SHIFT = 16;  // inline data of requests and events, 27..16
inline constexpr u32 GUC_HXG_HINT_SHIFT = 16;   // of failure replies, 27..16
inline constexpr u32 GUC_HXG_HINT_MASK = 0xfff;
inline constexpr u32 GUC_HXG_ERROR_MASK = 0xffff;

constexpr u32 guc_hxg_type(u32 header) { return header >> GUC_HXG_TYPE_SHIFT & GUC_HXG_TYPE_MASK; }

// Send flags.
inline constexpr u32 GUC_CT_SEND_NB = 1u << 31;
inline constexpr u32 GUC_CT_SEND_G2H_DW_MASK = 0xff;

// Actions of the GuC's interface that the core speaks or dispatches.
inline constexpr u32 GUC_ACTION_HOST2GUC_REGISTER_CTB = 0x4505;
inline constexpr u32 GUC_ACTION_HOST2GUC_DEREGISTER_CTB = 0x4506;
inline constexpr u32 GUC_ACTION_DEFAULT = 0x0000;
inline constexpr u32 GUC_ACTION_SCHED_DONE = 0x1002;
inline constexpr u32 GUC_ACTION_CONTEXT_RESET = 0x1008;
inline constexpr u32 GUC_ACTION_ENGINE_FAILURE = 0x1009;
inline constexpr u32 GUC_ACTION_DEREGISTER_DONE = 0x4600;
inline constexpr u32 GUC_ACTION_HOST2GUC_RESET_CLIENT = 0x5507;
inline constexpr u32 GUC_ACTION_HOST2GUC_AUTHENTICATE_HUC = 0x4000;
inline constexpr u32 GUC_CTB_TYPE_SHIFT = 8;
inline constexpr u32 GUC_CTB_TYPE_H2G = 0;
inline constexpr u32 GUC_CTB_TYPE_G2H = 1;

// A blocking request on its sender's stack while it waits on `pending`;
// the receive path copies the reply and writes `status` last.
struct guc_ct_request {
    list_head link;
    u32 fence;
    u32 status;        // the reply's HXG header, 0 until it arrives
    u32 reply_dwords;  // in: the buffer's capacity; out: dwords copied
    u32* reply_buf;
};

void intel_guc_ct_setup_early(vyra_guc_ct* ct);
[[nodiscard]] int intel_guc_ct_alloc_buffers(vyra_guc_ct* ct);
void intel_guc_ct_release(vyra_guc_ct* ct);
[[nodiscard]] int intel_guc_ct_start(vyra_guc_ct* ct);
void intel_guc_ct_stop(vyra_guc_ct* ct);
// A blocking send answers the reply's dword count (with a buffer) or its
// data bits; a non-blocking one (GUC_CT_SEND_NB) 0. Negative on failure.
[[nodiscard]] int intel_guc_ct_send(vyra_guc_ct* ct, const u32* action, u32 len, u32* reply, u32 reply_size,
                                    u32 flags);
void intel_guc_ct_handle_event(vyra_guc_ct* ct);
void intel_guc_ct_print_info(vyra_guc_ct* ct, drm_print_sink* p);
[[nodiscard]] int intel_guc_send_retrying(vyra_guc* guc, const u32* action, u32 len, u32 g2h_dwords, bool retry);

vyra_guc* ct_to_guc(vyra_guc_ct* ct);

}  // namespace vmod
