// What the driver knows about each supported GPU before touching it: the
// platform list, one constant description per product variant, and the
// per-device facts that probe adds to it.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct vyra_device;
struct drm_print_sink;

// Platform values, oldest first. 0 means "not yet set" and has no name.
enum intel_platform : u32 {
    INTEL_PLATFORM_UNINITIALIZED = 0,
    INTEL_I830,
    INTEL_I845G,
    INTEL_I85X,
    INTEL_I865G,
    INTEL_VYRAG,
    INTEL_VYRAGM,
    INTEL_I945G,
    INTEL_I945GM,
    INTEL_G33,
    INTEL_PINEVIEW,
    INTEL_I965G,
    INTEL_I965GM,
    INTEL_G45,
    INTEL_GM45,
    INTEL_IRONLAKE,
    INTEL_SANDYBRIDGE,
    INTEL_IVYBRIDGE,
    INTEL_VALLEYVIEW,
    INTEL_HASWELL,
    INTEL_BROADWELL,
    INTEL_CHERRYVIEW,
    INTEL_SKYLAKE,
    INTEL_BROXTON,
    INTEL_KABYLAKE,
    INTEL_GEMINILAKE,
    INTEL_COFFEELAKE,
    INTEL_COMETLAKE,
    INTEL_ICELAKE,
    INTEL_ELKHARTLAKE,
    INTEL_JASPERLAKE,
    INTEL_TIGERLAKE,
    INTEL_ROCKETLAKE,
    INTEL_DG1,
    INTEL_ALDERLAKE_S,
    INTEL_ALDERLAKE_P,
    INTEL_XEHPSDV,
    INTEL_DG2,
    INTEL_MAX_PLATFORMS,
};
static_assert(INTEL_ALDERLAKE_P == 35 && INTEL_DG2 == 37);

// Printable platform names by value; platform_names[0] is null.
extern const char* const platform_names[INTEL_MAX_PLATFORMS];

// The platform's name, or "<unknown>" (with a warning, once) for 0 and for
// values past the last platform.
const char* intel_platform_label(u32 platform);
// The same lookup under the name the host integration calls.
const char* vyra_platform_label(u32 platform);

// Kind of per-process GTT.
enum intel_ppgtt_type : u32 {
    INTEL_PPGTT_NONE = 0,
    INTEL_PPGTT_ALIASING = 1,  // graphics versions 6 and 7
    INTEL_PPGTT_FULL = 2,      // graphics version 8 on
};

enum pipe : s32 {
    INVALID_PIPE = -1,
    PIPE_A = 0,
    PIPE_B,
    PIPE_C,
    PIPE_D,
    VYRA_MAX_PIPES,
};

enum transcoder : s32 {
    INVALID_TRANSCODER = -1,
    TRANSCODER_A = 0,
    TRANSCODER_B,
    TRANSCODER_C,
    TRANSCODER_D,
    TRANSCODER_EDP,
    TRANSCODER_DSI_A,
    TRANSCODER_DSI_C,
    VYRA_MAX_TRANSCODERS,
};

// Checks a user LUT must pass before it reaches the hardware.
inline constexpr u32 intel_lut_equal_channels = 1u << 0;
inline constexpr u32 intel_lut_non_decreasing = 1u << 1;

// The flags of a record in declared order, for walks over all of them.
#define VYRA_GENERAL_FLAGS(f)                                                                                \
    f(is_mobile) f(is_lp) f(require_force_probe) f(is_dgfx) f(has_64bit_reloc) f(gpu_reset_clobbers_display) \
    f(has_reset_engine) f(has_global_mocs) f(has_gt_uc) f(has_l3_dpf) f(has_llc) f(has_logical_ring_contexts)  \
    f(has_logical_ring_elsq) f(has_mslices) f(has_pooled_eu) f(has_rc6) f(has_rc6p) f(has_rps)                 \
    f(has_runtime_pm) f(has_snoop) f(has_coherent_ggtt) f(unfenced_needs_alignment) f(hws_needs_physical)
#define VYRA_DISPLAY_FLAGS(f)                                                                             \
    f(cursor_needs_physical) f(has_cdclk_crawl) f(has_dmc) f(has_ddi) f(has_dp_mst) f(has_dsb) f(has_dsc) \
    f(has_fbc) f(has_fpga_dbg) f(has_gmch) f(has_hotplug) f(has_hti) f(has_ipc) f(has_modular_fia)        \
    f(has_overlay) f(has_psr) f(has_psr_hw_tracking) f(overlay_needs_physical) f(supports_tv)

// Static description of one product variant. The device keeps a private
// copy, which probe trims for what fuses switched off.
struct device_info_record {
    u8 graphics_ver;
    u8 graphics_rel;
    u8 media_ver;
    u8 media_rel;
    // Bit 0 render, 1 blitter, 2-9 video decode 0-7, 10-13 video enhance 0-3.
    u32 engine_mask;
    intel_platform platform;
    u32 dma_mask_size;  // bits
    intel_ppgtt_type ppgtt_type;
    u32 ppgtt_size;  // bits, 0 without a per-process GTT
    u32 page_sizes;  // mask of GTT page sizes in bytes
    u32 memory_regions;
    u32 display_mmio_offset;  // added to every display register
    u8 gt;                    // GT tier, 0 where the platform has only one
    u8 pipe_mask;
    u8 transcoder_mask;
    u8 abox_mask;

    u8 is_mobile : 1;
    u8 is_lp : 1;
    u8 require_force_probe : 1;
    u8 is_dgfx : 1;
    u8 has_64bit_reloc : 1;
    u8 gpu_reset_clobbers_display : 1;
    u8 has_reset_engine : 1;
    u8 has_global_mocs : 1;
    u8 has_gt_uc : 1;
    u8 has_l3_dpf : 1;
    u8 has_llc : 1;
    u8 has_logical_ring_contexts : 1;
    u8 has_logical_ring_elsq : 1;
    u8 has_mslices : 1;
    u8 has_pooled_eu : 1;
    u8 has_rc6 : 1;
    u8 has_rc6p : 1;
    u8 has_rps : 1;
    u8 has_runtime_pm : 1;
    u8 has_snoop : 1;
    u8 has_coherent_ggtt : 1;
    u8 unfenced_needs_alignment : 1;
    u8 hws_needs_physical : 1;

    struct {
        u8 ver;  // 0: no display
        u8 cursor_needs_physical : 1;
        u8 has_cdclk_crawl : 1;
        u8 has_dmc : 1;
        u8 has_ddi : 1;
        u8 has_dp_mst : 1;
        u8 has_dsb : 1;
        u8 has_dsc : 1;
        u8 has_fbc : 1;
        u8 has_fpga_dbg : 1;
        u8 has_gmch : 1;
        u8 has_hotplug : 1;
        u8 has_hti : 1;
        u8 has_ipc : 1;
        u8 has_modular_fia : 1;
        u8 has_overlay : 1;
        u8 has_psr : 1;
        u8 has_psr_hw_tracking : 1;
        u8 overlay_needs_physical : 1;
        u8 supports_tv : 1;
    } display;

    struct {
        u16 size;  // blocks, 0 before display version 9
        u8 slice_mask;
    } dbuf;

    // Register blocks by transcoder (pipe and transcoder registers) and by
    // pipe (cursor); 0 where the block does not exist. A register of unit x
    // is offsets[x] - offsets[A] + its unit-A address + display_mmio_offset.
    s32 pipe_offsets[VYRA_MAX_TRANSCODERS];
    s32 trans_offsets[VYRA_MAX_TRANSCODERS];
    s32 cursor_offsets[VYRA_MAX_PIPES];

    struct {
        u32 degamma_lut_size;  // entries, 0: none
        u32 gamma_lut_size;
        u32 degamma_lut_checks;  // intel_lut_* bits
        u32 gamma_lut_checks;
    } color;
};

// The product variants, newest first; the PCI id table points at them.
extern const device_info_record alderlake_p_info;
extern const device_info_record alderlake_s_info;
extern const device_info_record rocketlake_info;
extern const device_info_record tigerlake_info;
extern const device_info_record jasperlake_info;
extern const device_info_record elkhartlake_info;
extern const device_info_record icelake_info;
extern const device_info_record cometlake_gt2_info;
extern const device_info_record cometlake_gt1_info;
extern const device_info_record coffeelake_gt3_info;
extern const device_info_record coffeelake_gt2_info;
extern const device_info_record coffeelake_gt1_info;
extern const device_info_record kabylake_gt3_info;
extern const device_info_record kabylake_gt2_info;
extern const device_info_record kabylake_gt1_info;
extern const device_info_record geminilake_info;
extern const device_info_record broxton_info;
extern const device_info_record skylake_gt4_info;
extern const device_info_record skylake_gt3_info;
extern const device_info_record skylake_gt2_info;
extern const device_info_record skylake_gt1_info;
extern const device_info_record cherryview_info;
extern const device_info_record broadwell_gt3_info;
extern const device_info_record broadwell_gt3_one_vcs_info;
extern const device_info_record broadwell_gt2_info;
extern const device_info_record broadwell_gt1_info;
extern const device_info_record haswell_gt3_info;
extern const device_info_record haswell_gt2_info;
extern const device_info_record haswell_gt1_info;
extern const device_info_record valleyview_info;
extern const device_info_record ivybridge_no_display_info;
extern const device_info_record ivybridge_m_gt2_info;
extern const device_info_record ivybridge_m_gt1_info;
extern const device_info_record ivybridge_d_gt2_info;
extern const device_info_record ivybridge_d_gt1_info;
extern const device_info_record sandybridge_m_gt2_info;
extern const device_info_record sandybridge_m_gt1_info;
extern const device_info_record sandybridge_d_gt2_info;
extern const device_info_record sandybridge_d_gt1_info;
extern const device_info_record ironlake_m_info;
extern const device_info_record ironlake_d_info;
extern const device_info_record gm45_info;
extern const device_info_record g45_info;
extern const device_info_record i965gm_info;
extern const device_info_record i965g_info;
extern const device_info_record pineview_m_info;
extern const device_info_record pineview_d_info;
extern const device_info_record g33_info;
extern const device_info_record i945gm_info;
extern const device_info_record i945g_info;
extern const device_info_record vyragm_info;
extern const device_info_record vyrag_info;
extern const device_info_record i865g_info;
extern const device_info_record i85x_info;
extern const device_info_record i845g_info;
extern const device_info_record i830_info;

// Device ids that select a subplatform bit.
inline constexpr u32 INTEL_SUBPLATFORM_ULT = 0;    // from subplatform_ult_ids
inline constexpr u32 INTEL_SUBPLATFORM_ULX = 1;    // from subplatform_ulx_ids
inline constexpr u32 INTEL_SUBPLATFORM_PORTF = 0;  // from subplatform_portf_ids

inline constexpr usize subplatform_ult_id_count = 49;
inline constexpr usize subplatform_ulx_id_count = 15;
inline constexpr usize subplatform_portf_id_count = 13;
extern const u16 subplatform_ult_ids[subplatform_ult_id_count];
extern const u16 subplatform_ulx_ids[subplatform_ulx_id_count];
extern const u16 subplatform_portf_ids[subplatform_portf_id_count];

// Filled once during probe.
struct runtime_info_record {
    // Platform p owns bit (p % 30) + 2 of word p / 30; bits 0 and 1 of that
    // word are its subplatform bits.
    u32 platform_mask[2];
    u16 device_id;
    u8 num_sprites[VYRA_MAX_PIPES];
    u8 num_scalers[VYRA_MAX_PIPES];
    u32 rawclk_freq;  // kHz
    struct {
        u8 gt_step;  // 0: none
        u8 display_step;
    } step;
};

inline constexpr u32 intel_platforms_per_mask_word = 30;
inline constexpr u32 intel_subplatform_bits = 2;
inline constexpr u32 intel_subplatform_mask = (1u << intel_subplatform_bits) - 1;
static_assert(INTEL_MAX_PLATFORMS <= 2 * intel_platforms_per_mask_word, "platform_mask has two words");

constexpr u32 intel_platform_mask_word(intel_platform p)
{
    return p / intel_platforms_per_mask_word;
}

constexpr u32 intel_platform_mask_bit(intel_platform p)
{
    return 1u << (p % intel_platforms_per_mask_word + intel_subplatform_bits);
}

constexpr bool intel_is_platform(const runtime_info_record& rt, intel_platform p)
{
    return (rt.platform_mask[intel_platform_mask_word(p)] & intel_platform_mask_bit(p)) != 0;
}

constexpr bool intel_is_subplatform(const runtime_info_record& rt, intel_platform p, u32 subplatform)
{
    const u32 want = intel_platform_mask_bit(p) | (1u << subplatform);
    return (rt.platform_mask[intel_platform_mask_word(p)] & want) == want;
}

// The two subplatform bits of the word that holds platform p.
constexpr u32 intel_subplatform_of(const runtime_info_record& rt, intel_platform p)
{
    return rt.platform_mask[intel_platform_mask_word(p)] & intel_subplatform_mask;
}

// What the GT side tells user space it can do.
struct intel_driver_caps {
    u32 scheduler;
    bool has_logical_contexts;
};

// Probe, right after the record was copied and the device id stored: the
// platform bit and the subplatform bits.
void intel_device_info_set_subplatform(vyra_device* dev);
// Probe, once registers can be read: sprite and scaler counts, what fuses
// switched off, the raw clock; a device whose pipes are all gone continues
// without display.
void intel_device_info_finish_runtime(vyra_device* dev);

void intel_device_info_dump(const device_info_record* info, drm_print_sink* p);
void intel_runtime_info_dump(const runtime_info_record* rt, drm_print_sink* p);
void intel_driver_caps_dump(const intel_driver_caps* caps, drm_print_sink* p);

}  // namespace vmod
