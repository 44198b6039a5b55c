// One simulated machine per job.
//
// A test that needs many machines (one per PCI id) runs a job on each in
// turn: the job builds its machine, which loads the module afresh (the
// module's variables are put back to their load-time image), runs the body
// on a thread of it and keeps a plain record. One process does them all: a
// process forked per job paid for copying the sanitizers' pages on write
// several times over what the job itself costs.
#pragma once

#include "host/machine.h"

#include <functional>
#include <string>
#include <vector>

template <typename Result>
struct machine_outcome {
    bool ok = false;
    std::string failure;  // why the job gave no result
    Result result{};
};

// Job i runs body(i, machine, result) on a thread of a machine built from
// config(i). The outcomes come back in job order.
template <typename Result>
std::vector<machine_outcome<Result>> run_on_machines(size_t jobs, const std::function<sim::machine_config(size_t)>& config,
                                                     const std::function<void(size_t, sim::machine&, Result&)>& body)
{
    std::vector<machine_outcome<Result>> out(jobs);
    for (size_t job = 0; job < jobs; job++) {
        std::string failure;
        Result result{};
        {
            sim::machine machine(config(job));
            auto r = machine.run([&] { body(job, machine, result); }, "test");
            if (!r.ok)
                failure = r.failure;
            for (auto& e : machine.host_errors())
                failure += "host error: " + e + "\n";
        }
        out[job].ok = failure.empty();
        out[job].failure = failure;
        out[job].result = result;
    }
    return out;
}
