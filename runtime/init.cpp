// The runtime start-up and the scan that builds the PCI view from the
// host's device list.
#include <vantu/runtime.h>

#include <runtime/printk_file.h>
#include <vantu/acpi.h>
#include <vantu/cpuinfo.h>
#include <vantu/errno.h>
#include <vantu/kthread.h>
#include <vantu/mm.h>
#include <vantu/pci.h>
#include <vantu/printk.h>
#include <vantu/radix-tree.h>
#include <vantu/sched.h>
#include <vantu/srcu.h>
#include <vantu/tasklet.h>
#include <vantu/timer.h>
#include <vantu/wait.h>
#include <vantu/workqueue.h>

#include <quarnevel/host.h>

namespace vmod {

namespace {

constexpr u32 class_code_mask = 0xffffff;
constexpr u32 subclass_shift = 8;

bool is_pci_bridge(u32 class_code) { return (class_code & class_code_mask) >> subclass_shift == pci_class_bridge_pci; }

bool is_display_or_isa(u32 class_code)
{
    return (class_code & pci_class_display_mask) == pci_class_display ||
           (class_code & class_code_mask) >> subclass_shift == pci_class_bridge_isa;
}

// One pass over the host's list: a record for every entry the filter takes
// that is not known yet; the count of records made.
int scan_pass(host_pci_entry* head, bool (*wanted)(u32 class_code))
{
    int made = 0;
    u32 seen = 0;
    for (host_pci_entry* e = host_pci_step(head, head, &seen); e; e = host_pci_step(head, e, &seen)) {
        if (!wanted(e->class_code) || pci_dev_lookup(e->bus, e->devfn))
            continue;
        if (zuv_pci_dev_create(e->bus, e->devfn))
            made++;
    }
    return made;
}

void start_log_thread()
{
    zuv_task* klog = kthread_spawn(zuv_log_thread, nullptr, -1, "klog");
    if (!IS_ERR(klog))
        wake_task(klog);
}

}  // namespace

int zuv_pci_scan()
{
    int made = 0;
    if (host_pci_entry* head = GetPCIList()) {
        // Bridges first, so that a device behind one finds its bus already
        // hanging from it.
        made = scan_pass(head, is_pci_bridge);
        made += scan_pass(head, is_display_or_isa);
    }
    zuv_printk(KERN_INFO "zuv515: %d PCI devices\n", made);
    return made;
}

bool zuv_static_keys_ready;

int zuv_runtime_init(const char* log_file_path)
{
    zuv_static_keys_ready = true;
    if (log_file_path && log_file_path[0])
        zuv_log_open_file(log_file_path);
    zuv_cpu_identify();

    int err = zuv_mm_init();
    if (err)
        return err;
    if (zuv_log_file_is_open())
        start_log_thread();

    radix_tree_setup();
    bit_wait_table_init();

    err = zuv_time_init();
    if (err)
        return err;
    err = workqueue_init_system();
    if (err)
        return err;

    srcu_start();
    err = zuv_softirq_start();
    if (err)
        return err;

    // What these find changes the view, never the result.
    zuv_pci_scan();
    zuv_acpi_vfct_search();
    return 0;
}

}  // namespace vmod
