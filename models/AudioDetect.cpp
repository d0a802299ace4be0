// Raw PCM detector: judges 2048-byte windows by how smoothly their bytes or
// 16-bit words change and by the shape of their value histogram.
#include <cstdlib>
#include <cstring>

#include "models/Audio.h"

namespace {

constexpr uint32_t WindowBytes = 2048;

struct LagSums {
    uint32_t lag1 = 0;
    uint32_t lag2 = 0;
    uint32_t total() const { return lag1 + lag2; }
};

// Window statistics for the four tests.
struct WindowStats {
    uint32_t v = 0;      // non-empty histogram bins of the byte-shifted window
    uint32_t d1 = 0;     // distinct lag-1 magnitudes there
    uint32_t d2 = 0;     // distinct lag-2 magnitudes there
    uint32_t mono = 0;   // monotone histogram steps toward the centre
    uint32_t irr = 0;    // steps that break the trend
    uint32_t lo = 0;     // smaller of the 8-bit lag-1 and lag-2 totals
    uint32_t hi = 0;     // the larger one
    LagSums g;           // 16-bit alignment with the smaller total
    LagSums c;           // the other alignment
    bool lanesPass = false;
};

LagSums byteLagSums(const uint8_t* p) {
    LagSums s;
    for (uint32_t i = 2; i < WindowBytes; ++i) {
        s.lag1 += static_cast<uint32_t>(std::abs(p[i] - p[i - 1]));
        s.lag2 += static_cast<uint32_t>(std::abs(p[i] - p[i - 2]));
    }
    return s;
}

LagSums wordLagSums(const uint8_t* p) {
    constexpr uint32_t words = WindowBytes / 2;
    int32_t w[words];
    for (uint32_t i = 0; i < words; ++i) w[i] = static_cast<int16_t>(p[2 * i] | (p[2 * i + 1] << 8));
    LagSums s;
    for (uint32_t i = 2; i < words; ++i) {
        s.lag1 += static_cast<uint32_t>(std::abs(w[i] - w[i - 1]));
        s.lag2 += static_cast<uint32_t>(std::abs(w[i] - w[i - 2]));
    }
    return s;
}

// Distinct byte values per lane (offset mod 4); the lanes of low bytes must
// be varied and those of high bytes less so but not constant.
bool byteLanesPass(const uint8_t* p) {
    bool seen[4][256];
    std::memset(seen, 0, sizeof seen);
    uint32_t c[4] = {0, 0, 0, 0};
    for (uint32_t i = 0; i < WindowBytes; ++i) {
        bool& s = seen[i & 3][p[i]];
        if (!s) {
            s = true;
            ++c[i & 3];
        }
    }
    if (c[2] + c[0] < c[3] + c[1])
        return c[0] > 32 && c[1] >= 97 && c[2] > 32 && c[3] >= 97 && c[1] >= c[0] && c[3] >= c[2];
    return c[1] > 32 && c[2] >= 97 && c[3] > 32 && c[0] >= 97 && c[2] >= c[1] && c[0] >= c[3];
}

// Histogram, distinct magnitudes and histogram shape of the window read as
// 8-bit values (byte - 128).
void histogramStats(const uint8_t* p, WindowStats& st) {
    // bins[v + 128] counts value v; bins[256] stands for value 128, which
    // never occurs.
    uint32_t bins[257];
    bool seen1[256];
    bool seen2[256];
    std::memset(bins, 0, sizeof bins);
    std::memset(seen1, 0, sizeof seen1);
    std::memset(seen2, 0, sizeof seen2);
    for (uint32_t i = 0; i < WindowBytes; ++i) ++bins[p[i]];
    for (uint32_t i = 2; i < WindowBytes; ++i) {
        seen1[std::abs(p[i] - p[i - 1])] = true;
        seen2[std::abs(p[i] - p[i - 2])] = true;
    }
    for (uint32_t i = 0; i < 256; ++i) {
        st.v += bins[i] != 0;
        st.d1 += seen1[i];
        st.d2 += seen2[i];
    }
    auto bin = [&](int32_t value) { return static_cast<int32_t>(bins[value + 128]); };
    const int32_t last = static_cast<int32_t>(p[WindowBytes - 1]) - 128;
    int32_t riseAverage = 0;
    int32_t fallAverage = bin(last) - bin(last + 1);
    for (int32_t i = 0; i <= 126; ++i) {
        const int32_t rise = bin(i - 127) - bin(i - 128);
        const int32_t fall = bin(i) - bin(i + 1);
        st.mono += (rise > 0) + (fall > 0);
        st.irr += (rise > riseAverage) + (fallAverage > fall);
        riseAverage = (riseAverage + rise) >> 1;
        fallAverage = (fallAverage + fall) >> 1;
    }
}

WindowStats measure(const uint8_t* p) {
    WindowStats st;
    const LagSums a = byteLagSums(p);
    const LagSums b = byteLagSums(p + 1);
    const uint32_t lag1 = a.lag1 + b.lag1;
    const uint32_t lag2 = a.lag2 + b.lag2;
    st.lo = lag1 < lag2 ? lag1 : lag2;
    st.hi = lag1 < lag2 ? lag2 : lag1;
    histogramStats(p + 1, st);
    const LagSums even = wordLagSums(p);
    const LagSums odd = wordLagSums(p + 1);
    // On equal totals the even alignment counts as the other one.
    const bool evenSmaller = even.total() < odd.total();
    st.g = evenSmaller ? even : odd;
    st.c = evenSmaller ? odd : even;
    st.lanesPass = byteLanesPass(p);
    return st;
}

bool inRange(uint32_t v, uint32_t low, uint32_t high) { return v >= low && v <= high; }

bool looksStereo8(const WindowStats& s) {
    return s.v > 40 && s.v > s.d2 + s.d2 / 2 && 2 * s.lo < s.hi && inRange(s.lo, 3072, 21503) &&
           inRange(s.hi, 9216, 30719) && inRange(s.mono, 25, 87) && inRange(s.irr, 11, 87) && s.d1 < s.v - s.v / 4;
}

bool looksMono8(const WindowStats& s) {
    return s.v > 40 && s.v < 2 * s.mono && inRange(s.lo, 3072, 21503) && inRange(s.hi, 9216, 30719) &&
           inRange(s.mono, 25, 87) && inRange(s.irr, 11, 87) && s.d1 < s.v - s.v / 2;
}

bool looksStereo16(const WindowStats& s) {
    return s.v > 192 && s.g.lag1 > s.g.lag2 && s.g.lag1 < s.c.lag1 && 5ull * s.g.lag2 < s.c.lag2 &&
           s.c.lag1 > 0x4000 && s.c.lag2 > 0x4000 && s.g.lag1 >= 5120 && s.g.lag1 < 0xE00000 &&
           s.g.lag2 >= 3072 && s.g.lag2 < 0x280000 && s.lanesPass;
}

bool looksMono16(const WindowStats& s) {
    return s.v > 192 && s.v > s.d2 + s.d2 / 2 && 5ull * s.g.lag1 < s.c.lag1 && 10ull * s.g.lag2 < s.c.lag2 &&
           s.c.lag1 > 0x4000 && s.c.lag2 > 0x4000 && s.g.lag1 >= 3072 && s.g.lag1 < 0x80000 &&
           s.g.lag2 >= 3072 && s.g.lag2 < 0x100000 && s.lanesPass;
}

}  // namespace

int32_t Audio::detect(const uint8_t* bytes, uint32_t n, uint32_t& start, uint32_t& end) {
    if (n <= 4095) return -1;
    int32_t state = -1;
    // Tests in the order they are tried; the first to pass sets the state,
    // and the scan ends at the first window where that format fails.
    constexpr uint32_t order[4] = {Stereo8, Mono8, Stereo16, Mono16};
    for (uint32_t x = 0; x < n - WindowBytes; x += WindowBytes) {
        const WindowStats s = measure(bytes + x);
        const bool pass[4] = {looksMono8(s), looksMono16(s), looksStereo8(s), looksStereo16(s)};
        for (uint32_t f : order) {
            if (pass[f] && state < 0) {
                state = static_cast<int32_t>(f);
                start = x;
            } else if (!pass[f] && state == static_cast<int32_t>(f)) {
                end = x;
                return state;
            }
        }
    }
    if (state >= 0) end = n;
    return state;
}
