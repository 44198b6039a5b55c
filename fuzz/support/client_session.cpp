#include "fuzz/support/client_session.h"

#include "gem/gem_support.h"

#include <vyra515/zuv_client.h>

namespace fuzz {

namespace {
// The client code a program's end sends.
constexpr u32 code_client_release = 60;
}  // namespace

void client_program_start(const std::function<void()>& setup)
{
    machine_start(small_pc(), setup);
    warnings_are_findings();
}

void serve_client_session(vmod::drm_dev* dev, const u8* data, size_t size, int most_requests,
                          void (*one_request)(input_reader&))
{
    serve([&] {
        input_reader in(data, size);
        for (int i = 0; i < most_requests && !in.empty(); i++)
            one_request(in);
        vmod::host_service_request release = {0, code_client_release, 0, 0, 0, 0};
        (void)vmod::zuv_drm_client_request(dev, &release);
        gem_test::gem_state_drain(vmod::container_of(dev, &vmod::vyra_device::drm));
    });
}

}  // namespace fuzz
