// Temporary: a minimal disk so the machine boots; replaced by the disk model.
#include "disk.h"

namespace sim {

disk::disk(machine& m, std::filesystem::path root) : m_(m), root_(std::move(root)) {}
std::optional<std::filesystem::path> disk::resolve(const std::string&) const { return std::nullopt; }
std::pair<u32, u32> disk::load(const char*) { return {0, 0}; }
std::pair<u32, u32> disk::service(const fs_info&) { return {5, 0}; }
bool disk::put(const std::string&, const std::vector<u8>&) { return false; }
std::optional<std::vector<u8>> disk::get(const std::string&) const { return std::nullopt; }

}  // namespace sim
