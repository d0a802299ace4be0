/*
 * Keeps one status line on the terminal current without scrolling. show limits the redraw rate,
 * works out speed and time left, has FitProgressLine cut the text to the terminal's width and
 * writes it over the line before. The width last drawn is kept between calls, for show to blank
 * leftovers and for clear to wipe the line. Widths are display columns, not bytes.
 */
#include "app/ProgressLine.h"

#include <cmath>
#include <vector>

#include "app/Texts.h"
#include "platform/Clock.h"
#include "platform/Console.h"
#include "platform/Format.h"
#include "platform/TextWidth.h"

namespace {

constexpr uint32_t RedrawIntervalMs = 100;
constexpr size_t MinNameColumns = 12;
constexpr double MiB = 1048576.0;

bool isContinuationByte(unsigned char c) { return (c & 0xC0) == 0x80; }

size_t columnsOf(const std::string& text) { return platform::displayColumns(text); }

// Control characters would move the cursor: they show as '?'.
std::string printable(const std::string& s) {
    std::string out = s;
    for (char& c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return out;
}

// The end of text that fits columns, after "..." when something was cut.
std::string keepEnd(const std::string& text, size_t columns) {
    if (columnsOf(text) <= columns) return text;
    if (columns < 4) return std::string();
    // Drop characters from the front until the rest and "..." fit.
    for (size_t k = 1; k < text.size(); ++k) {
        if (isContinuationByte(static_cast<unsigned char>(text[k]))) continue;
        const std::string rest = text.substr(k);
        if (columnsOf(rest) + 3 <= columns) return "..." + rest;
    }
    // Reached when not even the last character fits: a two-column one needs 5 columns with the
    // dots, so 4 are too few.
    return "...";
}

std::string speedText(double bytesPerSecond) {
    if (bytesPerSecond < 0) return std::string();
    if (bytesPerSecond >= MiB) return FormatString(Texts::console(Texts::Console::SpeedMiB), {bytesPerSecond / MiB});
    return FormatString(Texts::console(Texts::Console::SpeedKiB), {bytesPerSecond / 1024.0});
}

std::string timeLeftText(double seconds) {
    // The negated less-than refuses NaN as well; unknown times (-1) and 100 hours or more give no
    // text.
    if (seconds < 0 || !(seconds < 360000.0)) return std::string();
    const unsigned s = static_cast<unsigned>(std::lround(seconds));
    // 3725 seconds give 1:02:05, and 125 give 2:05.
    const std::string clock = s >= 3600 ? FormatString("%u:%02u:%02u", {s / 3600, s / 60 % 60, s % 60})
                                        : FormatString("%u:%02u", {s / 60, s % 60});
    return FormatString(Texts::console(Texts::Console::TimeLeft), {clock});
}

std::string join(const std::vector<std::string>& parts) {
    std::string line;
    for (const std::string& p : parts) {
        if (p.empty()) continue;
        if (!line.empty()) line += "  ";
        line += p;
    }
    return line;
}

}  // namespace

std::string FitProgressLine(const std::string& name, const std::string& detail, double percent,
                            double bytesPerSecond, double secondsLeft, size_t columns) {
    // The last column stays free: filling it can wrap the cursor to the next row, where \r no
    // longer reaches the line's start.
    const size_t room = columns > 1 ? columns - 1 : 0;
    const std::string shownName = printable(name);
    const size_t nameColumns = columnsOf(shownName);
    const size_t nameMinimum = nameColumns < MinNameColumns ? nameColumns : MinNameColumns;
    const std::string fullDetail = printable(detail);
    // The drop loop below relies on these positions: 0 detail, 1 percent, 2 speed, 3 time left.
    std::vector<std::string> tail = {fullDetail, FormatString("%.1f%%", {percent}), speedText(bytesPerSecond),
                                     timeLeftText(secondsLeft)};
    // The detail loses its parts (", " separated) from the end.
    auto shortenDetail = [&tail] {
        const size_t cut = tail[0].rfind(", ");
        tail[0].resize(cut == std::string::npos ? 0 : cut);
    };
    if (nameColumns > 0) {
        for (;;) {
            const std::string rest = join(tail);
            const size_t restColumns = columnsOf(rest);
            // The 2 is the gap after the name. With 80 columns room is 79, so a 40-column rest
            // leaves 37 for the name; the test also keeps the unsigned subtraction from going
            // below zero.
            if (restColumns + 2 + nameMinimum <= room) return keepEnd(shownName, room - restColumns - 2) + "  " + rest;
            if (tail[0].empty()) break;
            shortenDetail();
        }
    }
    // Without the name (a named line has lost its detail already); then the
    // speed goes, then the time left.
    for (size_t drop : {size_t(2), size_t(3), size_t(1)}) {
        // Speed is cleared after the first round fails and time left after the second; the third
        // tries the percent alone.
        for (;;) {
            const std::string rest = join(tail);
            if (columnsOf(rest) <= room) return rest;
            if (tail[0].empty()) break;
            shortenDetail();
        }
        if (drop != 1) tail[drop].clear();
    }
    return keepEnd(join(tail), room);
}

void ProgressLine::show(const std::string& name, const std::string& detail, double percent, uint64_t bytesDone,
                        uint32_t waitedMs) {
    const uint32_t now = tickCount();
    if (!started) {
        started = true;
        startTick = now;
        waitedAtStart = waitedMs;
    } else if (shownColumns > 0 && now - lastDrawTick < RedrawIntervalMs) {
        // Unsigned subtraction keeps the interval right when the tick counter wraps. After clear
        // the width is 0, so the next call draws at once.
        return;
    }
    lastDrawTick = now;
    const uint32_t waited = waitedMs - waitedAtStart;
    const uint32_t elapsed = now - startTick;
    const double seconds = (elapsed > waited ? elapsed - waited : 0) / 1000.0;
    double speed = -1;
    double left = -1;
    if (seconds >= 1.0 && bytesDone > 0) {
        speed = static_cast<double>(bytesDone) / seconds;
        // 10 seconds of work at 25 percent give 10 * 75 / 25 = 30 seconds left.
        if (percent > 0 && percent <= 100) left = seconds * (100.0 - percent) / percent;
    }
    const std::string line = FitProgressLine(name, detail, percent, speed, left, size_t(Console::errorColumns()));
    const size_t columns = columnsOf(line);
    std::string out = "\r" + line;
    // A line shrinking from 40 to 34 columns gets six spaces over the old tail and six backspaces
    // to bring the cursor back to its end.
    if (shownColumns > columns) {
        out.append(shownColumns - columns, ' ');
        out.append(shownColumns - columns, '\b');
    }
    Console::write(out.c_str());
    shownColumns = columns;
}

void ProgressLine::clear() {
    if (shownColumns == 0) return;
    std::string out = "\r";
    out.append(shownColumns, ' ');
    out += '\r';
    Console::write(out.c_str());
    shownColumns = 0;
}
