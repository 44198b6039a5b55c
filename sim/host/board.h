// The host's debug board: text that the host and drivers write, read back
// one byte at a time by whoever copies it (system call 63/2).
#pragma once

#include "records.h"

#include <deque>
#include <string>

namespace sim {

class machine;

class board {
public:
    board(machine& m, bool echo, u32 capacity);

    void write(const char* text);
    // The next unread byte; false when none is left.
    bool read_byte(u8* byte);

    // Everything ever written, for tests and the runner.
    const std::string& text() const { return all_; }
    void clear() { all_.clear(); }
    u64 dropped() const { return dropped_; }

private:
    machine& m_;
    bool echo_;
    u32 capacity_;
    std::string all_;
    std::deque<char> unread_;
    u64 dropped_ = 0;
    std::string line_;  // the line being written, for fatal-report detection
};

}  // namespace sim
