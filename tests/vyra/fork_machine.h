// One simulated machine per child process.
//
// The module's state belongs to the machine it started on, so one process
// runs the module on one machine only. A test that needs many machines
// (one per PCI id) forks a child for each: the child builds the machine,
// runs the body on a thread of it and sends back a plain record. A few
// children run at a time.
#pragma once

#include "host/machine.h"

#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

template <typename Result>
struct child_outcome {
    bool ok = false;
    std::string failure;  // why the child gave no result
    Result result{};
};

// Job i runs body(i, machine, result) on a thread of a machine built from config(i),
// in a child process of its own; Result must be trivially copyable. The
// outcomes come back in job order.
template <typename Result>
std::vector<child_outcome<Result>> run_in_children(size_t jobs, const std::function<sim::machine_config(size_t)>& config,
                                                   const std::function<void(size_t, sim::machine&, Result&)>& body)
{
    static_assert(std::is_trivially_copyable_v<Result>);
    struct message {
        bool ok;
        char failure[200];
        Result result;
    };
    // The result travels through the pipe's buffer before the parent reads
    // it, so the child must never block on a full pipe.
    static_assert(sizeof(message) <= 4096);  // PIPE_BUF

    std::vector<child_outcome<Result>> out(jobs);
    std::map<pid_t, std::pair<size_t, int>> running;  // pid -> job, read end
    const size_t parallel = std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 1, 4);

    auto reap_one = [&] {
        int status = 0;
        pid_t pid = waitpid(-1, &status, 0);
        auto it = running.find(pid);
        if (it == running.end())
            return;
        auto [job, fd] = it->second;
        running.erase(it);
        message m{};
        ssize_t got = read(fd, &m, sizeof(m));
        close(fd);
        if (got != static_cast<ssize_t>(sizeof(m))) {
            out[job].failure = "the child ended without a result (status " + std::to_string(status) + ")";
            return;
        }
        out[job].ok = m.ok;
        out[job].failure = m.failure;
        out[job].result = m.result;
    };

    for (size_t job = 0; job < jobs; job++) {
        while (running.size() >= parallel)
            reap_one();
        int fds[2];
        if (::pipe(fds) != 0) {
            out[job].failure = "pipe";
            continue;
        }
        pid_t pid = fork();
        if (pid < 0) {
            close(fds[0]);
            close(fds[1]);
            out[job].failure = "fork";
            continue;
        }
        if (pid == 0) {
            close(fds[0]);
            message m{};
            std::string failure;
            {
                sim::machine machine(config(job));
                auto r = machine.run([&] { body(job, machine, m.result); }, "test");
                if (!r.ok)
                    failure = r.failure;
                for (auto& e : machine.host_errors())
                    failure += "host error: " + e + "\n";
            }
            m.ok = failure.empty();
            std::strncpy(m.failure, failure.c_str(), sizeof(m.failure) - 1);
            ssize_t n = write(fds[1], &m, sizeof(m));
            _exit(n == static_cast<ssize_t>(sizeof(m)) ? 0 : 1);
        }
        close(fds[1]);
        running[pid] = {job, fds[0]};
    }
    while (!running.empty())
        reap_one();
    return out;
}
