// Firmware files: each candidate path is tried in turn through the host's
// LoadFile, and the host heap block it returns becomes the record's data.
#include <vantu/firmware.h>

#include <vantu/errno.h>
#include <vantu/printk.h>
#include <vantu/slab.h>
#include <vantu/sprintf.h>
#include <vantu/string.h>

#include <quarnevel/host.h>

namespace vmod {

namespace {

constexpr usize firmware_path_size = 256;

// Without the f option, in the order tried.
constexpr const char* default_folders[] = {
    "/quarnevel/drivers/gpu/firmware",
    "/quarnevel/drivers/rosmek515/firmware",
    "/sys/drivers/firmware",
};
constexpr usize default_folder_count = sizeof default_folders / sizeof default_folders[0];

// LoadFile's answers for a file it could not read.
constexpr host_addr_t load_failed_none = 0;
constexpr host_addr_t load_failed_all_ones = 0xffffffffu;

// Fixed at start-up; empty when the f option was not given.
char firmware_folder[firmware_path_size];

// The host block holding the file at folder/name and its size; false when
// it cannot be read. A path that does not fit the buffer would name a
// different file once cut, so it is not looked for at all.
bool load_candidate(const char* folder, const char* name, host_addr_t* block, u32* size)
{
    // On the stack: the host reads the path, so it must lie in its space.
    char path[firmware_path_size];
    int length = str_printf(path, sizeof path, "%s/%s", folder, name);
    if (length < 0 || static_cast<usize>(length) >= sizeof path)
        return false;
    u64 result = LoadFile(path);
    auto address = static_cast<host_addr_t>(result);
    if (address == load_failed_none || address == load_failed_all_ones)
        return false;
    *block = address;
    *size = static_cast<u32>(result >> 32);
    return true;
}

}  // namespace

void zuv_firmware_set_folder(const char* folder)
{
    string_copy_bounded(firmware_folder, folder, sizeof firmware_folder);
}

int zuv_firmware_load(const zuv_firmware** out, const char* name, bool print)
{
    *out = nullptr;

    host_addr_t block = 0;
    u32 size = 0;
    bool found = false;
    if (firmware_folder[0]) {
        found = load_candidate(firmware_folder, name, &block, &size);
    } else {
        for (usize i = 0; i < default_folder_count && !found; i++)
            found = load_candidate(default_folders[i], name, &block, &size);
    }
    if (!found) {
        if (print)
            zuv_printk(KERN_ERR "zuv515: firmware %s not found\n", name);
        return -ENOENT;
    }

    auto* fw = static_cast<zuv_firmware*>(kmalloc(sizeof(zuv_firmware), ALLOC_KERNEL | ALLOC_ZERO));
    if (!fw) {
        KernelFree(host_ptr(block));
        return -ENOMEM;
    }
    fw->size = size;
    fw->data = static_cast<const u8*>(host_ptr(block));
    *out = fw;
    return 0;
}

int zuv_firmware_request(const zuv_firmware** out, const char* name, zuv_device* dev)
{
    (void)dev;
    return zuv_firmware_load(out, name, true);
}

int zuv_firmware_request_quiet(const zuv_firmware** out, const char* name, zuv_device* dev)
{
    (void)dev;
    return zuv_firmware_load(out, name, false);
}

void zuv_firmware_release(const zuv_firmware* fw)
{
    if (!fw)
        return;
    KernelFree(const_cast<u8*>(fw->data));
    kfree(fw);
}

}  // namespace vmod
