// The simulated machine of a fuzz program: made once, with one host thread
// that serves the inputs one at a time. What set-up builds (the runtime, a
// device, its connectors) carries from input to input, as it does in a
// running system that meets one monitor, one firmware table or one request
// after the other.
//
// A finding ends the program with a report and an abort, which libFuzzer
// takes for a crash and saves the input of: a sanitizer report, the
// machine's watchdog (a thread blocked for ever, a run past its virtual or
// wall-clock limit), misuse of the host's exports that the host recorded,
// or module memory that keeps growing from input to input.
#pragma once

#include "gpu/gpu.h"
#include "host/machine.h"

#include <quarnevel/host.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace fuzz {

using vmod::u16;
using vmod::u32;
using vmod::u64;
using vmod::u8;

// The machine of every module target: a small PC with a Kaby Lake GPU.
sim::machine_config small_pc(u16 gpu_device = 0x5916);
// The same machine with a GPU of the caller's (its firmware, its outputs).
sim::machine_config small_pc(const sim::gpu::gpu_config& gpu);

// Builds the machine and runs set-up on the serving thread (the runtime is
// started first). A set-up that fails (a failed expectation of a test
// helper it uses included) is reported and ends the program.
void machine_start(const sim::machine_config& config, const std::function<void()>& setup);
sim::machine& machine();

// Runs job on the serving thread and checks what the machine saw.
void serve(const std::function<void()>& job);

// Debug lines of these DRM categories on the debug board (shown with a
// finding), unless FUZZ_QUIET is set: the long runs go faster without.
void debug_on(u32 drm_categories);

// From now on a "WARNING" on the debug board is a finding (for inputs
// that must never make the module warn: a host program's requests).
void warnings_are_findings();

// Reports what went wrong with the current input's debug board and aborts.
[[noreturn]] void finding(const std::string& what);

// An input read from the front; past its end every read gives zeros.
class input_reader {
public:
    input_reader(const u8* data, size_t size) : data_(data), size_(size) {}

    bool empty() const { return at_ >= size_; }
    size_t left() const { return empty() ? 0 : size_ - at_; }
    u8 byte() { return empty() ? 0 : data_[at_++]; }
    u16 word16() { return static_cast<u16>(byte() | byte() << 8); }
    u32 word32() { return word16() | static_cast<u32>(word16()) << 16; }
    // Up to n bytes (fewer at the end): where they are and how many.
    const u8* take(size_t n, size_t* got)
    {
        *got = n < left() ? n : left();
        const u8* p = data_ + at_;
        at_ += *got;
        return p;
    }

private:
    const u8* data_;
    size_t size_;
    size_t at_ = 0;
};

}  // namespace fuzz
