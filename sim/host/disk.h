// The host's disk: a folder of this machine. Host paths ("/sys/drivers/
// firmware/x.bin") resolve inside it and can never leave it.
#pragma once

#include "records.h"

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sim {

class machine;

// Statuses of FS_Service.
enum fs_status : u32 {
    fs_ok = 0,
    fs_unsupported = 2,    // unknown subfunction, byte 20 not 0, or an offset above 4 GB
    fs_not_found = 5,      // missing file or folder, or a path that does not resolve
    fs_bad_address = 7,    // the path or the buffer is not mapped memory of the caller
    fs_disk_full = 8,
    fs_access_denied = 10, // a folder (or anything but a regular file) in place of the file
    fs_device_error = 11,  // the folder behind the disk failed in another way
};

// FS_Service subfunctions.
enum fs_subfunction : u32 {
    fs_create = 2,    // create or empty, then write `count` bytes at 0
    fs_write = 3,     // write `count` bytes at `offset`; the file must exist
    fs_set_size = 4,  // the size becomes `offset`; the file must exist
};

// A path read from host memory is at most this long, its NUL included.
constexpr u32 fs_path_max = 1024;

class disk {
public:
    disk(machine& m, std::filesystem::path root);

    const std::filesystem::path& root() const { return root_; }

    // The file behind a host path, or none when the path is not absolute,
    // has an empty, "." or ".." component, holds a NUL or a backslash, or
    // would leave the disk folder through a symbolic link.
    std::optional<std::filesystem::path> resolve(const std::string& host_path) const;

    // LoadFile: the whole file in a kernel heap block (freed with
    // KernelFree); {0, 0} when it cannot be read. An empty file gives a
    // zeroed one-page block and size 0, so that success stays distinguishable.
    std::pair<u32, u32> load(const char* host_path);
    // The same, with the path text read from host memory at path_addr.
    std::pair<u32, u32> load_at(u32 path_addr);

    // FS_Service on an info block already copied out of host memory:
    // {status, bytes written}. The path and buffer fields are host addresses.
    std::pair<u32, u32> service(const fs_info& info);

    // Whether [addr, addr + len) is memory the calling thread may hand the
    // host: mapped kernel memory, or mapped user memory of its own process.
    bool readable(u32 addr, u32 len) const;

    // Test helpers: put creates the parent folders.
    bool put(const std::string& host_path, const std::vector<u8>& bytes);
    std::optional<std::vector<u8>> get(const std::string& host_path) const;

private:
    std::optional<std::string> read_path(u32 addr, u32* status) const;

    machine& m_;
    std::filesystem::path root_;
    std::filesystem::path canonical_root_;
};

}  // namespace sim
