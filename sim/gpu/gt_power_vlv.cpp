// VALLEYVIEW and CHERRYVIEW GT power hand-over: the wake control with its
// acknowledge in the power-well status, the survivability register's
// graphics clock force and status, and the G-unit registers the driver
// saves around the low-power state, which keep what is written.
#include "gpu.h"
#include "regfile.h"

#include <utility>

namespace sim::gpu {

namespace {

constexpr u32 gtlc_wake_ctrl = 0x130090;
constexpr u32 gtlc_allow_wake = 1u << 0;
constexpr u32 gtlc_ctx_exists = 3u << 24;  // media (24) and render (25) contexts
constexpr u32 gtlc_pw_status = 0x130094;
constexpr u32 gtlc_wake_ack = 1u << 0;
constexpr u32 gtlc_wake_err = 1u << 1;
constexpr u32 gtlc_survivability = 0x130098;
constexpr u32 gfx_clock_force = 1u << 2;
constexpr u32 gfx_clock_on = 1u << 3;
constexpr u64 wake_ack_ns = 20'000;
constexpr u64 gfx_clock_ns = 5'000;

// The G-unit units whose registers hold plain values (the GT interrupt
// banks are the interrupt model's).
constexpr std::pair<u32, u32> gunit_storage[] = {
    {0x4000, 0x4fff},     {0x9000, 0x94ff},     {0xa000, 0xa2ff},
    {0x4f100, 0x4f11f},   {0x101000, 0x101000}, {0x1300a4, 0x1300a4}, {0x182030, 0x182034},
    {0x182064, 0x182064}, {0x182120, 0x182120},
};

}  // namespace

void intel_gpu::build_vlv_gt_power()
{
    if (p_->kind != platform_kind::valleyview && p_->kind != platform_kind::cherryview)
        return;
    regfile& r = *regs_;
    // Wake allowed and both contexts present out of reset; the context bits
    // are the hardware's.
    r.add({.offset = gtlc_wake_ctrl, .reset = gtlc_ctx_exists | gtlc_allow_wake, .writable = ~gtlc_ctx_exists,
           .name = "VLV_GTLC_WAKE_CTRL"});
    // Bits 5 and 7 (render and media wells) read 0: the wells are down
    // while nothing holds them.
    r.add({.offset = gtlc_pw_status, .reset = gtlc_wake_ack, .writable = 0, .w1c = gtlc_wake_err,
           .name = "VLV_GTLC_PW_STATUS"});
    r.add({.offset = gtlc_survivability, .writable = ~gfx_clock_on, .name = "VLV_GTLC_SURVIVABILITY_REG"});
    vlv_wake_ack_mirror_ = r.add_mirror(
        {.sources = {gtlc_wake_ctrl}, .mask = gtlc_allow_wake, .dests = {gtlc_pw_status}, .delay_ns = wake_ack_ns});
    vlv_gfx_clock_mirror_ = r.add_mirror({.sources = {gtlc_survivability}, .mask = gfx_clock_force,
                                          .dests = {gtlc_survivability}, .shift = 1, .delay_ns = gfx_clock_ns});
    for (auto [first, last] : gunit_storage)
        r.add_storage(first, last);
}

}  // namespace sim::gpu
