// EDID over AUX: a sink's 256-byte EDID read through the AUX channel's DDC
// adapter, block by block as the EDID reader asks for it, from a simulated
// DisplayPort sink that answers at once. Beside the wall time, in virtual
// time on the AUX wire and in transactions, next to the least the
// DisplayPort standard lets a source do: one offset write and sixteen
// 16-byte reads, the last of them ending the I2C transaction.
#include "module/module_machine.h"
#include "tests/dp/dp_aux_link.h"

#include "devices/dp_sink.h"
#include "gpu/edid.h"

#include <drm/drm_dp_helper.h>
#include <drm/drm_edid.h>

#include <benchmark/benchmark.h>

#include <vector>

using namespace vmod;

namespace {

// One transaction's time on the wire: the request, the sink's reply delay
// and the reply.
sim::u64 aux_transaction_ns(size_t request_bytes, size_t reply_bytes, sim::u64 reply_delay_ns)
{
    return sim::aux::overhead_ns + sim::aux::byte_ns * request_bytes + reply_delay_ns + sim::aux::overhead_ns +
           sim::aux::byte_ns * reply_bytes;
}

}  // namespace

static void BM_DpAuxEdidRead(benchmark::State& state)
{
    const std::vector<sim::u8> edid = sim::gpu::sample_hdmi_4k_monitor_edid();
    sim::dp_sink_config config;
    config.edid = edid;
    sim::dp_sink sink(config);

    // The least: the offset write (header, length, offset; the ACK), then
    // sixteen reads of 16 bytes (header and length; the ACK and the data).
    constexpr size_t reads = 256 / DP_AUX_MAX_PAYLOAD_BYTES;
    const double minimum_transactions = 1 + reads;
    const double minimum_ns =
        static_cast<double>(aux_transaction_ns(5, 1, config.reply_delay_ns) +
                            reads * aux_transaction_ns(4, 1 + DP_AUX_MAX_PAYLOAD_BYTES, config.reply_delay_ns));

    run_on_module_machine(state, [&] {
        aux_link link;
        link.device = &sink;
        drm_dp_aux_setup(&link.aux);
        std::vector<u8> got(256);
        double transactions = 0, virtual_ns = 0;
        bool same = true;
        for (auto _ : state) {
            link.forget();
            sim::u64 start = sim::machine::current().now_ns();
            int ret = drm_ddc_read_block(&link.aux.ddc_adapter, got.data(), 0, EDID_BLOCK_SIZE) |
                      drm_ddc_read_block(&link.aux.ddc_adapter, got.data() + EDID_BLOCK_SIZE, 1, EDID_BLOCK_SIZE);
            virtual_ns += static_cast<double>(sim::machine::current().now_ns() - start);
            transactions += static_cast<double>(link.log.entries().size());
            same = same && ret == 0 && got == edid;
        }
        if (!same)
            state.SkipWithError("the EDID read over AUX differs from the sink's");
        double n = static_cast<double>(state.iterations());
        if (n > 0) {
            state.counters["aux_transactions"] = transactions / n;
            state.counters["minimum_transactions"] = minimum_transactions;
            state.counters["ratio_transactions"] = transactions / n / minimum_transactions;
            state.counters["virtual_us"] = virtual_ns / n / 1000.0;
            state.counters["minimum_virtual_us"] = minimum_ns / 1000.0;
            state.counters["ratio_virtual"] = virtual_ns / n / minimum_ns;
        }
    });
}
BENCHMARK(BM_DpAuxEdidRead);
