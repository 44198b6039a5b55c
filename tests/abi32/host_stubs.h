// The host as the 32-bit test program sees it: the debug board is a string,
// every other export is a fault.
#pragma once

#include <string>

// Everything written with SysMsgBoardStr.
std::string& abi32_board();
