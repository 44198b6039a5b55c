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

class disk {
public:
    disk(machine& m, std::filesystem::path root);

    const std::filesystem::path& root() const { return root_; }

    // The file behind a host path, or none when the path is not absolute,
    // names a parent directory or would leave the disk folder.
    std::optional<std::filesystem::path> resolve(const std::string& host_path) const;

    // LoadFile: the whole file in a kernel heap block; {0, 0} when it cannot
    // be read.
    std::pair<u32, u32> load(const char* host_path);

    // FS_Service: {status, bytes written}.
    std::pair<u32, u32> service(const fs_info& info);

    // Test helpers.
    bool put(const std::string& host_path, const std::vector<u8>& bytes);
    std::optional<std::vector<u8>> get(const std::string& host_path) const;

private:
    machine& m_;
    std::filesystem::path root_;
};

}  // namespace sim
