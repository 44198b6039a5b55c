// The driver's per-device record and the tests every part of the driver
// makes on it: which platform, which graphics and display version.
#pragma once

#include "drivers/gpu/drm/vyra/display/intel_audio.h"
#include "drivers/gpu/drm/vyra/display/intel_bios.h"
#include "drivers/gpu/drm/vyra/display/intel_bw.h"
#include "drivers/gpu/drm/vyra/display/intel_cdclk.h"
#include "drivers/gpu/drm/vyra/display/intel_display_power.h"
#include "drivers/gpu/drm/vyra/display/intel_display_core.h"
#include "drivers/gpu/drm/vyra/display/intel_display_hooks.h"
#include "drivers/gpu/drm/vyra/display/intel_dmc.h"
#include "drivers/gpu/drm/vyra/display/intel_dpll_mgr.h"
#include "drivers/gpu/drm/vyra/display/intel_drrs.h"
#include "drivers/gpu/drm/vyra/display/intel_fbc.h"
#include "drivers/gpu/drm/vyra/display/intel_hotplug.h"
#include "drivers/gpu/drm/vyra/display/intel_opregion.h"
#include "drivers/gpu/drm/vyra/display/intel_wm_types.h"
#include "drivers/gpu/drm/vyra/gt/intel_ggtt.h"
#include "drivers/gpu/drm/vyra/gt/intel_gt_types.h"
#include "drivers/gpu/drm/vyra/intel_device_info.h"
#include "drivers/gpu/drm/vyra/intel_dram.h"
#include "drivers/gpu/drm/vyra/intel_pch.h"
#include "drivers/gpu/drm/vyra/intel_runtime_pm.h"
#include "drivers/gpu/drm/vyra/intel_wopcm.h"
#include "drivers/gpu/drm/vyra/intel_uncore.h"
#include "drivers/gpu/drm/vyra/vyra_gem_mm.h"
#include "drivers/gpu/drm/vyra/vyra_irq.h"
#include "drivers/gpu/drm/vyra/vyra_params.h"
#include "drivers/gpu/drm/vyra/vyra_perf_types.h"
#include "drivers/gpu/drm/vyra/vyra_vgpu.h"

#include <drm/drm_device.h>
#include <drm/ttm/ttm_device.h>
#include <vantu/ioport.h>
#include <vantu/list.h>
#include <vantu/llist.h>
#include <vantu/mutex.h>
#include <vantu/printk.h>
#include <vantu/rbtree.h>
#include <vantu/wait.h>

namespace vmod {

struct vlv_s0ix_save;
struct zuv_pci_dev;

struct vyra_device {
    drm_dev drm;  // first: a pointer to either is a pointer to both
    zuv_pci_dev* pdev;
    vyra_param_block params;  // the device's own copy
    device_info_record __info;
    runtime_info_record __runtime;
    intel_driver_caps caps;
    intel_pch pch_type;
    u16 pch_id;
    bool vgpu_active;  // running under a hypervisor's mediated GPU
    intel_uncore_unit uncore;
    uncore_mmio_debug mmio_debug;
    runtime_pm_record runtime_pm;
    mutex sb_lock;  // the sideband channels and the pcode mailbox
    intel_dram_info dram_info;
    u32 edram_mb;
    // Display power: domain use counts and the power wells; the DMC
    // firmware with the allowed, target and current DC states; the DBUF
    // slices last powered.
    vmod::power_domains power_domains;
    intel_dmc dmc;
    u8 powered_dbuf_slices;

    // Display core: the per-platform display hooks (filled once at load)
    // and the display's own device-wide records.
    intel_display_hook_table display;
    intel_display_core display_core;
    // Frame-buffer compression, refresh-rate switching of eDP panels and
    // the video overlay (null where there is none).
    intel_fbc_state fbc;
    intel_drrs_state drrs;
    struct video_overlay* overlay;
    // Display clocks: the CD clock (what the hardware runs, the frequency
    // table, the global state object) and the device's highest CD clock and
    // dot clock (kHz); the watermarks' isochronous priority control.
    intel_cdclk_device_state cdclk;
    u32 max_cdclk_khz;
    u32 max_dotclock_khz;
    bool ipc_on;
    // GMBUS: serialises every use of the GMBUS engine and the GPIO pins (set
    // up with the GMBUS adapters); a CD clock change holds it too.
    mutex gmbus_mutex;
    // The GMBUS adapters, indexed by pin (an array of GMBUS_NUM_PINS, null
    // before they are created) and the GMBUS/GPIO register base.
    struct gmbus_adapter* gmbus;
    u32 gmbus_gpio_base;
    // Panel power sequencers: their register base (chosen at display
    // initialisation) and the mutex of the PPS lock.
    u32 pps_register_base;
    mutex pps_mutex;

    // Display PLLs: the shared pool; the HASWELL PLL ids whose reference
    // is the PCH spread clock (kept by the PCH reference clock set-up).
    intel_dpll_pool dpll;
    u8 pch_ssc_use;
    // CHERRYVIEW: the DPLL_MD value last written for each pipe (pipe C's
    // goes through pipe B's register); the value last written to the DPIO
    // PHY control register.
    u32 chv_pipe_dpll_md[3];
    u32 chv_phy_control;
    // CHERRYVIEW: per PHY, reset by the driver so that its whole status is
    // checked. BROXTON/GEMINILAKE: the rcomp PHY's calibration code.
    bool chv_phy_assert[2];
    u8 bxt_phy_grc_code;
    // Type-C PHYs: one window select serves the DKL PHYs of four ports, so
    // every select and the accesses behind it run under this lock
    // (intel_dkl_phy.h).
    [[no_unique_address]] spinlock dkl_phy_lock;

    // Interrupts: the family's operations, the software copies of the
    // masks, the on/off state (vyra_irq.h). Hot-plug detection's state; the
    // queue on which GMBUS and DP AUX transfers sleep, woken by the top
    // halves.
    vyra_irq_state irq;
    hotplug_state hotplug;
    waitq_head gmbus_wait_queue;

    // The firmware's tables: the ACPI OpRegion and what the VBT gave.
    acpi_opregion_state opregion;
    parsed_vbt vbt;

    // GPU memory: the regions, the shrinker's lists and the object free
    // list; the TTM device of TTM-managed regions; the driver's work queue
    // ("vyra"); the device quirks (QUIRK_*).
    vyra_gem_mm_state mm;
    ttm_dev bdev;
    workqueue* wq;
    u32 quirks;
    // The firmware set up tiled scan-out: keep its swizzle setting.
    bool preserve_bios_swizzle;
    // The microcontrollers' WOPCM and the GuC's part of it.
    wopcm_layout wopcm;

    // A hypervisor's mediated GPU: its capabilities and the balloon of the
    // other guests' GTT ranges (set when `vgpu_active`).
    vyra_vgpu_state vgpu;

    // Driver load: the DisplayPort work queue ("vyra-dp"; `wq` is the
    // driver's "vyra"), the host bridge at 0000:00:00.0, the MCHBAR window
    // and whether this load enabled it, the pre-production flag, and
    // whether the load completed (the final release then undoes it).
    workqueue* dp_work_queue;
    zuv_pci_dev* host_bridge;
    io_resource mch_res;
    bool mchbar_enabled_here;
    bool preproduction;
    bool release_armed;

    // The global GTT: the address space every engine, the display and the
    // aperture share.
    gpu_ggtt ggtt;

    // The GT: engines, their power, reset and microcontrollers.
    vyra_gt gt;
    // Engines as clients see them: those awaiting registration (a
    // lock-free list), then the search tree by user class and instance.
    llist_list uabi_pending;
    rb_tree_root uabi_engines;
    // Every GEM context of the device (interrupt-off lock).
    list_head gem_contexts;
    // GPU resets: full resets attempted, and single-engine resets per
    // user-visible engine class.
    struct {
        u32 full_reset_count;
        u32 engine_reset_count[4];
    } gpu_error;
    // The GT's workaround list, built at load.
    wa_list gt_wa_list;

    // Power management (vyra_pm.h): VALLEYVIEW's save area of the G-unit
    // registers its low-power state loses (vlv_suspend.h; null elsewhere),
    // and the system suspends gone through.
    vlv_s0ix_save* vlv_s0ix_state;
    u32 suspend_count;
    // Set from the end of a system suspend (or hibernation freeze) to the
    // start of its resume: display power going off then must not restart
    // hotplug polling.
    bool system_suspended;
    // The display registers a suspend loses (vyra_utils.h): the GMCH
    // arbitration register, the GMBUS clock word of configuration space and
    // the scratch registers.
    struct {
        u32 dsparb;
        u16 gcdgmbus;
        u32 swf0[16];
        u32 swf1[16];
        u32 swf3[3];
    } saved_display_regs;

    // Watermarks (display version 9 on): the level latencies (us), the SAGV
    // state (SAGV_STATE_*) and the time memory blocks while SAGV switches
    // points (us, 0 unknown); the DBUF global state object; the memory
    // bandwidth groups and state object.
    u16 plane_latency[8];
    // The older families: level latencies of the PCH platforms (level 0 in
    // 0.1 us, higher levels in 0.5 us; VALLEYVIEW/CHERRYVIEW and G4X keep
    // theirs, in us, in primary_latency), the highest level VALLEYVIEW/
    // CHERRYVIEW and G4X use, and the memory and bus frequencies (MHz, 0
    // unknown) and memory kind of PINEVIEW and IRONLAKE.
    u16 primary_latency[5];
    u16 sprite_latency[5];
    u16 cursor_latency[5];
    u8 vlv_g4x_max_level;
    u32 fsb_mhz;
    u32 mem_mhz;
    u32 ddr3_memory;
    u32 sagv_state;
    u32 sagv_block_us;
    struct {
        intel_global_object obj;
    } dbuf;
    // Serialises the watermark programming of the families before display
    // version 9 and the GMCH self-refresh switch.
    // The register images last written by the families that keep one.
    struct {
        mutex wm_mutex;
        ilk_wm_values ilk_hw;
        vlv_wm_values vlv_hw;
        g4x_wm_values g4x_hw;
    } wm;
    intel_bw_device_state bw;
    // Panel backlights: every backlight change and register access.
    mutex backlight_lock;
    // Display audio (intel_audio.h).
    intel_audio_state audio;
    // The OA unit (vyra_perf.h); zero until probe sets it up.
    vyra_perf_unit perf;
};

inline constexpr u32 SAGV_STATE_UNKNOWN = 0;
inline constexpr u32 SAGV_STATE_DISABLED = 1;
inline constexpr u32 SAGV_STATE_ENABLED = 2;
inline constexpr u32 SAGV_STATE_NOT_CONTROLLED = 3;

// LVDS spread spectrum must not be used.
inline constexpr u32 QUIRK_LVDS_SSC_DISABLE = 1u << 1;
// The panel's brightness is inverted (active-low PWM).
inline constexpr u32 QUIRK_INVERT_BRIGHTNESS = 1u << 2;
// The panel has a backlight although the VBT says none.
inline constexpr u32 QUIRK_BACKLIGHT_PRESENT = 1u << 3;
// Keep the pages of swizzled tiled objects pinned.
inline constexpr u32 QUIRK_PIN_SWIZZLED_PAGES = 1u << 5;
// The panel needs a longer power-cycle (T12) delay than its VBT says.
inline constexpr u32 QUIRK_INCREASE_T12_DELAY = 1u << 6;
// HDMI sinks need the DDI off longer before it comes back.
inline constexpr u32 QUIRK_INCREASE_DDI_DISABLED_TIME = 1u << 7;
// The panel power sequencer must not switch the backlight's power.
inline constexpr u32 QUIRK_NO_PPS_BACKLIGHT_POWER_HOOK = 1u << 8;

inline vyra_device* to_vyra_device(drm_dev* drm) { return container_of(drm, &vyra_device::drm); }

inline const device_info_record* INTEL_INFO(const vyra_device* dev) { return &dev->__info; }
inline const runtime_info_record* RUNTIME_INFO(const vyra_device* dev) { return &dev->__runtime; }
inline u32 GRAPHICS_VER(const vyra_device* dev) { return dev->__info.graphics_ver; }
// Version and release in one number: 12.50 is 12 * 256 + 50.
inline u32 GRAPHICS_VER_FULL(const vyra_device* dev) { return dev->__info.graphics_ver << 8 | dev->__info.graphics_rel; }
inline constexpr u32 IP_VER(u32 ver, u32 rel) { return ver << 8 | rel; }
inline u32 DISPLAY_VER(const vyra_device* dev) { return dev->__info.display.ver; }
inline bool HAS_DISPLAY(const vyra_device* dev) { return dev->__info.pipe_mask != 0; }
inline bool IS_PLATFORM(const vyra_device* dev, intel_platform p) { return intel_is_platform(dev->__runtime, p); }
inline bool IS_SUBPLATFORM(const vyra_device* dev, intel_platform p, u32 s)
{
    return intel_is_subplatform(dev->__runtime, p, s);
}
inline bool IS_G4X(const vyra_device* dev) { return IS_PLATFORM(dev, INTEL_G45) || IS_PLATFORM(dev, INTEL_GM45); }
inline bool IS_VLV_OR_CHV(const vyra_device* dev)
{
    return IS_PLATFORM(dev, INTEL_VALLEYVIEW) || IS_PLATFORM(dev, INTEL_CHERRYVIEW);
}

// Whether the device is a hypervisor's mediated GPU.
bool vyra_running_as_vgpu(const vyra_device* dev);

// The device's driver label and name, as device messages lead with them.
const char* vyra_dev_label(const vyra_device* dev);
const char* vyra_dev_name(const vyra_device* dev);

// A warning led by the device's label and name.
void vyra_dev_warn(const vyra_device* dev, const char* file, int line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

}  // namespace vmod

// Warns "<label> <name>: <text>" when cond holds; the value of cond.
#define vyra_warn_on(dev, cond, text)                                          \
    ({                                                                          \
        bool vyra_cond_ = !!(cond);                                             \
        if (__builtin_expect(vyra_cond_, 0))                                    \
            ::vmod::vyra_dev_warn((dev), VMOD_FILE_LABEL, __LINE__, "%s\n", text); \
        vyra_cond_;                                                             \
    })
// The same, once per call site for the life of the module.
#define vyra_warn_on_once(dev, cond, text)                                     \
    ({                                                                          \
        static bool vyra_warned_;                                               \
        bool vyra_cond_ = !!(cond);                                             \
        if (__builtin_expect(vyra_cond_ && !vyra_warned_, 0)) {                 \
            vyra_warned_ = true;                                                \
            ::vmod::vyra_dev_warn((dev), VMOD_FILE_LABEL, __LINE__, "%s\n", text); \
        }                                                                       \
        vyra_cond_;                                                             \
    })
// A value a switch has no case for: warns and goes on.
#define VYRA_MISSING_CASE(text, value) \
    WARN(true, "Missing case (%s == %ld)\n", text, static_cast<long>(value))
