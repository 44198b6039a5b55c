/*
 * Calls the function and hands back a caught refusal's text as a copy.
 */
#include "support/refusal.h"

#include <stdexcept>

std::optional<std::string> refusal_of(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return std::nullopt;
}
