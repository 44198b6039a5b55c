/*
 * Keeps written text in two places: a full log, and a bounded queue that read_byte drains. Each
 * write also feeds a line buffer that looks for fatal reports.
 */
#include "board.h"

#include "machine.h"
#include "sched.h"

#include <cstdio>
#include <cstring>

namespace sim {

board::board(machine& m, bool echo, u32 capacity) : m_(m), echo_(echo), capacity_(capacity) {}

void board::write(const char* text)
{
    size_t n = std::strlen(text);
    all_.append(text, n);
    for (size_t i = 0; i < n; i++) {
        // A full queue loses its oldest byte, so a slow reader misses the start of the text, not
        // the end.
        if (unread_.size() >= capacity_) {
            unread_.pop_front();
            dropped_++;
        }
        unread_.push_back(text[i]);
    }
    if (echo_) {
        std::fwrite(text, 1, n, stdout);
        std::fflush(stdout);
    }

    // A fatal report marks its thread: the watchdog fails the run when that
    // thread goes to sleep for good.
    for (size_t i = 0; i < n; i++) {
        if (text[i] != '\n') {
            line_.push_back(text[i]);
            continue;
        }
        // Checked only once the newline arrives, so a report split over several writes is still
        // recognised.
        if (line_.find("BUG at ") != std::string::npos || line_.find("Kernel panic - not syncing") != std::string::npos) {
            if (thread* t = m_.current_thread())
                t->fatal = true;
        }
        line_.clear();
    }
}

bool board::read_byte(u8* byte)
{
    if (unread_.empty())
        return false;
    *byte = static_cast<u8>(unread_.front());
    unread_.pop_front();
    return true;
}

}  // namespace sim
