// An LSPCON's DP side: a DP sink (its dual-mode registers sit on the
// sink's DDC bus, see ddc_sink_devices.h) whose firmware takes the HDMI AVI
// infoframe through vendor registers. The vendor is the descriptor OUI:
// Mega Chips (0x0060ad) takes the frame's bytes at 0x5c0..0x5de and sends
// it once bit 0 (AVI enable) of its control byte 0x5df is written set; its
// firmware takes the frame at once and leaves 2 there (bit 0 clear, bit 1
// set: handled). Parade (0x001cf8) takes 8-byte
// blocks in a buffer at 0x516..0x51d: writing (block | 0x80) to its control
// byte 0x51e latches the buffer as that block of a 32-byte frame (byte 0
// its version, the infoframe from byte 1), and bit 7 reads set (busy)
// until the firmware took it a short time later.
#pragma once

#include "dp_sink.h"

#include <vector>

namespace sim {

namespace lspcon_dpcd {
constexpr u32 mca_avi_data = 0x5c0;
constexpr u32 mca_avi_data_end = 0x5df;   // exclusive
constexpr u32 mca_avi_ctrl = 0x5df;
constexpr u32 parade_avi_block = 0x516;
constexpr u32 parade_block_size = 8;
constexpr u32 parade_avi_ctrl = 0x51e;
constexpr u8 mca_avi_enable = 0x01;
constexpr u8 mca_avi_taken = 0x02;
constexpr u8 parade_kickoff = 0x80;
constexpr u32 oui_mca = 0x0060ad;
constexpr u32 oui_parade = 0x001cf8;
}  // namespace lspcon_dpcd

class lspcon_sink : public dp_sink {
public:
    static constexpr u64 parade_busy_ns = 100'000;  // a handed-over block is taken after this

    // c.oui names the vendor.
    explicit lspcon_sink(const dp_sink_config& c) : dp_sink(c) {}

    aux_reply transact(const std::vector<u8>& request, u64 now) override;
    u8 dpcd_read(u32 address, u64 now) override;
    void dpcd_write(u32 address, const u8* bytes, size_t n, u64 now) override;

    // Faults: Parade's firmware never takes a block (bit 7 stays set); the
    // frame registers NACK native writes.
    void set_parade_stuck(bool on) { parade_stuck_ = on; }
    void set_refuse_frame_writes(bool on) { refuse_frame_writes_ = on; }

    bool mca() const { return config().oui == lspcon_dpcd::oui_mca; }
    bool parade() const { return config().oui == lspcon_dpcd::oui_parade; }
    // The frame the firmware sends: Mega Chips' 31 bytes as latched at the
    // last enable, Parade's 32-byte buffer as its blocks were taken.
    const std::vector<u8>& avi_sent() const { return sent_; }
    // The blocks Parade's firmware has taken (bit n: block n).
    u32 parade_blocks() const { return blocks_; }
    // Native writes to the frame registers NACKed so far.
    u32 refused_writes() const { return refused_; }
    u8 control() const { return dpcd_byte(mca() ? lspcon_dpcd::mca_avi_ctrl : lspcon_dpcd::parade_avi_ctrl); }

private:
    bool frame_register(u32 address) const;

    bool parade_stuck_ = false;
    bool refuse_frame_writes_ = false;
    std::vector<u8> sent_;
    u32 blocks_ = 0;
    u32 refused_ = 0;
    u64 busy_until_ = 0;
};

}  // namespace sim
