/*
 * Runs a program by fork and execv and waits for it, using a close-on-exec pipe to tell a failed
 * start from a program that itself exits with 127.
 */
#include "platform/Process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

bool isExecutableFile(const char* path) {
    struct stat st;
    return path && ::stat(path, &st) == 0 && S_ISREG(st.st_mode) && ::access(path, X_OK) == 0;
}

namespace {

int waitForChild(pid_t child) {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // A child ended by a signal has no exit status and gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// True when the child reported through the close-on-exec pipe that execv
// failed (the pipe just closes when execv succeeds).
bool execFailed(int reportFd) {
    int error = 0;
    ssize_t n;
    while ((n = ::read(reportFd, &error, sizeof error)) < 0 && errno == EINTR) {
    }
    return n > 0;
}

}  // namespace

int runProgram(const char* path, const std::vector<std::string>& args) {
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    // The pointers refer into args, which stays alive until the child has ended.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return -1;
    // Puts buffered output out before anything the child prints.
    std::fflush(stdout);
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(report[0]);
        ::close(report[1]);
        return -1;
    }
    if (child == 0) {
        ::close(report[0]);
        ::execv(path, argv.data());
        const int error = errno;
        ssize_t ignored = ::write(report[1], &error, sizeof error);
        (void)ignored;
        _exit(127);
    }
    ::close(report[1]);
    // The parent's write end has to be closed by now, or this read would not see the end of the
    // pipe.
    const bool failed = execFailed(report[0]);
    ::close(report[0]);
    // Waiting also after a failed start keeps the child from staying a zombie.
    const int status = waitForChild(child);
    return failed ? -1 : status;
}
