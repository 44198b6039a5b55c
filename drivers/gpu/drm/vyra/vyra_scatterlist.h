// The driver's helpers on scatter tables.
#pragma once

#include <vantu/scatterlist.h>

namespace vmod {

// Replaces the entries by a table of exactly mapped_count entries (the ones
// in use). False, with the table as it was, when it is tight already or no
// new table can be had.
bool vyra_sg_table_compact(sg_list_table* table);

}  // namespace vmod
