#pragma once
// Synthetic PCM for the audio tests: 8-bit unsigned or 16-bit signed
// little-endian samples, mono or stereo interleaved left first.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "common/corpus.h"
#include "common/random_bytes.h"

namespace pcmtest {

using Bytes = std::vector<uint8_t>;
using kyttest::randomBytes;
using kyttest::corpusFile;
using kyttest::CorpusNames;

enum class Wave { Sine, Noise, Silence, Square, Clipped, Chirp, Mixed };

inline const char* waveName(Wave w) {
    switch (w) {
        case Wave::Sine: return "sine";
        case Wave::Noise: return "noise";
        case Wave::Silence: return "silence";
        case Wave::Square: return "square";
        case Wave::Clipped: return "clipped";
        case Wave::Chirp: return "chirp";
        case Wave::Mixed: return "mixed";
    }
    return "?";
}

inline uint32_t bytesPerFrame(uint32_t format) { return ((format & 1) ? 2u : 1u) * ((format & 2) ? 2u : 1u); }

// The value of a full-scale sample: 32768 for 16-bit formats, 128 for 8-bit.
inline int32_t fullScale(uint32_t format) { return (format & 1) ? 32768 : 128; }

// Appends one sample, cut at the format's limits: 16-bit signed
// little-endian or 8-bit unsigned.
inline void putSample(Bytes& out, uint32_t format, long value) {
    const int32_t maxValue = fullScale(format) - 1;
    const int32_t v = std::clamp(static_cast<int32_t>(value), -maxValue - 1, maxValue);
    if (format & 1) {
        out.push_back(static_cast<uint8_t>(v));
        out.push_back(static_cast<uint8_t>(v >> 8));
    } else {
        out.push_back(static_cast<uint8_t>(v + 128));
    }
}

// One sample value in [-1, 1] (Clipped goes beyond and is cut at the limits).
inline double waveValue(Wave wave, uint32_t frame, uint32_t channel, std::mt19937& rng, double level) {
    constexpr double pi = 3.14159265358979323846;
    std::uniform_real_distribution<double> jitter(-1.0, 1.0);
    const double t = frame / 44100.0;
    const double f = 440.0 + 110.0 * channel;
    switch (wave) {
        case Wave::Sine:
            return level * (0.7 * std::sin(2 * pi * f * t) + 0.2 * std::sin(2 * pi * 3.1 * f * t)) + 0.002 * jitter(rng);
        case Wave::Noise: return jitter(rng);
        case Wave::Silence: return 0.0;
        case Wave::Square: return ((frame / (40 + 7 * channel)) % 2) != 0 ? 0.5 * level : -0.5 * level;
        case Wave::Clipped: return 1.8 * std::sin(2 * pi * f * t);
        case Wave::Chirp: return level * 0.8 * std::sin(2 * pi * (200.0 + 4000.0 * t) * t * (1 + channel));
        case Wave::Mixed: {
            // Silence, then a tone, then silence again: zero runs next to signal.
            const uint32_t phase = (frame / 3000) % 3;
            return phase == 1 ? level * 0.6 * std::sin(2 * pi * f * t) : 0.0;
        }
    }
    return 0.0;
}

inline Bytes makePcm(uint32_t format, uint32_t frames, Wave wave, uint32_t seed, double level = 1.0) {
    std::mt19937 rng(seed);
    const uint32_t channels = (format & 2) ? 2 : 1;
    Bytes out;
    out.reserve(static_cast<size_t>(frames) * bytesPerFrame(format));
    for (uint32_t fr = 0; fr < frames; ++fr) {
        for (uint32_t c = 0; c < channels; ++c) {
            const double x = waveValue(wave, fr, c, rng, level);
            putSample(out, format, std::lround(x * fullScale(format)));
        }
    }
    return out;
}

// Band-limited noise: white noise through a two-pole resonator (pole
// radius r, angle w), scaled by level; stereo channels share most of their
// input, as recordings do.
inline Bytes resonantNoise(uint32_t format, uint32_t frames, double level, double r, double w, uint32_t seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<double> gauss(0, 1);
    const uint32_t channels = (format & 2) ? 2 : 1;
    double y1[2] = {0, 0}, y2[2] = {0, 0};
    Bytes out;
    for (uint32_t fr = 0; fr < frames; ++fr) {
        const double common = gauss(rng);
        for (uint32_t c = 0; c < channels; ++c) {
            const double y = 2 * r * std::cos(w) * y1[c] - r * r * y2[c] + 0.8 * common + 0.3 * gauss(rng);
            y2[c] = y1[c];
            y1[c] = y;
            putSample(out, format, std::lround(y * level * fullScale(format) / 30.0));
        }
    }
    return out;
}

// A slow two-tone signal with a trace of noise (16-bit mono audio that the
// raw detector recognises needs sample steps below about 80).
inline Bytes slowTones(uint32_t format, uint32_t frames, double level, double freq, uint32_t seed) {
    constexpr double pi = 3.14159265358979323846;
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> jitter(-1.0, 1.0);
    const uint32_t channels = (format & 2) ? 2 : 1;
    Bytes out;
    for (uint32_t fr = 0; fr < frames; ++fr) {
        for (uint32_t c = 0; c < channels; ++c) {
            const double t = fr / 44100.0;
            const double x = level * (0.7 * std::sin(2 * pi * freq * t + c) + 0.3 * std::sin(2 * pi * freq * 2.3 * t)) +
                             0.0005 * jitter(rng);
            putSample(out, format, std::lround(x * fullScale(format)));
        }
    }
    return out;
}

inline void putLe(Bytes& b, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline void putTag(Bytes& b, const char* tag) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(tag[i]));
}

// A RIFF/WAVE file: "fmt " chunk, optional extra chunks before the data.
inline Bytes makeWav(uint32_t format, const Bytes& samples, const Bytes& extraChunk = {}) {
    const uint32_t channels = (format & 2) ? 2 : 1;
    const uint32_t bits = (format & 1) ? 16 : 8;
    const uint32_t align = channels * bits / 8;
    Bytes w;
    putTag(w, "RIFF");
    putLe(w, static_cast<uint32_t>(36 + samples.size() + extraChunk.size()), 4);
    putTag(w, "WAVE");
    putTag(w, "fmt ");
    putLe(w, 16, 4);
    putLe(w, 1, 2);
    putLe(w, channels, 2);
    putLe(w, 44100, 4);
    putLe(w, 44100 * align, 4);
    putLe(w, align, 2);
    putLe(w, bits, 2);
    w.insert(w.end(), extraChunk.begin(), extraChunk.end());
    putTag(w, "data");
    putLe(w, static_cast<uint32_t>(samples.size()), 4);
    w.insert(w.end(), samples.begin(), samples.end());
    return w;
}

// A "LIST" chunk of text, padded to an even size as RIFF requires.
inline Bytes listChunk(uint32_t textBytes) {
    Bytes c;
    putTag(c, "LIST");
    const uint32_t padded = textBytes + (textBytes & 1);
    putLe(c, padded, 4);
    const std::string words = "INFOISFT recorded with a field recorder near the river, take 12; ";
    for (uint32_t i = 0; i < padded; ++i) c.push_back(static_cast<uint8_t>(words[i % words.size()]));
    return c;
}

}  // namespace pcmtest
