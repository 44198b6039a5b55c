// What the MST sources share: the source label their warnings name, the
// transmit queue and the receive path, the requests the manager sends, and
// tree walks that need the manager's lock held.
#pragma once

#include <drm/drm_dp_mst_helper.h>
#include <vantu/errno.h>
#include <vantu/printk.h>

namespace vmod {

inline constexpr const char* mst_source_label = "drivers/gpu/drm/drm_dp_mst_topology";

// A warning that names the MST source and a line.
inline void mst_warn(int line) { zuv_warn(mst_source_label, line, 9, nullptr); }

// The most bytes of one DPCD access of the sideband path.
inline u32 mst_io_chunk(const mst_manager* mgr)
{
    int limit = mgr->sb_io_limit < 1 ? 1 : mgr->sb_io_limit;
    return limit < 16 ? static_cast<u32>(limit) : 16u;
}

// Requests that go to every branch: the notifications and the payload
// table clear.
bool sideband_is_broadcast(u8 type);

// A zeroed request to dst, or null.
sideband_tx_msg* sideband_tx_alloc(mst_branch* dst);
// Encodes req into txmsg (-EINVAL: it does not fit), queues it and waits
// for the reply: positive when a reply arrived, else an error.
[[nodiscard]] int sideband_tx_send_and_wait(mst_manager* mgr, sideband_tx_msg* txmsg, const sideband_req_body* req);

// The transmit queue (qlock held for the first two).
[[nodiscard]] int sideband_tx_send_chunk(mst_manager* mgr, sideband_tx_msg* txmsg, bool up);
void sideband_tx_send_head(mst_manager* mgr);
void sideband_tx_enqueue(mst_manager* mgr, sideband_tx_msg* txmsg);
void mst_tx_work(work_item* work);
[[nodiscard]] int sideband_tx_wait_reply(mst_manager* mgr, sideband_tx_msg* txmsg);
// Queues the transmit work, so the next chunk or message goes out.
void mst_tx_kick(mst_manager* mgr);
// One chunk from the up-request or down-reply window into its buffer; for a
// down reply the replying branch with a reference (also on failure).
bool sideband_msg_receive(mst_manager* mgr, bool up, mst_branch** mstb);
void sideband_tx_dump(const sideband_tx_msg* txmsg);

// Requests of the manager.
[[nodiscard]] int mst_link_address_req(mst_manager* mgr, mst_branch* mstb);
[[nodiscard]] int mst_enum_path_resources_req(mst_manager* mgr, mst_branch* mstb, mst_port* port);
[[nodiscard]] int mst_branch_check_guid(mst_branch* mstb, const u8* guid);
[[nodiscard]] int mst_probe_branch_tree(mst_manager* mgr, mst_branch* mstb);
[[nodiscard]] int mst_remote_dpcd_write_req(mst_manager* mgr, mst_port* port, u32 offset, u32 size, const u8* bytes);
[[nodiscard]] int mst_allocate_payload_req(mst_manager* mgr, mst_port* port, int id, int pbn);
[[nodiscard]] int mst_payload_table_write(mst_manager* mgr, int id, int first_slot, int slot_count);
void mst_link_probe_work(work_item* work);
void mst_up_request_work(work_item* work);

// The state operations of the manager's private object.
extern const drm_kms_private_state_funcs mst_state_funcs;

// Tree walks under mgr->lock.
bool mst_port_in_tree_locked(mst_manager* mgr, const mst_port* port);
void mst_branch_clear_probed_locked(mst_branch* mstb);

// Tree references without their debug lines, for the warnings of the
// manager: false when the count was already 0.
bool mst_branch_ref_get_checked(mst_branch* mstb);
bool mst_port_ref_get_checked(mst_port* port);

}  // namespace vmod
