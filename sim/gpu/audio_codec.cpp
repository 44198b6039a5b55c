#include "audio_codec.h"

namespace sim::gpu {

namespace {

constexpr u32 aud_edid_data = 0x65050;
constexpr u32 aud_dip_eld_ctrl = 0x650b4;
constexpr u32 aud_stride = 0x100;
constexpr u32 eld_address_shift = 5;
constexpr u32 eld_address_mask = 0x1f << eld_address_shift;

}  // namespace

audio_codec::audio_codec(regfile& regs, const display_layout& l) : regs_(regs)
{
    if (!has_ddi(l))
        return;
    for (u32 t = 0; t < transcoders; t++) {
        u32 ctrl = aud_dip_eld_ctrl + aud_stride * t;
        u32 data = aud_edid_data + aud_stride * t;
        regs_.on_write(ctrl, [this, t](u32, u32, u32 written) {
            if (((written & eld_address_mask) >> eld_address_shift) == 0)
                writes_[t] = 0;
        });
        regs_.on_write(data, [this, t, ctrl](u32, u32, u32 written) {
            u32 c = regs_.get(ctrl);
            u32 address = (c & eld_address_mask) >> eld_address_shift;
            eld_[t][address] = written;
            writes_[t]++;
            regs_.set(ctrl, (c & ~eld_address_mask) | ((address + 1) % buffer_words) << eld_address_shift);
        });
    }
}

std::vector<u8> audio_codec::eld_bytes(u32 transcoder) const
{
    std::vector<u8> bytes;
    for (u32 w : eld_[transcoder])
        for (int i = 0; i < 4; i++)
            bytes.push_back(static_cast<u8>(w >> (8 * i)));
    size_t size = 4 + 4 * static_cast<size_t>(bytes[2]);
    if (size < bytes.size())
        bytes.resize(size);
    return bytes;
}

}  // namespace sim::gpu
