// Shared buffers.
#pragma once

namespace vmod {

// The buffer-sharing init call; fails with -38 in this system.
int dma_buf_subsystem_init();

}  // namespace vmod
