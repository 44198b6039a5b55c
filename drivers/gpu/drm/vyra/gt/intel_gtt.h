// What the object code needs of GPU address spaces until they exist.
#pragma once

namespace vmod {

struct gpu_address_space;

// Drops a reference on the reservation object an address space shares
// with its objects.
void vyra_vm_resv_put(gpu_address_space* vm);

}  // namespace vmod
