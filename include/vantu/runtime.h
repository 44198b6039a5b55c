// Start-up of the host runtime, and the small services of the kernel that
// this runtime answers with fixed results.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct zuv_task;
struct zuv_file;
struct zuv_dentry;

// Brings the runtime up, in this order: the log file (when a path is
// given), the processor, memory, the "klog" thread (when the file opened),
// the radix-tree node cache and the bit-wait table, time, the work queues,
// SRCU, the softirq thread, the PCI view and the VFCT search. 0, or the
// first error of memory, time, work-queue or softirq start-up; what already
// runs then stays as it is.
[[nodiscard]] int zuv_runtime_init(const char* log_file_path);
// Start-up switches (static keys) may be turned on from here on: set first
// thing by zuv_runtime_init.
extern bool zuv_static_keys_ready;

// Brings the PCI-to-PCI bridges of the host's device list into the PCI
// view, then the display devices and ISA bridges, and prints how many
// records that made; the count.
int zuv_pci_scan();

// ---------------------------------------------------------------------------
// Fixed results.

// Firmware nodes: none exists here, so every node is a nameless root.
u32 fwnode_parent_count_stub(const void* node);               // 0
void* fwnode_nth_parent_stub(const void* node, u32 depth);    // null
const char* fwnode_name_stub(const void* node);               // ""
const char* fwnode_name_prefix_stub(const void* node);        // ""
void fwnode_release_nop(void* node);

// Path names: no file or directory entry has one that fits, so the result
// is the error pointer -ENAMETOOLONG and printers show "<too_long>".
char* file_path_name_stub(const zuv_file* file, char* buffer, int length);
char* dentry_name_stub(const zuv_dentry* dentry, char* buffer, int length);

// No task keeps a command line: 0 bytes.
int task_cmdline_read_stub(zuv_task* task, char* buffer, usize length);

// Per-connector video options do not exist: stores null in *option, 0.
int video_option_lookup(const char* connector_name, const char** option);

// Copies up to count bytes of source from *position on, never past
// available, and advances *position; the count copied, 0 at or past the
// end, -EINVAL for a negative position.
s64 buffer_read_at_pos(void* destination, usize count, s64* position, const void* source, usize available);

}  // namespace vmod
