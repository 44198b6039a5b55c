/*
 * Puts the TV control and DAC registers into the register file and hooks them so that load
 * detection answers with the plugged cable's code. A write to either register arms or disarms
 * detection and notes the selected pipe's vertical blank count; the display engine's callback
 * advances the counts, and a DAC read that finds the count moved puts in the real code. The hooks
 * capture `this`, so the encoder must stay at its address while they can run.
 */
#include "tv_encoder.h"

#include "display.h"
#include "gpu.h"

namespace sim::gpu {

using namespace tv_reg;

namespace {

constexpr u32 tv_no_encoder = 2u << ctl_fuse_shift;
// DAC sense codes by cable (bits 30:28).
constexpr u32 tv_sense_of[] = {0x3, 0x4, 0x0, 0x7};
// The output type field of the control register by cable.
constexpr u32 tv_output_of[] = {0, 1, 2, 0};
// Indexed by the raw two-bit output field, so value 3 needs a name too.
constexpr const char* tv_type_names[] = {"composite", "S-video", "component", "an unknown output"};

}  // namespace

bool has_tv_encoder(const display_layout& l)
{
    switch (l.kind) {
    case platform_kind::vyragm:
    case platform_kind::i945gm:
    case platform_kind::i965gm:
    case platform_kind::gm45:
        return true;
    default:
        return false;
    }
}

tv_encoder::tv_encoder(regfile& regs, const display_layout& l, const gpu_config& c, display_engine& engine)
    : regs_(regs), cable_(tv_cable::none), present_(has_tv_encoder(l))
{
    // With several TV outputs configured the last one decides; an unplugged one counts as no
    // cable.
    for (const output_config& o : c.outputs)
        if (o.kind == output_kind::tv)
            cable_ = o.connected ? o.cable : tv_cable::none;
    if (!present_) {
        regs_.add({.offset = ctl, .reset = tv_no_encoder, .writable = 0, .name = "TV_CTL"});
        regs_.add({.offset = dac, .writable = 0, .name = "TV_DAC"});
        // Leaves before the hooks are installed, so detection is never armed here.
        return;
    }
    regs_.add({.offset = ctl, .name = "TV_CTL"});
    regs_.add({.offset = dac, .writable = ~dac_sense_mask, .name = "TV_DAC"});
    // Setting up detection arms the sense for the selected pipe's next
    // vertical blank.
    auto arm = [this](u32, u32, u32) {
        bool on = (regs_.get(ctl) & ctl_detect) == ctl_detect && (regs_.get(dac) & dac_sense_enable);
        armed_ = on;
        // Each write takes the count anew, so a write during the wait starts it over.
        armed_at_ = vblanks_[(regs_.get(ctl) >> ctl_pipe_shift) & 1];
        // Nothing is sensed until the next vertical blank.
        regs_.set(dac, (regs_.get(dac) & ~dac_sense_mask) | (on ? dac_sense_mask : 0));
    };
    regs_.on_write(ctl, arm);
    regs_.on_write(dac, arm);
    regs_.on_read(dac, [this](u32) {
        u32 pi = (regs_.get(ctl) >> ctl_pipe_shift) & 1;
        // An equal count means no blank has passed since arming, and the placeholder 111 stays
        // readable.
        if (!armed_ || vblanks_[pi] == armed_at_)
            return;
        regs_.set(dac, (regs_.get(dac) & ~dac_sense_mask) | sense_code() << dac_sense_shift);
    });
    engine.on_vblank([this](u32 pi) {
        if (pi < max_pipes)
            vblanks_[pi]++;
    });
}

u32 tv_encoder::sense_code() const { return tv_sense_of[static_cast<u32>(cable_)]; }

int tv_encoder::pipe() const
{
    u32 v = regs_.get(ctl);
    if (!present_ || !(v & ctl_enable))
        return -1;
    return static_cast<int>((v >> ctl_pipe_shift) & 1);
}

std::string tv_encoder::dark_reason(int) const
{
    if (!present_)
        return "the chipset has no TV encoder";
    if (cable_ == tv_cable::none)
        return "no TV cable is plugged in";
    u32 sent = (regs_.get(ctl) >> ctl_output_shift) & 3;
    u32 wanted = tv_output_of[static_cast<u32>(cable_)];
    // The no-cable case has returned above, so its table entry 0 is never taken for composite.
    if (sent != wanted)
        return std::string("the encoder drives ") + tv_type_names[sent] + " into a " + tv_type_names[wanted] + " cable";
    return {};
}

}  // namespace sim::gpu
