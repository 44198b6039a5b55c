// Inodes, files and internal mounts, and the file, descriptor, mount and
// user-mapping services this host answers with fixed results.
#include <vantu/fs.h>

#include <vantu/errno.h>
#include <vantu/sched.h>
#include <vantu/shmem_fs.h>
#include <vantu/xarray.h>

#include <quarnevel/host.h>

namespace vmod {

namespace {

// True when the count reached 0.
bool count_drop(s32* count)
{
    // The decrement and the test are one step with interrupts off, so of two holders dropping a
    // count of 2, just the second sees 0 and frees.
    irq_lock_guard irq;
    return --*count == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Inodes and files.

zuv_inode* zuv_inode_alloc(zuv_superblock* sb)
{
    auto* inode = static_cast<zuv_inode*>(kzalloc(sizeof(zuv_inode), ALLOC_KERNEL));
    if (!inode)
        return ERR_PTR<zuv_inode>(-ENOMEM);
    inode->sb = sb;
    // The mapping is embedded in the inode, so it needs no allocation of its own and must not be
    // used after the inode is freed.
    inode->mapping = &inode->data;
    inode->count = 1;
    inode->data.host = inode;
    inode->data.flags = shmem_page_flags;
    return inode;
}

void zuv_inode_put(zuv_inode* inode)
{
    if (!inode || !count_drop(&inode->count))
        return;
    // The page array lives inside the inode, so its contents and then the array itself go before
    // the memory that holds them.
    zuv_mapping_truncate(inode, 0, -1);
    xa_teardown(&inode->data.pages);
    kfree(inode);
}

// The caller must already hold a reference: once the count has reached 0, zuv_file_put frees the
// record whatever is added here.
void zuv_file_get(zuv_file* file)
{
    irq_lock_guard irq;
    file->count++;
}

void zuv_file_put(zuv_file* file)
{
    if (!file || !count_drop(&file->count))
        return;
    // A file owns one reference to its inode, given up with the file's last one; the inode
    // outlives it if others still hold it.
    zuv_inode_put(file->inode);
    kfree(file);
}

// ---------------------------------------------------------------------------
// Internal mounts.

int zuv_internal_mount_pin(const zuv_fs_type* type, zuv_mount** mount, s32* pin_count)
{
    // The allocations come before the section with interrupts off, because ALLOC_KERNEL may sleep.
    // This first look is therefore just a hint, and the test is repeated inside.
    zuv_mount* made = nullptr;
    if (!*mount) {
        auto* sb = static_cast<zuv_superblock*>(kzalloc(sizeof(zuv_superblock), ALLOC_KERNEL));
        made = static_cast<zuv_mount*>(kzalloc(sizeof(zuv_mount), ALLOC_KERNEL));
        if (!sb || !made) {
            kfree(sb);
            kfree(made);
            // Neither the mount nor the count has changed here, so a failed pin must not be
            // matched by a put.
            return -ENOMEM;
        }
        sb->type = type;
        made->sb = sb;
    }
    {
        irq_lock_guard irq;
        if (!*mount) {
            *mount = made;
            made = nullptr;
        }
        // The loser of a race counts too: two callers that both saw null leave one mount and a
        // count of 2, and each owes a put.
        ++*pin_count;
    }
    // Another caller made it first.
    if (made) {
        kfree(made->sb);
        kfree(made);
    }
    return 0;
}

void internal_mount_put(zuv_mount** mount, s32* pin_count)
{
    zuv_mount* gone = nullptr;
    {
        irq_lock_guard irq;
        // With two pins, the first put goes from 2 to 1 and keeps the mount; the second reaches 0
        // and takes it out, leaving the freeing until interrupts are back on.
        if (--*pin_count == 0) {
            gone = *mount;
            *mount = nullptr;
        }
    }
    if (gone) {
        kfree(gone->sb);
        kfree(gone);
    }
}

// ---------------------------------------------------------------------------
// Fixed results.

zuv_file* fd_lookup_stub(u32) { return nullptr; }
int fd_reserve_stub(u32) { return -EMFILE; }
void fd_install_nop(u32, zuv_file*) {}
void fd_release_nop(u32) {}

// The refusal is an error pointer, so callers must test with IS_ERR; a null test would take it for
// a file.
zuv_file* anon_file_create_stub(const char*, const void*, void*, u32) { return ERR_PTR<zuv_file>(-ENOSYS); }
zuv_file* dma_buf_file_create_stub(void*, u32) { return ERR_PTR<zuv_file>(-ENOSYS); }
zuv_file* lease_file_create_stub(void*, u32) { return ERR_PTR<zuv_file>(-ENOSYS); }
s64 file_seek_keep_position(zuv_file* file, s64, int) { return file->pos; }
s64 file_seek_refused(zuv_file*, s64, int) { return -ESPIPE; }

void* pseudo_fs_context_stub(void*, u32) { return nullptr; }
zuv_mount* internal_mount_stub(const zuv_fs_type*) { return ERR_PTR<zuv_mount>(-ENOSYS); }
const zuv_fs_type* fs_type_lookup_stub(const char*) { return nullptr; }
void internal_unmount_nop(zuv_mount*) {}
void superblock_drop_nop(zuv_superblock*) {}
void dma_buf_file_step_nop(zuv_file*) {}

void mapping_unmap_range_nop(zuv_page_mapping*, s64, s64, int) {}
// The argument is ignored: each mapping gets the same present, writable, user-accessible bits.
u32 vm_page_prot_default(u32) { return host_pg_present | host_pg_write | host_pg_user; }
void vma_set_file_nop(zuv_vm_area*, zuv_file*) {}
u32 fault_insert_pfn_stub(zuv_vm_area*, u32, u32) { return vm_fault_bus_error; }
zuv_vm_area* user_vma_find_stub(zuv_mm*, u32) { return nullptr; }
void vma_ptes_zap_nop(zuv_vm_area*, u32, u32) {}
// The callback is never run, so a caller can't count on any entry having been visited.
int page_range_apply_stub(zuv_mm*, u32, u32, int (*)(u32*, u32, void*), void*) { return -ENODEV; }
int io_range_map_user_stub(zuv_vm_area*, u32, u32, u32, u32) { return -ENODEV; }
zuv_mm* current_mm_take_stub() { return nullptr; }
long vm_mmap_stub(zuv_file*, u32, u32, u32, u32, u32) { return -ENODEV; }

}  // namespace vmod
