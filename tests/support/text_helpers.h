// Looking for lines in text a test collected, such as the debug board.
#pragma once

#include <string>

inline bool contains(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// How many times what occurs in text; occurrences do not overlap.
inline size_t count_of(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        n++;
    return n;
}
