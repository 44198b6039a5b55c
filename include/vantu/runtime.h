// Start-up of the host runtime.
#pragma once

namespace vmod {

// Brings the runtime up (log file, processor, memory, threads, time, queues,
// PCI view); 0 or the first error.
int zuv_runtime_init(const char* log_file_path);

}  // namespace vmod
