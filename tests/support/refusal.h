// The machine refuses a description it cannot build by throwing
// std::invalid_argument. Test files compile without exceptions, so they
// look for a refusal through this helper, which is compiled with them.
#pragma once

#include <functional>
#include <optional>
#include <string>

// The message of the std::invalid_argument that `f` threw, or nothing when
// it returned. Any other exception goes on to the test, which fails.
std::optional<std::string> refusal_of(const std::function<void()>& f);
