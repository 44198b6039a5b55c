// Timing the module beside a standard peer doing the same work: each
// iteration runs both once, taking turns at going first so that a busy
// machine weighs on both alike. Each side returns how many units (bits
// found, operations) it did; the counters give each side's time per unit
// of the module's count and their ratio (module / peer; below 1 is faster).
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>

template <typename Module, typename Peer>
void time_side_by_side(benchmark::State& state, Module module, Peer peer)
{
    using clock = std::chrono::steady_clock;
    clock::duration module_time{}, peer_time{};
    uint64_t units = 0;
    bool module_first = true;
    for (auto _ : state) {
        for (int side = 0; side < 2; side++) {
            bool module_now = (side == 0) == module_first;
            auto t0 = clock::now();
            uint64_t n = module_now ? module() : peer();
            benchmark::DoNotOptimize(n);
            (module_now ? module_time : peer_time) += clock::now() - t0;
            units += module_now ? n : 0;
        }
        module_first = !module_first;
    }
    auto per_unit = [units](clock::duration t) {
        return units ? std::chrono::duration<double, std::nano>(t).count() / static_cast<double>(units) : 0.0;
    };
    state.counters["module_ns"] = per_unit(module_time);
    state.counters["peer_ns"] = per_unit(peer_time);
    state.counters["ratio"] = peer_time.count() ? std::chrono::duration<double>(module_time) /
                                                      std::chrono::duration<double>(peer_time)
                                                : 0.0;
}

// Times both sides, taking turns at going first; each call does `units` of
// work. The sides return nothing: a value returned across the module's
// calls on the machine's threads is not reliable under the sanitizers.
template <typename Module, typename Peer>
void time_fixed_work(benchmark::State& state, uint64_t units, Module module, Peer peer)
{
    std::chrono::steady_clock::duration module_time{}, peer_time{};
    bool module_first = true;
    for (auto _ : state) {
        for (int side = 0; side < 2; side++) {
            bool module_now = (side == 0) == module_first;
            auto t0 = std::chrono::steady_clock::now();
            if (module_now)
                module();
            else
                peer();
            (module_now ? module_time : peer_time) += std::chrono::steady_clock::now() - t0;
        }
        module_first = !module_first;
    }
    double total = static_cast<double>(state.iterations()) * static_cast<double>(units);
    auto per_unit = [total](std::chrono::steady_clock::duration t) {
        return total ? std::chrono::duration<double, std::nano>(t).count() / total : 0.0;
    };
    state.counters["module_ns"] = per_unit(module_time);
    state.counters["peer_ns"] = per_unit(peer_time);
    state.counters["ratio"] = peer_time.count() ? std::chrono::duration<double>(module_time) /
                                                      std::chrono::duration<double>(peer_time)
                                                : 0.0;
}
