/*
 * Keeps in fixed global buffers what must still be done when a signal ends the process, so that
 * the handlers need no allocation. Normal code registers a path, a name in an open folder or a
 * numbered series while signals are blocked; endFromSignal later prints the stored message,
 * unlinks whatever is registered and exits. Stop and continue have their own pair of handlers,
 * which bring the terminal out of raw mode and back. InterruptsBlocked lets a caller postpone
 * these signals over several steps.
 */
#include "platform/Signals.h"

#include <pthread.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <initializer_list>

#include "platform/Console.h"

namespace {

constexpr size_t MessageCapacity = 256;
constexpr size_t PathCapacity = 4096;

char interruptText[MessageCapacity];
size_t interruptLength = 0;
char faultText[MessageCapacity];
size_t faultLength = 0;
char cleanupPath[PathCapacity];
// The handler looks at cleanupPath only while this is nonzero, so clearing the flag is enough to
// forget the path.
volatile sig_atomic_t cleanupRegistered = 0;
constexpr size_t NameCapacity = 256;
char cleanupName[NameCapacity];
int cleanupFolder = -1;
volatile sig_atomic_t cleanupNameRegistered = 0;
char seriesPrefix[PathCapacity];
char seriesSuffix[64];
volatile sig_atomic_t seriesCount = 0;

// Deletes prefix + k + suffix for every k of the series, with calls that
// are safe in a signal handler.
void removeSeries() {
    // Room for the longest case: a prefix of 4095 bytes, 10 digits, and a suffix of 63 bytes with
    // its NUL.
    char name[PathCapacity + 96];
    const size_t prefixLength = std::strlen(seriesPrefix);
    const size_t suffixLength = std::strlen(seriesSuffix);
    for (sig_atomic_t k = 0; k < seriesCount; ++k) {
        char digits[16];
        size_t n = 0;
        // Digits are made lowest first and copied in reverse below, at least three of them: k = 7
        // gives 007 and k = 1234 gives 1234.
        for (unsigned v = static_cast<unsigned>(k); v != 0 || n < 3; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
        std::memcpy(name, seriesPrefix, prefixLength);
        for (size_t i = 0; i < n; ++i) name[prefixLength + i] = digits[n - 1 - i];
        std::memcpy(name + prefixLength + n, seriesSuffix, suffixLength + 1);
        ::unlink(name);
    }
}

size_t copyMessage(char* to, const char* from) {
    size_t n = from ? std::strlen(from) : 0;
    if (n > MessageCapacity) n = MessageCapacity;
    std::memcpy(to, from ? from : "", n);
    return n;
}

[[noreturn]] void endFromSignal(const char* text, size_t length) {
    // Comes before the writes so that the message appears on a terminal in its normal mode.
    Console::restoreTerminal();
    ssize_t ignored = ::write(STDERR_FILENO, "\n", 1);
    ignored = ::write(STDERR_FILENO, text, length);
    ignored = ::write(STDERR_FILENO, "\n", 1);
    (void)ignored;
    if (cleanupRegistered) ::unlink(cleanupPath);
    if (cleanupNameRegistered) ::unlinkat(cleanupFolder, cleanupName, 0);
    removeSeries();
    // Unlike exit, this runs no atexit handlers or static destructors, which could touch state the
    // signal interrupted.
    _exit(255);
}

void onInterrupt(int) { endFromSignal(interruptText, interruptLength); }
void onFault(int) { endFromSignal(faultText, faultLength); }

void setHandler(int signalNumber, void (*handler)(int));

// Ctrl-Z during a raw read: stop with the terminal in its normal mode.
void onStop(int) {
    const int savedErrno = errno;
    Console::leaveRawModeForStop();
    ::signal(SIGTSTP, SIG_DFL);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTSTP);
    // SIGTSTP is blocked while its own handler runs, so without this the raise would stay pending
    // instead of stopping the process here.
    sigprocmask(SIG_UNBLOCK, &stop, nullptr);
    ::raise(SIGTSTP);   // stopped here until continued
    // The stop needed the default action; this puts the handler back for the next Ctrl-Z.
    // onContinue runs after this handler returns, as SIGCONT is still blocked here.
    setHandler(SIGTSTP, onStop);
    errno = savedErrno;
}

void onContinue(int) {
    // The interrupted code may be about to read errno, so the handler must leave it as it was.
    const int savedErrno = errno;
    Console::reenterRawModeAfterStop();
    errno = savedErrno;
}

void setHandler(int signalNumber, void (*handler)(int)) {
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = handler;
    action.sa_flags = SA_RESTART;
    // With the full mask, one handler is not interrupted by another signal that can be blocked.
    sigfillset(&action.sa_mask);
    sigaction(signalNumber, &action, nullptr);
}

// Runs f with every signal blocked, so a handler never sees a half-copied path.
template <typename F>
void withSignalsBlocked(F f) {
    sigset_t all, old;
    sigfillset(&all);
    sigprocmask(SIG_BLOCK, &all, &old);
    f();
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace

void installSignalHandlers(const char* interruptMessage, const char* faultMessage) {
    interruptLength = copyMessage(interruptText, interruptMessage);
    faultLength = copyMessage(faultText, faultMessage);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) setHandler(s, onInterrupt);
    for (int s : {SIGSEGV, SIGFPE, SIGILL, SIGABRT, SIGBUS}) setHandler(s, onFault);
    setHandler(SIGTSTP, onStop);
    setHandler(SIGCONT, onContinue);
    // Past a file-size limit a write then fails like on a full disk, and the
    // partly written file is removed as after any write error.
    ::signal(SIGXFSZ, SIG_IGN);
}

bool registerCleanupPath(const char* path) {
    const size_t n = path ? std::strlen(path) : 0;
    // A refused path leaves an earlier registration in place.
    if (n == 0 || n >= PathCapacity) return false;
    withSignalsBlocked([&] {
        std::memcpy(cleanupPath, path, n + 1);
        cleanupRegistered = 1;
    });
    return true;
}

void unregisterCleanupPath() {
    withSignalsBlocked([] { cleanupRegistered = 0; });
}

InterruptsBlocked::InterruptsBlocked() {
    static_assert(sizeof(sigset_t) <= sizeof saved);
    sigset_t block, old;
    sigemptyset(&block);
    // The fault signals are left out, so a crash inside the block is still handled at once.
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGTSTP, SIGCONT}) sigaddset(&block, s);
    pthread_sigmask(SIG_BLOCK, &block, &old);
    std::memcpy(saved, &old, sizeof old);
}

InterruptsBlocked::~InterruptsBlocked() {
    sigset_t old;
    std::memcpy(&old, saved, sizeof old);
    // Restores the earlier mask instead of unblocking, so an inner object does not end the block
    // of an outer one.
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

bool registerCleanupName(int folder, const char* name) {
    const size_t n = name ? std::strlen(name) : 0;
    // Refusing negative values also rules out AT_FDCWD.
    if (folder < 0 || n == 0 || n >= NameCapacity) return false;
    withSignalsBlocked([&] {
        std::memcpy(cleanupName, name, n + 1);
        cleanupFolder = folder;
        cleanupNameRegistered = 1;
    });
    return true;
}

bool registerCleanupSeries(const char* prefix, const char* suffix) {
    const size_t n = prefix ? std::strlen(prefix) : 0;
    const size_t m = suffix ? std::strlen(suffix) : 0;
    if (n == 0 || n >= PathCapacity || m >= sizeof seriesSuffix) return false;
    withSignalsBlocked([&] {
        std::memcpy(seriesPrefix, prefix, n + 1);
        std::memcpy(seriesSuffix, suffix ? suffix : "", m + 1);
        // Starting from zero, the new names delete nothing until setCleanupSeriesCount is called,
        // so the series must be registered first.
        seriesCount = 0;
    });
    return true;
}

void unregisterCleanupName() {
    withSignalsBlocked([] { cleanupNameRegistered = 0; });
}

void setCleanupSeriesCount(unsigned count) {
    withSignalsBlocked([&] { seriesCount = static_cast<sig_atomic_t>(count); });
}

void unregisterCleanupSeries() {
    withSignalsBlocked([] { seriesCount = 0; });
}

