#pragma once
// Console input one key at a time, without echo. On a terminal the key is
// read in raw mode (restored right after, and by the signal handlers); when
// standard input is not a terminal its bytes are read one by one, so
// scripts can answer questions and type passwords through a pipe.
#include <cstddef>

namespace Console {

constexpr int EndOfInput = -1;
constexpr int KeyBackspace = 8;
constexpr int KeySpecial = 0;   // a function or cursor key: no character

// Waits for one key. Returns its byte value (DEL is reported as
// KeyBackspace, escape sequences as KeySpecial) or EndOfInput, which
// every later call returns too.
int readKey();

// Holds the terminal in raw mode (no echo, key by key) while it lives, so
// that keys typed between two reads, such as a password typed quickly or
// pasted, are never echoed by the terminal; readKey keeps that mode.
class RawKeys {
public:
    RawKeys();
    ~RawKeys();
    RawKeys(const RawKeys&) = delete;
    RawKeys& operator=(const RawKeys&) = delete;

private:
    bool entered = false;
};

// True when standard input is a terminal.
bool inputIsTerminal();
// True when standard output is a terminal.
bool outputIsTerminal();

// True when standard output is a terminal.
bool outputIsTerminal();
// True when standard error is a terminal.
bool errorIsTerminal();
// Columns of the terminal on standard error; 80 when unknown.
int errorColumns();

// Messages, progress and questions: writes text to standard error (after
// whatever results are still buffered for standard output).
void write(const char* text);
void write(const char* text, size_t length);
// Results (listings, reports, help): writes text to standard output.
void writeResult(const char* text);
void flush();

// Puts the terminal back into the mode it had before a raw read. Safe to
// call from a signal handler.
void restoreTerminal();

// Job control: while the process is stopped the terminal has its normal
// mode; a raw read in progress gets its raw mode back on continuing. Both
// are safe to call from a signal handler.
void leaveRawModeForStop();
void reenterRawModeAfterStop();

}  // namespace Console
