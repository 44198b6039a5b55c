// Programs whose inputs are a host program's requests to the driver's
// device: the module must not warn at anything a program sends, and each
// input is one program's session, ended as a program that exits ends it.
#pragma once

#include "fuzz/support/fuzz_machine.h"

#include <functional>

namespace vmod {
struct drm_dev;
}

namespace fuzz {

// Starts the small PC with set-up; from then on a warning of the module is
// a finding.
void client_program_start(const std::function<void()>& setup);

// Serves one input: up to most_requests requests, each read from the input
// by one_request, then the client given up and what it freed drained back
// to the caches.
void serve_client_session(vmod::drm_dev* dev, const u8* data, size_t size, int most_requests,
                          void (*one_request)(input_reader&));

}  // namespace fuzz
