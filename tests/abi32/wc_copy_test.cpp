// The copy out of write-combined memory in the 32-bit build, with the
// streaming loads of the real instructions and without them.
#include "tests/drm-core/wc_copy_cases.h"

#include <cstdlib>

using namespace vmod;

TEST(WriteCombinedCopy, ExactForEveryLengthAndAlignmentMix)
{
    auto* src = static_cast<u8*>(std::aligned_alloc(16, 4 * 4096 + 256));
    auto* dst = static_cast<u8*>(std::aligned_alloc(16, 4 * 4096 + 256));
    for (s32 streaming : {1, 0}) {
        SCOPED_TRACE(streaming ? "streaming loads" : "plain copies");
        drm_streaming_load_key = streaming;
        wc_copy_cases::check_alignment_mixes(src, dst);
    }
    drm_streaming_load_key = 0;
    std::free(src);
    std::free(dst);
}
