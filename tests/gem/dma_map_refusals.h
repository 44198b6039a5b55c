// The runtime's DMA mapping of scatter tables as the GEM tests see it. The
// GEM test program is linked with the linker's wrap of dma_sg_table_map:
// every call the module makes passes through here, is counted, and fails
// while refusals are left, so the module itself carries no test state.
// Each test starts with nothing counted and nothing refused.
#pragma once

#include <vantu/types.h>

namespace gem_test {

struct dma_table_maps {
    vmod::u32 calls = 0;     // mappings asked for, refused ones included
    vmod::u32 refusals = 0;  // the next this many fail with -ENOMEM
};

extern dma_table_maps dma_maps;

// Counts afresh, with the next n mappings refused.
inline void refuse_dma_table_maps(vmod::u32 n) { dma_maps = {0, n}; }

}  // namespace gem_test
