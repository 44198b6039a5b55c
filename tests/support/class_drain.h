// Out-of-memory set-ups for allocations the allocator serves from its size
// classes: a class keeps free blocks, so a host failure shows only once the
// class has none left. Also the device records the managed-resource tests
// hang their records on.
#pragma once

#include "support/sim_test.h"

#include <vantu/device.h>
#include <vantu/devres.h>
#include <vantu/slab.h>

#include <vector>

// Takes every free block of the class that serves size, so that the next
// allocation of that class must ask the host for a page. The blocks are
// returned for freeing afterwards.
inline std::vector<void*> drain_size_class(sim::machine& m, vmod::usize size)
{
    vmod::kfree(vmod::kmalloc(size, vmod::ALLOC_KERNEL));  // the allocator's own tables
    std::vector<void*> taken;
    m.fail_calls("KernelAlloc", 1);
    while (void* p = vmod::kmalloc(size, vmod::ALLOC_KERNEL))
        taken.push_back(p);
    return taken;
}

inline void free_all(std::vector<void*>& blocks)
{
    for (void* p : blocks)
        vmod::kfree(p);
    blocks.clear();
}

// The size of the block behind a managed record with a payload of this
// size: draining it makes the next such record fail.
inline vmod::usize managed_record_block_size(vmod::usize payload)
{
    void* probe = vmod::devres_record([](vmod::zuv_device*, void*) {}, payload, vmod::ALLOC_KERNEL, 0, "probe");
    vmod::usize size = vmod::kmalloc_usable_size(probe);  // the payload lies inside the block
    vmod::devres_free_record(probe);
    return size;
}

// A zeroed, initialised device record on the heap.
inline vmod::zuv_device* new_device()
{
    auto* dev = static_cast<vmod::zuv_device*>(vmod::kzalloc(sizeof(vmod::zuv_device), vmod::ALLOC_KERNEL));
    vmod::device_init_record(dev);
    return dev;
}
