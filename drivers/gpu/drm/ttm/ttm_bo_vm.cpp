// User mappings of TTM buffer objects: set-up, open and close, faults with
// the object reserved (waiting for a pending move first), the dummy page of
// an unplugged device, and accesses through the mapping.
#include <drm/drm_drv.h>
#include <drm/drm_managed.h>
#include <drm/ttm/ttm_bo.h>
#include <vantu/dma-fence.h>
#include <vantu/dma-resv.h>
#include <vantu/errno.h>
#include <vantu/fs.h>
#include <vantu/mm.h>
#include <vantu/printk.h>
#include <vantu/rwsem.h>
#include <vantu/string.h>

namespace vmod {

namespace {

// Serves user mappings of buffer objects; area->private_data points at the object and the area
// holds a reference to it. A fault first reserves the object, then maps its pages, or a dummy page
// once the device is gone, and finally drops the reservation. The return code also carries lock
// state: a retry without FAULT_FLAG_RETRY_NOWAIT means that the reservation and the address-space
// lock are already released. ttm_bo_access reaches the same memory through kernel mappings or a
// driver hook.
constexpr u32 ttm_vm_map_flags = 0x4044400;
constexpr alloc_flags ttm_vm_dummy_alloc = 0xdc0;

ttm_buffer* vm_bo(zuv_vm_area* area) { return static_cast<ttm_buffer*>(area->private_data); }

void vm_release_mm_lock(zuv_vm_fault* vmf)
{
    if (vmf->mm_lock) {
        rwsem_read_release(vmf->mm_lock);
        // The null pointer makes a second call do nothing.
        vmf->mm_lock = nullptr;
    }
}

// True only on the first attempt. Once FAULT_FLAG_TRIED is set the handlers wait in place, so a
// fault is not sent round again and again.
bool vm_first_retryable(const zuv_vm_fault* vmf)
{
    return (vmf->flags & (FAULT_FLAG_ALLOW_RETRY | FAULT_FLAG_TRIED)) == FAULT_FLAG_ALLOW_RETRY;
}

void vm_release_dummy_page(drm_dev*, void* data) { page_free_single(static_cast<page*>(data)); }

u32 vm_insert(zuv_vm_area* area, u32 address, u32 pfn) { return fault_insert_pfn_stub(area, address, pfn); }

}  // namespace

const zuv_vm_ops ttm_bo_user_ops = {ttm_bo_map_open, ttm_bo_map_close, ttm_bo_fault, ttm_bo_access};

// Ties the area to the object and takes the reference that ttm_bo_map_close drops. Operations
// already set by the driver are kept.
int ttm_bo_user_map_setup(zuv_vm_area* area, ttm_buffer* bo)
{
    // VM_MAYWRITE without VM_SHARED means a private copy-on-write mapping, which is refused.
    if ((area->flags & (VM_SHARED | VM_MAYWRITE)) == VM_MAYWRITE)
        return -EINVAL;
    ttm_bo_take_ref(bo);
    if (!area->ops)
        area->ops = &ttm_bo_user_ops;
    area->private_data = bo;
    area->flags |= ttm_vm_map_flags;
    return 0;
}

// Called when an area is duplicated, for example on fork or a split; the copy shares private_data
// and needs a reference of its own.
void ttm_bo_map_open(zuv_vm_area* area)
{
    ttm_buffer* bo = vm_bo(area);
    WARN_ON(area->file && bo->bdev->dev_mapping != area->file->mapping);
    ttm_bo_take_ref(bo);
}

void ttm_bo_map_close(zuv_vm_area* area)
{
    ttm_bo_drop_ref(vm_bo(area));
    area->private_data = nullptr;
}

// Returns 0 with the reservation held; every other result means it is not held.
u32 ttm_bo_fault_reserve(ttm_buffer* bo, zuv_vm_fault* vmf)
{
    ww_mutex* lock = &bo->base.resv->lock;
    if (!ww_mutex_try_acquire(lock)) {
        if (vm_first_retryable(vmf)) {
            if (vmf->flags & FAULT_FLAG_RETRY_NOWAIT)
                return ttm_fault_retry;
            // Wait for the holder without the address-space lock, then
            // let the fault start over.
            ttm_bo_take_ref(bo);
            // From here on the area may be unmapped and its reference dropped, which is why an
            // extra one was taken first.
            vm_release_mm_lock(vmf);
            if (!ww_mutex_acquire_intr(lock, nullptr))
                ww_mutex_release(lock);
            ttm_bo_drop_ref(bo);
            return ttm_fault_retry;
        }
        // A signal interrupted the wait. Reporting the fault as handled lets the signal run, and
        // the access then faults again.
        if (ww_mutex_acquire_intr(lock, nullptr))
            return ttm_fault_nopage;
    }
    if (bo->ttm && (bo->ttm->page_flags & TTM_TT_FLAG_EXTERNAL)) {
        ww_mutex_release(lock);
        return ttm_fault_sigbus;
    }
    return 0;
}

// Needs the reservation held and keeps it on return, except for a retry without
// FAULT_FLAG_RETRY_NOWAIT. Up to prefault_pages are mapped from the faulting address onwards to
// save later faults.
u32 ttm_bo_fault_reserved(zuv_vm_fault* vmf, u32 prot, u32 prefault_pages)
{
    zuv_vm_area* area = vmf->vma;
    ttm_buffer* bo = vm_bo(area);
    ttm_dev* bdev = bo->bdev;

    if (bo->moving && !dma_fence_test_signaled(bo->moving)) {
        if (vm_first_retryable(vmf)) {
            if (vmf->flags & FAULT_FLAG_RETRY_NOWAIT)
                return ttm_fault_retry;
            ttm_bo_take_ref(bo);
            vm_release_mm_lock(vmf);
            (void)dma_fence_wait_forever(bo->moving, true);
            // The lock may live inside the object, so it is released before the extra reference is
            // dropped.
            ww_mutex_release(&bo->base.resv->lock);
            ttm_bo_drop_ref(bo);
            return ttm_fault_retry;
        }
        s32 err = dma_fence_wait_forever(bo->moving, true);
        if (err < 0)
            return err == -ERESTARTSYS ? ttm_fault_nopage : ttm_fault_sigbus;
    }
    // Any move has finished by now; forgetting its fence spares later faults the check.
    dma_fence_drop(bo->moving);
    bo->moving = nullptr;

    ttm_res* res = bo->resource;
    if (ttm_io_reserve(bdev, res))
        return ttm_fault_sigbus;

    u32 node_start = static_cast<u32>(drm_vma_node_start(&bo->base.vma_node));
    u32 area_pages = (area->end - area->start) >> PAGE_SHIFT;
    // Turns the address into a page index within the object, allowing for areas that start
    // part-way in. With 8 area pages, pgoff two past node_start and a fault in area page 3, this
    // gives 5 and page_last is 10, so at most pages 5 to 9 are mapped.
    u32 page_offset = ((vmf->address - area->start) >> PAGE_SHIFT) + area->pgoff - node_start;
    u32 page_last = area_pages + area->pgoff - node_start;
    if (page_offset >= res->num_pages)
        return ttm_fault_sigbus;

    // The insertion service maps with the area's own protection.
    (void)ttm_res_prot(bo, res, prot);
    if (!res->bus.is_iomem) {
        ttm_op_ctx ctx = {};
        ctx.force_alloc = true;
        if (!bo->ttm || ttm_tt_fill_pages(bdev, bo->ttm, &ctx))
            return ttm_fault_oom;
    }

    u32 address = vmf->address;
    u32 ret = ttm_fault_nopage;
    for (u32 i = 0; i < prefault_pages; i++) {
        u32 pfn;
        if (res->bus.is_iomem) {
            // Without a driver hook the bus memory is taken as contiguous, starting at bus.offset.
            pfn = bdev->funcs->io_page_frame ? bdev->funcs->io_page_frame(bo, page_offset)
                                             : (res->bus.offset >> PAGE_SHIFT) + page_offset;
        } else {
            page* pg = page_offset < bo->ttm->num_pages ? bo->ttm->pages[page_offset] : nullptr;
            if (!pg) {
                // Only the faulting page is essential; a gap further on just ends the prefaulting.
                if (i == 0)
                    return ttm_fault_oom;
                break;
            }
            // Records the page's position in the offset space that user mappings use, not its
            // index within the object.
            pg->index = node_start + page_offset;
            pfn = zuv_page_to_pfn(pg);
        }
        ret = vm_insert(area, address, pfn);
        if (ret & ttm_fault_error_mask) {
            // Nothing was mapped, so the access simply faults again.
            if (i == 0)
                return ttm_fault_nopage;
            break;
        }
        address += PAGE_SIZE;
        if (++page_offset >= page_last)
            break;
    }
    return ret;
}

// Puts one page behind every address of the area, so a process can go on touching its mapping
// after the device has gone without faulting on each page.
u32 ttm_bo_fault_dummy(zuv_vm_fault* vmf, u32 prot)
{
    zuv_vm_area* area = vmf->vma;
    ttm_buffer* bo = vm_bo(area);
    page* pg = alloc_pages(ttm_vm_dummy_alloc, 0);
    if (!pg)
        return ttm_fault_oom;
    // Hands the page to the device's managed resources, which free it through
    // vm_release_dummy_page; it has to outlive this fault because user mappings point to it.
    if (drm_managed_add_action_or_run(bo->base.dev, vm_release_dummy_page, pg, "ttm_bo_release_dummy_page"))
        return ttm_fault_oom;
    (void)prot;
    u32 pfn = zuv_page_to_pfn(pg);
    u32 ret = ttm_fault_nopage;
    for (u32 address = area->start; address < area->end; address += PAGE_SIZE)
        ret = vm_insert(area, address, pfn);
    return ret;
}

// Reserves, maps and unreserves. The device section keeps unplugging from completing while real
// memory is being mapped.
u32 ttm_bo_fault(zuv_vm_fault* vmf)
{
    zuv_vm_area* area = vmf->vma;
    ttm_buffer* bo = vm_bo(area);
    u32 ret = ttm_bo_fault_reserve(bo, vmf);
    if (ret)
        return ret;
    u32 prot = area->page_prot;
    drm_dev* ddev = bo->base.dev;
    int idx;
    if (!ddev) {
        ret = ttm_bo_fault_reserved(vmf, prot, 16);
    } else if (drm_dev_enter_section(ddev, &idx)) {
        ret = ttm_bo_fault_reserved(vmf, prot, 16);
        drm_dev_exit_section(idx);
    } else {
        ret = ttm_bo_fault_dummy(vmf, prot);
    }
    // ttm_bo_fault_reserved has already released the reservation in this case, and a second
    // release would unbalance the lock. With FAULT_FLAG_RETRY_NOWAIT it is still held and is
    // released below.
    if (ret == ttm_fault_retry && !(vmf->flags & FAULT_FLAG_RETRY_NOWAIT))
        return ret;
    ww_mutex_release(&bo->base.resv->lock);
    return ret;
}

namespace {

// Copies through one mapped page at a time. With 4096-byte pages, offset 4000 and len 200, it
// copies 96 bytes from page 0 and then 104 from page 1. A mapping error ends the copy and is
// returned instead of a byte count, even after earlier pages went through.
int vm_access_kmap(ttm_buffer* bo, u32 offset, u8* buf, int len, int write)
{
    u32 index = offset >> PAGE_SHIFT;
    u32 in_page = offset & (PAGE_SIZE - 1);
    int left = len;
    while (left > 0) {
        int bytes = left < static_cast<int>(PAGE_SIZE - in_page) ? left : static_cast<int>(PAGE_SIZE - in_page);
        ttm_bo_kmap_rec map;
        int ret = ttm_bo_map_pages(bo, index, 1, &map);
        if (ret)
            return ret;
        WARN_ON_ONCE(map.kind & 0x80);
        u8* at = static_cast<u8*>(map.virt) + in_page;
        if (write)
            memcpy(at, buf, bytes);
        else
            memcpy(buf, at, bytes);
        ttm_bo_unmap_pages(&map);
        index++;
        buf += bytes;
        left -= bytes;
        // Only the first page can start part-way in.
        in_page = 0;
    }
    return len;
}

}  // namespace

// Reads or writes object memory on behalf of another accessor, such as a debugger. The range is
// checked before the reservation is taken.
int ttm_bo_access(zuv_vm_area* area, u32 addr, void* buf, int len, int write)
{
    ttm_buffer* bo = vm_bo(area);
    u32 node_start = static_cast<u32>(drm_vma_node_start(&bo->base.vma_node));
    // Offsets counted in 64 bits: an address below the area or a length
    // past the resource is refused.
    if (!bo->resource)
        return -ENODATA;
    if (len < 1 || addr < area->start)
        return -EIO;
    // With 4096-byte pages, an area one page past node_start and an address 16 bytes in, the
    // offset is 4112.
    u64 offset = u64{addr} - area->start + (u64{area->pgoff} - node_start) * PAGE_SIZE;
    // If pgoff is below node_start the product above has wrapped, so that test comes first and the
    // offset is not used.
    if (area->pgoff < node_start || (offset + static_cast<u32>(len)) > u64{bo->resource->num_pages} * PAGE_SIZE)
        return -EIO;

    int ret = ww_mutex_acquire_intr(&bo->base.resv->lock, nullptr);
    // An interrupted wait becomes the code that lets the system call restart.
    if (ret)
        return ret == -EINTR ? -ERESTARTSYS : ret;
    // Checked again because the resource could change until the reservation was held.
    if (!bo->resource) {
        ret = -ENODATA;
    } else if (bo->resource->mem_type == TTM_PL_SYSTEM || bo->resource->mem_type == TTM_PL_TT) {
        // These two types are reached through kernel page mappings; others depend on the driver's
        // hook, and without one the access fails.
        ret = vm_access_kmap(bo, static_cast<u32>(offset), static_cast<u8*>(buf), len, write);
    } else if (bo->bdev->funcs->access_memory) {
        ret = bo->bdev->funcs->access_memory(bo, static_cast<u32>(offset), buf, len, write);
    } else {
        ret = -EIO;
    }
    ttm_bo_unreserve(bo);
    return ret;
}

}  // namespace vmod
