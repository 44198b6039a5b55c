// The driver descriptor, the start-up options and the module's entry.
#pragma once

#include <quarnevel/host.h>
#include <vantu/pci_ids.h>
#include <vantu/types.h>

namespace vmod {

struct drm_dev;
struct drm_gem_obj;

// The record through which the generic start-up learns about the driver.
struct zuv_driver_desc {
    const char* name;        // prefix of the start-up messages
    const char* banner;
    const char* log_prefix;  // names host threads; none keeps "zuv"
    u16 vendor;
    const u16* device_ids;
    s32 device_id_count;
    const pci_id_row* match_table;  // rows end at a vendor of 0
    void (*pre_init_hook)();
    void (*post_probe_hook)(drm_dev* dev);
};

inline constexpr usize zuv_mode_test_len = 32;
inline constexpr usize zuv_option_path_len = 256;

// What the command line asked for.
struct zuv_boot_options {
    char mode_test[zuv_mode_test_len];
    bool self_test;
    bool force;
    char firmware_folder[zuv_option_path_len];
    char log_file[zuv_option_path_len];
    s32 mode_width;
    s32 mode_height;
    s32 mode_refresh;
    s32 log_level;
    s32 enable_guc;  // the driver's enable_guc (the g option); 0 unless given
    const zuv_driver_desc* desc;
};

extern zuv_boot_options zuv_options;
extern u32 zuv515_debug;  // graphics-core debug categories (the d option)

// Hooks the driver fills after its probe and the desktop code reads.
using zuv_fb_pages_fn = int (*)(drm_gem_obj* obj, u32* pages, u32 count, u32* attributes);
using zuv_modeset_done_fn = void (*)(drm_dev* dev);
extern zuv_fb_pages_fn zuv_fb_pages_hook;
extern zuv_modeset_done_fn zuv_modeset_done_hook;

inline constexpr u32 zuv_load_reason = 1;

u32 zuv_driver_entry(const zuv_driver_desc* desc, u32 reason, const char* cmdline);
int zuv_driver_init();

// Parses a command line into options (later words override earlier ones).
void zuv_parse_cmdline(zuv_boot_options* opts, const char* cmdline);
// Whether the host's PCI list holds a device the descriptor supports.
bool zuv_gpu_present(const zuv_driver_desc* desc);

}  // namespace vmod

// The module's entry, called by the host's loader.
extern "C" vmod::u32 HOSTCALL module_entry(vmod::u32 reason, const char* cmdline);
