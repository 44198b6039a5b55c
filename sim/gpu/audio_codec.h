// The display engine's audio side of HASWELL and later, as the HD-audio
// codec sees it: per transcoder an ELD buffer written one dword at a time
// through the ELD data register at the word address of the ELD control
// register (bits 9:5, advanced by each write), and the plain registers the
// codec reads (audio configuration, Maud/CTS, the pin/ELD valid bits).
#pragma once

#include "display_layout.h"
#include "regfile.h"

#include <array>

namespace sim::gpu {

class audio_codec {
public:
    static constexpr u32 transcoders = 4;
    static constexpr u32 buffer_words = 32;  // what the 5-bit address reaches

    audio_codec(regfile& regs, const display_layout& l);

    // The ELD buffer of a transcoder and the dwords written to it since the
    // driver last set its address to 0.
    const std::array<u32, buffer_words>& eld(u32 transcoder) const { return eld_[transcoder]; }
    u32 eld_writes(u32 transcoder) const { return writes_[transcoder]; }
    // The ELD bytes the codec reads: as many as the valid baseline length
    // says, within the buffer.
    std::vector<u8> eld_bytes(u32 transcoder) const;

private:
    regfile& regs_;
    std::array<std::array<u32, buffer_words>, transcoders> eld_{};
    std::array<u32, transcoders> writes_{};
};

}  // namespace sim::gpu
