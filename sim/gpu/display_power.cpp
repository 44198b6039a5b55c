#include "display_power.h"

#include "display_regs.h"
#include "gpu.h"

namespace sim::gpu {

using namespace dreg;

namespace {

constexpr u32 pwr_well_driver = 0x45404;
constexpr u32 max_gates = 16;
// DC state fields by platform (DC5, DC6, DC9, DC3CO and its status bit).
constexpr u32 dc_field_12 = 0x4000000b, dc_field_11 = 0xb, dc_field_lp = 0x9, dc_field_9 = 0x3;
constexpr u32 dc3co_status = 1u << 29;
constexpr u32 dbuf_tracker = 0x1f << 19;
constexpr u32 dbuf_regs[] = {dbuf_ctl_s0, dbuf_ctl_s1, dbuf_ctl_s2, dbuf_ctl_s3};

}  // namespace

display_power::display_power(regfile& regs, const platform& p, const display_layout& l, const gpu_config& c)
    : regs_(regs), p_(p), l_(l)
{
    if (l_.family < dfamily::skl)
        return;
    build_fuses();
    build_dc_states();
    build_dbuf(c.display.dbuf_ns);
    // The DMC's program and its registers keep what the driver loads.
    regs_.add_storage(dmc_program, dmc_end);
}

// Gate n's distribution is done (bit 27 - n) while its well is on; gate 0
// always. The gate of a well: its control index + 1 from display version
// 11, index - 13 before (power well 1 is index 14 there).
void display_power::build_fuses()
{
    regs_.add({.offset = fuse_status, .reset = fuse_pg0, .writable = 0, .name = "FUSE_STATUS"});
    regs_.on_read(fuse_status, [this](u32) {
        u32 state = regs_.get(pwr_well_driver);
        u32 v = fuse_pg0;
        for (u32 pg = 1; pg < max_gates; pg++) {
            int idx = l_.display_ver >= 11 ? static_cast<int>(pg) - 1 : static_cast<int>(pg) + 13;
            if (idx < 16 && (state & (1u << (2 * idx))))
                v |= fuse_pg0 >> pg;
        }
        regs_.set(fuse_status, v);
    });
}

void display_power::build_dc_states()
{
    u32 field = l_.display_ver >= 12 ? dc_field_12 : l_.display_ver == 11 ? dc_field_11 : l_.lp ? dc_field_lp : dc_field_9;
    regs_.add({.offset = dc_state_en, .writable = field | (l_.display_ver >= 12 ? dc3co_status : 0), .name = "DC_STATE_EN"});
}

// Each slice's state bit (30) follows its request bit (31) after the delay.
void display_power::build_dbuf(u64 delay_ns)
{
    for (u32 s = 0; s < 4; s++) {
        if (!(l_.dbuf_slices & (1u << s)))
            continue;
        u32 reg = dbuf_regs[s];
        regs_.add({.offset = reg, .writable = dbuf_request | (l_.display_ver >= 12 ? dbuf_tracker : 0), .name = "DBUF_CTL"});
        regs_.add_mirror({.sources = {reg}, .mask = dbuf_request, .dests = {reg}, .shift = -1, .delay_ns = delay_ns});
    }
}

}  // namespace sim::gpu
