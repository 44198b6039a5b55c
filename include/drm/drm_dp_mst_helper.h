// DisplayPort multi-stream transport (MST): the topology manager of one
// DisplayPort port, the tree of branch devices and ports behind it, the
// sideband messages that reach them through the first branch's DPCD
// windows, bandwidth and the VC payload table, and access to a port's sink
// (remote DPCD and I2C, PHY power, detection, EDID).
//
// The DisplayPort output code owns one mst_manager per MST-capable port,
// switches MST on and off with the sink, hands the sink's event status
// bytes to drm_dp_mst_service_irq on every short HPD pulse, and creates a
// connector for each output port through the manager's callbacks. Branches
// and ports carry two counts: a topology reference (the object is in the
// tree) and a memory reference (the record stays allocated). A caller that
// keeps a port across sleeps holds a memory reference; a caller that uses
// it as part of the tree takes a validated topology reference first.
//
// Lock order: probe_lock, then payload_lock, then lock; the manager's
// modeset lock is taken without lock held; qlock, up_req_lock and
// delayed_destroy_lock are leaf locks. Results are 0, counts, or negative
// error numbers.
//
// The wire format (CRCs, header decoding, reassembly, reply and up-request
// parsing) takes bytes only, so that outside data can be fed to it
// directly: sideband_msg_feed_chunk and the parsers below.
#pragma once

#include <drm/drm_atomic.h>
#include <drm/drm_dp_helper.h>
#include <vantu/list.h>
#include <vantu/mutex.h>
#include <vantu/refcount.h>
#include <vantu/types.h>
#include <vantu/wait.h>
#include <vantu/workqueue.h>

namespace vmod {

struct drm_dev;
struct drm_edid;
struct drm_kms_acquire_ctx;
struct drm_kms_connector;
struct drm_print_sink;
struct mst_branch;
struct mst_manager;
struct mst_port;

// ---------------------------------------------------------------------------
// Wire constants.

inline constexpr u32 MST_CHUNK_MAX = 48;  // one DPCD window
inline constexpr u32 MST_BODY_MAX = 256;  // a reassembled message
// An encoded request or a reassembled reply holds at most this many bytes:
// the body length is one byte everywhere it is kept.
inline constexpr u32 MST_BODY_LIMIT = 255;
// The deepest branch: LCT is 4 bits of the header.
inline constexpr u8 MST_MAX_LCT = 15;
inline constexpr int MST_TIME_SLOTS = 63;
inline constexpr u8 MST_LOGICAL_PORT_0 = 8;
inline constexpr u32 MST_LINK_ADDRESS_MAX_PORTS = 15;
// Write transactions of one REMOTE_I2C_READ: a 2-bit field.
inline constexpr u32 MST_I2C_READ_MAX_WRITES = 3;
// The most bytes of one remote DPCD write: 5 header bytes in the request.
inline constexpr u32 MST_REMOTE_DPCD_WRITE_MAX = MST_BODY_LIMIT - 5;

// Request types.
inline constexpr u8 DP_GET_MSG_TRANSACTION_VERSION = 0x00;
inline constexpr u8 DP_LINK_ADDRESS = 0x01;
inline constexpr u8 DP_CONNECTION_STATUS_NOTIFY = 0x02;
inline constexpr u8 DP_ENUM_PATH_RESOURCES = 0x10;
inline constexpr u8 DP_ALLOCATE_PAYLOAD = 0x11;
inline constexpr u8 DP_QUERY_PAYLOAD = 0x12;
inline constexpr u8 DP_RESOURCE_STATUS_NOTIFY = 0x13;
inline constexpr u8 DP_CLEAR_PAYLOAD_ID_TABLE = 0x14;
inline constexpr u8 DP_REMOTE_DPCD_READ = 0x20;
inline constexpr u8 DP_REMOTE_DPCD_WRITE = 0x21;
inline constexpr u8 DP_REMOTE_I2C_READ = 0x22;
inline constexpr u8 DP_REMOTE_I2C_WRITE = 0x23;
inline constexpr u8 DP_POWER_UP_PHY = 0x24;
inline constexpr u8 DP_POWER_DOWN_PHY = 0x25;
inline constexpr u8 DP_SINK_EVENT_NOTIFY = 0x30;

inline constexpr u8 DP_SIDEBAND_REPLY_ACK = 0;
inline constexpr u8 DP_SIDEBAND_REPLY_NAK = 1;

// NAK reasons.
inline constexpr u8 DP_NAK_WRITE_FAILURE = 1;
inline constexpr u8 DP_NAK_INVALID_READ = 2;
inline constexpr u8 DP_NAK_CRC_FAILURE = 3;
inline constexpr u8 DP_NAK_BAD_PARAM = 4;
inline constexpr u8 DP_NAK_DEFER = 5;
inline constexpr u8 DP_NAK_LINK_FAILURE = 6;
inline constexpr u8 DP_NAK_NO_RESOURCES = 7;
inline constexpr u8 DP_NAK_DPCD_FAIL = 8;
inline constexpr u8 DP_NAK_I2C_NAK = 9;
inline constexpr u8 DP_NAK_ALLOCATE_FAIL = 10;

// Peer device types.
inline constexpr u8 DP_PEER_DEVICE_NONE = 0;
inline constexpr u8 DP_PEER_DEVICE_SOURCE_OR_SST = 1;
inline constexpr u8 DP_PEER_DEVICE_MST_BRANCHING = 2;
inline constexpr u8 DP_PEER_DEVICE_SST_SINK = 3;
inline constexpr u8 DP_PEER_DEVICE_DP_LEGACY_CONV = 4;

// Names as messages print them ("unknown" for anything else).
const char* drm_dp_mst_req_type_name(u8 type);
const char* drm_dp_mst_nak_reason_name(u8 reason);
const char* drm_dp_mst_pdt_name(u8 pdt);

// ---------------------------------------------------------------------------
// Messages.

struct sideband_msg_header {
    u8 lct;
    u8 lcr;
    u8 rad[8];  // one nibble per hop below the first branch, hop 1 in bits 7:4
    bool broadcast;
    bool path_msg;
    u8 msg_len;  // body bytes of the chunk plus the body CRC
    bool somt;
    bool eomt;
    u8 seqno;
};

// A receive buffer: one chunk at a time, reassembled into body. Cleared
// whenever a message was consumed or receiving failed.
struct sideband_msg {
    u8 chunk_bytes[MST_CHUNK_MAX];  // body bytes of the current chunk with its CRC
    u8 body[MST_BODY_MAX];
    u8 chunk_len;  // of the current chunk: body bytes plus CRC
    u8 chunk_fill;
    u8 chunk_hdr_len;
    u8 body_len;
    bool got_start;
    bool got_end;
    sideband_msg_header first_header;
};

// One write of a REMOTE_I2C_READ.
struct sideband_i2c_write_tx {
    u8 i2c_dev_id;
    u8 num_bytes;
    const u8* bytes;
    bool no_stop_bit;
    u8 i2c_transaction_delay;  // 4 bits
};

struct sideband_port_req {  // ENUM_PATH_RESOURCES, POWER_UP_PHY, POWER_DOWN_PHY
    u8 port_number;
};
struct sideband_allocate_payload_req {
    u8 port_number;
    u8 number_sdp_streams;  // 4 bits
    u8 vcpi;
    u16 pbn;
    u8 sdp_stream_sink[15];
};
struct sideband_query_payload_req {
    u8 port_number;
    u8 vcpi;
};
struct sideband_dpcd_read_req {
    u8 port_number;
    u32 dpcd_address;  // 20 bits
    u8 num_bytes;
};
struct sideband_dpcd_write_req {
    u8 port_number;
    u32 dpcd_address;
    u8 num_bytes;
    const u8* bytes;
};
struct sideband_i2c_read_req {
    u8 port_number;
    u8 num_transactions;
    sideband_i2c_write_tx transactions[MST_I2C_READ_MAX_WRITES];
    u8 read_i2c_device_id;
    u8 num_bytes_read;
};
struct sideband_i2c_write_req {
    u8 port_number;
    u8 write_i2c_device_id;
    u8 num_bytes;
    const u8* bytes;
};
// Up requests.
struct sideband_connection_status {
    u8 port_number;
    u8 guid[16];
    bool legacy_device_plug_status;
    bool displayport_device_plug_status;
    bool message_capability_status;
    bool input_port;
    u8 peer_device_type;
};
struct sideband_resource_status {
    u8 port_number;
    u8 guid[16];
    u16 available_pbn;
};

struct sideband_req_body {
    u8 req_type;
    union {
        sideband_port_req port_num;
        sideband_allocate_payload_req allocate_payload;
        sideband_query_payload_req query_payload;
        sideband_dpcd_read_req dpcd_read;
        sideband_dpcd_write_req dpcd_write;
        sideband_i2c_read_req i2c_read;
        sideband_i2c_write_req i2c_write;
        sideband_connection_status conn_stat;
        sideband_resource_status resource_stat;
    } u;
};

struct mst_link_address_port {
    bool input_port;
    u8 peer_device_type;
    u8 port_number;
    bool mcs;
    bool ddps;
    bool legacy_device_plug_status;
    u8 dpcd_revision;
    u8 peer_guid[16];
    u8 num_sdp_streams;
    u8 num_sdp_stream_sinks;
};

struct sideband_nak_reply {
    u8 guid[16];
    u8 reason;
    u8 nak_data;
};
struct sideband_link_address_reply {
    u8 guid[16];
    u8 nports;  // the ports parsed in full
    mst_link_address_port ports[MST_LINK_ADDRESS_MAX_PORTS];
};
struct sideband_path_resources_reply {
    u8 port_number;
    bool fec_capable;
    u16 full_payload_bw_number;
    u16 avail_payload_bw_number;
};
struct sideband_allocate_payload_reply {
    u8 port_number;
    u8 vcpi;
    u16 allocated_pbn;
};
struct sideband_query_payload_reply {
    u8 port_number;
    u16 allocated_pbn;
};
struct sideband_remote_read_reply {  // REMOTE_DPCD_READ and REMOTE_I2C_READ
    u8 port_number;
    u8 num_bytes;  // 0 unless every byte arrived
    u8 bytes[MST_BODY_LIMIT];
};
struct sideband_port_reply {  // REMOTE_DPCD_WRITE, POWER_UP_PHY, POWER_DOWN_PHY
    u8 port_number;
};

struct sideband_reply_body {
    u8 reply_kind;  // DP_SIDEBAND_REPLY_*
    u8 request_type;
    union {
        sideband_nak_reply nak;
        sideband_link_address_reply link_addr;
        sideband_path_resources_reply path_resources;
        sideband_allocate_payload_reply allocate_payload;
        sideband_query_payload_reply query_payload;
        sideband_remote_read_reply remote_read;
        sideband_port_reply port_number;
    } u;
};

enum sideband_tx_state : int {
    SIDEBAND_TX_QUEUED = 0,
    SIDEBAND_TX_START_SEND = 1,
    SIDEBAND_TX_SENT = 2,
    SIDEBAND_TX_RX = 3,
    SIDEBAND_TX_TIMEOUT = 4,
};

// One request being sent; its sender allocates it zeroed and frees it
// after the wait.
struct sideband_tx_msg {
    u8 body[MST_BODY_MAX];
    u8 chunk_bytes[MST_CHUNK_MAX];
    u8 cur_offset;  // bytes of body sent
    u8 cur_len;
    mst_branch* dst;
    list_head queue_link;  // in the manager's down queue
    int seqno;
    int state;  // sideband_tx_state, changed under qlock
    bool path_msg;
    sideband_reply_body answer;
};

// ---------------------------------------------------------------------------
// The wire format.

// CRC-4 (x^4 + x + 1) over the first nibbles nibbles, most significant
// first; CRC-8 (x^8 + x^7 + x^6 + x^4 + x^2 + 1) over count bytes.
u8 drm_dp_sb_header_crc4(const u8* data, usize nibbles);
u8 drm_dp_sb_body_crc8(const u8* data, usize count);

// The header's bytes with its CRC into buf (at least 3 + lct / 2 bytes):
// the header length.
u8 sideband_msg_header_encode(const sideband_msg_header* hdr, u8* buf);
// A header from the front of len bytes: its length, or 0 when byte 0 is
// zero, the header is longer than len or its CRC does not match.
u8 sideband_msg_header_decode(const u8* buf, usize len, sideband_msg_header* hdr);
// Starts a chunk in msg: false for a continuation without a start or a
// second start.
bool sideband_msg_set_header(sideband_msg* msg, const sideband_msg_header* hdr, u8 hdr_len);
// Body bytes of the current chunk: false when they overflow the chunk or
// the message.
bool sideband_msg_append_chunk(sideband_msg* msg, const u8* bytes, u32 count);
// A whole chunk (header, body, CRC) as read from a window: its header set
// and its body appended. msg->got_end tells whether the message is whole.
bool sideband_msg_feed_chunk(sideband_msg* msg, const u8* chunk, usize len);

// The encoded length of a request, or 0 when it cannot be encoded (longer
// than MST_BODY_LIMIT, or more I2C writes than the field holds).
u32 sideband_req_encoded_len(const sideband_req_body* req);
// Writes body and cur_len: 0, or -EINVAL when the request cannot be encoded.
[[nodiscard]] int sideband_req_encode(const sideband_req_body* req, sideband_tx_msg* txmsg);
// The inverse, for dumps: 0, -EINVAL for a body that does not hold what
// its type needs, -ENOMEM. Byte arrays are copies the caller frees with
// sideband_req_release.
[[nodiscard]] int sideband_req_decode(const sideband_tx_msg* txmsg, sideband_req_body* req);
void sideband_req_release(sideband_req_body* req);
void sideband_req_print(const sideband_req_body* req, int indent, drm_print_sink* p);

// A reassembled reply (false for an unknown request type; a short body
// leaves the fields it did not reach zero) and up request (false for a
// type other than the two notifications).
bool sideband_reply_parse(const sideband_msg* raw, sideband_reply_body* reply);
bool sideband_up_request_parse(const sideband_msg* raw, sideband_req_body* req);

// "%*phC" of LCT entries: 0, then each hop's port number.
void mst_rad_to_text(const u8* rad, u8 lct, char* out, usize size);

// ---------------------------------------------------------------------------
// The tree.

struct mst_port_vcpi {
    int vcpi;  // 0: none
    int pbn;
    int slot_pbn;
    int slots;
};

struct mst_branch {
    refcount_t topology_ref;
    refcount_t memory_ref;
    list_head dead_link;
    u8 rad[8];
    u8 lct;
    int num_ports;
    list_head port_list;  // of mst_port, newest first
    mst_port* upstream_port;  // null for the first branch
    mst_manager* manager;
    bool probed;
    u8 branch_guid[16];
};

struct mst_port {
    refcount_t topology_ref;
    refcount_t memory_ref;
    u8 pn;  // 8 and above: logical ports
    bool input;
    bool mcs;
    bool ddps;
    u8 pdt;
    bool ldps;
    u8 dpcd_rev;
    u8 sdp_streams;
    u8 sdp_stream_sinks;
    u16 path_pbn;
    list_head sibling_link;  // in the parent's list; in dead_ports once out of the tree
    mst_branch* child;
    dp_aux_channel remote_channel;  // "DPMST": DPCD by sideband, DDC of end devices
    mst_branch* branch;
    mst_port_vcpi vcpi;
    drm_kms_connector* conn;
    mst_manager* manager;
    drm_edid* edid_cache;
    bool audio;
    bool fec;
};

// A peer that is not a branch we can talk to: DDC adapter, no child branch.
inline bool mst_is_end_device(u8 pdt, bool mcs)
{
    return pdt != DP_PEER_DEVICE_NONE && (pdt != DP_PEER_DEVICE_MST_BRANCHING || !mcs);
}

// Validated lookups: a topology reference the caller drops, or null.
mst_branch* mst_branch_get_validated(mst_manager* mgr, mst_branch* mstb);
mst_port* mst_port_get_validated(mst_manager* mgr, mst_port* port);
mst_branch* mst_branch_get_by_rad(mst_manager* mgr, u8 lct, const u8* rad);
mst_branch* mst_branch_find_by_guid(mst_manager* mgr, const u8* guid);
mst_port* mst_branch_get_port(mst_branch* mstb, u8 pn);

bool mst_branch_ref_tryget(mst_branch* mstb);
void mst_branch_ref_put(mst_branch* mstb);
bool mst_port_ref_tryget(mst_port* port);
void mst_port_ref_put(mst_port* port);
void mst_branch_memref_get(mst_branch* mstb);
void mst_branch_memref_put(mst_branch* mstb);
void mst_port_memref_get(mst_port* port);
void drm_dp_mst_port_memref_put(mst_port* port);

mst_branch* mst_branch_create(u8 lct, const u8* rad);
mst_port* mst_port_create(drm_dev* dev, mst_manager* mgr, mst_branch* parent, u8 pn);
// 0, 1 when a child branch was attached, or an error (the peer type is
// then none).
[[nodiscard]] int mst_port_set_peer_type(mst_port* port, u8 pdt, bool mcs);
void mst_port_add_connector(mst_branch* mstb, mst_port* port);
void mst_port_unlink(mst_manager* mgr, mst_port* port);
void mst_delayed_destroy_work(work_item* work);

// ---------------------------------------------------------------------------
// Payloads.

inline constexpr int MST_PAYLOAD_NONE = 0;
inline constexpr int MST_PAYLOAD_LOCAL = 1;
inline constexpr int MST_PAYLOAD_REMOTE = 2;
inline constexpr int MST_PAYLOAD_DELETE_LOCAL = 3;

struct mst_payload_entry {
    int state;  // MST_PAYLOAD_*
    int first_slot;
    int slot_count;
    int vcpi;
};

// What an atomic update wants of the link: one allocation per port.
struct mst_slot_allocation {
    list_head link;
    mst_port* port;  // a memory reference is held while slots is nonzero
    int slots;
    int pbn;
    bool dsc_flag;
};

// The state of the manager's private object.
struct mst_topology_state {
    drm_kms_private_state base;
    list_head allocations;  // newest first
    mst_manager* manager;
};

// ---------------------------------------------------------------------------
// The manager.

struct mst_manager_callbacks {
    // A new connector for an output port, or null.
    drm_kms_connector* (*connector_for_port)(mst_manager* mgr, mst_port* port, const char* path);
    // Handle the sink as after a short HPD pulse (optional): a waiter for a
    // reply calls it in case an interrupt was missed.
    void (*service_irq_now)(mst_manager* mgr);
};

struct mst_pending_up_request {
    sideband_msg_header header;
    sideband_req_body request;
    list_head link;
};

struct mst_manager {
    drm_kms_private_obj base;  // its state: mst_topology_state; its lock guards what user space sees
    drm_dev* drm;
    const mst_manager_callbacks* callbacks;
    int sb_io_limit;
    dp_aux_channel* channel;
    int max_payloads;  // 1 to 31
    int lane_limit;
    int rate_limit;  // 10 kbit/s
    int connector_base_id;

    sideband_msg up_rx;
    sideband_msg down_rx;

    mutex lock;  // root_branch and every port list
    mutex probe_lock;

    bool mst_on;
    bool id_table_cleared;
    u8 last_sink_count;
    mst_branch* root_branch;
    u8 caps[DP_RECEIVER_CAP_SIZE];
    int pbn_per_slot;

    mutex qlock;
    list_head down_queue;

    mutex payload_lock;
    mst_port_vcpi** slot_owners;       // per payload id - 1
    mst_payload_entry* payload_table;  // per payload id - 1
    u32 payload_mask;  // bit n: payload id n taken (bit 0 always)
    u32 vcpi_mask;     // bit n: VCPI n + 1 taken

    waitq_head tx_waitq;

    work_item probe_work;
    work_item send_work;
    work_item reaper_work;
    work_item notify_work;

    list_head dead_ports;
    list_head dead_branches;
    mutex delayed_destroy_lock;
    workqueue* reaper_queue;  // "drm_dp_mst_wq", ordered

    list_head pending_notifies;
    mutex up_req_lock;
};

[[nodiscard]] int drm_dp_mst_manager_init(mst_manager* mgr, drm_dev* dev, dp_aux_channel* aux, int sb_io_limit,
                                          int max_payloads, int lane_limit, int rate_limit, int connector_base_id);
void drm_dp_mst_manager_fini(mst_manager* mgr);
[[nodiscard]] int drm_dp_mst_set_enabled(mst_manager* mgr, bool on);
void drm_dp_mst_suspend_topology(mst_manager* mgr);
// 0, or -1 when the sink no longer answers as before.
[[nodiscard]] int drm_dp_mst_resume_topology(mst_manager* mgr, bool sync);
bool drm_dp_sink_mst_capable(dp_aux_channel* aux, const u8* caps);

// esi: the sink's event status bytes from DPCD 0x2002. 0, or -ENOMEM when an
// up request could not be kept; handled is set when anything was read or
// the sink count changed.
[[nodiscard]] int drm_dp_mst_service_irq(mst_manager* mgr, const u8* esi, bool* handled);

// ---------------------------------------------------------------------------
// Bandwidth and payloads.

int drm_dp_mode_to_pbn(int clock_khz, int bpp, bool dsc);
int drm_dp_mst_pbn_divider(mst_manager* mgr, int rate, int lanes);
int drm_dp_mst_slots_for_pbn(mst_manager* mgr, int pbn);
bool drm_dp_mst_vcpi_assign(mst_manager* mgr, mst_port* port, int pbn, int slots);
void drm_dp_mst_vcpi_release(mst_manager* mgr, mst_port* port);
void drm_dp_mst_vcpi_slots_clear(mst_manager* mgr, mst_port* port);
int drm_dp_mst_vcpi_slot_count(mst_manager* mgr, mst_port* port);
[[nodiscard]] int drm_dp_mst_update_payloads_local(mst_manager* mgr);
[[nodiscard]] int drm_dp_mst_update_payloads_remote(mst_manager* mgr);
[[nodiscard]] int drm_dp_mst_wait_act_handled(mst_manager* mgr);

// The manager's state in an update, or an error pointer.
mst_topology_state* drm_dp_mst_state_get(drm_kms_atomic_state* state, mst_manager* mgr);
// The time slots claimed, or an error (-EDEADLK to back off).
[[nodiscard]] int drm_dp_mst_state_claim_slots(drm_kms_atomic_state* state, mst_manager* mgr, mst_port* port,
                                               int pbn, int pbn_per_slot);
[[nodiscard]] int drm_dp_mst_state_release_slots(drm_kms_atomic_state* state, mst_manager* mgr, mst_port* port);
[[nodiscard]] int drm_dp_mst_state_set_dsc(drm_kms_atomic_state* state, mst_port* port, int pbn, int pbn_per_slot,
                                           bool enable);
[[nodiscard]] int drm_dp_mst_state_check(drm_kms_atomic_state* state);
dp_aux_channel* drm_dp_mst_port_dsc_aux(mst_port* port);
[[nodiscard]] int drm_dp_mst_flag_dsc_crtcs(drm_kms_atomic_state* state, mst_manager* mgr);

// ---------------------------------------------------------------------------
// A port's sink.

[[nodiscard]] int drm_dp_mst_i2c_transfer(i2c_bus_adapter* adapter, i2c_xfer_msg* msgs, int count);
u32 drm_dp_mst_i2c_caps(i2c_bus_adapter* adapter);
[[nodiscard]] int drm_dp_mst_send_phy_power_request(mst_manager* mgr, mst_port* port, bool up);
// connector_status_connected or _disconnected, or the modeset lock's error.
[[nodiscard]] int drm_dp_mst_port_detect(drm_kms_connector* connector, drm_kms_acquire_ctx* ctx, mst_manager* mgr,
                                         mst_port* port);
// A new EDID the caller frees, or null.
[[nodiscard]] drm_edid* drm_dp_mst_port_edid(drm_kms_connector* connector, mst_manager* mgr, mst_port* port);
[[nodiscard]] int drm_dp_mst_remote_aux_register(drm_kms_connector* connector, mst_port* port);
void drm_dp_mst_remote_aux_unregister(drm_kms_connector* connector, mst_port* port);
void drm_dp_mst_describe_topology(drm_print_sink* p, mst_manager* mgr);

}  // namespace vmod
