// The display engine's audio side as the HD-audio codec sees it: ELD
// buffers written one dword at a time through an ELD data register at the
// word address of an ELD control register (advanced by each access), and
// the plain registers the codec reads (audio configuration, Maud/CTS, the
// ELD valid bits).
//
// Where the buffers sit:
// - HASWELL and later, one per transcoder: data 0x65050, control 0x650B4
//   (address bits 9:5), 0x100 apart; valid bits in 0x650C0.
// - The PCH platforms before HASWELL, one per pipe from 0xE2000 (Ibex
//   Peak) or 0xE5000 (later PCHs): data + 0x50, control + 0xB4 (address
//   bits 9:5), 0x100 apart; valid bits in the control 2 register + 0xC0.
// - G45/GM45, one: data 0x6210C, control 0x620B4 with the address in bits
//   8:5 and the buffer's size in words, read-only, in bits 13:9; reads of
//   the data register read the buffer back. The codec's vendor and device
//   id is in 0x62020.
#pragma once

#include "display_layout.h"
#include "regfile.h"

#include <array>

namespace sim::gpu {

class audio_codec {
public:
    static constexpr u32 buffers_max = 4;
    static constexpr u32 buffer_words = 32;  // what the 5-bit address reaches
    static constexpr u32 g4x_buffer_words = 16;  // what the 4-bit address reaches
    static constexpr u32 g4x_codec_id = 0x80862803;  // the Eaglelake HDMI codec

    audio_codec(regfile& regs, const display_layout& l);

    // The ELD buffer of a transcoder (HASWELL on), a pipe (the PCH
    // platforms) or the one of G4X (0), and the dwords written to it since
    // the driver last set its address to 0.
    const std::array<u32, buffer_words>& eld(u32 buffer) const { return eld_[buffer]; }
    u32 eld_writes(u32 buffer) const { return writes_[buffer]; }
    // The ELD bytes the codec reads: as many as the valid baseline length
    // says, within the buffer.
    std::vector<u8> eld_bytes(u32 buffer) const;

private:
    void add_buffer(u32 buffer, u32 ctrl, u32 data, u32 address_bits, u32 words);

    regfile& regs_;
    std::array<std::array<u32, buffer_words>, buffers_max> eld_{};
    std::array<u32, buffers_max> writes_{};
    std::array<u32, buffers_max> words_{};
};

}  // namespace sim::gpu
