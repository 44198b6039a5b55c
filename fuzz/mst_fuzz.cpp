// A branch device's sideband traffic as the MST manager's receive side meets
// it: chunks as read from the DOWN_REP and UP_REQ windows, reassembled into
// messages, each whole message parsed as a reply and as an up request (and
// the up request printed). The input is a run of chunks; each starts with a
// control byte:
// - bit 7 set: a raw chunk, the next byte its length (modulo 49), then its
//   bytes as the window held them;
// - else a chunk built from fields, so that its header CRC is right unless
//   bit 6 asks for a wrong one: bits 3:0 the link count total, the next
//   byte the link count remaining (bits 3:0), broadcast (4), path message
//   (5), start (6) and end (7) of the message; the next byte the sequence
//   number (bit 0) and, in bit 1, a wrong body CRC; four bytes of hops; then
//   the body's length (modulo 48) and the body.
// A message the receive buffer refuses clears it, as the manager does. The
// first bytes of the input are also read as a request's body by the dump's
// decoder.
#include "fuzz/support/fuzz_machine.h"

#include <drm/drm_dp_mst_helper.h>
#include <drm/drm_print.h>
#include <vantu/slab.h>
#include <vantu/string.h>

using namespace vmod;

namespace {

void mst_setup() { fuzz::debug_on(DRM_DBG_CAT_KMS | DRM_DBG_CAT_DP); }

// The chunk's bytes as a branch writes them: header with its CRC-4, body,
// body CRC-8. Its length.
usize built_chunk(fuzz::input_reader& in, u8 control, u8* chunk)
{
    sideband_msg_header hdr = {};
    hdr.lct = control & 0x0f;
    u8 flags = in.byte();
    hdr.lcr = flags & 0x0f;
    hdr.broadcast = flags & 0x10;
    hdr.path_msg = flags & 0x20;
    hdr.somt = flags & 0x40;
    hdr.eomt = flags & 0x80;
    u8 more = in.byte();
    hdr.seqno = more & 1;
    for (int i = 0; i < 4; i++)
        hdr.rad[i] = in.byte();
    size_t body_len = in.byte() % MST_CHUNK_MAX;
    hdr.msg_len = static_cast<u8>(body_len + 1);
    u8 hdr_len = sideband_msg_header_encode(&hdr, chunk);
    if (control & 0x40)
        chunk[hdr_len - 1] ^= 0x01;
    size_t got;
    const u8* body = in.take(body_len, &got);
    // Past the input's end the body is zeros.
    vmod::memset(chunk + hdr_len, 0, body_len);
    vmod::memcpy(chunk + hdr_len, body, got);
    u8 crc = drm_dp_sb_body_crc8(chunk + hdr_len, body_len);
    chunk[hdr_len + body_len] = more & 2 ? static_cast<u8>(~crc) : crc;
    return hdr_len + body_len + 1;
}

void consume(const sideband_msg* msg)
{
    sideband_reply_body reply;
    (void)sideband_reply_parse(msg, &reply);
    sideband_req_body req;
    if (sideband_up_request_parse(msg, &req)) {
        drm_print_sink p = drm_debug_print_sink("[fuzz] up request: ");
        sideband_req_print(&req, 1, &p);
    }
}

void decode_as_request(const u8* data, size_t size)
{
    auto* tx = static_cast<sideband_tx_msg*>(kzalloc(sizeof(sideband_tx_msg), ALLOC_KERNEL));
    if (!tx)
        fuzz::finding("no memory for a request");
    size_t n = size < MST_BODY_LIMIT ? size : MST_BODY_LIMIT;
    vmod::memcpy(tx->body, data, n);
    tx->cur_len = static_cast<u8>(n);
    sideband_req_body req;
    if (!sideband_req_decode(tx, &req)) {
        drm_print_sink p = drm_debug_print_sink("[fuzz] request: ");
        sideband_req_print(&req, 1, &p);
        sideband_req_release(&req);
    }
    kfree(tx);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::machine_start(fuzz::small_pc(), mst_setup);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::serve([&] {
        decode_as_request(data, size);
        auto* msg = static_cast<sideband_msg*>(kzalloc(sizeof(sideband_msg), ALLOC_KERNEL));
        if (!msg)
            fuzz::finding("no memory for the receive buffer");
        fuzz::input_reader in(data, size);
        // The header's own limit and a body window: more than any chunk.
        u8 chunk[2 * MST_CHUNK_MAX];
        while (!in.empty()) {
            u8 control = in.byte();
            usize len;
            if (control & 0x80) {
                size_t got;
                const u8* raw = in.take(in.byte() % (MST_CHUNK_MAX + 1), &got);
                vmod::memcpy(chunk, raw, got);
                len = got;
            } else {
                len = built_chunk(in, control, chunk);
            }
            if (!sideband_msg_feed_chunk(msg, chunk, len)) {
                *msg = {};
                continue;
            }
            if (msg->got_end) {
                consume(msg);
                *msg = {};
            }
        }
        kfree(msg);
    });
    return 0;
}
