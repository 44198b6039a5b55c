// Directory entries as the printers see them: a name and a parent. The
// root is its own parent. The runtime keeps no file-system tree; records
// like these exist only where a caller builds them.
#pragma once

#include <vantu/types.h>

namespace vmod {

struct zuv_dentry {
    const zuv_dentry* parent;
    const char* name;
};

}  // namespace vmod
