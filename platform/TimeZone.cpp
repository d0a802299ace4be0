/*
 * Reduces the local offset from UTC to whole hours and a sign code; timeZone returns what
 * captureTimeZone last stored.
 */
#include "platform/TimeZone.h"

#include <time.h>

namespace {
TimeZoneRecord captured;
}

TimeZoneRecord timeZoneFromOffset(long secondsWest) {
    const long hours = secondsWest / 3600;   // truncates toward zero
    TimeZoneRecord r;
    r.hours = static_cast<uint32_t>(hours < 0 ? -hours : hours);
    // For example, -19800 gives 5 hours with sign 1, and 1800 gives 0 with sign 0.
    r.sign = hours == 0 ? 0 : (secondsWest < 0 ? 1 : 2);
    return r;
}

void captureTimeZone() {
    tzset();
    captured = timeZoneFromOffset(timezone);
}

const TimeZoneRecord& timeZone() { return captured; }
