// The module's entry: the load reason, the command line, the GPU match, the
// start-up sequence on a fresh stack and the "DISPLAY" service.
#include <vyra515/zuv_driver.h>

#include <runtime/printk_file.h>
#include <vantu/cpu.h>
#include <vantu/errno.h>
#include <vantu/pci.h>
#include <vantu/printk.h>
#include <vantu/sprintf.h>
#include <vantu/string.h>
#include <vantu/firmware.h>
#include <vantu/fpu.h>
#include <vantu/kthread.h>
#include <vantu/runtime.h>
#include <drm/drm_drv.h>
#include <vyra515/zuv_desktop.h>
#include <vyra515/zuv_initcalls.h>
#include <vyra515/zuv_selftest.h>
#include <vyra515/zuv_service.h>

namespace vmod {

// These values hold for a start without a command line. A log level of 6 stays unless the v option
// replaces it, and desc is null until zuv_driver_entry stores the descriptor.
zuv_boot_options zuv_options = {.mode_test = {}, .self_test = false, .force = false, .firmware_folder = {},
                                .log_file = {}, .mode_width = 0, .mode_height = 0, .mode_refresh = 0,
                                .log_level = 6, .enable_guc = 0, .desc = nullptr};
u32 zuv515_debug;
zuv_fb_pages_fn zuv_fb_pages_hook;
zuv_modeset_done_fn zuv_modeset_done_hook;

namespace {

constexpr usize word_max = 255;

// The command line's numbers are lenient: digits up to the first character
// that is not one; no digits give 0.
void parse_mode(zuv_boot_options* opts, const char* text)
{
    // Takes "1920x1080@60" or "1920x1080x60" as 1920, 1080 and 60. "1920@60" sets width and
    // refresh only. A part that is absent keeps the value an earlier word gave it, since nothing
    // is reset here.
    char* p;
    opts->mode_width = static_cast<s32>(simple_parse_ulong(text, &p, 10));
    if (*p == 'x') {
        opts->mode_height = static_cast<s32>(simple_parse_ulong(p + 1, &p, 10));
        if (*p == 'x' || *p == '@')
            opts->mode_refresh = static_cast<s32>(simple_parse_ulong(p + 1, &p, 10));
    } else if (*p == '@') {
        opts->mode_refresh = static_cast<s32>(simple_parse_ulong(p + 1, &p, 10));
    }
}

// Handles one word; text without a leading dash is ignored. The long names must be compared before
// the single-letter switch: there "-force" would count as the f option and set the firmware folder
// to "orce", and "-modetest" would land in the m option.
void parse_word(zuv_boot_options* opts, const char* w)
{
    if (w[0] != '-')
        return;
    if (strcmp(w, "-force") == 0) {
        opts->force = true;
        return;
    }
    if (strcmp(w, "-selftest") == 0) {
        opts->self_test = true;
        return;
    }
    // The size follows without a space: "-modetest1280x720" stores "1280x720". A bare "-modetest"
    // stores an empty string, which zuv_driver_init treats as no test wanted.
    if (strncmp(w, "-modetest", 9) == 0) {
        string_copy_bounded(opts->mode_test, w + 9, sizeof opts->mode_test);
        return;
    }
    // For a lone "-", w[1] is already the terminator, so value stops there instead of pointing
    // past the end of the word.
    const char* value = w[1] ? w + 2 : w + 1;
    switch (w[1]) {
    case 'd':
        // This number is read as hexadecimal, unlike the other options: "-d10" sets 16.
        zuv515_debug = static_cast<u32>(simple_parse_ulong(value, nullptr, 16));
        break;
    case 'f':
        string_copy_bounded(opts->firmware_folder, value, sizeof opts->firmware_folder);
        break;
    case 'l':
        string_copy_bounded(opts->log_file, value, sizeof opts->log_file);
        break;
    case 'm':
        parse_mode(opts, value);
        break;
    case 'v':
        opts->log_level = static_cast<s32>(simple_parse_long(value, nullptr, 10));
        break;
    case 'g':
        opts->enable_guc = static_cast<s32>(simple_parse_long(value, nullptr, 10));
        break;
    default:
        break;
    }
}

// The walk relies on the closing row with vendor 0. A row whose device is pci_any_id accepts every
// device of its vendor.
bool table_matches(const pci_id_row* table, u16 vendor, u16 device)
{
    for (const pci_id_row* row = table; row->vendor; row++)
        if (row->vendor == vendor && (row->device == pci_any_id || row->device == device))
            return true;
    return false;
}

s32 run_driver_init(void*) { return zuv_driver_init(); }

}  // namespace

void zuv_parse_cmdline(zuv_boot_options* opts, const char* cmdline)
{
    char word[word_max + 1];
    const char* p = cmdline;
    while (*p) {
        if (*p == ' ') {
            p++;
            continue;
        }
        // A word longer than 255 characters counts as pieces of 255.
        usize n = 0;
        while (p[n] && p[n] != ' ' && n < word_max)
            n++;
        // The copy is needed because parse_word expects a terminated string. When a long word is
        // split, the next piece is parsed as a word of its own, so it is dropped unless it happens
        // to start with a dash.
        memcpy(word, p, n);
        word[n] = 0;
        p += n;
        parse_word(opts, word);
    }
}

bool zuv_gpu_present(const zuv_driver_desc* desc)
{
    host_pci_entry* head = GetPCIList();
    if (!head)
        return false;
    u32 seen = 0;
    for (host_pci_entry* e = host_pci_step(head, head, &seen); e; e = host_pci_step(head, e, &seen)) {
        if (host_pci_vendor(e) != desc->vendor)
            continue;
        u16 device = host_pci_device(e);
        // The match table takes precedence and the device id list is consulted only without one.
        // In both cases a device that does not match lets the search go on to the next entry of
        // the vendor.
        if (desc->match_table) {
            if (table_matches(desc->match_table, desc->vendor, device))
                return true;
        } else if (desc->device_ids && desc->device_id_count > 0) {
            for (s32 i = 0; i < desc->device_id_count; i++)
                if (desc->device_ids[i] == device)
                    return true;
        } else {
            // The element decides alone: the first of the vendor ends the search.
            return host_pci_base_class(e) == pci_base_class_display;
        }
    }
    return false;
}

u32 zuv_driver_entry(const zuv_driver_desc* desc, u32 reason, const char* cmdline)
{
    if (reason != zuv_load_reason)
        return 0;
    if (GetService("DISPLAY"))
        return 0;  // another display driver runs

    // Must be set before the start-up runs: zuv_driver_init takes no arguments and reads the
    // descriptor from zuv_options.
    zuv_options.desc = desc;
    string_copy_bounded(zuv_log_prefix, desc->log_prefix ? desc->log_prefix : "zuv", sizeof zuv_log_prefix);

    if (cmdline && cmdline[0])
        zuv_parse_cmdline(&zuv_options, cmdline);

    // The force option only skips this early check. zuv_driver_init still returns -ENODEV if no
    // display device has driver data after the init calls.
    if (!zuv_gpu_present(desc) && !zuv_options.force) {
        // The log does not run yet: straight to the board.
        char msg[96];
        str_printf(msg, sizeof msg, "%s: no supported GPU\n", desc->name);
        SysMsgBoardStr(msg);
        return 0;
    }

    int r = zuv_run_on_big_stack(run_driver_init, nullptr);
    zuv_log_end_startup();
    if (r)
        zuv_printk(KERN_ERR "%s: init failed (%d), driver stays idle\n", desc->name, r);

    // Registered also after a failure: the service then refuses every request.
    return RegService("DISPLAY", zuv_display_service_entry);
}

// Brings the driver up in a fixed order: runtime and log, parked desktop, init calls, search for
// the device, takeover. A failure after parking hands the screen back through kd_restore_desktop
// before the error is returned.
int zuv_driver_init()
{
    const zuv_driver_desc* desc = zuv_options.desc;

    int r = zuv_runtime_init(zuv_options.log_file);
    if (r) {
        // The log depends on the runtime that has just failed, so this message goes to the board
        // directly.
        SysMsgBoardStr("zuv515: runtime init failed\n");
        return r;
    }
    zuv_log_set_level(zuv_options.log_level);
    if (zuv_options.firmware_folder[0])
        zuv_firmware_set_folder(zuv_options.firmware_folder);

    zuv_printk(KERN_INFO "%s (%s), built %s %s\n", desc->name, desc->banner, __DATE__, __TIME__);

    if (zuv_options.self_test)
        zuv_selftest_run();

    if (desc->pre_init_hook)
        desc->pre_init_hook();

    // Comes before the init calls because the host's screen has to be parked while the driver
    // starts. A failure is only a warning and start-up continues.
    r = kd_park_desktop();
    if (r)
        zuv_printk(KERN_WARNING "%s: cannot park the desktop (%d)\n", desc->name, r);

    kernel_fpu_enter();
    // A failing call does not stop the ones after it. Its result is logged, and whether a GPU came
    // up is decided below from the devices themselves.
    for (const zuv_initcall& call : zuv_initcall_table) {
        int ret = call();
        if (ret)
            zuv_printk(KERN_INFO "%s: initcall %px returned %d\n", desc->name, reinterpret_cast<void*>(call), ret);
    }
    kernel_fpu_leave();

    drm_dev* dev = nullptr;
    // Each step resumes the search after pdev. A device of the vendor counts only if it is of the
    // display class and has driver data; the first such device becomes the desktop's.
    for (zuv_pci_dev* pdev = pci_dev_find_by_id(desc->vendor, pci_any_id, nullptr); pdev;
         pdev = pci_dev_find_by_id(desc->vendor, pci_any_id, pdev)) {
        if ((pdev->class_code & pci_class_display_mask) == pci_class_display && pci_get_drvdata(pdev)) {
            dev = static_cast<drm_dev*>(pci_get_drvdata(pdev));
            break;
        }
    }
    if (!dev) {
        zuv_printk(KERN_INFO "%s: no supported GPU initialised\n", desc->name);
        kd_restore_desktop();
        return -ENODEV;
    }

    zuv_printk(KERN_INFO "%s: %s ready\n", desc->name, zuv_drm_driver_name(dev));

    // Runs before the takeover because this is where a driver can fill the hooks, such as
    // zuv_fb_pages_hook, that the desktop code reads.
    if (desc->post_probe_hook)
        desc->post_probe_hook(dev);

    r = kd_takeover(dev);
    if (r) {
        kd_restore_desktop();
        return r;
    }

    // "1280x720" becomes kd_mode_test(1280, 720, 0), with any refresh rate accepted. The result is
    // only logged, so a failed test still leaves start-up successful.
    if (zuv_options.mode_test[0]) {
        char* p;
        s32 width = static_cast<s32>(simple_parse_ulong(zuv_options.mode_test, &p, 10));
        s32 height = 0;
        if (*p == 'x')
            height = static_cast<s32>(simple_parse_ulong(p + 1, nullptr, 10));
        int result = kd_mode_test(width, height, 0);
        zuv_printk(KERN_INFO "%s: mode test %dx%d: %d\n", desc->name, width, height, result);
    }
    return 0;
}

}  // namespace vmod
