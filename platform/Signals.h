#pragma once
// Interrupt and fault handlers. Each writes its message with
// async-signal-safe calls, restores the terminal mode, removes the
// registered temporary files and ends the process with status 255.
#include <csignal>

// Installs the handlers with their messages (copied; cut at 255 bytes):
// SIGINT, SIGTERM, SIGHUP, SIGQUIT and SIGPIPE get the interrupt handler,
// SIGSEGV, SIGFPE, SIGILL, SIGABRT and SIGBUS the fault handler. Ctrl-Z
// (SIGTSTP) stops the process with the terminal in its normal mode and
// SIGCONT brings back a raw read in progress. SIGXFSZ is ignored.
void installSignalHandlers(const char* interruptMessage, const char* faultMessage);

// Registers the file a signal must delete (a partly written archive).
// The path is copied; one path is registered at a time. A path too long to
// keep is refused (false).
bool registerCleanupPath(const char* path);
// Forgets the registered path (call before renaming or deleting it).
void unregisterCleanupPath();

// Blocks the interrupt, stop and continue signals in the calling thread
// while it lives (a handler then runs at its end). Threads started meanwhile
// keep them blocked, so those signals reach the thread that installed the
// handlers; faults still reach the faulting thread. Also holds a signal
// back across steps that must not be cut in half (creating a file and
// registering it, a sequence of renames).
class InterruptsBlocked {
public:
    InterruptsBlocked();
    ~InterruptsBlocked();
    InterruptsBlocked(const InterruptsBlocked&) = delete;
    InterruptsBlocked& operator=(const InterruptsBlocked&) = delete;

private:
    unsigned char saved[128];  // the previous signal mask (a sigset_t)
};

// Registers a file a signal must delete given as a name inside an open
// folder (a partly extracted file); kept apart from the path above. The
// folder must stay open while registered; a name too long is refused.
bool registerCleanupName(int folder, const char* name);
void unregisterCleanupName();
// Registers further files a signal must delete: the names prefix + k (at
// least three digits) + suffix for k below the count set since. Both texts
// are copied; too long a name is refused (false).
bool registerCleanupSeries(const char* prefix, const char* suffix);
// Raise before creating file k of the series: files 0 .. count - 1 go.
void setCleanupSeriesCount(unsigned count);
// Forgets the series.
void unregisterCleanupSeries();

