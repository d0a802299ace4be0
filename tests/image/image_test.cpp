// Image filter: copies and the first row, mode choice on synthetic images,
// round trips over many widths and sizes, the colour test and the row-width
// detector, and arbitrary input to the decoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

#include "models/Image.h"
#include "repeat/filter_test_data.h"

using namespace filtertest;

namespace {

// Smooth photo-like pixels: waves along the row that change slowly from
// row to row, plus a little noise.
Bytes photo(uint32_t width, uint32_t rows, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes v(size_t{width} * rows * 3);
    for (size_t i = 0; i < v.size(); ++i) {
        const size_t px = i / 3;
        const double x = static_cast<double>(px % width), y = static_cast<double>(px / width);
        const double ch = static_cast<double>(i % 3);
        v[i] = static_cast<uint8_t>(128 + 90 * std::sin(x / 9 + ch) * std::cos(y / 15 + ch) + rng() % 2);
    }
    return v;
}

Bytes gradient(uint32_t width, uint32_t rows) {
    Bytes v(size_t{width} * rows * 3);
    for (size_t px = 0; px < v.size() / 3; ++px) {
        const size_t x = px % width, y = px / width;
        v[3 * px] = static_cast<uint8_t>(x * 255 / width);
        v[3 * px + 1] = static_cast<uint8_t>(y * 255 / rows);
        v[3 * px + 2] = static_cast<uint8_t>(x + y);
    }
    return v;
}

// Pixels drawn at random from a palette of four colours.
Bytes fourColours(size_t pixelCount, uint32_t seed) {
    static const uint8_t palette[4][3] = {{250, 10, 10}, {10, 250, 10}, {10, 10, 250}, {128, 128, 0}};
    std::mt19937 rng(seed);
    Bytes v(pixelCount * 3);
    for (size_t px = 0; px < pixelCount; ++px) {
        const auto& c = palette[rng() % 4];
        v[3 * px] = c[0];
        v[3 * px + 1] = c[1];
        v[3 * px + 2] = c[2];
    }
    return v;
}

struct ImageRig {
    std::vector<uint8_t> counters = std::vector<uint8_t>(ImageFilter::CounterBytes, 0x5A);
    ImageFilter filter{counters.data()};

    Bytes encode(const Bytes& in, uint32_t width) {
        Bytes out(in.size());
        EXPECT_EQ(filter.encode(in.data(), out.data(), static_cast<uint32_t>(in.size()), width), in.size());
        return out;
    }
    Bytes decode(const Bytes& coded, uint32_t width) {
        std::fill(counters.begin(), counters.end(), 0xA5);  // leftovers of other filters
        Bytes out(coded.size());
        EXPECT_EQ(filter.decode(coded.data(), out.data(), static_cast<uint32_t>(coded.size()), width), coded.size());
        return out;
    }
};

// Sum of the coded bytes read as signed residuals.
uint64_t residualMass(const Bytes& v, size_t from) {
    uint64_t sum = 0;
    for (size_t i = from; i < v.size(); ++i) sum += static_cast<uint64_t>(std::abs(static_cast<int8_t>(v[i])));
    return sum;
}

}  // namespace

TEST(ImageFilter, ShortSegmentsAndWidthOneAreCopied) {
    ImageRig rig;
    const Bytes small = photo(10, 1, 1);  // 30 bytes
    const Bytes in31 = slice(photo(11, 1, 1), 0, 31);
    EXPECT_EQ(rig.encode(in31, 5), in31);
    EXPECT_EQ(rig.encode(small, 4), small);
    const Bytes in = photo(100, 20, 2);
    EXPECT_EQ(rig.encode(in, 1), in);
    EXPECT_EQ(rig.encode(in, 0), in);
    EXPECT_EQ(rig.encode(in, ImageFilter::MaxWidth + 1), in);
    EXPECT_EQ(rig.decode(in, 0xFFFFFFFFu), in);
    const Bytes in32 = slice(in, 0, 32);
    EXPECT_NE(rig.encode(in32, 2), in32);
    EXPECT_EQ(rig.decode(rig.encode(in32, 2), 2), in32);
}

TEST(ImageFilter, FirstRowAndOnePixelAreLeftDifferences) {
    ImageRig rig;
    for (uint32_t width : {2u, 50u, 640u}) {
        const Bytes in = photo(width, 8, width);
        const Bytes out = rig.encode(in, width);
        EXPECT_EQ(slice(out, 0, 3), slice(in, 0, 3));
        for (size_t i = 3; i < 3 * width + 3; ++i)
            ASSERT_EQ(out[i], static_cast<uint8_t>(in[i] - in[i - 3])) << "width " << width << " at " << i;
        // Shorter than a row: all of it.
        const Bytes part = slice(in, 0, std::min<size_t>(3 * width, 500) + 1);
        const Bytes partOut = rig.encode(part, width);
        if (part.size() >= 32) {
            for (size_t i = 3; i < part.size(); ++i) ASSERT_EQ(partOut[i], static_cast<uint8_t>(part[i] - part[i - 3]));
        }
        EXPECT_EQ(rig.decode(partOut, width), part);
    }
}

TEST(ImageFilter, PredictionBeatsLeftDifferencesOnSmoothImages) {
    ImageRig rig;
    for (uint32_t width : {200u, 640u}) {
        const Bytes in = photo(width, 120, 3);
        const Bytes out = rig.encode(in, width);
        Bytes left(in.size());
        for (size_t i = 3; i < in.size(); ++i) left[i] = static_cast<uint8_t>(in[i] - in[i - 3]);
        const size_t from = 3 * width + 3;
        EXPECT_LT(residualMass(out, from), residualMass(left, from) / 2) << width;
        EXPECT_EQ(rig.decode(out, width), in);
    }
}

TEST(ImageFilter, FewColoursAreSentAsPlainBytes) {
    // Four colours at random: plain bytes repeat fewer (previous, value)
    // pairs than any difference stream, so from the first choice on (the
    // 255th byte after the first row) the bytes pass unchanged.
    ImageRig rig;
    const uint32_t width = 300;
    const Bytes in = fourColours(width * 60, 4);
    const Bytes out = rig.encode(in, width);
    const size_t firstChoice = 3 * width + 3 + 255;
    EXPECT_EQ(slice(out, firstChoice, in.size() - firstChoice), slice(in, firstChoice, in.size() - firstChoice));
    // Still predicting up to the first choice: the byte count that times it
    // starts after the first row, not at the segment start (which would
    // have switched at byte 1023 here).
    EXPECT_NE(slice(out, firstChoice - 100, 100), slice(in, firstChoice - 100, 100));
    EXPECT_EQ(rig.decode(out, width), in);
}

TEST(ImageFilter, NothingCarriesOverBetweenSegments) {
    const Bytes first = fourColours(30000, 1), second = photo(300, 50, 2);
    ImageRig used, fresh;
    used.encode(first, 300);
    EXPECT_EQ(used.encode(second, 300), fresh.encode(second, 300));
}

TEST(ImageFilter, RoundTrips) {
    ImageRig rig;
    struct Case {
        std::string name;
        Bytes data;
        uint32_t width;
    };
    std::vector<Case> cases;
    for (uint32_t width : {2u, 3u, 7u, 100u, 201u, 204u, 640u, 1023u, 4095u}) {
        const uint32_t rows = std::max(2u, 200000u / (3 * width));
        cases.push_back({"photo", photo(width, rows, width), width});
        cases.push_back({"gradient", gradient(width, rows), width});
        cases.push_back({"noise", randomBytes(size_t{width} * rows * 3, width), width});
        cases.push_back({"colours", fourColours(size_t{width} * rows, width), width});
        cases.push_back({"flat", Bytes(size_t{width} * rows * 3, 0x80), width});
        const Bytes p = photo(width, 3, width + 1);
        for (size_t n : {size_t{32}, size_t{3} * width + 2, size_t{3} * width + 3, size_t{3} * width + 4,
                         size_t{6} * width + 7})
            if (n <= p.size()) cases.push_back({"size " + std::to_string(n), slice(p, 0, n), width});
    }
    for (const char* name : {"kennedy.xls", "ptt5", "sum"})
        for (uint32_t width : {3u, 100u, 1728u / 3}) cases.push_back({name, corpusFile(name), width});
    for (const auto& c : cases) {
        const Bytes coded = rig.encode(c.data, c.width);
        ASSERT_EQ(rig.decode(coded, c.width), c.data) << c.name << " width " << c.width;
    }
}

TEST(ImageFilter, AnyInputDecodesWithinBounds) {
    ImageRig rig;
    for (uint32_t width : {2u, 5u, 333u, 4095u}) {
        for (size_t n : {size_t{0}, size_t{31}, size_t{32}, size_t{1000}, size_t{40000}}) {
            const Bytes noise = randomBytes(n, static_cast<uint32_t>(n + width));
            EXPECT_EQ(rig.decode(noise, width).size(), n);
        }
    }
}

// ------------------------------------------------------------ detectors

TEST(ImageDetectors, ColourTestVerdicts) {
    const Bytes smooth = photo(400, 100, 5);
    EXPECT_EQ(ImageFilter::colourTest(smooth.data(), 1023), ImageFilter::FewColours);
    EXPECT_EQ(ImageFilter::colourTest(smooth.data(), 1024), ImageFilter::UsableImage);
    EXPECT_EQ(ImageFilter::colourTest(smooth.data(), static_cast<uint32_t>(smooth.size())), ImageFilter::UsableImage);
    const Bytes flat(60000, 0x33);  // hardly any change at all: usable
    EXPECT_EQ(ImageFilter::colourTest(flat.data(), 60000), ImageFilter::UsableImage);
    const Bytes colours = fourColours(40000, 6);
    EXPECT_EQ(ImageFilter::colourTest(colours.data(), static_cast<uint32_t>(colours.size())), ImageFilter::FewColours);
    const Bytes noise = randomBytes(100000, 7);
    EXPECT_EQ(ImageFilter::colourTest(noise.data(), 100000), ImageFilter::TooNoisy);
    // The first pixel is compared with black: 400 pixels of two greys with
    // 700 of change among them stay below n = 1200 only without the 600 of
    // the first pixel, so the verdict is "few colours", not "usable".
    Bytes greys;
    for (int px = 0; px < 400; ++px) {
        const uint8_t b0 = px % 2 == 1 && px < 71 ? 210 : 200;
        greys.insert(greys.end(), {b0, 200, 200});
    }
    EXPECT_EQ(ImageFilter::colourTest(greys.data(), 1200), ImageFilter::FewColours);
}

TEST(ImageDetectors, RecordWidthFindsTheRowWidth) {
    for (uint32_t width : {100u, 333u, 640u, 1001u, 2499u}) {
        const uint32_t rows = std::max(40u, 600000u / (3 * width));
        const Bytes in = photo(width, rows, width);
        EXPECT_EQ(ImageFilter::recordWidth(in.data(), static_cast<uint32_t>(in.size())), width);
    }
    // Larger than what is analysed: only the first part is looked at.
    const Bytes big = photo(800, 500, 9);
    EXPECT_EQ(ImageFilter::recordWidth(big.data(), static_cast<uint32_t>(big.size())), 800u);
}

TEST(ImageDetectors, RecordWidthVerdicts) {
    const Bytes smooth = photo(500, 100, 8);
    EXPECT_EQ(ImageFilter::recordWidth(smooth.data(), 24999), 0u);
    // Just long enough: too short for the fine areas, the best coarse width
    // is taken.
    EXPECT_EQ(ImageFilter::recordWidth(smooth.data(), 25000), 500u);
    const Bytes noise = randomBytes(200000, 8);
    EXPECT_EQ(ImageFilter::recordWidth(noise.data(), 200000), ImageFilter::TooNoisy);
    const Bytes colours = fourColours(60000, 8);
    EXPECT_EQ(ImageFilter::recordWidth(colours.data(), static_cast<uint32_t>(colours.size())),
              ImageFilter::FewColours);
    // A random walk in each channel: smooth along the data but without
    // rows, so no width stands out.
    std::mt19937 rng(10);
    Bytes walk(300000);
    int level[3] = {100, 128, 150};
    for (size_t i = 0; i < walk.size(); ++i) {
        int& v = level[i % 3];
        v = std::clamp(v + static_cast<int>(rng() % 7) - 3, 0, 255);
        walk[i] = static_cast<uint8_t>(v);
    }
    EXPECT_EQ(ImageFilter::recordWidth(walk.data(), static_cast<uint32_t>(walk.size())), 0u);
}

// The filter's and the detector's choices are part of the archive format:
// these results were checked once against an independent second
// implementation of the same rules.
TEST(ImagePinned, OutputsAndWidth) {
    struct Case {
        const char* name;
        size_t count;
        uint32_t width;
        uint64_t hash;
    };
    ImageRig rig;
    for (const Case& c : {Case{"ptt5", 80000, 576, 0x0736de8f4eacd870ull},
                          Case{"kennedy.xls", 80000, 100, 0x53f2d4d4aa7097f6ull},
                          Case{"sum", 38240, 7, 0x0bb2955d69020596ull}}) {
        const Bytes in = slice(corpusFile(c.name), 0, c.count);
        const Bytes out = rig.encode(in, c.width);
        EXPECT_EQ(fingerprint(out), c.hash) << c.name;
        EXPECT_EQ(rig.decode(out, c.width), in) << c.name;
    }
    const Bytes fax = corpusFile("ptt5");
    EXPECT_EQ(ImageFilter::recordWidth(fax.data(), static_cast<uint32_t>(fax.size())), 144u);
}
