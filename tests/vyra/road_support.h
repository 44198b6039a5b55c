// What the tests of whole boots share: the picture comparison with the
// hardware cursor's square left out, and the error lines a load prints by
// design.
#pragma once

#include "host/display.h"

#include <vantu/types.h>

#include <string>

namespace {

// The square the hardware cursor may cover: its buffer's side from the
// mouse position (the host's cursors have their hot spot at 0, 0).
struct cursor_box {
    vmod::u32 x = 0, y = 0, side = 0;
    bool holds(vmod::u32 px, vmod::u32 py) const { return px >= x && px < x + side && py >= y && py < y + side; }
};

// The first pixel where two pictures differ outside the cursor's square,
// or "" when they agree there.
std::string first_difference(const sim::image& got, const sim::image& want, cursor_box cursor = {})
{
    if (got.width != want.width || got.height != want.height)
        return "size " + std::to_string(got.width) + "x" + std::to_string(got.height) + ", want " +
               std::to_string(want.width) + "x" + std::to_string(want.height);
    for (vmod::u32 y = 0; y < got.height; y++)
        for (vmod::u32 x = 0; x < got.width; x++)
            if (!cursor.holds(x, y) && got.at(x, y) != want.at(x, y))
                return "pixel (" + std::to_string(x) + "," + std::to_string(y) + ")";
    return "";
}

// The error lines a load prints by design: the engines are not brought up.
bool only_expected_errors(const std::string& board)
{
    const std::string wedged = "*ERROR* Failed to initialize GPU, declaring it wedged!";
    size_t at = 0;
    while ((at = board.find("*ERROR*", at)) != std::string::npos) {
        if (board.compare(at, wedged.size(), wedged) != 0)
            return false;
        at++;
    }
    return true;
}

}  // namespace
