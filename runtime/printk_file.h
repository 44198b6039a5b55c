// The log file side of the log: the ring, the start-up state and the "klog"
// writer.
#pragma once

#include <vantu/types.h>

namespace vmod {

void zuv_log_set_level(int level);
int zuv_log_get_level();

// Copies a message into the ring when the log file is open and start-up is
// over.
void zuv_log_ring_append(const char* text);

// Truncates or creates the log file; 1 when it is open.
int zuv_log_open_file(const char* path);
int zuv_log_setup_file(const char* path);
bool zuv_log_file_is_open();
// Ends the start-up phase: from now on the file takes this system's
// messages from the ring.
void zuv_log_end_startup();
// The body of the "klog" thread.
int zuv_log_thread(void* unused);

void zuv_taint_stub(u32 flag, int lockdep_ok);
void zuv_hw_shutdown_stub(const char* reason, int ms);
void zuv_emergency_restart_stub();

}  // namespace vmod
