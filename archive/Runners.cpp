#include "archive/Runners.h"
#include <cstdio>

// Placeholder until the creator and reader land.
int RunCreator(Options&) { std::fputs("\nThis command is not available yet.\n", stdout); return 1; }
int RunReader(Options&) { std::fputs("\nThis command is not available yet.\n", stdout); return 1; }
