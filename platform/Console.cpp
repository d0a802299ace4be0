/*
 * Reads single keys from standard input, switching a terminal to raw mode around the read, and
 * writes messages to stderr and results to stdout. savedMode and rawMode hold the two terminal
 * settings, and rawActive tells the key reader, RawKeys and the signal hooks whether raw mode is
 * in force. Code here that enters raw mode also leaves it, so a RawKeys object spans many reads
 * while a lone readKey restores at once.
 */
#include "platform/Console.h"

#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

struct termios savedMode;
struct termios rawMode;
volatile sig_atomic_t rawActive = 0;

// One byte from standard input; -1 at its end or on an error.
int readByte() {
    unsigned char c;
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n == 1) return c;
        if (n < 0 && errno == EINTR) continue;
        return -1;
    }
}

bool inputWaiting(int milliseconds) {
    struct pollfd p = {STDIN_FILENO, POLLIN, 0};
    return ::poll(&p, 1, milliseconds) > 0 && (p.revents & POLLIN);
}

bool enterRawMode() {
    if (::tcgetattr(STDIN_FILENO, &savedMode) != 0) return false;
    rawMode = savedMode;
    // ISIG is left as it was, so Ctrl-C still raises its signal where the terminal had that on.
    rawMode.c_lflag &= ~tcflag_t(ICANON | ECHO | ECHONL);
    rawMode.c_cc[VMIN] = 1;
    rawMode.c_cc[VTIME] = 0;
    // Set before the switch, so that a signal handler running between the two steps already
    // restores savedMode.
    rawActive = 1;
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &rawMode) != 0) {
        rawActive = 0;
        return false;
    }
    return true;
}

// After ESC: a lone escape stays 27; a cursor or function key sequence
// (ESC [ ... final, ESC O x) is consumed and reported as KeySpecial.
int readEscapeSequence() {
    // A terminal sends the rest of a sequence right behind ESC, so 30 ms of silence means the key
    // itself.
    if (!inputWaiting(30)) return 27;
    int c = readByte();
    if (c == 'O') {
        if (inputWaiting(30)) readByte();
        return Console::KeySpecial;
    }
    if (c != '[') return Console::KeySpecial;
    // Parameter bytes lie below 0x40: for ESC [ 3 ~ the loop passes 3 and stops at ~ (0x7E).
    while (inputWaiting(30)) {
        c = readByte();
        if (c < 0 || (c >= 0x40 && c <= 0x7E)) break;
    }
    return Console::KeySpecial;
}

}  // namespace

namespace Console {

bool inputIsTerminal() { return ::isatty(STDIN_FILENO) == 1; }

bool outputIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

bool errorIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

int errorColumns() {
    struct winsize size;
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
    return 80;
}

RawKeys::RawKeys() {
    if (inputIsTerminal() && !rawActive) entered = enterRawMode();
}

RawKeys::~RawKeys() {
    if (entered) restoreTerminal();
}

int readKey() {
    flush();
    int key;
    const bool held = rawActive != 0;
    if (inputIsTerminal() && (held || enterRawMode())) {
        key = readByte();
        if (key == 27) key = readEscapeSequence();
        if (!held) restoreTerminal();
    } else {
        key = readByte();
    }
    if (key == 127) key = KeyBackspace;
    return key;
}

void write(const char* text, size_t length) {
    std::fflush(stdout);
    std::fwrite(text, 1, length, stderr);
}

void write(const char* text) {
    write(text, std::strlen(text));
    std::fflush(stderr);
}

void writeResult(const char* text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}

void flush() {
    std::fflush(stdout);
    std::fflush(stderr);
}

void restoreTerminal() {
    if (rawActive) {
        ::tcsetattr(STDIN_FILENO, TCSANOW, &savedMode);
        rawActive = 0;
    }
}

void leaveRawModeForStop() {
    // rawActive stays 1, which tells reenterRawModeAfterStop to set rawMode again.
    if (rawActive) ::tcsetattr(STDIN_FILENO, TCSANOW, &savedMode);
}

void reenterRawModeAfterStop() {
    if (rawActive) ::tcsetattr(STDIN_FILENO, TCSANOW, &rawMode);
}

}  // namespace Console
