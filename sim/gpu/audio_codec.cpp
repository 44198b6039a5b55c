/*
 * Models the ELD buffers by hooking their control and data registers. The constructor picks the
 * register addresses for the display family and add_buffer() installs the handlers. A data write
 * stores a dword at the address held in the control register and then advances that address, so a
 * driver sets the address once and streams the words. eld_bytes() turns the stored dwords back
 * into the byte sequence.
 */
#include "audio_codec.h"

namespace sim::gpu {

namespace {

constexpr u32 hsw_edid_data = 0x65050;
constexpr u32 hsw_dip_eld_ctrl = 0x650b4;
constexpr u32 ibx_audio_base = 0xe2000;
constexpr u32 cpt_audio_base = 0xe5000;
constexpr u32 pch_edid_data = 0x50;
constexpr u32 pch_eld_ctrl = 0xb4;
constexpr u32 aud_stride = 0x100;
constexpr u32 eld_address_shift = 5;

constexpr u32 g4x_vendor_device = 0x62020;
constexpr u32 g4x_aud_cntl_st = 0x620b4;
constexpr u32 g4x_hdmiw_hdmiedid = 0x6210c;
constexpr u32 g4x_buffer_size_shift = 9;
constexpr u32 g4x_buffer_size_mask = 0x1f << g4x_buffer_size_shift;

}  // namespace

audio_codec::audio_codec(regfile& regs, const display_layout& l) : regs_(regs)
{
    if (has_ddi(l)) {
        for (u32 t = 0; t < buffers_max; t++)
            add_buffer(t, hsw_dip_eld_ctrl + aud_stride * t, hsw_edid_data + aud_stride * t, 5, buffer_words);
        return;
    }
    if (l.family == dfamily::pch) {
        u32 base = l.pch == pch_kind::ibx ? ibx_audio_base : cpt_audio_base;
        for (u32 p = 0; p < l.pipes && p < buffers_max; p++)
            add_buffer(p, base + pch_eld_ctrl + aud_stride * p, base + pch_edid_data + aud_stride * p, 5,
                       buffer_words);
        return;
    }
    if (l.g4x) {
        regs_.add({.offset = g4x_vendor_device, .reset = g4x_codec_id, .writable = 0, .name = "G4X_AUD_VID_DID"});
        // The size field is left out of the writable bits, so a driver setting the address cannot
        // change the reported buffer size.
        regs_.add({.offset = g4x_aud_cntl_st,
                   .reset = g4x_buffer_words << g4x_buffer_size_shift,
                   .writable = ~g4x_buffer_size_mask,
                   .name = "G4X_AUD_CNTL_ST"});
        add_buffer(0, g4x_aud_cntl_st, g4x_hdmiw_hdmiedid, 4, g4x_buffer_words);
        // The buffer reads back at the address, which advances.
        regs_.on_read(g4x_hdmiw_hdmiedid, [this](u32) {
            u32 c = regs_.get(g4x_aud_cntl_st);
            u32 mask = (g4x_buffer_words - 1) << eld_address_shift;
            u32 address = (c & mask) >> eld_address_shift;
            regs_.set(g4x_hdmiw_hdmiedid, eld_[0][address]);
            // The address wraps within the 16 words: after word 15 the next access is at word 0.
            // The other control bits are kept.
            regs_.set(g4x_aud_cntl_st, (c & ~mask) | ((address + 1) % g4x_buffer_words) << eld_address_shift);
        });
    }
}

void audio_codec::add_buffer(u32 buffer, u32 ctrl, u32 data, u32 address_bits, u32 words)
{
    // Five address bits give the mask 0x3e0, four give 0x1e0.
    const u32 mask = ((1u << address_bits) - 1) << eld_address_shift;
    words_[buffer] = words;
    regs_.on_write(ctrl, [this, buffer, mask](u32, u32, u32 written) {
        // Writing address 0 starts a new count; any other address leaves the count running.
        if ((written & mask) == 0)
            writes_[buffer] = 0;
    });
    regs_.on_write(data, [this, buffer, ctrl, mask, words](u32, u32, u32 written) {
        u32 c = regs_.get(ctrl);
        u32 address = (c & mask) >> eld_address_shift;
        eld_[buffer][address] = written;
        writes_[buffer]++;
        regs_.set(ctrl, (c & ~mask) | ((address + 1) % words) << eld_address_shift);
    });
}

std::vector<u8> audio_codec::eld_bytes(u32 buffer) const
{
    std::vector<u8> bytes;
    for (u32 i = 0; i < words_[buffer]; i++)
        for (int b = 0; b < 4; b++)
            bytes.push_back(static_cast<u8>(eld_[buffer][i] >> (8 * b)));
    if (bytes.size() < 4)
        return bytes;
    // Byte 2 counts the baseline part in dwords after a 4-byte header, so a value of 10 gives 44
    // bytes. A length beyond the buffer leaves the whole buffer.
    size_t size = 4 + 4 * static_cast<size_t>(bytes[2]);
    if (size < bytes.size())
        bytes.resize(size);
    return bytes;
}

}  // namespace sim::gpu
