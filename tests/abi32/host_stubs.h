// The host as the 32-bit test program sees it: the debug board is a string,
// the interrupt flag a word, every other export is a fault.
#pragma once

#include <vantu/types.h>

#include <string>

// Everything written with SysMsgBoardStr.
std::string& abi32_board();

// The stand-in interrupt flag, and how many times interrupts were disabled.
bool abi32_irqs_enabled();
vmod::u32 abi32_irq_disables();
