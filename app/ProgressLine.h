#pragma once
// The progress display on a terminal: one line redrawn in place, fitted to
// the terminal's width and cleared before any other output.
#include <cstddef>
#include <cstdint>
#include <string>

// The progress line of at most columns - 1 display columns: name, detail, percent,
// speed and time left. A negative speed or time leaves that part out. What
// does not fit goes first from the name (its start is cut), then the
// detail, the time left and the speed.
std::string FitProgressLine(const std::string& name, const std::string& detail, double percent,
                            double bytesPerSecond, double secondsLeft, size_t columns);

class ProgressLine {
public:
    // Draws the line. bytesDone and the time since the first call give the
    // speed, with percent the time left; waitedMs (time spent answering
    // questions, growing) is not counted as working time.
    void show(const std::string& name, const std::string& detail, double percent, uint64_t bytesDone,
              uint32_t waitedMs);
    // Removes the line from the screen, leaving the cursor at its start.
    void clear();

private:
    bool started = false;
    uint32_t startTick = 0;
    uint32_t waitedAtStart = 0;
    uint32_t lastDrawTick = 0;
    size_t shownColumns = 0;   // 0: nothing on the screen
};
