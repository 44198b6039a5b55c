// Temporary stand-ins for shared buffers, which are not built yet. Each is
// replaced by its real implementation.
#include <vantu/dma-buf.h>
#include <vantu/errno.h>

namespace vmod {

// Buffer sharing has no file layer on this host: its init call always fails.
int dma_buf_subsystem_init() { return -ENOSYS; }
// No shared buffer is ever made here: nothing holds one to drop.
void dma_buf_drop(dma_buf_obj*) {}

}  // namespace vmod
