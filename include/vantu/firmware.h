// Firmware files.
#pragma once

namespace vmod {

// The f option's folder: when set, the only folder searched.
void zuv_firmware_set_folder(const char* folder);

}  // namespace vmod
