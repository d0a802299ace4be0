#pragma once
// Interrupt and fault handlers. Each writes its message with
// async-signal-safe calls, restores the terminal mode, removes the
// registered temporary files and ends the process with status 255.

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

// Registers a file a signal must delete given as a name inside an open
// folder (a partly extracted file); kept apart from the path above. The
// folder must stay open while registered; a name too long is refused.
bool registerCleanupName(int folder, const char* name);
void unregisterCleanupName();
