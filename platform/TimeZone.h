#pragma once
// The local time zone as whole hours from UTC, captured once at start-up.
// Minutes of an offset and daylight saving are ignored.
#include <cstdint>

struct TimeZoneRecord {
    uint32_t hours = 0;   // absolute number of whole hours from UTC
    uint8_t sign = 0;     // 0 hours is 0, 1 east of UTC, 2 west of UTC
};

// Reads the zone from the runtime library (tzset) and keeps it.
void captureTimeZone();
// Computes the record of an offset in seconds west of UTC.
TimeZoneRecord timeZoneFromOffset(long secondsWest);
// The captured record (all zero before captureTimeZone).
const TimeZoneRecord& timeZone();
