// A kernel mapping of a buffer: GEM objects, shared buffers, clients and
// the write-combined copy all hand this record about.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct drm_kernel_map {
    void* vaddr;  // null: not mapped
    bool is_iomem;
};

}  // namespace vmod
