// A host program of its own process for tests of the "DISPLAY" service's
// clients: one thread that runs the jobs a test hands it, one at a time,
// in the program's process (so its requests are the program's, with its
// own DRM client and its own memory).
#pragma once

#include "support/host_threads.h"

#include "host/machine.h"
#include "host/sched.h"

#include <quarnevel/host.h>

#include <functional>
#include <string>

// Runs until it is told to end.
class program {
public:
    program(sim::machine& m, const std::string& name) : m_(m), proc_(m.create_process(name))
    {
        m.create_thread(proc_, name, [this] { loop(); });
    }

    // Another thread of other's process with jobs of its own.
    program(program& other, const std::string& name) : m_(other.m_), proc_(other.proc_)
    {
        m_.create_thread(proc_, name, [this] { loop(); });
    }

    void exec(std::function<void()> job)
    {
        job_ = std::move(job);
        done_ = false;
        wait_until(done_);
    }

    // Another thread of the same process runs the job.
    void exec_in_second_thread(std::function<void()> job)
    {
        bool done = false;
        m_.create_thread(proc_, "second", [&] {
            job();
            done = true;
        });
        wait_until(done);
    }

    void end()
    {
        quit_ = true;
        wait_until(gone_);
        Delay(2);  // the thread has returned and its slot is free
    }

    bool ended() const { return gone_; }
    vmod::u32 tid = 0;

private:
    void loop()
    {
        tid = GetPid();
        while (!quit_) {
            if (job_) {
                auto job = std::move(job_);
                job_ = nullptr;
                job();
                done_ = true;
            } else {
                Delay(1);
            }
        }
        gone_ = true;
    }

    sim::machine& m_;
    sim::process& proc_;
    std::function<void()> job_;
    bool done_ = false, quit_ = false, gone_ = false;
};
