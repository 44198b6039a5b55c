/*
 * A DisplayPort sink that takes info frames through vendor registers, in one of two layouts chosen
 * by mca() and parade(). Writes to the frame registers are stored here and the rest goes on to
 * dp_sink byte by byte. A control byte with its start bit set copies the stored payload to sent_,
 * so the payload must be written first. The control register then shows the progress to a polling
 * source.
 */
#include "lspcon.h"

namespace sim {

using namespace lspcon_dpcd;

bool lspcon_sink::frame_register(u32 a) const
{
    if (mca())
        return a >= mca_avi_data && a <= mca_avi_ctrl;
    if (parade())
        return a >= parade_avi_block && a <= parade_avi_ctrl;
    return false;
}

aux_reply lspcon_sink::transact(const std::vector<u8>& raw, u64 now)
{
    if (refuse_frame_writes_) {
        auto req = aux_request::parse(raw);
        // Only native writes are refused, judged by their start address; reads and I2C-over-AUX
        // still reach dp_sink.
        if (req && req->native() && !req->read() && frame_register(req->address)) {
            refused_++;
            aux_reply r = aux_reply::code(aux::nack);
            r.delay_ns = config().reply_delay_ns;
            return r;
        }
    }
    return dp_sink::transact(raw, now);
}

u8 lspcon_sink::dpcd_read(u32 address, u64 now)
{
    if (parade() && address == parade_avi_ctrl) {
        u8 v = dpcd_byte(address);
        // No timer ends the busy time: the kickoff bit is dropped by the first read at or after
        // busy_until_, and stays set while parade_stuck_ holds.
        if ((v & parade_kickoff) && !parade_stuck_ && now >= busy_until_)
            store(address, v = static_cast<u8>(v & ~parade_kickoff));
        return v;
    }
    return dp_sink::dpcd_read(address, now);
}

void lspcon_sink::dpcd_write(u32 address, const u8* bytes, size_t n, u64 now)
{
    for (size_t i = 0; i < n; i++) {
        u32 a = address + static_cast<u32>(i);
        if (!frame_register(a)) {
            dp_sink::dpcd_write(a, bytes + i, 1, now);
            continue;
        }
        store(a, bytes[i]);
        if (mca() && a == mca_avi_ctrl && (bytes[i] & mca_avi_enable)) {
            sent_.clear();
            for (u32 b = mca_avi_data; b < mca_avi_data_end; b++)
                sent_.push_back(dpcd_byte(b));
            // Replaces the enable value just stored, so a read back shows the frame as taken.
            store(a, mca_avi_taken);
        } else if (parade() && a == parade_avi_ctrl && (bytes[i] & parade_kickoff)) {
            u32 block = bytes[i] & 0x3;
            // Resizing keeps blocks that came earlier, so they may arrive in any order. Block 2
            // lands at 2 * parade_block_size and sets bit 2 (value 4) in blocks_.
            sent_.resize(4 * parade_block_size);
            for (u32 b = 0; b < parade_block_size; b++)
                sent_[block * parade_block_size + b] = dpcd_byte(parade_avi_block + b);
            blocks_ |= 1u << block;
            busy_until_ = now + parade_busy_ns;
        }
    }
}

}  // namespace sim
