// A digital port on a Type-C (or combo) PHY of the Tiger Lake laptop, made
// as the DDI code would make it, for the Type-C and PLL tests.
#pragma once

#include "display_support.h"
#include "support/machine_variants.h"

#include "gpu/gpu.h"
#include "host/machines.h"

#include "drivers/gpu/drm/vyra/display/intel_display_types.h"
#include "drivers/gpu/drm/vyra/display/intel_port.h"


#include <cstdio>
#include <memory>
#include <string>

namespace display_test {

struct tc_test_port {
    vmod::digital_port dig_port{};
    char name[16] = {};
};

inline std::unique_ptr<tc_test_port> new_tc_test_port(vmod::vyra_device* dev, vmod::port port)
{
    auto p = std::make_unique<tc_test_port>();
    vmod::intel_encoder* encoder = &p->dig_port.encoder;
    std::snprintf(p->name, sizeof(p->name), "DDI %c/PHY %c", vmod::port_name(port), vmod::port_name(port));
    encoder->base.dev = &dev->drm;
    encoder->base.name = p->name;
    encoder->type = vmod::INTEL_OUTPUT_DDI;
    encoder->port = port;
    p->dig_port.aux_channel = vmod::AUX_CH_A + (port - vmod::PORT_A);
    return p;
}

// The Tiger Lake laptop with lines added to its machine file (its Type-C
// port D holds a DP alternate mode sink, port E nothing).
inline sim::machine_config tgl_laptop_with(const std::string& extra_output_keys_of_d)
{
    if (extra_output_keys_of_d.empty())
        return *sim::named_machine("laptop-tgl");
    return named_machine_with_text("laptop-tgl", [&](std::string& text) {
        const std::string anchor = "name = \"QSIM USB-C\"\n";
        const size_t at = text.find(anchor);
        EXPECT_NE(at, std::string::npos);
        if (at != std::string::npos)
            text.insert(at + anchor.size(), extra_output_keys_of_d + "\n");
    });
}

}  // namespace display_test
