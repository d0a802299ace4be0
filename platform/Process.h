#pragma once
// Starting another executable with an argument vector, without a shell.
#include <string>
#include <vector>

// True when path names an existing regular file we may execute.
bool isExecutableFile(const char* path);

// Runs path with the arguments (args[0] is the program's name as it sees
// it) and waits for it. Returns its exit status, or -1 when it could not
// be started or did not end normally.
int runProgram(const char* path, const std::vector<std::string>& args);
