#pragma once
// The two command runners the entry dispatches to. Each builds its console
// interface and archive coder, runs the command and returns 0 when the
// command succeeded, non-zero when it failed.
struct Options;

int RunCreator(Options& options);   // c
int RunReader(Options& options);    // x, l, i, t, v
