#pragma once
// Helpers for tests of console code: standard input from a string, the
// output streams captured.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

// Replaces standard input with a pipe holding text (then end of input)
// for the lifetime of the object.
class StdinFeed {
public:
    explicit StdinFeed(const std::string& text) {
        saved = ::dup(STDIN_FILENO);
        int fds[2];
        if (::pipe(fds) != 0) return;
        // Small inputs fit the pipe buffer, so the writer never blocks.
        ssize_t n = ::write(fds[1], text.data(), text.size());
        (void)n;
        ::close(fds[1]);
        ::dup2(fds[0], STDIN_FILENO);
        ::close(fds[0]);
    }
    ~StdinFeed() {
        ::dup2(saved, STDIN_FILENO);
        ::close(saved);
    }
    StdinFeed(const StdinFeed&) = delete;
    StdinFeed& operator=(const StdinFeed&) = delete;

private:
    int saved = -1;
};

struct Captured {
    std::string out;   // standard output: results
    std::string err;   // standard error: messages, progress, questions
};

// Runs f with both output streams captured.
template <typename F>
Captured captureStreams(F f) {
    std::fflush(stdout);
    std::fflush(stderr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    f();
    std::fflush(stdout);
    std::fflush(stderr);
    Captured c;
    c.err = testing::internal::GetCapturedStderr();
    c.out = testing::internal::GetCapturedStdout();
    return c;
}

// Runs f with both streams captured; returns what it wrote to standard
// error followed by what it wrote to standard output.
template <typename F>
std::string captureOutput(F f) {
    const Captured c = captureStreams(f);
    return c.err + c.out;
}
