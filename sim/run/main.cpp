// Temporary runner; replaced by the full runner.
#include "host/machine.h"
#include <cstdio>
int main() { std::puts("vyra-run: the module has no entry point yet"); return 0; }
