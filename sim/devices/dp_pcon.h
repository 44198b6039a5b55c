// A DP-to-HDMI 2.1 protocol converter (PCON) in front of an HDMI sink, from
// the DisplayPort standard's converter registers: a DP 1.4 branch device
// with one detailed HDMI downstream port (its TMDS clock, its maximum FRL
// bandwidth, source-controlled FRL, the colour conversions it offers) and
// the converter's control and status registers. Under source control the
// converter reports FRL ready once asked for FRL mode, and when the source
// enables the HDMI link it trains FRL at the highest rate both the mask the
// source allowed and its own maximum take; a converter set to refuse FRL
// brings the link up in TMDS instead. Clearing the configuration drops the
// link back to TMDS.
#pragma once

#include "dp_sink.h"

namespace sim {

// Converter registers (DPCD).
namespace pcon_dpcd {
constexpr u32 hdmi_mode = 0x3050;         // bit 0: HDMI (else DVI)
constexpr u32 to_420 = 0x3051;            // bit 0: YCbCr 4:4:4 becomes 4:2:0
constexpr u32 control_2 = 0x3052;         // RGB->YCbCr conversion, DSC encoder
constexpr u32 link_state = 0x3036;        // bit 0 FRL, bits 6:1 trained rates
constexpr u32 tx_status = 0x303b;         // bit 0 link active, bit 1 FRL ready
constexpr u32 link_config_1 = 0x305a;     // max rate, source control, FRL mode, HDMI link enable
constexpr u32 link_config_2 = 0x305b;     // rates to train (mask)
constexpr u32 dsc_overrides = 0x3180;     // slice height, width, bpp: two bytes each
}  // namespace pcon_dpcd

struct dp_pcon_config {
    dp_sink_config link;         // the DP side (its EDID is the HDMI sink's, read through the converter)
    u8 max_frl_code = 6;         // downstream port caps: 1..6 for 9..48 Gbps, 0 no FRL
    bool refuse_frl = false;     // trains nothing: the HDMI link comes up in TMDS
    u8 conversions = 0xf0;       // downstream caps byte 3: 4:4:4->4:2:0 and RGB->YCbCr (601, 709, 2020)
};

class dp_pcon : public dp_sink {
public:
    explicit dp_pcon(const dp_pcon_config& c);

    u8 dpcd_read(u32 address, u64 now) override;
    void dpcd_write(u32 address, const u8* bytes, size_t n, u64 now) override;

    // What the source set up.
    u8 reg(u32 address) const { return dpcd_byte(address); }
    bool frl_trained() const { return frl_mask_ != 0; }
    u8 trained_mask() const { return frl_mask_; }
    unsigned frl_starts() const { return frl_starts_; }

private:
    void link_config_written();

    dp_pcon_config pc_;
    u8 frl_mask_ = 0;     // the FRL rate trained (one bit), 0: TMDS
    bool link_up_ = false;
    unsigned frl_starts_ = 0;
};

}  // namespace sim
