// The driver's side of a DisplayPort AUX channel: one request of at most 20
// bytes out through the control and data registers, one reply of at most
// 20 bytes back; the transfer hook of the DP helpers' channel record.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct dp_aux_channel;
struct dp_aux_message;
struct intel_dp;

// Once per port, before any AUX use: the family's hooks, the channel's
// name and the transfer hook. -ENOMEM when the name cannot be had.
int intel_dp_aux_channel_setup(intel_dp* dp);
// Frees the channel's name.
void intel_dp_aux_channel_release(intel_dp* dp);
// The transfer hook: bytes moved (msg->rep set) or a negative error.
int intel_dp_aux_msg_transfer(dp_aux_channel* aux, dp_aux_message* msg);
// One hardware transaction: bytes received (at most recv_size) or a
// negative error.
int intel_dp_aux_run_transaction(intel_dp* dp, const u8* send, int send_bytes, u8* recv, int recv_size);
// The first min(count, 4) bytes, big-endian (0 for count <= 0).
u32 intel_dp_aux_bytes_to_u32(const u8* src, int count);

}  // namespace vmod
