/*
 * Runs AUX transfers behind a register block per channel. Setting busy makes write() call start(),
 * which gets the device's reply at once but holds it in the channel until done_at. settle() then
 * publishes it in the registers; it runs at the start of each register access and from the
 * scheduled interrupt, so polling drivers need no timer event. Channels are reached by their index
 * in channels_, which is sized once in build().
 */
#include "aux.h"

#include "host/machine.h"

#include <algorithm>
#include <optional>

namespace sim::gpu {

namespace {

constexpr u32 aux_ctl_a = aux_reg::ctl_a;
constexpr u32 pch_aux_ctl_a = 0xe4010;
constexpr u32 channel_stride = 0x100;
constexpr u32 vlv_display_base = 0x180000;
constexpr u32 data_registers = 5;
constexpr u64 time_outs[] = {400 * us, 600 * us, 800 * us, 1600 * us};
constexpr u32 status_bits = aux_reg::done | aux_reg::time_out | aux_reg::receive_error;

// Channels of a family: which exist, where their control registers are.
struct aux_family {
    u32 first, last;  // channel range
    bool pch;         // B-D in the PCH
    u32 base = 0;     // the display registers' base
};

std::optional<aux_family> family_of(const platform& p)
{
    if (p.display_ver < 4)
        return std::nullopt;
    if (p.display_ver >= 12)
        return aux_family{0, 8, false};
    if (p.display_ver >= 9)
        return aux_family{0, 5, false};
    if (p.kind == platform_kind::valleyview || p.kind == platform_kind::cherryview)
        return aux_family{1, 3, false, vlv_display_base};
    if (p.irq == irq_layout::gmch)
        return aux_family{1, 3, false};
    return aux_family{0, 3, true};
}

// Time for one direction; a transfer with a reply pays the overhead twice.
u64 wire_ns(size_t bytes) { return aux::overhead_ns + aux::byte_ns * bytes; }

}  // namespace

struct aux_channels::channel {
    u32 index = 0;
    u32 ctl = 0;
    u32 value = 0;                   // the control register's stored bits
    std::array<u32, data_registers> data{};
    bool busy = false;
    u64 done_at = 0;
    aux_reply reply;
    aux_device* dev = nullptr;
};

aux_channels::aux_channels(regfile& regs, irq_tree& irq, const platform& p, machine& m, aux_log& log)
    : regs_(regs), irq_(irq), p_(p), m_(m), log_(log)
{
    build();
}

aux_channels::~aux_channels() = default;

void aux_channels::build()
{
    std::optional<aux_family> f = family_of(p_);
    if (!f)
        return;
    // Sized so that the channel number is the index. Numbers below the family's first channel keep
    // ctl at 0, which control() and connect() take as absent.
    channels_.resize(f->last + 1);
    for (u32 ch = f->first; ch <= f->last; ch++) {
        channel& c = channels_[ch];
        c.index = ch;
        // Channel B is at 0xe4010 + 0x100 = 0xe4110 with a PCH, and at 0x180000 + 0x64010 + 0x100
        // = 0x1e4110 on VALLEYVIEW.
        c.ctl = (f->pch && ch > 0 ? pch_aux_ctl_a : f->base + aux_ctl_a) + channel_stride * ch;
        // The block is found again by index: the vector does not move after
        // this point.
        regs_.add_block(
            c.ctl, c.ctl + 4 * data_registers, [this, ch](u32 off) { return read(channels_[ch], off); },
            [this, ch](u32 off, u32 v, u32 bytes) { write(channels_[ch], off, v, bytes); },
            [ch, ctl = c.ctl](u32 off) {
                std::string n = std::string("DP_AUX_CH_") + static_cast<char>('A' + ch);
                return off == ctl ? n + "_CTL" : n + "_DATA" + std::to_string((off - ctl) / 4);
            });
    }
}

u32 aux_channels::control(u32 ch) const { return ch < channels_.size() ? channels_[ch].ctl : 0; }

void aux_channels::connect(u32 ch, aux_device* dev)
{
    if (ch < channels_.size() && channels_[ch].ctl)
        channels_[ch].dev = dev;
}

aux_device* aux_channels::device(u32 ch) const { return ch < channels_.size() ? channels_[ch].dev : nullptr; }

void aux_channels::settle(channel& c, u64 now)
{
    // Makes repeated calls harmless: once a transfer is published, or while it is still on the
    // wire, nothing changes. A failed reply returns early below and leaves the size field and data
    // registers as they were.
    if (!c.busy || now < c.done_at)
        return;
    c.busy = false;
    c.value |= aux_reg::done;
    const aux_reply& r = c.reply;
    if (r.timed_out) {
        c.value |= aux_reg::time_out;
        return;
    }
    if (r.corrupt || r.bytes.empty() || r.bytes.size() > aux::max_message) {
        c.value |= aux_reg::receive_error;
        return;
    }
    c.value = (c.value & ~aux_reg::size_mask) | static_cast<u32>(r.bytes.size()) << aux_reg::size_shift;
    for (u32 i = 0; i < data_registers; i++) {
        u32 w = 0;
        for (u32 b = 0; b < 4; b++) {
            size_t at = 4 * i + b;
            // The first byte goes in the top bits: a reply of 0x10, 0x20 gives 0x10200000.
            // Registers wholly past the reply keep their old contents.
            w |= static_cast<u32>(at < r.bytes.size() ? r.bytes[at] : 0) << (24 - 8 * b);
        }
        if (4 * i < r.bytes.size())
            c.data[i] = w;
    }
}

void aux_channels::start(channel& c, u64 now)
{
    size_t size = (c.value & aux_reg::size_mask) >> aux_reg::size_shift;
    std::vector<u8> request;
    for (size_t i = 0; i < std::min<size_t>(size, aux::max_message); i++)
        request.push_back(static_cast<u8>(c.data[i / 4] >> (24 - 8 * (i % 4))));
    u64 request_end = now + wire_ns(request.size());
    bool clocked = p_.display_ver >= 9 || (c.value & aux_reg::divider_mask);
    bool powered = !power_ || power_(c.index);
    aux_reply r;
    // The size is tested as programmed, not as cut to max_message above, so an oversized request
    // does not reach the device. When a condition fails, r stays as constructed.
    if (c.dev && clocked && powered && size >= 3 && size <= aux::max_message)
        r = c.dev->transact(request, request_end);
    // The field starts at bit 26; a value of 2 selects 800 us.
    u32 select = (c.value & aux_reg::time_out_select) >> 26;
    c.done_at = request_end + (r.timed_out ? time_outs[select] : r.delay_ns + wire_ns(r.bytes.size()));
    c.reply = r;
    c.busy = true;
    log_.transaction(now, std::string(1, static_cast<char>('A' + c.index)), request, r);
    if (c.value & aux_reg::interrupt) {
        u32 ch = c.index;
        m_.schedule_at(c.done_at, [this, ch] {
            // Settling comes first so that done is already visible when the interrupt is raised.
            // The channel is looked up by index at that time.
            settle(channels_[ch], m_.now_ns());
            irq_.raise(irq_tree::event::aux_done, ch);
        });
    }
}

u32 aux_channels::read(channel& c, u32 offset)
{
    settle(c, m_.now_ns());
    // Busy is never kept in value but derived from the running transfer. For data registers,
    // offset ctl + 4 maps to index 0.
    if (offset == c.ctl)
        return c.value | (c.busy ? aux_reg::busy : 0);
    return c.data[(offset - c.ctl) / 4 - 1];
}

void aux_channels::write(channel& c, u32 offset, u32 v, u32 bytes)
{
    u64 now = m_.now_ns();
    settle(c, now);
    if (offset != c.ctl) {
        u32& d = c.data[(offset - c.ctl) / 4 - 1];
        d = (d & ~bytes) | (v & bytes);
        return;
    }
    // Here bytes is a mask of the bits being written. Status bits can only be cleared, by writing
    // 1, and busy is not stored. Clearing comes before start(), so one write can acknowledge the
    // last transfer and launch the next; busy is ignored during a running transfer.
    u32 clear = v & bytes & status_bits;
    u32 stored = ~(aux_reg::busy | status_bits) & bytes;
    c.value = ((c.value & ~stored) | (v & stored)) & ~clear;
    if ((v & bytes & aux_reg::busy) && !c.busy)
        start(c, now);
}

}  // namespace sim::gpu
