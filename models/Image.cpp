/*
 * Codes 24-bit pixel rows by prediction and finds the row width of raw pixel data. One template,
 * run, serves both directions: it codes each byte with the mode and predictor settled so far, then
 * updates its sums and pair counters from the plain byte, which both sides know by then. Changing
 * that order or the arithmetic in one direction alone would make the decoder's choices drift from
 * the encoder's. The detectors keep no state: recordWidth applies colourTest, ranks widths by
 * coarseScore and picks among the best with fineScore.
 */
#include "models/Image.h"

#include <algorithm>
#include <bitset>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t ModePlain = 0;
constexpr uint32_t ModeLeft = 1;
constexpr uint32_t ModePredicted = 2;
constexpr uint32_t StreamCount = 3;  // plain, left difference, predicted
constexpr uint32_t RareCount = 7;    // counters up to this value add to a cost
constexpr uint32_t AnalysedBytes = 0x100000;

// Median edge detector: the smaller of left and above across a rising edge,
// the larger across a falling one, else the plane through the three.
int medianPrediction(int a, int l, int d) {
    const int lo = std::min(a, l), hi = std::max(a, l);
    // With a = 10 and l = 50, d = 60 gives 10, d = 5 gives 50 and d = 30 gives 30; the result
    // stays between a and l.
    if (d >= hi) return lo;
    if (d <= lo) return hi;
    return a + l - d;
}

}  // namespace

// The memory is borrowed and must outlive the filter. The three tables lie back to back, which
// lets run clear them with a single memset.
ImageFilter::ImageFilter(uint8_t* counters)
    : tables{counters, counters + CounterTableSize, counters + 2 * CounterTableSize} {}

template <bool Decoding>
void ImageFilter::run(const uint8_t* src, uint8_t* dst, uint32_t n, uint32_t width) {
    // Widths above MaxWidth cannot come from a segment record; they are
    // copied like the degenerate ones.
    if (n < 32 || width < 2 || width > MaxWidth) {
        if (n != 0) std::memmove(dst, src, n);
        return;
    }
    // Neighbours are read from the unfiltered bytes: the input when encoding, the output rebuilt
    // so far when decoding. The encoder reads them after writing dst, so its two buffers must not
    // overlap.
    const uint8_t* plain = Decoding ? dst : src;
    const uint32_t stride = 3 * width;
    // The first row and one pixel: differences to the left neighbour.
    const uint32_t firstRowEnd = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{stride} + 3, n));
    std::memcpy(dst, src, 3);
    for (uint32_t i = 3; i < firstRowEnd; ++i) {
        if (Decoding)
            dst[i] = static_cast<uint8_t>(src[i] + dst[i - 3]);
        else
            dst[i] = static_cast<uint8_t>(src[i] - src[i - 3]);
    }
    if (firstRowEnd == n) return;

    std::memset(tables[0], 0, CounterBytes);
    std::memset(sumRing, 0, sizeof sumRing);
    std::memset(contextRing, 0, sizeof contextRing);
    uint32_t mode = ModePredicted;
    uint32_t best = 0;
    int32_t sums[4] = {};
    uint32_t lastContext[StreamCount] = {};
    int32_t cost[StreamCount] = {};
    int32_t hysteresis = 1;
    uint32_t count = 0;

    for (uint32_t i = firstRowEnd; i < n; ++i, ++count) {
        const int l = plain[i - 3], a = plain[i - stride], d = plain[i - stride - 3];
        const int prediction[4] = {l, a, a + l - d, medianPrediction(a, l, d)};
        int x;
        if (Decoding) {
            const int c = src[i];
            // Predictions are not clamped and range from -255 to 510; the mask undoes the wrap. A
            // byte 3 predicted as 10 is sent as 249, and (249 + 10) & 0xFF is 3 again.
            x = (mode == ModePlain ? c : mode == ModeLeft ? c + l : c + prediction[best]) & 0xFF;
            dst[i] = static_cast<uint8_t>(x);
        } else {
            x = src[i];
            const int out = mode == ModePlain ? x : mode == ModeLeft ? x - l : x - prediction[best];
            dst[i] = static_cast<uint8_t>(out);
        }

        // Running sums of the absolute residuals over the last 192 bytes.
        const uint32_t slot = count % SumWindow;
        for (int k = 0; k < 4; ++k) {
            const int magnitude = std::abs(x - prediction[k]);
            sums[k] += magnitude - sumRing[k][slot];
            // A magnitude can reach 510, too large for a byte.
            sumRing[k][slot] = static_cast<uint16_t>(magnitude);
        }
        // On a tie the byte above wins over the left one; the other two predictors must be
        // strictly better.
        best = sums[0] >= sums[1] ? 1 : 0;
        if (sums[2] < sums[best]) best = 2;
        if (sums[3] < sums[best]) best = 3;

        // How many rare (previous, value) pairs each stream had lately.
        const uint32_t values[StreamCount] = {static_cast<uint32_t>(x), static_cast<uint32_t>((x - l) & 0xFF),
                                              static_cast<uint32_t>((x - prediction[best]) & 0xFF)};
        const uint32_t contextSlot = count % StreamWindow;
        for (uint32_t s = 0; s < StreamCount; ++s) {
            uint8_t* counter = tables[s];
            const uint32_t leaving = contextRing[s][contextSlot];
            // Until the window has filled, the ring yields pair 0, which may never have been
            // counted, and counters also stop at 255. The test keeps a counter from wrapping below
            // zero.
            if (counter[leaving] > 0) {
                --counter[leaving];
                if (counter[leaving] <= RareCount) --cost[s];
            }
            const uint32_t entering = (lastContext[s] & 0xFF) << 8 | values[s];
            contextRing[s][contextSlot] = static_cast<uint16_t>(entering);
            lastContext[s] = entering;
            if (counter[entering] != 255) {
                // Together with the removal above, this keeps cost[s] equal to the sum of
                // min(counter, 8) over the stream's pairs. A window of 4096 equal pairs costs 8,
                // one of 4096 different pairs 4096.
                if (counter[entering] <= RareCount) ++cost[s];
                ++counter[entering];
            }
        }

        // The first choice falls after 255 bytes, later ones every 256, and each applies from the
        // next byte on.
        if ((count & 0xFF) == 254) {
            if (cost[0] < std::min(cost[1], cost[2])) {
                mode = ModePlain;
            } else if (cost[2] + hysteresis < cost[1] + 21) {
                mode = ModePredicted;
                hysteresis = std::max(hysteresis / 4, 1);
            } else {
                mode = ModeLeft;
                hysteresis = std::min({8 * hysteresis, hysteresis + 64, 372});
            }
        }
    }
}

uint32_t ImageFilter::encode(const uint8_t* src, uint8_t* dst, uint32_t n, uint32_t width) {
    run<false>(src, dst, n, width);
    return n;
}

uint32_t ImageFilter::decode(const uint8_t* src, uint8_t* dst, uint32_t n, uint32_t width) {
    run<true>(src, dst, n, width);
    return n;
}

// ------------------------------------------------------------ detectors

uint32_t ImageFilter::colourTest(const uint8_t* bytes, uint32_t n) {
    n = std::min(n, AnalysedBytes);
    if (n < 1024) return FewColours;
    std::bitset<131072> colours;  // 16 KiB on the stack, no allocation per segment
    uint64_t total = 0;
    int p0 = 0, p1 = 0, p2 = 0;
    for (uint32_t i = 0; i + 2 < n; i += 3) {
        const int b0 = bytes[i], b1 = bytes[i + 1], b2 = bytes[i + 2];
        total += static_cast<uint64_t>(std::abs(b0 - p0) + std::abs(b1 - p1) + std::abs(b2 - p2));
        // The index has 17 bits, so different colours can share a bit and the count is a lower
        // bound.
        colours.set(8 * static_cast<uint32_t>((b0 << 6) ^ (b1 << 2) ^ (b2 >> 3)) + static_cast<uint32_t>(b2 & 7));
        p0 = b0;
        p1 = b1;
        p2 = b2;
    }
    // A mean difference below 1 per byte is accepted before colours are counted, so smooth images
    // with few colours pass.
    if (total < n) return UsableImage;
    if (colours.count() <= n / 88) return FewColours;
    if (n < total / 22) return TooNoisy;
    return UsableImage;
}

namespace {

constexpr uint32_t FirstWidth = 100;
constexpr uint32_t LastWidth = 2499;
constexpr uint32_t Skipped = 7500;  // room for one row of the widest width (3 x 2499 bytes)
constexpr uint32_t Finalists = 16;

// |byte - byte one row earlier| over the given offsets around position s.
template <size_t N>
uint64_t rowDifferences(const uint8_t* data, int64_t s, int64_t stride, const int (&offsets)[N]) {
    uint64_t sum = 0;
    for (int o : offsets) sum += static_cast<uint64_t>(std::abs(data[s + o] - data[s + o - stride]));
    return sum;
}

// Row-to-row differences at sample positions spread over the part.
uint64_t coarseScore(const uint8_t* data, int64_t m, uint32_t w) {
    static constexpr int Forward[9] = {0, 1, 2, 14, 15, 16, 220, 221, 222};
    static constexpr int Backward[9] = {0, -1, -2, -11, -12, -13, -58, -59, -60};
    const int64_t stride = 3 * int64_t{w};
    uint64_t score = 0;
    int64_t s = 0;
    for (int64_t k = 0; k < 32 && s + w / 3 + 256 < m;) {
        score += rowDifferences(data, s, stride, Forward);
        ++k;
        // The step grows by one row each time: for w = 100 the samples start at 0, 556 and 1412.
        s += w / 3 + 223 + stride * k;
    }
    int64_t pos = m / 3;
    if (pos + m / 10 + 3 < m) {
        for (uint32_t remaining = 767; remaining > 0; --remaining) {
            // Taken at 512 and 256, this splits the 767 pixels into three runs about m / 10 apart.
            if ((remaining & 0xFF) == 0) pos += (4 * m / 5) / 8;
            if (pos + m / 10 + 6 >= m) break;
            score += static_cast<uint64_t>(std::abs(data[pos] - data[pos - stride]) +
                                           std::abs(data[pos + 1] - data[pos + 1 - stride]) +
                                           std::abs(data[pos + 2] - data[pos + 2 - stride]));
            pos += 3;
        }
    }
    s = m - 1;
    for (int64_t k = 0; k < 32 && s - w / 7 - 256 - stride > 0;) {
        score += rowDifferences(data, s, stride, Backward);
        ++k;
        s -= w / 7 + 60 + stride * k;
    }
    return score;
}

// Differences to the bytes 1, 2 and 3 rows above over ten areas.
uint64_t fineScore(const uint8_t* bytes, int64_t end, int64_t m, uint32_t w) {
    const int64_t stride = 3 * int64_t{w};
    uint64_t score = 0;
    // Three rows of the widest width take 22491 bytes, so the reads above stay inside the buffer.
    // If the data ends by this offset, the score is 0 for each width.
    int64_t start = 30003;
    for (int area = 0; area < 10 && start < end; ++area) {
        const int64_t stop = std::min(end, start + 3 * 2000);
        for (int64_t q = start; q < stop; ++q) {
            const int b = bytes[q];
            score += static_cast<uint64_t>(std::abs(b - bytes[q - stride]) + std::abs(b - bytes[q - 2 * stride]) +
                                           std::abs(b - bytes[q - 3 * stride]));
        }
        start = stop + m / 20;
    }
    return score;
}

}  // namespace

uint32_t ImageFilter::recordWidth(const uint8_t* bytes, uint32_t n) {
    if (n <= 24999) return 0;
    const uint8_t* data = bytes + Skipped;
    const int64_t m = std::min(n - Skipped, AnalysedBytes);
    const uint32_t verdict = colourTest(data, static_cast<uint32_t>(m));
    if (verdict != UsableImage) return verdict;

    // The widths with the smallest coarse scores, ascending; a tie keeps the
    // smaller width first.
    uint64_t finalistScore[Finalists];
    uint32_t finalistWidth[Finalists];
    uint32_t finalists = 0;
    for (uint32_t w = FirstWidth; w <= LastWidth; ++w) {
        const uint64_t score = coarseScore(data, m, w);
        if (finalists == Finalists && score >= finalistScore[Finalists - 1]) continue;
        // When the list is full, the new width replaces the last and worst entry before moving up.
        uint32_t at = finalists < Finalists ? finalists++ : Finalists - 1;
        while (at > 0 && finalistScore[at - 1] > score) {
            finalistScore[at] = finalistScore[at - 1];
            finalistWidth[at] = finalistWidth[at - 1];
            --at;
        }
        finalistScore[at] = score;
        finalistWidth[at] = w;
    }

    const int64_t end = Skipped + m;
    uint64_t smallest = UINT64_MAX, largest = 0;
    uint32_t chosen = 0;
    for (uint32_t i = 0; i < finalists; ++i) {
        const uint64_t score = fineScore(bytes, end, m, finalistWidth[i]);
        if (score < smallest) {
            smallest = score;
            chosen = finalistWidth[i];
        }
        largest = std::max(largest, score);
    }
    // The best width must score at most about 80% of the worst finalist: with a largest score of
    // 1000, the smallest may be 800.
    return largest / 5 * 4 >= smallest ? chosen : 0;
}
