// The GT's fuses and fixed information registers as the hardware reports
// them: which media engines are fused off, the slices, subslices and EUs
// left on, the command streamers' timestamp clock (crystal and divider),
// and the render context size of the older generations. The MOCS tables
// are plain storage. The engine masks are what the engine model runs.
#pragma once

#include "platform.h"
#include "regfile.h"

#include <optional>

namespace sim::gpu {

// A machine's fuse variant; unset values take the platform's usual part.
struct gt_fuse_config {
    u8 vdbox_disable = 0;            // video decode instances fused off
    u8 vebox_disable = 0;            // video enhancement instances fused off
    std::optional<u8> slices;        // slices on
    std::optional<u32> subslices;    // subslices on in each slice (dual-subslices from gen 12)
    std::optional<u16> eus;          // EUs on in each subslice (from gen 12 a bit per pair)
    std::optional<u32> crystal_khz;  // gen 11 on: 19200, 24000, 25000 or 38400
};

// The registers, by the hardware's names.
namespace reg {
constexpr u32 hsw_pavp_fuse1 = 0x911c;
constexpr u32 mirror_fuse3 = 0x9118;       // L3 bank / memory slice disables
constexpr u32 fuse2 = 0x9120;              // gen 8, 9: slice enable, subslice disable
constexpr u32 eu_disable0 = 0x9134;        // gen 8, 9: one per slice; gen 11 on: the only one
constexpr u32 slice_enable = 0x9138;       // gen 11 on
constexpr u32 subslice_fuse = 0x913c;      // gen 11: disable; gen 12: dual-subslice enable
constexpr u32 media_fuse = 0x9140;         // gen 11 on: VDBOX bits 7:0, VEBOX bits 19:16
constexpr u32 chv_fuse_gt = 0x182168;
constexpr u32 ctc_config = 0xa26c;         // gen 9 on: CTC source and gen 9 divider
constexpr u32 rpm_config0 = 0xd00;         // gen 10 on: crystal and divider
constexpr u32 cxt_size = 0x21a0;           // gen 4-6
constexpr u32 gen7_cxt_size = 0x21a8;
}  // namespace reg

// The media engines a part has after its fuses, a bit per instance: the
// platform's usual set less what the machine fuses off. The engine model
// runs exactly these.
struct media_engines {
    u8 vdbox;
    u8 vebox;
};
media_engines fused_media(const platform& p, const gt_fuse_config& c);

class gt_fuses {
public:
    gt_fuses(regfile& r, const platform& p, const gt_fuse_config& c);

    // Engines present after the fuses (bit per instance).
    u8 vdbox_mask() const { return vdbox_; }
    u8 vebox_mask() const { return vebox_; }

private:
    void build_media(regfile& r, const platform& p, const gt_fuse_config& c);
    void build_topology(regfile& r, const platform& p, const gt_fuse_config& c);
    void build_clocks(regfile& r, const platform& p, const gt_fuse_config& c);
    void build_context_size(regfile& r, const platform& p);
    void build_mocs(regfile& r, const platform& p);

    u8 vdbox_ = 0;
    u8 vebox_ = 0;
};

// The crystal code RPM_CONFIG0 reports for a frequency (none: not one the
// hardware has).
std::optional<u32> crystal_code(u32 khz);

}  // namespace sim::gpu
