// A GuC or HuC firmware file as the fetch reads it: the CSS header checks
// (header, key, modulus and exponent sizes, the code size from the total,
// the file long enough for header, code and signature) and the layout they
// answer, computed in 64 bits. A file that passes must hold everything the
// upload and the signature read take from it. The input is the file.
#include "fuzz/support/fuzz_machine.h"

#include "drivers/gpu/drm/vyra/gt/uc/intel_uc_fw.h"

#include <vantu/errno.h>

using namespace vmod;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 0xffffffff)
        return 0;
    uc_css_layout css = {};
    int err = intel_uc_fw_parse_css(data, static_cast<u32>(size), &css);
    if (err && err != -ENODATA && err != -EPROTO && err != -ENOEXEC)
        fuzz::finding("a header check answered an unknown error");
    if (err)
        return 0;
    u64 needed = u64{UC_CSS_BYTES} + css.code_bytes + css.rsa_bytes;
    if (css.rsa_bytes != UC_RSA_BYTES || !css.code_bytes || css.code_bytes % 4)
        fuzz::finding("a file passed with a signature or code of the wrong size");
    if (needed > size)
        fuzz::finding("a file passed whose code and signature run past its end");
    return 0;
}
