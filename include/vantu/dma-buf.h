// Shared buffers.
#pragma once

namespace vmod {

struct dma_buf_obj;

// The buffer-sharing init call; fails with -38 in this system.
int dma_buf_subsystem_init();
// Drops a reference to the buffer's file.
void dma_buf_drop(dma_buf_obj* buf);

}  // namespace vmod
