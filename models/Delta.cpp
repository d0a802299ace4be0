#include "models/Delta.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>

#if defined(__SSE2__) && defined(__x86_64__)
#include <emmintrin.h>
#endif

namespace Delta {

// ================================================================= Basic

namespace Basic {

namespace {
constexpr uint32_t ScoredDistances[6] = {2, 3, 4, 6, 8, 13};
constexpr int32_t ChooseScore = 16000;
constexpr int32_t LargeDifference = 23;
constexpr int32_t GiveUpBadness = 256;
constexpr uint32_t MinDoneBytes = 4096;
}  // namespace

CoderBase::CoderBase() {
    // Score of a byte difference i (mod 256): small differences either way
    // score high, anything from 16 to 239 costs 64.
    for (int i = 0; i < 256; ++i) {
        const int m = std::min(i, 255 - i);
        score[i] = m < 2 ? 15 : m < 4 ? 7 : m < 8 ? 3 : m < 16 ? 1 : -64;
    }
}

template <bool Decoding>
uint32_t CoderBase::scan(const uint8_t* src, uint32_t n, uint8_t* dst, uint32_t& plainBytes) const {
    const uint8_t* bytes = Decoding ? dst : src;  // the plain bytes
    const uint32_t head = std::min(n, CopiedHead);
    if (head != 0) std::memcpy(dst, src, head);
    uint32_t dist = 0;
    int32_t bad = 0;
    int32_t scores[6] = {};
    plainBytes = 0;
    for (uint32_t p = head; p < n; ++p) {
        if (dist != 0) {
            const uint8_t before = bytes[p - dist];
            uint8_t c;
            if (Decoding) {
                c = static_cast<uint8_t>(src[p] + before);
                dst[p] = c;
            } else {
                c = src[p];
                dst[p] = static_cast<uint8_t>(c - before);
            }
            const int32_t e = int32_t{c} - int32_t{before};
            if (e < -LargeDifference || e > LargeDifference) {
                bad += 5;
                if (bad > GiveUpBadness) {
                    dist = 0;
                    bad = 0;
                    std::fill(std::begin(scores), std::end(scores), 0);
                }
            } else if (bad > 0) {
                bad -= 3;
            }
            continue;
        }
        if (plainBytes > PlainScanLimit) return p;
        ++plainBytes;
        const uint8_t c = src[p];
        for (int k = 0; k < 6; ++k) {
            const uint32_t d = ScoredDistances[k];
            scores[k] += score[static_cast<uint8_t>(c - bytes[p - d])];
            if (scores[k] > ChooseScore) dist = d;
        }
        dst[p] = c;
    }
    return n;
}

uint32_t Encoder::bytesAtCandidate(uint32_t) const { return 0; }

uint32_t Encoder::encode(const uint8_t* src, uint32_t n, uint8_t* dst) {
    if (n < MinLength) return NotApplied;
    uint32_t plainBytes = 0;
    const uint32_t stop = scan<false>(src, n, dst, plainBytes);
    const uint32_t done = stop - plainBytes;
    if (done < MinDoneBytes) return NotApplied;
    std::memcpy(dst + stop, src + stop, n - stop);
    return done > n / 10 ? AppliedWidely : Applied;
}

void Decoder::decode(const uint8_t* src, uint32_t n, uint8_t* dst) {
    uint32_t plainBytes = 0;
    const uint32_t stop = scan<true>(src, n, dst, plainBytes);
    if (stop < n) std::memcpy(dst + stop, src + stop, n - stop);
}

}  // namespace Basic

// ============================================================== Advanced

namespace Advanced {

namespace {
constexpr uint32_t InitialDistances[CoderBase::MaxCandidates + 1] = {0, 2, 3, 4, 8, 10, 16, 20, 12, 6, 24};
constexpr uint32_t MaxRange = 256;
constexpr uint32_t CheckInterval = 257;
constexpr uint32_t ExcludedSum = 0x100000;
constexpr uint32_t PlainBeforeFewerCandidates = 16383;

uint32_t clampCandidates(uint32_t k, uint32_t most) { return std::clamp(k, 1u, most); }

// The searched range: the requested value with its low 3 bits replaced
// by 5, and no search with fewer than 5 candidates.
uint32_t searchRangeFor(uint32_t requested, uint32_t k) {
    if (k < 5) return 0;
    return std::min((requested & ~7u) | 5u, MaxRange - 1);
}
}  // namespace

struct CoderBase::RunState {
    uint32_t k = 0;      // candidates in use
    uint32_t range = 0;  // R, 0 = no distance search
    uint32_t dist[MaxCandidates + 1] = {};
    uint8_t* table[MaxCandidates + 1] = {};
    uint32_t ctx[MaxCandidates + 1] = {};
    uint32_t novelty[MaxCandidates + 1] = {};
    uint32_t lastCheck[MaxCandidates + 1] = {};
    // Sums of |byte - byte j back| over the last run for the searched
    // distances, stored from the largest distance down (acc[range - 1 - j]).
    uint32_t acc[MaxRange] = {};
    uint32_t& sumFor(uint32_t j) { return acc[range - 1 - j]; }
    uint32_t epoch = 1;
    int32_t w = 0;
    uint32_t cur = 0;
};

CoderBase::CoderBase(const Parameters& p, uint8_t* tables)
    : initialK(clampCandidates(p.candidates, MaxCandidates)),
      laterK(clampCandidates(p.laterCandidates, initialK)),
      w0(std::max(p.firstRun, 1)),
      wMax(std::max(p.longestRun, 1)),
      wStep(p.runGrowth),
      initialR(searchRangeFor(p.searchRange, initialK)),
      pairs(p.pairStatistics),
      tableMemory(tables) {}

void CoderBase::clearCandidateTables(const RunState& s, uint32_t upTo) const {
    std::memset(s.table[0], 0, size_t{upTo + 1} * TableSize);
}

namespace {

inline void advanceEpoch(uint32_t& epoch, bool& reset) {
    reset = epoch > 249;
    epoch = reset ? 1 : epoch + 5;
}

}  // namespace

// Picks the candidate of the next run from the novelty counts of the run
// just finished, and moves the epoch on.
uint32_t CoderBase::chooseNext(RunState& s, bool late) const {
    const int32_t half = wMax / 2;
    const uint32_t* nov = s.novelty;
    bool reset = false;
    uint32_t choice = 0;
    if (s.cur == 0 || (s.w < half && !late)) {
        const int64_t penalty = std::min<int64_t>(nov[0] >> 5, 12) + (s.w >> 10);
        int64_t bestValue = nov[0];
        for (uint32_t k = 1; k <= s.k; ++k) {
            const int64_t value = penalty + nov[k];
            if (value < bestValue) {
                bestValue = value;
                choice = k;
            }
        }
        if (s.cur != 0 && choice != 0 && choice != s.cur && nov[s.cur] < nov[choice] + 10) choice = s.cur;
    } else if (nov[s.cur] <= nov[0]) {
        advanceEpoch(s.epoch, reset);
        if (reset) {
            std::memset(s.table[0], 0, TableSize);
            std::memset(s.table[s.cur], 0, TableSize);
        }
        return s.cur;
    }
    advanceEpoch(s.epoch, reset);
    if (reset) clearCandidateTables(s, s.k);
    return choice;
}

// After a run: the chosen variable distance moves to slot 5 and the other
// variable slots take the searched distances with the smallest sums.
void CoderBase::refreshDistances(RunState& s, uint32_t& choice) const {
    if (choice >= 6) {
        s.dist[5] = s.dist[choice];
        choice = 5;
    }
    if (8 < s.range) s.sumFor(8) = ExcludedSum;
    if (choice == 5 && s.dist[5] < s.range) s.sumFor(s.dist[5]) = ExcludedSum;
    const uint32_t firstSlot = choice == 5 ? 6 : 5;
    uint32_t order[MaxRange];
    uint32_t count = 0;
    for (uint32_t j = 5; j < s.range; ++j) order[count++] = j;
    const uint32_t slots = s.k >= firstSlot ? s.k - firstSlot + 1 : 0;
    const uint32_t taken = std::min(slots, count);
    std::partial_sort(order, order + taken, order + count, [&](uint32_t a, uint32_t b) {
        const uint32_t sa = s.sumFor(a), sb = s.sumFor(b);
        return sa != sb ? sa < sb : a < b;
    });
    for (uint32_t i = 0; i < taken; ++i) s.dist[firstSlot + i] = order[i];
    std::fill(std::begin(s.acc), std::end(s.acc), 0u);
}

namespace {

// Counts a (context, value) pair in a table; pairs seen rarely in the
// current epoch (below limit = epoch + (w >> 11)) count as new: returns 1
// for those. No branch on the table value.
// A new pair's count becomes max(v + 1, epoch), an old one keeps v (v is
// at least limit >= epoch then, so max(v, epoch) is v). The count stays a
// byte: the epoch is at most 251 and w >> 11 at most 4, so limit <= 255 and
// a count of 255 is never new.
static_assert(251 + (std::max(Improved.longestRun, Strongest.longestRun) >> 11) <= 255);
inline uint32_t countPairAt(uint8_t* table, uint32_t index, uint32_t limit, uint32_t epoch) {
    const uint32_t v = table[index];
    const uint32_t novel = static_cast<uint32_t>(v < limit);
    table[index] = static_cast<uint8_t>(std::max(v + novel, epoch));
    return novel;
}

// Sum of |x[p] - x[p - j]| for p in [from, to).
inline uint32_t absoluteDifferences(const uint8_t* x, uint32_t from, uint32_t to, uint32_t j) {
    uint32_t p = from;
    uint64_t sum = 0;
#if defined(__SSE2__) && defined(__x86_64__)
    __m128i vsum = _mm_setzero_si128();
    for (; p + 16 <= to; p += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + p));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + p - j));
        vsum = _mm_add_epi64(vsum, _mm_sad_epu8(a, b));
    }
    sum = static_cast<uint64_t>(_mm_cvtsi128_si64(vsum)) +
          static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(vsum, vsum)));
#endif
    for (; p < to; ++p) sum += static_cast<uint32_t>(std::abs(int32_t{x[p]} - int32_t{x[p - j]}));
    return static_cast<uint32_t>(sum);
}

// Counts a pair up to cap; 1 while below it.
inline uint32_t countLimitedAt(uint8_t* table, uint32_t index, uint32_t cap) {
    const uint32_t v = table[index];
    const uint32_t novel = v < cap ? 1u : 0u;
    table[index] = static_cast<uint8_t>(v + novel);
    return novel;
}

// The decoder's tables are laid out the other way round: the pair (a, b)
// of a byte and the one before it sits at a | b << 8, which is the 16-bit
// little-endian word at the pair's address.
inline uint32_t pairAt(const uint8_t* x) { return uint32_t{x[0]} | uint32_t{x[1]} << 8; }

// to[i] = x[i] - x[i - j] for i in [0, n).
inline void differences(const uint8_t* x, uint32_t n, uint32_t j, uint8_t* to) {
    uint32_t i = 0;
#if defined(__SSE2__) && defined(__x86_64__)
    for (; i + 16 <= n; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x - j + i));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(to + i), _mm_sub_epi8(a, b));
    }
#endif
    for (; i < n; ++i) to[i] = static_cast<uint8_t>(x[i] - (x - j)[i]);
}

// x[i] = coded[i] + x[i - j] for i in [0, n): plain bytes back from the
// differences at distance j.
inline void undoDifferences(const uint8_t* coded, uint32_t n, uint32_t j, uint8_t* x) {
    uint32_t i = 0;
#if defined(__SSE2__) && defined(__x86_64__)
    if (j >= 16) {
        for (; i + 16 <= n; i += 16) {
            const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(coded + i));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(x - j + i));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(x + i), _mm_add_epi8(a, b));
        }
    }
#endif
    for (; i < n; ++i) x[i] = static_cast<uint8_t>(coded[i] + (x - j)[i]);
}

// The decoder's differences of the bytes up to the next check: row k holds
// the last difference counted for candidate k, then the chunk's.
constexpr uint32_t RowBytes = CheckInterval + 1;

// The decoder's counts for the first bytes of a chunk of n: plain bytes
// (table 0, the pairs at plain - 1), and with All every candidate up to kc
// (K when fixed), else cur alone. The tables lie TableSize apart from
// tables. Returns the bytes counted: all of them, or up to the first at
// which plain bytes do better than cur (cut set; only when cutting), the
// run position of the first byte being pos. Everything the loop keeps is
// local, so that the table stores (bytes) need not be taken to change it.
template <uint32_t K, bool All>
uint32_t countChunk(uint8_t* tables, const uint8_t* rows, const uint8_t* plain, uint32_t n, uint32_t kc,
                    uint32_t cur, uint32_t limit, uint32_t epoch, bool cutting, uint32_t pos, uint32_t* nov,
                    bool& cut) {
    constexpr uint32_t Size = CoderBase::TableSize;
    uint8_t* const curTable = tables + size_t{cur} * Size;
    const uint8_t* const curRow = rows + size_t{cur} * RowBytes;
    uint32_t plainNovelty = nov[0];
    uint32_t curNovelty = nov[cur];
    uint32_t counts[CoderBase::MaxCandidates + 1];
    for (uint32_t k = 0; k <= CoderBase::MaxCandidates; ++k) counts[k] = nov[k];
    const uint32_t last = K != 0 ? K : kc;
    cut = false;
    uint32_t i = 0;
    while (i < n) {
        plainNovelty += countPairAt(tables, pairAt(plain + i), limit, epoch);
        if (All) {
#pragma GCC unroll 10
            for (uint32_t k = last; k >= 1; --k)
                if (k != cur) counts[k] += countPairAt(tables + k * Size, pairAt(rows + k * RowBytes + i), limit, epoch);
        }
        if (cur != 0) curNovelty += countPairAt(curTable, pairAt(curRow + i), limit, epoch);
        const uint32_t at = pos + i;
        ++i;
        if (cutting && at > 127 && std::min<uint32_t>(at >> 4, 32) + plainNovelty < curNovelty) {
            cut = true;
            break;
        }
    }
    if (All)
        for (uint32_t k = 1; k <= last; ++k) nov[k] = counts[k];
    nov[0] = plainNovelty;
    if (cur != 0) nov[cur] = curNovelty;
    return i;
}

}  // namespace

template <bool Decoding>
void CoderBase::run(const uint8_t* src, uint32_t n, uint8_t* dst) {
    std::fill(std::begin(candidateBytes), std::end(candidateBytes), 0);
    rawTotal = chosenTotal = deltaBytes = 0;
    plainPairNovelty = outputPairNovelty = 0;
    const uint32_t head = std::min(n, headLength());
    if (head != 0) std::memcpy(dst, src, head);
    if (n <= head) return;

    const uint8_t* plain = Decoding ? dst : src;
    const uint8_t* coded = Decoding ? src : dst;
    RunState s;
    s.k = initialK;
    s.range = initialR;
    for (uint32_t k = 0; k <= initialK; ++k) {
        s.dist[k] = InitialDistances[k];
        s.table[k] = tableMemory + size_t{k} * TableSize;
    }
    uint8_t* plainPairs = tableMemory + size_t{initialK + 1} * TableSize;
    uint8_t* outputPairs = plainPairs + TableSize;
    // The pair statistics (the last two tables) are the encoder's alone.
    std::memset(tableMemory, 0, Decoding ? size_t{initialK + 1} * TableSize : tablesSize());
    const uint32_t pairCap = std::clamp(n / 0x30000, 3u, 10u);
    const bool usePairs = pairs;

    uint32_t p = head;
    s.ctx[0] = uint32_t{plain[p - 1]} << 8;
    for (uint32_t k = 1; k <= s.k; ++k) s.ctx[k] = uint32_t{plain[p - s.dist[k]]} << 8;
    s.w = std::min<int64_t>(w0, n - p);
    const int32_t half = wMax / 2;
    uint32_t plainCounter = head;
    uint32_t sinceCheck = 0;
    // The decoder's differences of the bytes up to the next check.
    uint8_t rows[(MaxCandidates + 1) * RowBytes];
    uint64_t plainPairCount = 0;
    uint64_t outputPairCount = 0;

    while (p < n) {
        bool checks = true;
        int32_t pos = 0;
        // Everything the byte loop touches is held in locals: the table
        // stores (bytes) could otherwise alias any of it. The threshold of
        // the tables and the kind of run stay fixed until the run ends (the
        // loop ends in the same step in which w is cut short).
        const uint32_t cur = s.cur;
        const uint32_t kCount = s.k;
        const bool all = cur == 0 || s.w < half;
        const uint32_t epoch = s.epoch;
        const uint32_t limit = epoch + static_cast<uint32_t>(s.w >> 11);
        const uint32_t searched = s.range > 5 ? s.range - 5 : 0;
        const uint32_t farBack = s.range - 1;  // the farthest searched distance
        const uint32_t curDist = s.dist[cur];
        uint32_t dist[MaxCandidates + 1];
        uint8_t* table[MaxCandidates + 1];
        uint32_t ctx[MaxCandidates + 1];
        uint32_t nov[MaxCandidates + 1];
        for (uint32_t k = 0; k <= MaxCandidates; ++k) {
            dist[k] = s.dist[k];
            table[k] = s.table[k];
            ctx[k] = s.ctx[k];
            nov[k] = s.novelty[k];
        }
        const uint32_t runStart = p;
        int32_t w = s.w;
        // Every CheckInterval bytes, after the byte at run position last: a
        // run whose choice no longer looks best ends after that byte.
        auto checkRun = [&](uint32_t kc, int32_t last) __attribute__((always_inline)) {
            uint32_t inc[MaxCandidates + 1];
            for (uint32_t k = 0; k <= kc; ++k) inc[k] = nov[k] - s.lastCheck[k];
            if (cur == 0 || w < half) {
                uint32_t best = cur;
                for (uint32_t k = kc; k >= 1; --k)
                    if (inc[k] < inc[best]) best = k;
                const uint32_t bestInc = inc[best];
                for (uint32_t k = 1; k <= kc; ++k) s.lastCheck[k] = nov[k];
                if (inc[0] + 9 < bestInc) best = 0;
                if (best != cur) {
                    w = last - 1;
                    checks = false;
                }
            } else {
                if (inc[0] + 9 < inc[cur]) {
                    w = last - 1;
                    checks = false;
                }
                s.lastCheck[cur] = nov[cur];
            }
            s.lastCheck[0] = nov[0];
        };
        // The encoder's byte loop, with the number of candidates fixed at
        // compile time for the parameter sets in use (K = 0: any number).
        auto bytesOfRun = [&]<uint32_t K>() __attribute__((always_inline)) {
            const uint32_t kc = K != 0 ? K : kCount;
            for (; pos < w; ++pos, ++p) {
                const uint8_t c = src[p];
                const uint8_t out = cur == 0 ? c : static_cast<uint8_t>(c - src[p - curDist]);
                dst[p] = out;
                nov[0] += countPairAt(table[0], ctx[0] | c, limit, epoch);
                ctx[0] = uint32_t{c} << 8;
                if (all) {
                    for (uint32_t k = kc; k >= 1; --k) {
                        const uint8_t d = static_cast<uint8_t>(c - plain[p - dist[k]]);
                        nov[k] += countPairAt(table[k], ctx[k] | d, limit, epoch);
                        ctx[k] = uint32_t{d} << 8;
                    }
                } else {
                    const uint8_t d = static_cast<uint8_t>(c - plain[p - curDist]);
                    nov[cur] += countPairAt(table[cur], ctx[cur] | d, limit, epoch);
                    ctx[cur] = uint32_t{d} << 8;
                }
                // Plain bytes are doing better than the current distance.
                if (cur != 0 && checks && pos > 127 && std::min<uint32_t>(pos >> 4, 32) + nov[0] < nov[cur])
                    w = pos - 1;
                // Pair statistics only inform the verdict.
                if (usePairs) {
                    plainPairCount += countLimitedAt(plainPairs, uint32_t{c} << 8 | plain[p - 1], pairCap);
                    outputPairCount += countLimitedAt(outputPairs, uint32_t{out} << 8 | coded[p - 1], pairCap);
                }
                if (++sinceCheck == CheckInterval) {
                    sinceCheck = 0;
                    checkRun(kc, pos);
                }
            }
        };
        // The decoder's loop takes the bytes up to the next check at once:
        // first their plain values and each counted candidate's differences,
        // then the counts, byte by byte, in the encoder's order; the bytes
        // after a run cut short are made again by the next run.
        auto decodedBytesOfRun = [&]<uint32_t K, bool All>() __attribute__((always_inline)) {
            const uint32_t kc = K != 0 ? K : kCount;
            while (pos < w) {
                const uint32_t chunk = std::min(static_cast<uint32_t>(w - pos), CheckInterval - sinceCheck);
                if (cur == 0)
                    std::memcpy(dst + p, src + p, chunk);
                else
                    undoDifferences(src + p, chunk, curDist, dst + p);
                for (uint32_t k = All ? 1 : cur; k <= (All ? kc : cur); ++k) {
                    rows[k * RowBytes] = static_cast<uint8_t>(ctx[k] >> 8);
                    differences(dst + p, chunk, dist[k], rows + k * RowBytes + 1);
                }
                bool cut = false;
                const uint32_t i = countChunk<K, All>(tableMemory, rows, dst + p - 1, chunk, kc, cur, limit, epoch,
                                                      cur != 0 && checks, static_cast<uint32_t>(pos), nov, cut);
                // Plain bytes are doing better than the current distance.
                if (cut) w = pos + static_cast<int32_t>(i) - 2;
                for (uint32_t k = All ? 1 : cur; k <= (All ? kc : cur); ++k) ctx[k] = uint32_t{rows[k * RowBytes + i]} << 8;
                ctx[0] = uint32_t{dst[p + i - 1]} << 8;
                pos += static_cast<int32_t>(i);
                p += i;
                sinceCheck += i;
                if (sinceCheck == CheckInterval) {
                    sinceCheck = 0;
                    checkRun(kc, static_cast<int32_t>(pos - 1));
                }
            }
        };
        if constexpr (Decoding) {
            auto decodeRun = [&]<uint32_t K>() __attribute__((always_inline)) {
                if (all)
                    decodedBytesOfRun.template operator()<K, true>();
                else
                    decodedBytesOfRun.template operator()<K, false>();
            };
            switch (kCount) {
            case 3: decodeRun.template operator()<3>(); break;
            case 6: decodeRun.template operator()<6>(); break;
            case 10: decodeRun.template operator()<10>(); break;
            default: decodeRun.template operator()<0>(); break;
            }
        } else {
            switch (kCount) {
            case 3: bytesOfRun.template operator()<3>(); break;
            case 6: bytesOfRun.template operator()<6>(); break;
            case 10: bytesOfRun.template operator()<10>(); break;
            default: bytesOfRun.template operator()<0>(); break;
            }
        }
        // The distance search sums |byte - byte j back| over the run's bytes
        // (all of them or none: the kind of run is fixed).
        if (all && searched != 0)
            for (uint32_t j = 5; j <= farBack; ++j) s.sumFor(j) += absoluteDifferences(plain, runStart, p, j);
        s.w = w;
        for (uint32_t k = 0; k <= MaxCandidates; ++k) {
            s.ctx[k] = ctx[k];
            s.novelty[k] = nov[k];
        }

        // The run is over: account for it and choose the next one.
        candidateBytes[cur] += s.w;
        rawTotal += s.novelty[0];
        chosenTotal += s.novelty[cur];
        if (cur != 0) deltaBytes += s.w;
        const bool late = checks && pos > 128 &&
                          std::min<uint32_t>(static_cast<uint32_t>(pos - 1) >> 4, 32) + s.novelty[0] < s.novelty[cur];
        uint32_t choice = chooseNext(s, late);
        if (s.range != 0) refreshDistances(s, choice);
        std::fill(std::begin(s.novelty), std::end(s.novelty), 0u);
        std::fill(std::begin(s.lastCheck), std::end(s.lastCheck), 0u);
        if (choice == cur) {
            s.w = std::min(s.w + wStep, wMax);
        } else {
            s.cur = choice;
            s.w = w0;
        }
        if (s.cur == 0) {
            plainCounter += static_cast<uint32_t>(s.w);
            if (plainCounter > PlainBeforeFewerCandidates) {
                s.k = laterK;
                if (s.k < 5) s.range = 0;
            }
        }
        s.w = static_cast<int32_t>(std::min<int64_t>(s.w, n - p));
    }
    plainPairNovelty = plainPairCount;
    outputPairNovelty = outputPairCount;
}

uint32_t Encoder::bytesAtCandidate(uint32_t k) const {
    if (k > MaxCandidates) return 0;
    return static_cast<uint32_t>(std::max<int64_t>(candidateBytes[k], 0));
}

uint32_t Encoder::encode(const uint8_t* src, uint32_t n, uint8_t* dst) {
    if (int64_t{n} < int64_t{wMax} + 3125) {
        std::fill(std::begin(candidateBytes), std::end(candidateBytes), 0);
        return NotApplied;
    }
    run<false>(src, n, dst);
    const bool gains = rawTotal >= chosenTotal + (chosenTotal >> 6) && outputPairNovelty <= plainPairNovelty &&
                       deltaBytes >= std::min<int64_t>(n >> 7, 3072);
    if (!gains) return NotApplied;
    return deltaBytes > (n >> 3) ? AppliedWidely : Applied;
}

void Decoder::decode(const uint8_t* src, uint32_t n, uint8_t* dst) { run<true>(src, n, dst); }

}  // namespace Advanced

}  // namespace Delta
