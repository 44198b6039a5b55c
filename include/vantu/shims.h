// Small kernel services of the one-processor runtime, and the services the
// graphics code calls that this system answers with a fixed result: there
// is no sysfs, no uevent, no bus matching, no debug file, no relay channel
// and no interrupt domain, so each such call returns what its callers rely
// on and does nothing else.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct zuv_kobject;
struct zuv_device;
struct zuv_device_driver;
struct zuv_bus_type;
struct zuv_class;
struct zuv_file;
struct zuv_inode;
struct attribute_group;
struct class_attribute;
struct bin_attribute;
struct device_attribute;
struct device_link;
struct component_ops;
struct platform_device;
struct platform_device_info;
struct notifier_block;
struct seq_file;
struct relay_channel;
struct relay_buffer;
struct relay_callbacks;

// ---------------------------------------------------------------------------
// Small services.

// An absolute tick count rounded up to a whole second (a multiple of 100).
u32 ticks_round_up_second(u32 ticks);
// A delay in ticks stretched so that it ends on a whole second.
u32 zuv_ticks_round_up_second(u32 delay);

// A set of processors; this system has only processor 0.
struct cpu_mask {
    unsigned long bits[1];
};

// Calls fn (data) with interrupts disabled on each processor of mask (null:
// all) for which cond (null: always) holds.
void run_on_each_cpu_cond(bool (*cond)(int cpu, void* data), void (*fn)(void* data), void* data, bool wait,
                          const cpu_mask* mask);
// Leaves the interrupt-off section for a rescheduling point and enters it
// again; 1.
int irq_section_break();

// Per-processor memory is one zeroed block; align is not needed beyond
// what the allocator gives.
[[nodiscard]] void* percpu_zalloc(usize size, usize align);
void percpu_free(void* p);

// ---------------------------------------------------------------------------
// Fixed results.

// uevents: nothing is sent.
int uevent_send_stub(zuv_kobject* kobj, int action, char** env);  // 0
int uevent_modalias_stub(const zuv_device* dev, void* env);       // 0
int uevent_plain_stub(zuv_kobject* kobj, int action);             // 0

// Devices.
int device_children_walk_stub(zuv_device* parent, void* data, int (*fn)(zuv_device* child, void* data));  // 0
void device_node_release_nop(void* fwnode);
device_link* device_link_add(zuv_device* consumer, zuv_device* supplier, u32 flags);  // null
void device_link_del_nop(device_link* link);
// No firmware properties: -EINVAL, so the caller's defaults apply.
int device_property_read_u32_stub(const zuv_device* dev, const char* name, u32* value);

// Buses.
int bus_register_nop(zuv_bus_type* bus);  // 0
void bus_unregister_nop(zuv_bus_type* bus);
int bus_drivers_walk_stub(zuv_bus_type* bus, zuv_device_driver* start, void* data,
                          int (*fn)(zuv_device_driver* drv, void* data));  // 0
int bus_devices_walk_stub(zuv_bus_type* bus, zuv_device* start, void* data,
                          int (*fn)(zuv_device* dev, void* data));  // 0
zuv_device* bus_device_find_stub(zuv_bus_type* bus, zuv_device* start, const void* data,
                                 int (*match)(zuv_device* dev, const void* data));  // null
// The match operation of the PCI bus type: drivers bind by id table only.
int pci_bus_match_stub(zuv_device* dev, zuv_device_driver* drv);  // 0

// Drivers.
int driver_register_nop(zuv_device_driver* drv);  // 0
void driver_unregister_nop(zuv_device_driver* drv);
void platform_device_unregister_nop(platform_device* pdev);

// Steps of the I2C core that have nothing to do here.
void* i2c_client_fwnode_stub(const zuv_device* dev);                    // null
int i2c_client_irq_query_stub(const void* resources, u32 count);        // 0
int i2c_client_register_step_stub(zuv_device* dev, const void* swnode);  // 0
void i2c_adapter_remove_step_nop(zuv_device* adapter_dev);

// Components.
int component_add_stub(zuv_device* dev, const component_ops* ops);  // 0, never bound
void component_remove_nop(zuv_device* dev, const component_ops* ops);

// Class attribute files.
int class_file_create_stub(zuv_class* cls, const class_attribute* attr);  // 0
void class_file_remove_nop(zuv_class* cls, const class_attribute* attr);

// sysfs.
int sysfs_bin_create_stub(zuv_kobject* kobj, const bin_attribute* attr);  // 0
void sysfs_bin_remove_nop(zuv_kobject* kobj, const bin_attribute* attr);
s32 sysfs_attr_show_stub(zuv_device* dev, device_attribute* attr, char* buf);  // 0 bytes
int taint_test_stub(u32 flag);                                               // 0
// Attribute groups of the driver are "created" with the same answer.
inline int sysfs_groups_create_stub(zuv_kobject*, const attribute_group* const*) { return taint_test_stub(0); }

// Graphics core.
int chrdev_register_stub(u32 major, const char* name, const void* fops);  // 0
void chrdev_unregister_nop(u32 major, const char* name);
// No panel is known to be mounted turned: -1, the unknown orientation.
int panel_orientation_quirk_lookup(int width, int height);

// Debug files.
void seq_print_nop(seq_file* m, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void seq_put_nop(seq_file* m, char c);
int debugfs_open_stub(zuv_inode* inode, zuv_file* file);                        // -ENODEV
int debugfs_attr_open_stub(zuv_inode* inode, zuv_file* file);                   // -ENODEV
s32 debugfs_attr_read_stub(zuv_file* file, char* buf, usize len, s64* pos);        // -ENODEV
s32 debugfs_attr_write_stub(zuv_file* file, const char* buf, usize len, s64* pos);  // -ENODEV
s64 debugfs_attr_seek_stub(zuv_file* file, s64 offset, int whence);              // -ESPIPE
int debugfs_attr_release_stub(zuv_inode* inode, zuv_file* file);                // 0

// Relay channels (the GuC log).
relay_channel* relay_open_stub(const char* name, void* parent, usize subbuf_size, usize subbuf_count,
                               const relay_callbacks* callbacks, void* priv);  // null
void log_channel_close_nop(relay_channel* channel);
void relay_flush_nop(relay_channel* channel);
// The sub-buffer-start test: a buffer always counts as full.
int relay_buf_full_stub(relay_buffer* buf);                     // 1
void* relay_reserve_stub(relay_channel* channel, usize length);  // null

// A descriptor for a driver object (a performance stream), made through
// the installed file layer: -ENODEV with the host's own, which has none.
int zuv_anon_fd_create(const char* name, const void* fops, void* priv, u32 flags);

// Notifiers are accepted and never called.
struct notifier_block {
    int (*notifier_call)(notifier_block* nb, unsigned long event, void* data);
    notifier_block* next;
    int priority;
};
int register_oom_notifier(notifier_block* nb);            // 0
int unregister_oom_notifier(notifier_block* nb);          // 0
int register_vmap_purge_notifier(notifier_block* nb);     // 0
int unregister_vmap_purge_notifier(notifier_block* nb);   // 0

// LPE audio: its platform device and interrupt never come to be.
platform_device* platform_device_register_stub(const platform_device_info* info);  // ERR_PTR(-ENODEV)
int irq_desc_alloc_stub(int irq, u32 from, u32 count, int node);                    // -ENOMEM
int irq_chip_data_set_stub(u32 irq, void* data);                                    // -EINVAL
void irq_desc_free_nop(u32 irq, u32 count);

// Without callers: a sub-buffer switch never yields space; a chip handler
// is never installed.
usize relay_switch_subbuf_stub(relay_buffer* buf, usize length);  // 0
void irq_chip_handler_set_nop(u32 irq, const void* chip, void (*handler)(void* desc), const char* name);

}  // namespace vmod
