#pragma once
// Full path of the running executable.
#include <string>

// The path the operating system reports (at most 512 characters), or
// fallback when it reports none.
std::string executablePath(const char* fallback);
