// Small services of the one-processor runtime, and the services answered
// with a fixed result, grouped by the area their callers come from.
#include <vantu/shims.h>

#include <vantu/cpu.h>
#include <vantu/errno.h>
#include <vantu/jiffies.h>
#include <vantu/sched.h>
#include <vantu/slab.h>

namespace vmod {

namespace {

constexpr u32 ticks_per_second = zuv_hz;
constexpr int only_cpu = 0;
constexpr int orientation_unknown = -1;

}  // namespace

// ---------------------------------------------------------------------------
// Small services.

// Tick counts wrap, and so may the rounding: the result is compared with
// the wrap-safe tests like any other tick value.
u32 ticks_round_up_second(u32 ticks)
{
    // An exact multiple comes back unchanged. With 1000 ticks to the second, 2300 leaves a rest of
    // 300 and gains 700 to become 3000.
    u32 rest = ticks % ticks_per_second;
    return rest ? ticks + (ticks_per_second - rest) : ticks;
}

// Stretches a delay so that it ends on a whole second of the tick counter. At 1000 ticks to the
// second, with now at 700 and a delay of 500, the sum 1200 rounds to 2000 and the result is 1300.
u32 zuv_ticks_round_up_second(u32 delay)
{
    // Read once: the same value is added and then taken off, so a tick arriving in between cannot
    // shift the result, and unsigned arithmetic cancels a wrap of the sum.
    u32 now = zuv_jiffies;
    return ticks_round_up_second(delay + now) - now;
}

// With one processor this is a direct call: fn has finished on return, so wait changes nothing.
void run_on_each_cpu_cond(bool (*cond)(int cpu, void* data), void (*fn)(void* data), void* data, bool wait,
                          const cpu_mask* mask)
{
    (void)wait;
    // The shift binds tighter than the bitwise and, so this tests bit 0 of the first word. A null
    // mask sets no restriction.
    if (mask && !(mask->bits[0] & 1ul << only_cpu))
        return;
    // Asked before the section is entered, so cond runs outside it and fn inside; a null cond
    // counts as consent.
    if (cond && !cond(only_cpu, data))
        return;
    irq_lock_guard irq;
    fn(data);
}

// The caller must hold the section. It is given up and retaken here, so whatever was read under it
// before the call may be stale and needs reading again. The result is 1 on every call.
int irq_section_break()
{
    zuv_irq_unlock();
    zuv_resched_point();
    zuv_irq_lock();
    return 1;
}

// One processor needs one copy, so this is a plain zeroed heap block and the pointer is used as it
// is. The alignment is the one kmalloc gives.
void* percpu_zalloc(usize size, usize align)
{
    (void)align;
    return kmalloc(size, ALLOC_KERNEL | ALLOC_ZERO);
}

void percpu_free(void* p) { kfree(p); }

// ---------------------------------------------------------------------------
// uevents.

int uevent_send_stub(zuv_kobject*, int, char**) { return 0; }
int uevent_modalias_stub(const zuv_device*, void*) { return 0; }
int uevent_plain_stub(zuv_kobject*, int) { return 0; }

// ---------------------------------------------------------------------------
// Devices.

int device_children_walk_stub(zuv_device*, void*, int (*)(zuv_device*, void*)) { return 0; }
void device_node_release_nop(void*) {}
device_link* device_link_add(zuv_device*, zuv_device*, u32) { return nullptr; }
void device_link_del_nop(device_link*) {}
// The output word is left untouched, so a caller's default has to be in place before the call.
int device_property_read_u32_stub(const zuv_device*, const char*, u32*) { return -EINVAL; }

// ---------------------------------------------------------------------------
// Buses.

int bus_register_nop(zuv_bus_type*) { return 0; }
void bus_unregister_nop(zuv_bus_type*) {}
// No callback runs, and the 0 reads like a walk that no callback stopped.
int bus_drivers_walk_stub(zuv_bus_type*, zuv_device_driver*, void*, int (*)(zuv_device_driver*, void*)) { return 0; }
int bus_devices_walk_stub(zuv_bus_type*, zuv_device*, void*, int (*)(zuv_device*, void*)) { return 0; }
zuv_device* bus_device_find_stub(zuv_bus_type*, zuv_device*, const void*, int (*)(zuv_device*, const void*))
{
    return nullptr;
}
int pci_bus_match_stub(zuv_device*, zuv_device_driver*) { return 0; }

// ---------------------------------------------------------------------------
// Drivers.

int driver_register_nop(zuv_device_driver*) { return 0; }
void driver_unregister_nop(zuv_device_driver*) {}
void platform_device_unregister_nop(platform_device*) {}

// ---------------------------------------------------------------------------
// The I2C core.

void* i2c_client_fwnode_stub(const zuv_device*) { return nullptr; }
int i2c_client_irq_query_stub(const void*, u32) { return 0; }
int i2c_client_register_step_stub(zuv_device*, const void*) { return 0; }
void i2c_adapter_remove_step_nop(zuv_device*) {}

// ---------------------------------------------------------------------------
// Components, classes and sysfs.

int component_add_stub(zuv_device*, const component_ops*) { return 0; }
void component_remove_nop(zuv_device*, const component_ops*) {}

int class_file_create_stub(zuv_class*, const class_attribute*) { return 0; }
void class_file_remove_nop(zuv_class*, const class_attribute*) {}

int sysfs_bin_create_stub(zuv_kobject*, const bin_attribute*) { return 0; }
void sysfs_bin_remove_nop(zuv_kobject*, const bin_attribute*) {}
s32 sysfs_attr_show_stub(zuv_device*, device_attribute*, char*) { return 0; }
// Fits zuv_taint_stub, which drops the flag it is given: none is recorded, so none reads as set.
int taint_test_stub(u32) { return 0; }

// ---------------------------------------------------------------------------
// The graphics core.

int chrdev_register_stub(u32, const char*, const void*) { return 0; }
void chrdev_unregister_nop(u32, const char*) {}
int panel_orientation_quirk_lookup(int, int) { return orientation_unknown; }

// ---------------------------------------------------------------------------
// Debug files.

void seq_print_nop(seq_file*, const char*, ...) {}
void seq_put_nop(seq_file*, char) {}
int debugfs_open_stub(zuv_inode*, zuv_file*) { return -ENODEV; }
int debugfs_attr_open_stub(zuv_inode*, zuv_file*) { return -ENODEV; }
s32 debugfs_attr_read_stub(zuv_file*, char*, usize, s64*) { return -ENODEV; }
s32 debugfs_attr_write_stub(zuv_file*, const char*, usize, s64*) { return -ENODEV; }
s64 debugfs_attr_seek_stub(zuv_file*, s64, int) { return -ESPIPE; }
int debugfs_attr_release_stub(zuv_inode*, zuv_file*) { return 0; }

// ---------------------------------------------------------------------------
// Relay channels.

relay_channel* relay_open_stub(const char*, void*, usize, usize, const relay_callbacks*, void*) { return nullptr; }
void log_channel_close_nop(relay_channel*) {}
void relay_flush_nop(relay_channel*) {}
// Reports full to match relay_reserve_stub, which has no room to hand out.
int relay_buf_full_stub(relay_buffer*) { return 1; }
void* relay_reserve_stub(relay_channel*, usize) { return nullptr; }

// ---------------------------------------------------------------------------
// Notifiers.

int register_oom_notifier(notifier_block*) { return 0; }
// Registration keeps no record of the block, so there is nothing to unlink here.
int unregister_oom_notifier(notifier_block*) { return 0; }
int register_vmap_purge_notifier(notifier_block*) { return 0; }
int unregister_vmap_purge_notifier(notifier_block*) { return 0; }

// ---------------------------------------------------------------------------
// LPE audio.

platform_device* platform_device_register_stub(const platform_device_info*)
{
    // An error pointer, not null: a caller has to test the result with IS_ERR.
    return ERR_PTR<platform_device>(-ENODEV);
}
int irq_desc_alloc_stub(int, u32, u32, int) { return -ENOMEM; }
int irq_chip_data_set_stub(u32, void*) { return -EINVAL; }
// irq_desc_alloc_stub hands out no descriptor, so there is none to release.
void irq_desc_free_nop(u32, u32) {}

// ---------------------------------------------------------------------------
// Without callers.

usize relay_switch_subbuf_stub(relay_buffer*, usize) { return 0; }
void irq_chip_handler_set_nop(u32, const void*, void (*)(void*), const char*) {}

}  // namespace vmod
