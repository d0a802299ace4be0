// Burrows-Wheeler transform over cyclic rotations.
//
// Forward: the block is turned to its least rotation w. When w = u^k with u
// primitive, u is a Lyndon word, and for a Lyndon word the order of its
// suffixes (a suffix that is a prefix of another sorts first) equals the
// order of its rotations. So the rotations of u are sorted by a linear-time
// suffix sort (induced sorting, recursing on the reduced problem), and each
// rotation of u stands for the k equal rotations of the block at distance
// |u|, listed by increasing start position.
//
// The suffix sort works entirely inside the ranks array plus the 512 KiB
// scratch: the reduced problem and its buckets live in the free part of the
// array, and each level hands the deeper ones the larger free run left. When
// a reduced alphabet is still too large for the room left, that level is
// sorted by prefix doubling instead, which needs no buckets.
#include "blockcoder/BlockSort.h"
#include "blockcoder/BlockSortDetail.h"

#include "platform/WorkerPool.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <memory>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace {

using Index = int32_t;

// The sort and the inverse access their arrays at random; on large blocks
// most accesses would also miss the address translation cache. Large pages
// cut those misses (a hint only: it changes no result, and the system may
// ignore it; pages already in use keep their size).
void adviseHugePages(void* data, size_t bytes)
{
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr uintptr_t Huge = uintptr_t{1} << 21;
    const uintptr_t first = (reinterpret_cast<uintptr_t>(data) + Huge - 1) & ~(Huge - 1);
    const uintptr_t last = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(Huge - 1);
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)data;
    (void)bytes;
#endif
}

// Blocks from this size on get the large-page hint.
constexpr uint32_t LargePageMinLength = 1u << 20;

// A run of free 32-bit words usable as bucket arrays.
struct Room {
    Index* data;
    Index size;
};

// Bucket boundaries of an alphabet of K symbols. With separate arrays the
// counts are kept; with one shared array they are recounted before each use.
struct Buckets {
    Index* counts;
    Index* bounds;
    Index symbols;
    bool shared() const { return counts == bounds; }
};

template <typename Char>
void countSymbols(const Char* text, Index n, Index* counts, Index symbols)
{
    if constexpr (sizeof(Char) == 1) {
        // Four tables, so that a run of one byte does not chain every
        // increment through one counter.
        Index partial[4][256] = {};
        Index i = 0;
        for (; i + 4 <= n; i += 4) {
            ++partial[0][text[i]];
            ++partial[1][text[i + 1]];
            ++partial[2][text[i + 2]];
            ++partial[3][text[i + 3]];
        }
        for (; i < n; ++i) ++partial[0][text[i]];
        for (Index c = 0; c < symbols; ++c) counts[c] = partial[0][c] + partial[1][c] + partial[2][c] + partial[3][c];
        return;
    }
    std::fill(counts, counts + symbols, 0);
    for (Index i = 0; i < n; ++i) ++counts[text[i]];
}

template <typename Char>
void bucketStarts(const Char* text, Index n, const Buckets& b)
{
    if (b.shared()) countSymbols(text, n, b.bounds, b.symbols);
    Index sum = 0;
    for (Index c = 0; c < b.symbols; ++c) {
        Index count = b.counts[c];
        b.bounds[c] = sum;
        sum += count;
    }
}

template <typename Char>
void bucketEnds(const Char* text, Index n, const Buckets& b)
{
    if (b.shared()) countSymbols(text, n, b.bounds, b.symbols);
    Index sum = 0;
    for (Index c = 0; c < b.symbols; ++c) {
        sum += b.counts[c];
        b.bounds[c] = sum;
    }
}

// Calls visit(p, lms) for p = n-1 down to 1, lms telling whether p is an LMS
// position (an S-type suffix preceded by an L-type one). The virtual end
// sentinel is smaller than every symbol, so suffix n-1 is L-type. Visitors
// act without branching on lms: LMS positions are too irregular to predict.
template <typename Char, typename Visit>
void scanPositionsRightToLeft(const Char* text, Index n, Visit visit)
{
    bool nextIsS = false;
    Char next = text[n - 1];
    for (Index i = n - 2; i >= 0; --i) {
        Char c = text[i];
        bool isS = (c < next) | ((c == next) & nextIsS);
        visit(i + 1, !isS & nextIsS);
        nextIsS = isS;
        next = c;
    }
}

// Suffix types as a bit array (bit p set: suffix p is S-type), built once
// when there is room for it, so that later LMS walks skip the type scan.
struct TypeBits {
    uint32_t* words = nullptr;  // null: no room, types are rescanned

    static Index wordCount(Index n) { return (n + 31) / 32; }

    // Fills the bits and returns the number of LMS positions.
    template <typename Char>
    Index build(const Char* text, Index n)
    {
        bool nextIsS = false;
        Char next = text[n - 1];
        uint32_t word = 0;
        Index lmsCount = 0;
        for (Index i = n - 1; i >= 0; --i) {
            Char c = text[i];
            bool isS = i < n - 1 && ((c < next) | ((c == next) & nextIsS));
            lmsCount += !isS & nextIsS;
            word |= static_cast<uint32_t>(isS) << (i & 31);
            if ((i & 31) == 0) {
                words[i >> 5] = word;
                word = 0;
            }
            nextIsS = isS;
            next = c;
        }
        return lmsCount;
    }

    // visit(p, true) for each LMS position p, from right to left.
    template <typename Visit>
    void forEachLms(Index n, Visit visit) const
    {
        for (Index w = wordCount(n) - 1; w >= 0; --w) {
            uint32_t sTypes = words[w];
            uint32_t belowIsS = w > 0 ? words[w - 1] >> 31 : 1;  // position 0 is never LMS
            uint32_t lms = sTypes & ~((sTypes << 1) | belowIsS);
            while (lms != 0) {
                int bit = 31 - __builtin_clz(lms);
                visit(w * 32 + bit, true);
                lms &= ~(1u << bit);
            }
        }
    }
};

// Walks the LMS positions from right to left, by the type bits if present.
template <typename Char, typename Visit>
void forEachLmsRightToLeft(const Char* text, Index n, const TypeBits& types, Visit visit)
{
    if (types.words)
        types.forEachLms(n, visit);
    else
        scanPositionsRightToLeft(text, n, visit);
}

// Induced sorting. Entries carry a mark: a value ~k means "suffix k, whose
// predecessor still has to be placed by the S pass"; a plain value k needs
// no more work from the S pass. 0 doubles as an empty slot (suffix 0 has no
// predecessor, so it never induces anything). While sorting LMS substrings,
// the S pass also tags the LMS suffixes it places with LmsTag.
constexpr Index LmsTag = Index(1) << 30;

// LMS substrings are sorted directly when there are at most n / this many.
constexpr Index DirectLmsSortRatio = 128;

// Entries this far ahead of the scan have their text prefetched.
constexpr Index PrefetchDistance = 24;

inline void prefetchSymbol(const void* p) { __builtin_prefetch(p, 0, 3); }
inline void prefetchSlot(Index* p) { __builtin_prefetch(p, 1, 3); }

template <typename Char>
void induceLTypes(const Char* text, Index* sa, Index n, const Buckets& b)
{
    bucketStarts(text, n, b);
    Index* head = b.bounds;
    Index last = n - 1;
    sa[head[text[last]]++] = text[last - 1] < text[last] ? ~last : last;
    const Index ahead = std::max<Index>(0, n - PrefetchDistance);
    for (Index i = 0; i < n; ++i) {
        if (i < ahead) {
            Index q = sa[i + PrefetchDistance];
            if (q > 0) {
                prefetchSymbol(text + q - 1);
                if constexpr (sizeof(Char) > 1) prefetchSlot(sa + head[text[q - 1]]);
            }
        }
        Index s = sa[i];
        if (s > 0) {
            Index k = s - 1;
            Char c = text[k];
            sa[head[c]++] = (k > 0 && text[k - 1] < c) ? ~k : k;
        }
    }
}

// With GatherLms (sorting LMS substrings), the S pass also collects the LMS
// suffixes as it meets them, into the slots it has already passed: they end
// up in sa[n-m..n) in sorted order. The rest of sa is then garbage.
template <typename Char, bool GatherLms>
void induceSTypes(const Char* text, Index* sa, Index n, const Buckets& b)
{
    bucketEnds(text, n, b);
    Index* tail = b.bounds;
    Index top = n;
    for (Index i = n - 1; i >= 0; --i) {
        if (i >= PrefetchDistance) {
            Index q = sa[i - PrefetchDistance];
            if (q < 0) {
                q = ~q;
                prefetchSymbol(text + q - 1);
                if constexpr (sizeof(Char) > 1) prefetchSlot(sa + tail[text[q - 1]] - 1);
            }
        }
        Index s = sa[i];
        if constexpr (GatherLms) {
            // Branch-free: the slot below the gathered ones is written every
            // time and kept only for an LMS suffix.
            sa[top - 1] = s & ~LmsTag;
            top -= (s > 0) & ((s & LmsTag) != 0);
        }
        if (s < 0) {
            s = ~s;
            if constexpr (!GatherLms) sa[i] = s;
            Index k = s - 1;
            Char c = text[k];
            if (k > 0 && text[k - 1] <= c)
                sa[--tail[c]] = ~k;
            else
                sa[--tail[c]] = GatherLms && k > 0 ? (k | LmsTag) : k;
        }
    }
}

// Places the LMS positions sa[0..m) (in the order given) at the ends of their
// buckets; every other slot becomes empty.
template <typename Char>
void placeLmsAtBucketEnds(const Char* text, Index* sa, Index n, Index m, const Buckets& b)
{
    bucketEnds(text, n, b);
    std::fill(sa + m, sa + n, 0);
    for (Index i = m - 1; i >= 0; --i) {
        if (i >= PrefetchDistance) prefetchSymbol(text + sa[i - PrefetchDistance]);
        Index p = sa[i];
        sa[i] = 0;
        sa[--b.bounds[text[p]]] = p;
    }
}

// LMS substrings: from an LMS position up to and including the next one;
// the last reaches the sentinel (its length counts the sentinel, so that
// p + length > n marks it). Lengths are kept at sa[m + p/2] (LMS positions
// are at least 2 apart).
template <typename Char>
void storeLmsLengths(const Char* text, Index* sa, Index n, Index m, const TypeBits& types)
{
    std::fill(sa + m, sa + n, 0);
    Index nextLms = n;
    Index sink;
    forEachLmsRightToLeft(text, n, types, [&](Index p, bool lms) {
        Index* slot = lms ? sa + m + (p >> 1) : &sink;
        *slot = nextLms - p + 1;
        nextLms = lms ? p : nextLms;
    });
}

// Length of the common prefix of a[0..length) and b[0..length).
inline Index matchLength(const uint8_t* a, const uint8_t* b, Index length)
{
    Index k = 0;
    for (; k + 8 <= length; k += 8) {
        uint64_t x, y;
        std::memcpy(&x, a + k, 8);
        std::memcpy(&y, b + k, 8);
        if (x != y) return k + static_cast<Index>(__builtin_ctzll(x ^ y) >> 3);
    }
    while (k < length && a[k] == b[k]) ++k;
    return k;
}

inline Index matchLength(const Index* a, const Index* b, Index length)
{
    Index k = 0;
    while (k < length && a[k] == b[k]) ++k;
    return k;
}

// Order of LMS substrings by their symbols and suffix types, computed from
// the symbols alone: at the first differing symbol the smaller one wins;
// when all symbols of the shorter one match, the longer one is smaller (its
// suffix type at the shorter one's end is L where the shorter one has S),
// except that the one reaching the sentinel is always smaller.
template <typename Char>
struct LmsSubstringLess {
    const Char* text;
    const Index* lengths;  // sa + m
    Index n;

    bool operator()(Index a, Index b) const
    {
        Index la = lengths[a >> 1], lb = lengths[b >> 1];
        bool lastA = a + la > n, lastB = b + lb > n;
        Index common = std::min(lastA ? la - 1 : la, lastB ? lb - 1 : lb);
        Index k = matchLength(text + a, text + b, common);
        if (k < common) return text[a + k] < text[b + k];
        if (lastA || lastB) return lastA && !lastB;
        return la > lb;
    }
};

// Names the sorted LMS substrings in sa[0..m) (lengths stored) and puts the
// reduced string in sa[n-m..n). Returns the number of distinct names.
template <typename Char>
Index nameSortedLmsSubstrings(const Char* text, Index* sa, Index n, Index m)
{
    Index names = 0;
    Index previous = -1;
    Index previousLength = 0;
    for (Index i = 0; i < m; ++i) {
        if (i + PrefetchDistance < m) {
            Index q = sa[i + PrefetchDistance];
            prefetchSymbol(sa + m + (q >> 1));
            prefetchSymbol(text + q);
        }
        Index p = sa[i];
        Index length = sa[m + (p >> 1)];
        bool same = previous >= 0 && length == previousLength && p + length <= n &&
                    previous + length <= n && matchLength(text + p, text + previous, length) == length;
        if (!same) ++names;
        previous = p;
        previousLength = length;
        sa[m + (p >> 1)] = names;
    }
    // Gather the names at the top, keeping their order. Each step writes
    // below the gathered ones (a slot already read) and keeps it only when
    // it held a name, which avoids an unpredictable branch.
    Index out = n;
    for (Index i = n - 1; i >= m; --i) {
        Index v = sa[i];
        sa[out - 1] = v - 1;
        out -= v != 0;
    }
    return names;
}

void doublingSort(Index* rank, Index* sa, Index n);

template <typename Char>
void suffixSort(const Char* text, Index* sa, Index n, const Buckets& b, Room room);

// Sorts the reduced string s (m symbols < names, at sa + n - m) into sa[0..m),
// choosing where its buckets live.
void sortReduced(Index* sa, Index n, Index m, Index names, Room room)
{
    Index* reduced = sa + n - m;
    if (names == m) {
        for (Index i = 0; i < m; ++i) sa[reduced[i]] = i;
        return;
    }
    Room gap{sa + m, n - 2 * m};
    Room& big = gap.size >= room.size ? gap : room;
    Room& small = gap.size >= room.size ? room : gap;
    // The deeper levels get the larger of the other run and what the
    // buckets leave of this one: their own gaps shrink with them, and
    // without room a level falls back to prefix doubling.
    const auto restAfter = [&](Index used) {
        const Room left{big.data + used, big.size - used};
        return left.size >= small.size ? left : small;
    };
    if (big.size >= 2 * names) {
        Buckets child{big.data, big.data + names, names};
        suffixSort<Index>(reduced, sa, m, child, restAfter(2 * names));
    } else if (big.size >= names) {
        Buckets child{big.data, big.data, names};
        suffixSort<Index>(reduced, sa, m, child, restAfter(names));
    } else {
        doublingSort(reduced, sa, m);
    }
}

// Suffix array of text[0..n) with a virtual sentinel at n, by induced sorting.
template <typename Char>
void suffixSort(const Char* text, Index* sa, Index n, const Buckets& b, Room room)
{
    if (n == 1) {
        sa[0] = 0;
        return;
    }
    if (!b.shared()) countSymbols(text, n, b.counts, b.symbols);
    TypeBits types;
    Index m = 0;
    if (room.size >= TypeBits::wordCount(n)) {
        types.words = reinterpret_cast<uint32_t*>(room.data);
        room.data += TypeBits::wordCount(n);
        room.size -= TypeBits::wordCount(n);
        m = types.build(text, n);
    } else {
        scanPositionsRightToLeft(text, n, [&m](Index, bool lms) { m += lms; });
    }
    if (m == 0) {  // every suffix is induced from the sentinel alone
        std::fill(sa, sa + n, 0);
        induceLTypes(text, sa, n, b);
        induceSTypes<Char, false>(text, sa, n, b);
        return;
    }

    // Stage 1: sort the LMS substrings, by induction, or directly when they
    // are few (then they are long and induction would be mostly overhead).
    Index sink;
    if (m > n / DirectLmsSortRatio) {
        bucketEnds(text, n, b);
        std::fill(sa, sa + n, 0);
        forEachLmsRightToLeft(text, n, types, [&](Index p, bool lms) {
            Index* tail = b.bounds + text[p];
            Index t = *tail - lms;
            *tail = t;
            Index* slot = lms ? sa + t : &sink;
            *slot = p;
        });
        induceLTypes(text, sa, n, b);
        induceSTypes<Char, true>(text, sa, n, b);
        std::copy(sa + n - m, sa + n, sa);
        storeLmsLengths(text, sa, n, m, types);
    } else {
        Index count = 0;
        forEachLmsRightToLeft(text, n, types, [&](Index p, bool lms) {
            Index* slot = lms ? sa + (m - 1 - count) : &sink;
            *slot = p;
            count += lms;
        });
        std::fill(sa + m, sa + n, 0);
        for (Index i = 0; i < m; ++i) {
            Index next = i + 1 < m ? sa[i + 1] : n;
            sa[m + (sa[i] >> 1)] = next - sa[i] + 1;
        }
        std::sort(sa, sa + m, LmsSubstringLess<Char>{text, sa + m, n});
    }

    // Stage 2: sort the LMS suffixes through the reduced string.
    Index names = nameSortedLmsSubstrings(text, sa, n, m);
    sortReduced(sa, n, m, names, room);

    // Stage 3: map reduced ranks back to positions and induce the rest.
    Index* positions = sa + n - m;
    Index count = 0;
    forEachLmsRightToLeft(text, n, types, [&](Index p, bool lms) {
        Index* slot = lms ? positions + (m - 1 - count) : &sink;
        *slot = p;
        count += lms;
    });
    for (Index i = 0; i < m; ++i) {
        if (i + PrefetchDistance < m) prefetchSymbol(positions + sa[i + PrefetchDistance]);
        sa[i] = positions[sa[i]];
    }
    placeLmsAtBucketEnds(text, sa, n, m, b);
    induceLTypes(text, sa, n, b);
    induceSTypes<Char, false>(text, sa, n, b);
}

// ---------------------------------------------------------------------------
// Prefix doubling (each unsorted group sorted by the rank h further on), used
// for a reduced problem whose alphabet leaves no room for buckets. rank[]
// holds the text on entry and is used as the inverse suffix array; sorted
// runs in sa[] are marked by their negated length. A group's rank is the index of its last
// member; ranks are refined in place, which stays correct as long as every
// group always holds its own end (ranks then only ever agree with the order
// of the suffixes at some depth of at least h).

struct Doubling {
    static constexpr Index RunStart = Index(1) << 30;

    Index* rank;
    Index* sa;
    Index n;
    Index h;

    Index key(Index p) const { return p + h < n ? rank[p + h] : -1; }

    void assignGroup(Index lo, Index count)
    {
        Index group = lo + count - 1;
        for (Index i = lo; i < lo + count; ++i) rank[sa[i]] = group;
        if (count == 1) sa[lo] = -1;
    }

    void selectionSplit(Index lo, Index count)
    {
        Index end = lo + count;
        while (lo < end) {
            Index smallest = key(sa[lo]);
            Index equal = 1;
            for (Index i = lo + 1; i < end; ++i) {
                Index k = key(sa[i]);
                if (k < smallest) {
                    smallest = k;
                    std::swap(sa[i], sa[lo]);
                    equal = 1;
                } else if (k == smallest) {
                    std::swap(sa[i], sa[lo + equal]);
                    ++equal;
                }
            }
            assignGroup(lo, equal);
            lo += equal;
        }
    }

    // Sorts a group by key with a guaranteed O(g log g) sort (keys stay fixed
    // meanwhile: no rank changes until the sort is done), then gives each
    // run of equal keys its own group end. Run starts are flagged first, so
    // that all keys are read before any rank changes.
    void sortSplit(Index lo, Index count)
    {
        if (count < 8) {
            selectionSplit(lo, count);
            return;
        }
        Index* group = sa + lo;
        std::sort(group, group + count, [this](Index a, Index b) { return key(a) < key(b); });
        for (Index i = count - 1; i > 0; --i)
            if (key(group[i]) != key(group[i - 1])) group[i] |= RunStart;
        Index runEnd = count;
        for (Index i = count - 1; i >= 0; --i) {
            if (i == 0 || (group[i] & RunStart)) {
                group[i] &= ~RunStart;
                assignGroup(lo + i, runEnd - i);
                runEnd = i;
            }
        }
    }

    void initialGroups()
    {
        for (Index i = 0; i < n; ++i) sa[i] = i;
        std::sort(sa, sa + n, [this](Index a, Index b) { return rank[a] < rank[b]; });
        // Assign group ends from the right, reading each symbol before its
        // slot in rank[] is overwritten.
        Index i = n - 1;
        while (i >= 0) {
            Index symbol = rank[sa[i]];
            Index j = i;
            while (j > 0 && rank[sa[j - 1]] == symbol) --j;
            for (Index t = j; t <= i; ++t) rank[sa[t]] = i;
            if (j == i) sa[i] = -1;
            i = j - 1;
        }
    }

    void run()
    {
        initialGroups();
        for (h = 1;; h *= 2) {
            Index i = 0;
            Index sortedRun = 0;
            while (i < n) {
                if (sa[i] < 0) {
                    sortedRun -= sa[i];
                    i -= sa[i];
                } else {
                    if (sortedRun > 0) sa[i - sortedRun] = -sortedRun;
                    sortedRun = 0;
                    Index groupEnd = rank[sa[i]];
                    sortSplit(i, groupEnd - i + 1);
                    i = groupEnd + 1;
                }
            }
            if (sortedRun > 0) sa[i - sortedRun] = -sortedRun;
            if (sa[0] == -n) break;
        }
        for (Index p = 0; p < n; ++p) sa[rank[p]] = p;
    }
};

void doublingSort(Index* rank, Index* sa, Index n)
{
    if (n == 1) {
        sa[0] = 0;
        return;
    }
    Doubling d{rank, sa, n, 1};
    d.run();
}

// ---------------------------------------------------------------------------
// Rotation helpers.

// Length of the common prefix of rotations x and y (both < n), up to n.
uint32_t commonRotationPrefix(const uint8_t* b, uint32_t n, uint32_t x, uint32_t y)
{
    uint32_t k = 0;
    while (k < n) {
        uint32_t run = std::min({n - x, n - y, n - k});
        uint32_t same = static_cast<uint32_t>(matchLength(b + x, b + y, static_cast<Index>(run)));
        k += same;
        if (same < run) break;
        x = x + run == n ? 0 : x + run;
        y = y + run == n ? 0 : y + run;
    }
    return k;
}

struct LeastRotation {
    uint32_t start;
    bool periodic;  // another rotation equals it
};

// Next position at or after from holding the byte value, or n.
uint32_t nextWithByte(const uint8_t* b, uint32_t n, uint32_t from, uint8_t value)
{
    if (from >= n) return n;
    const void* hit = std::memchr(b + from, value, n - from);
    return hit ? static_cast<uint32_t>(static_cast<const uint8_t*>(hit) - b) : n;
}

// Start of a lexicographically least rotation: two candidates, the loser of
// each comparison skipping past the compared stretch (linear overall). Only
// positions holding the smallest byte value can start a least rotation, so
// candidates jump from one such position to the next.
LeastRotation leastRotation(const uint8_t* b, uint32_t n)
{
    const uint8_t smallest = *std::min_element(b, b + n);
    uint32_t i = nextWithByte(b, n, 0, smallest);
    uint32_t j = nextWithByte(b, n, i + 1, smallest);
    while (i < n && j < n) {
        uint32_t k = commonRotationPrefix(b, n, i, j);
        if (k == n) return {std::min(i, j), true};
        uint32_t x = i + k, y = j + k;
        if (x >= n) x -= n;
        if (y >= n) y -= n;
        // The loser and the k rotations after it are beaten. Every position
        // below the larger candidate other than the smaller one is already
        // out, so the loser moves past both.
        if (b[x] > b[y])
            i = nextWithByte(b, n, std::max(i + k + 1, j + 1), smallest);
        else
            j = nextWithByte(b, n, std::max(j + k + 1, i + 1), smallest);
    }
    return {std::min(i, j), false};
}

// Smallest period of a least rotation w: w = u^(n/period) with u a Lyndon
// word (the first Lyndon factor of w, repeated to its end).
uint32_t lyndonPeriod(const uint8_t* w, uint32_t n)
{
    uint32_t k = 0, j = 1;
    while (j < n && w[k] <= w[j]) {
        k = w[k] < w[j] ? 0 : k + 1;
        ++j;
    }
    uint32_t period = j - k;
    return (j == n && n % period == 0) ? period : n;
}

// Rotates b left by shift, using room (at least shift bytes) as a copy area.
void rotateLeftWithRoom(uint8_t* b, uint32_t n, uint32_t shift, uint8_t* room)
{
    std::memcpy(room, b, shift);
    std::memmove(b, b + shift, n - shift);
    std::memcpy(b + n - shift, room, shift);
}

}  // namespace

void suffixArray(const uint8_t* text, int32_t* sa, uint32_t n, uint32_t* room, uint32_t roomWords)
{
    if (n == 0) return;
    Index counts[256];
    Index bounds[256];
    Buckets b{counts, bounds, 256};
    Room free{reinterpret_cast<Index*>(room), static_cast<Index>(roomWords)};
    suffixSort<uint8_t>(text, sa, static_cast<Index>(n), b, free);
}

void suffixArrayByDoubling(int32_t* text, int32_t* sa, uint32_t n)
{
    if (n > 0) doublingSort(text, sa, static_cast<Index>(n));
}

void sortRotations(uint8_t* block, int32_t* ranks, uint32_t n, uint32_t* scratch)
{
    if (n < 2) {
        ranks[0] = 0;
        return;
    }
    if (n >= LargePageMinLength) {
        adviseHugePages(ranks, size_t{n} * sizeof(int32_t));
        adviseHugePages(block, n);
    }
    // The ranks array is free until the sort, so it takes the copy of the
    // block's head while the block is turned to its least rotation.
    LeastRotation least = leastRotation(block, n);
    uint32_t shift = least.start;
    rotateLeftWithRoom(block, n, shift, reinterpret_cast<uint8_t*>(ranks));
    uint32_t period = least.periodic ? lyndonPeriod(block, n) : n;
    suffixArray(block, ranks, period, scratch, BlockSortScratchWords);
    std::rotate(block, block + (n - shift), block + n);

    // Row i of the sorted rotations of u becomes the rows of the copies.
    uint32_t offset = shift % period;
    for (uint32_t i = 0; i < period; ++i) {
        uint32_t start = static_cast<uint32_t>(ranks[i]) + offset;
        ranks[i] = static_cast<int32_t>(start >= period ? start - period : start);
    }
    uint32_t copies = n / period;
    if (copies == 1) return;
    for (uint32_t i = period; i-- > 0;) {
        uint32_t start = static_cast<uint32_t>(ranks[i]);
        int32_t* row = ranks + static_cast<size_t>(i) * copies;
        for (uint32_t c = copies; c-- > 0;) row[c] = static_cast<int32_t>(start + c * period);
    }
}

uint32_t transformOutput(const uint8_t* block, const int32_t* ranks, uint8_t* out, uint32_t n)
{
    uint32_t primary = n;
    const uint8_t last = n > 0 ? block[n - 1] : 0;
    const uint32_t ahead = n > 64 ? n - 64 : 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (i < ahead) __builtin_prefetch(block + static_cast<uint32_t>(ranks[i + 64]));
        uint32_t start = static_cast<uint32_t>(ranks[i]);
        if (start == 0) {
            out[i] = last;
            if (primary == n) primary = i;
        } else {
            out[i] = block[start - 1];
        }
    }
    return primary == n ? 0 : primary;
}

namespace {

// Bucket starts for the two halves of L: lower[c] = number of bytes in L
// smaller than c; upper[c] = lower[c] + number of c in the first half.
void bucketStartsByHalves(const uint8_t* L, uint32_t n, uint32_t half, uint32_t* lower, uint32_t* upper)
{
    // Four counters per byte, all four in one loop: in a run of one byte
    // each counter chain then moves once per four bytes.
    uint32_t counts[4][256] = {};
    const uint8_t* upperL = L + half;
    const uint32_t upperLength = n - half;  // half or half + 1
    uint32_t i = 0;
    for (; i + 2 <= half; i += 2) {
        ++counts[0][L[i]];
        ++counts[1][L[i + 1]];
        ++counts[2][upperL[i]];
        ++counts[3][upperL[i + 1]];
    }
    for (; i < half; ++i) ++counts[0][L[i]];
    for (i = half & ~1u; i < upperLength; ++i) ++counts[2][upperL[i]];
    uint32_t sum = 0;
    for (uint32_t c = 0; c < 256; ++c) {
        lower[c] = sum;
        upper[c] = sum + counts[0][c] + counts[1][c];
        sum = upper[c] + counts[2][c] + counts[3][c];
    }
}

// T[first[c]++] = entry(i, c) for i = 0..n-1 with c = L[i], so that each
// bucket lists its rows in increasing i. The two halves of L fill their own
// parts of each bucket at once: two independent counter chains, which
// matters in runs of one byte.
// starts receives the bucket starts.
template <typename Entry>
void fillBuckets(const uint8_t* L, uint32_t n, uint32_t* T, uint32_t* starts, Entry entry)
{
    const uint32_t half = n / 2;
    uint32_t lower[256], upper[256];
    bucketStartsByHalves(L, n, half, lower, upper);
    std::copy(lower, lower + 256, starts);
    for (uint32_t i = 0; i < half; ++i) {
        uint32_t a = L[i], b = L[half + i];
        T[lower[a]++] = entry(i, a);
        T[upper[b]++] = entry(half + i, b);
    }
    if (n & 1) T[upper[L[n - 1]]++] = entry(n - 1, L[n - 1]);
}

// The same table as fillBuckets, from four parts of L side by side: four
// independent counter chains in the count and in the placement, as runs of
// one byte would otherwise chain every step through one counter. Faster
// from 64 KiB on; below, the larger set-up outweighs that.
constexpr uint32_t QuarterBuildMinLength = 1u << 16;
// Each bucket fills its part of T in order, over a thousand places at once:
// too many for the hardware to fetch ahead, so every place fetches the entry
// two lines ahead of it (within T or just past it: a prefetch never faults).
constexpr uint32_t FillPrefetchDistance = 32;

// Stores entry(i, c) at the next row of bucket c (counter[c]), fetching
// the place a few lines on.
template <typename Entry>
inline void placeAhead(uint32_t* T, uint32_t* counter, uint32_t i, uint32_t c, Entry entry)
{
    const uint32_t row = counter[c]++;
    T[row] = entry(i, c);
    __builtin_prefetch(T + row + FillPrefetchDistance, 1);
}

// Turns the parts' byte counts into each part's first row per byte, the
// rows of a bucket in order of i; starts[c] is bucket c's first row.
template <uint32_t Parts>
void partStarts(uint32_t (&next)[Parts][256], uint32_t* starts)
{
    uint32_t sum = 0;
    for (uint32_t c = 0; c < 256; ++c) {
        starts[c] = sum;
        for (uint32_t q = 0; q < Parts; ++q) {
            const uint32_t count = next[q][c];
            next[q][c] = sum;
            sum += count;
        }
    }
}

template <typename Entry>
void fillBucketsByQuarters(const uint8_t* L, uint32_t n, uint32_t* T, uint32_t* starts, Entry entry)
{
    constexpr uint32_t Parts = 4;
    uint32_t bound[Parts + 1];
    for (uint32_t q = 0; q <= Parts; ++q) bound[q] = n * q / Parts;  // n < 2^25: no overflow
    const uint32_t common = n / Parts;  // no part is shorter
    uint32_t next[Parts][256] = {};
    const uint8_t *L0 = L + bound[0], *L1 = L + bound[1], *L2 = L + bound[2], *L3 = L + bound[3];
    for (uint32_t i = 0; i < common; ++i) {
        ++next[0][L0[i]];
        ++next[1][L1[i]];
        ++next[2][L2[i]];
        ++next[3][L3[i]];
    }
    for (uint32_t q = 0; q < Parts; ++q)
        for (uint32_t i = bound[q] + common; i < bound[q + 1]; ++i) ++next[q][L[i]];
    partStarts(next, starts);
    uint32_t *next0 = next[0], *next1 = next[1], *next2 = next[2], *next3 = next[3];
    const auto put = [T, entry](uint32_t* counter, uint32_t i, uint32_t c) { placeAhead(T, counter, i, c, entry); };
    for (uint32_t i = 0; i < common; ++i) {
        const uint32_t a = L0[i], b = L1[i], c = L2[i], d = L3[i];
        put(next0, bound[0] + i, a);
        put(next1, bound[1] + i, b);
        put(next2, bound[2] + i, c);
        put(next3, bound[3] + i, d);
    }
    for (uint32_t q = 0; q < Parts; ++q)
        for (uint32_t i = bound[q] + common; i < bound[q + 1]; ++i) T[next[q][L[i]]++] = entry(i, L[i]);
}

void inversePacked(const uint8_t* L, uint32_t n, uint8_t* out, uint32_t* T, uint32_t p)
{
    uint32_t starts[256];
    fillBuckets(L, n, T, starts, [](uint32_t i, uint32_t c) { return (i << 8) | c; });
    uint32_t j = p;
    uint32_t k = 0;
    for (; k + 16 <= n; k += 16) {
        for (uint32_t u = 0; u < 16; ++u) {
            uint32_t v = T[j];
            out[k + u] = static_cast<uint8_t>(v);
            j = v >> 8;
        }
    }
    for (; k < n; ++k) {
        uint32_t v = T[j];
        out[k] = static_cast<uint8_t>(v);
        j = v >> 8;
    }
}

}  // namespace

// Blocks above 2^24 bytes: entries hold the index in their top 25 bits and
// the top 7 bits of the row's first byte below. The byte's last bit follows
// from the row number: it is 1 exactly when the row lies at or past the
// start of the odd bucket. So each step still needs one memory access.
void inverseTransformWide(const uint8_t* L, uint32_t n, uint8_t* out, uint32_t* T, uint32_t p)
{
    uint32_t starts[256];
    fillBuckets(L, n, T, starts, [](uint32_t i, uint32_t c) { return (i << 7) | (c >> 1); });
    uint32_t oddStart[128];
    for (uint32_t hi = 0; hi < 128; ++hi) oddStart[hi] = starts[2 * hi + 1];
    uint32_t j = p;
    for (uint32_t k = 0; k < n; ++k) {
        uint32_t v = T[j];
        uint32_t hi = v & 127;
        out[k] = static_cast<uint8_t>((hi << 1) | (j >= oddStart[hi] ? 1 : 0));
        j = v >> 7;
    }
}

namespace {

// Two output bytes per dependent memory access. With T the successor
// permutation of the rows (T[LF(i)] = i), this path builds T2 = T o T
// directly from L and takes the two bytes a row stands for from the bucket
// boundaries of its two-byte prefix, which stay in cache. For row i with
// c = L[i], l = LF(i) and x = L[l], the row LF(LF(i)) has prefix (x, c) and
// rows of one prefix are listed by increasing i, so
//     T2[start2[x][c] + rank of i among the i with the same pair] = i.
// This holds for any L, damaged or not: T2 and the prefix of each row are
// exactly those of two steps of the one-byte walk, so the output is the
// same byte for byte, and every index stays inside [0, n).
struct PairTables {
    uint32_t* lower;   // per pair key x << 8 | c: count, then placement
    uint32_t* upper;   //   counter, for the lower and the upper half of L
    uint32_t* start;   // starts of the non-empty pair buckets, then n
    uint32_t* key;     // their pair keys
    uint32_t* fast;    // per span of rows: first non-empty bucket in it

    // Lays the tables out in the caller's InverseScratchWords words.
    explicit PairTables(uint32_t* scratch)
        : lower(scratch), upper(lower + 65536), start(upper + 65536), key(start + 65537),
          fast(key + 65536) {}
};
static_assert(InverseScratchWords == 65536u * 3u + 65537u + 65538u);

// Below this the table setup (about 1 MiB of counters) outweighs the saved
// accesses.
constexpr uint32_t PairPathMinLength = 1u << 18;

// Packed: for n <= 2^24 each T2 entry also holds, in its low byte, the second
// byte of its row's prefix (L[i] for the entry of row i's second
// predecessor); the first byte is the row's byte bucket, found through a
// table per span of rows, and 256 bucket boundaries are rarely met inside a
// span. Otherwise the pair bucket of each row is searched.
template <bool Packed>
void inversePairs(const uint8_t* L, uint32_t n, uint8_t* out, uint32_t* T, uint32_t p, PairTables& t)
{
    // The two halves of L run side by side, each with its own counters, so
    // that runs of one byte do not chain every step through one counter.
    const uint32_t half = n / 2;
    uint32_t lfLower[256], lfUpper[256];
    bucketStartsByHalves(L, n, half, lfLower, lfUpper);
    uint32_t byteStart[257];
    std::copy(lfLower, lfLower + 256, byteStart);
    byteStart[256] = n;

    // Pass 1: LF(i) by running counters, x = L[LF(i)] kept in out[i] for
    // pass 2, and the pair counts.
    std::fill(t.lower, t.lower + 65536, 0u);
    std::fill(t.upper, t.upper + 65536, 0u);
    for (uint32_t i = 0; i < half; ++i) {
        const uint32_t a = L[i], b = L[half + i];
        const uint32_t xa = L[lfLower[a]++], xb = L[lfUpper[b]++];
        out[i] = static_cast<uint8_t>(xa);
        out[half + i] = static_cast<uint8_t>(xb);
        ++t.lower[xa << 8 | a];
        ++t.upper[xb << 8 | b];
    }
    if (n & 1) {
        const uint32_t c = L[n - 1];
        const uint32_t x = L[lfUpper[c]++];
        out[n - 1] = static_cast<uint8_t>(x);
        ++t.upper[x << 8 | c];
    }
    // Bucket starts (the lower half's rows first in each bucket), and the
    // list of non-empty buckets.
    uint32_t buckets = 0;
    uint32_t sum = 0;
    for (uint32_t k = 0; k < 65536; ++k) {
        const uint32_t inLower = t.lower[k], count = inLower + t.upper[k];
        if (!Packed && count != 0) {
            t.start[buckets] = sum;
            t.key[buckets] = k;
            ++buckets;
        }
        t.lower[k] = sum;
        t.upper[k] = sum + inLower;
        sum += count;
    }
    t.start[buckets] = n;
    // Pass 2: place the rows. The row a counter hands out for i is
    // LF(LF(i)), and the row's first byte is x = out[i].
    const auto entry = [](uint32_t i, uint32_t c) { return Packed ? i << 8 | c : i; };
    for (uint32_t i = 0; i < half; ++i) {
        T[t.lower[out[i] << 8 | L[i]]++] = entry(i, L[i]);
        T[t.upper[out[half + i] << 8 | L[half + i]]++] = entry(half + i, L[half + i]);
    }
    if (n & 1) T[t.upper[out[n - 1] << 8 | L[n - 1]]++] = entry(n - 1, L[n - 1]);

    // Spans of 2^shift rows, at most 65536 of them; fast[h] is the bucket
    // (pair bucket, or byte when packed) holding row h << shift, fast[spans]
    // the last one.
    const uint32_t shift = std::max(static_cast<int>(std::bit_width(n - 1)) - 16, 0);
    const uint32_t spans = ((n - 1) >> shift) + 1;
    const uint32_t* start = Packed ? byteStart : t.start;
    for (uint32_t h = 0, b = 0; h < spans; ++h) {
        const uint32_t row = h << shift;
        while (start[b + 1] <= row) ++b;
        t.fast[h] = b;
    }
    t.fast[spans] = Packed ? 255 : buckets - 1;

    const uint32_t* key = t.key;
    const uint32_t* fast = t.fast;
    auto pairOf = [&](uint32_t j) {
        uint32_t lo = fast[j >> shift];
        uint32_t hi = fast[(j >> shift) + 1];
        // The bucket of j is the last one in [lo, hi] starting at or below j.
        while (hi - lo > 8) {
            const uint32_t mid = lo + (hi - lo + 1) / 2;
            if (start[mid] <= j)
                lo = mid;
            else
                hi = mid - 1;
        }
        while (start[lo + 1] <= j) ++lo;
        return Packed ? lo : key[lo];
    };

    uint32_t j = p;
    uint32_t k = 0;
    if constexpr (Packed) {
        for (; k + 2 <= n; k += 2) {
            const uint32_t next = T[j];
            out[k] = static_cast<uint8_t>(pairOf(j));
            out[k + 1] = static_cast<uint8_t>(next);
            j = next >> 8;
        }
        if (k < n) out[k] = static_cast<uint8_t>(pairOf(j));
        return;
    }
    for (; k + 2 <= n; k += 2) {
        // The next row is loaded first: a mispredicted branch in the bucket
        // search then cannot cancel the load the walk waits for.
        const uint32_t next = T[j];
        const uint32_t pair = pairOf(j);
        out[k] = static_cast<uint8_t>(pair >> 8);
        out[k + 1] = static_cast<uint8_t>(pair);
        j = next;
    }
    if (k < n) out[k] = static_cast<uint8_t>(pairOf(j) >> 8);
}

// The walk along many chains at once. The one-step walk makes one dependent
// memory access per byte, and a block's table of several MiB lies far from
// the cache: the walk waits on memory at every step. Here the rows a
// multiple of a sample spacing away from the primary row start segments:
// each segment is the path of the walk from its row up to the next such
// row. Segments are walked many at a time, so their accesses overlap, each
// step prefetching the row of its next step, into pages of spare room (the
// more chains, the smaller the pages: each thread's chains share a fixed
// room of partly filled pages); then the segments are joined in the
// order of the walk from the primary row. The output is the one-step
// walk's byte for byte, for any L: the join follows that walk's path, and
// the rows of T form cycles (T is a permutation), so every segment ends.
// With a pool, idle threads build T part by part and walk segments too.
// Blocks above 2^24 bytes keep the wide entries of inverseTransformWide.
constexpr uint32_t ChainPathMinLength = 1u << 11;
static_assert(inverseSpareBytes(ChainPathMinLength - 1) == 0 && inverseSpareBytes(ChainPathMinLength) != 0);
// A table within the core's own cache needs few chains to hide its
// latency; one in memory needs as many as the core can keep misses in
// flight, and the prefetches of a round have landed by the next.
constexpr uint32_t ChainsInCache = 16;
constexpr uint32_t ChainsInMemory = 128;
constexpr uint32_t ChainsInMemoryMinLength = 1u << 20;
constexpr uint32_t ChainRoomBytes = 16384;  // per thread: Chains pages
constexpr uint32_t ChainMinPageBytes = ChainRoomBytes / ChainsInMemory;
constexpr uint32_t ChainBuildParts = 8;  // of L, each with its own counters
// Blocks from this size on are offered to a pool's idle threads.
constexpr uint32_t ChainSharingMinLength = 1u << 20;
static_assert(InverseSpareThreads * ChainRoomBytes + ChainRoomBytes / ChainsInCache <= InverseSpareSlack);

template <bool Wide>
class ChainWalk {
public:
    ChainWalk(const uint8_t* L, uint32_t n, uint8_t* out, uint32_t* T, uint32_t p, uint32_t* scratch,
              uint8_t* spare)
        : L(L), n(n), out(out), T(T), p(p), spare(spare),
          shift(static_cast<uint32_t>(std::max(static_cast<int>(std::bit_width(n - 1)) - 12, 6))),
          samples(((n - 1 - (p & ((1u << shift) - 1))) >> shift) + 1),
          chains(n >= ChainsInMemoryMinLength ? ChainsInMemory : ChainsInCache),
          pageBytes(ChainRoomBytes / chains),
          pages((n + InverseSpareSlack) / pageBytes),
          length(scratch), stop(length + samples + 1), first(stop + samples + 1), nextPage(first + samples + 1)
    {
        for (uint32_t q = 0; q <= ChainBuildParts; ++q)
            bound[q] = static_cast<uint32_t>(uint64_t{n} * q / ChainBuildParts);
    }

    // Words of scratch the walk needs for a block of n bytes.
    static constexpr uint32_t scratchWords(uint32_t n)
    {
        return 3 * (4096 + 1) + (n + InverseSpareSlack) / ChainMinPageBytes;
    }

    void run(WorkerPool* helpers)
    {
        SharedPart parts[InverseSpareThreads - 1];
        bool offered[InverseSpareThreads - 1] = {};
        // The calling thread may be one of the pool's own.
        const uint32_t offers = helpers == nullptr || helpers->size() < 2 ? 0 : std::min(helpers->size() - 1, InverseSpareThreads - 1);
        for (uint32_t h = 0; h < offers; ++h) {
            parts[h] = SharedPart{&ChainWalk<Wide>::help, this};
            offered[h] = helpers->share(parts[h]);
        }
        if (offers == 0) {
            buildOnOneThread();
            open.store(Walk + 1, std::memory_order_relaxed);
        } else {
            for (uint32_t pass = CountBytes; pass < Walk; ++pass) {
                if (pass == Place) startBuckets();
                open.store(pass + 1, std::memory_order_release);
                takeItems(pass);
                while (finished[pass].load(std::memory_order_acquire) != itemsOf(pass)) std::this_thread::yield();
            }
            open.store(Walk + 1, std::memory_order_release);
        }
        walkSegments();
        // Once withdrawn, no helper walks any more: every segment is done.
        for (uint32_t h = 0; h < offers; ++h)
            if (offered[h]) helpers->unshare(parts[h]);
        if (pageOverflow.load(std::memory_order_relaxed))
            walkOneStep();
        else
            join();
    }

private:
    enum : uint32_t { CountBytes, Place, Walk };

    static uint32_t itemsOf(uint32_t pass) { return pass == CountBytes ? ChainBuildParts : ChainBuildParts / 2; }

    // On a helper: items of every pass from the one open now on, then
    // segments.
    static void help(void* context)
    {
        auto& walk = *static_cast<ChainWalk<Wide>*>(context);
        for (uint32_t pass = CountBytes; pass <= Walk; ++pass) {
            while (walk.open.load(std::memory_order_acquire) <= pass) std::this_thread::yield();
            if (pass == Walk)
                walk.walkSegments();
            else
                walk.takeItems(pass);
        }
    }

    static uint32_t entry(uint32_t i, uint32_t c) { return Wide ? i << 7 | c >> 1 : i << 8 | c; }

    void buildOnOneThread()
    {
        uint32_t starts[256];
        const auto entryOf = [](uint32_t i, uint32_t c) { return entry(i, c); };
        if (n >= QuarterBuildMinLength)
            fillBucketsByQuarters(L, n, T, starts, entryOf);
        else
            fillBuckets(L, n, T, starts, entryOf);
        noteOddStarts(starts);
    }

    // A wide entry holds the top 7 bits of its row's byte; the last one is
    // 1 exactly from the start of the odd byte's bucket on.
    void noteOddStarts(const uint32_t* starts)
    {
        for (uint32_t hi = 0; hi < 128; ++hi) oddStart[hi] = starts[2 * hi + 1];
    }

    void takeItems(uint32_t pass)
    {
        const uint32_t items = itemsOf(pass);
        for (uint32_t item; (item = taken[pass].fetch_add(1, std::memory_order_relaxed)) < items;) {
            if (pass == CountBytes)
                countBytes(item);
            else
                place(2 * item);
            finished[pass].fetch_add(1, std::memory_order_release);
        }
    }

    void countBytes(uint32_t q)
    {
        uint32_t counts[2][256] = {};
        uint32_t i = bound[q];
        for (; i + 2 <= bound[q + 1]; i += 2) {
            ++counts[0][L[i]];
            ++counts[1][L[i + 1]];
        }
        if (i < bound[q + 1]) ++counts[0][L[i]];
        for (uint32_t c = 0; c < 256; ++c) next[q][c] = counts[0][c] + counts[1][c];
    }

    // Each part's first row per byte: the rows of a bucket in order of i.
    void startBuckets()
    {
        uint32_t starts[256];
        partStarts(next, starts);
        noteOddStarts(starts);
    }

    // Parts q and q + 1 side by side, two independent counter chains.
    void place(uint32_t q)
    {
        uint32_t *rowA = next[q], *rowB = next[q + 1];
        const uint32_t a0 = bound[q], b0 = bound[q + 1];
        const uint32_t both = std::min(b0 - a0, bound[q + 2] - b0);
        const auto entryOf = [](uint32_t i, uint32_t c) { return entry(i, c); };
        const auto put = [this, entryOf](uint32_t* counter, uint32_t i, uint32_t c) {
            placeAhead(T, counter, i, c, entryOf);
        };
        for (uint32_t k = 0; k < both; ++k) {
            const uint32_t a = L[a0 + k], b = L[b0 + k];
            put(rowA, a0 + k, a);
            put(rowB, b0 + k, b);
        }
        for (uint32_t i = a0 + both; i < b0; ++i) T[rowA[L[i]]++] = entry(i, L[i]);
        for (uint32_t i = b0 + both; i < bound[q + 2]; ++i) T[rowB[L[i]]++] = entry(i, L[i]);
    }

    // The next segment to walk, or none.
    bool takeSegment(uint32_t& segment)
    {
        segment = nextSegment.fetch_add(1, std::memory_order_relaxed);
        return segment < samples;
    }

    struct Chain {
        uint32_t row = 0;
        uint32_t segment = 0;
        uint32_t filled = 0;  // bytes of the segment in pages left, less its
                              // offset in its first page (modulo 2^32)
        uint32_t page = 0;
        uint8_t* write = nullptr;
        uint8_t* end = nullptr;  // of the page
    };

    // Moves chain c on to a fresh page, or false when the room is used up
    // (never in the room inverseSpareBytes gives; checked all the same).
    bool takePage(Chain& c)
    {
        const uint32_t fresh = nextFreePage.fetch_add(1, std::memory_order_relaxed);
        if (fresh >= pages) {
            pageOverflow.store(true, std::memory_order_relaxed);
            return false;
        }
        if (c.write != nullptr) nextPage[c.page] = fresh;
        c.filled += pageBytes;
        c.page = fresh;
        c.write = spare + size_t{fresh} * pageBytes;
        c.end = c.write + pageBytes;
        return true;
    }

    // Starts chain c on the next segment; false when none is left.
    bool startChain(Chain& c)
    {
        if (!takeSegment(c.segment)) return false;
        if (c.write == nullptr && !takePage(c)) return false;
        c.row = c.segment << shift | (p & ((1u << shift) - 1));
        c.filled = 0u - inPage(c);
        first[c.segment] = static_cast<uint32_t>(c.write - spare);
        return true;
    }

    uint32_t inPage(const Chain& c) const { return static_cast<uint32_t>(c.write - (c.end - pageBytes)); }

    void endSegment(const Chain& c)
    {
        length[c.segment] = c.filled + inPage(c);
        stop[c.segment] = c.row;
    }

    // Walks segments `chains` at a time until none is left.
    void walkSegments()
    {
        Chain chain[ChainsInMemory];
        uint32_t active = 0;
        while (active < chains && startChain(chain[active])) ++active;
        const uint32_t mask = (1u << shift) - 1;
        const uint32_t* const table = T;
        const uint32_t primary = p;
        // One step of chain c; false when it has nothing left to walk.
        const auto step = [&, table, primary, mask](Chain& c) {
            const uint32_t v = table[c.row];
            *c.write++ = byteOf(c.row, v);
            c.row = v >> (Wide ? 7 : 8);
            __builtin_prefetch(table + c.row);
            if (__builtin_expect((((c.row ^ primary) & mask) == 0) | (c.write == c.end), 0)) {
                bool keep = c.write != c.end || takePage(c);
                if (keep && ((c.row ^ primary) & mask) == 0) {
                    endSegment(c);
                    keep = startChain(c);
                }
                return keep;
            }
            return true;
        };
        // All chains busy (nearly all the time): a loop of fixed length.
        const uint32_t all = active;
        bool busy = active == chains;
        bool done[ChainsInMemory] = {};
        while (busy) {
            for (uint32_t i = 0; i < all; ++i) {
                if (!step(chain[i])) {
                    done[i] = true;
                    busy = false;
                }
            }
        }
        if (all == chains) {
            active = 0;
            for (uint32_t i = 0; i < all; ++i)
                if (!done[i]) chain[active++] = chain[i];
        }
        while (active != 0) {
            for (uint32_t i = 0; i < active; ++i) {
                if (!step(chain[i])) {
                    chain[i] = chain[--active];
                    --i;
                }
            }
        }
    }

    // The segments in the order of the walk from p; once the walk is back
    // at p the output repeats.
    void join()
    {
        uint32_t k = 0;
        uint32_t segment = p >> shift;
        for (;;) {
            uint32_t position = first[segment];
            uint32_t left = std::min(length[segment], n - k);
            while (left != 0) {
                const uint32_t inPage = pageBytes - position % pageBytes;
                const uint32_t piece = std::min(left, inPage);
                std::memcpy(out + k, spare + position, piece);
                k += piece;
                left -= piece;
                position += piece;
                if (left != 0) position = nextPage[position / pageBytes - 1] * pageBytes;
            }
            if (k == n) return;
            const uint32_t row = stop[segment];
            if (row == p) {
                // The walk is periodic from here: out[i] = out[i - k].
                for (uint32_t period = k; k < n;) {
                    const uint32_t piece = std::min(period, n - k);
                    std::memcpy(out + k, out, piece);
                    k += piece;
                    period = k;
                }
                return;
            }
            segment = row >> shift;
        }
    }

    uint8_t byteOf(uint32_t row, uint32_t v) const
    {
        if constexpr (Wide) {
            const uint32_t hi = v & 127;
            return static_cast<uint8_t>(hi << 1 | (row >= oddStart[hi] ? 1 : 0));
        }
        return static_cast<uint8_t>(v);
    }

    void walkOneStep()
    {
        uint32_t j = p;
        for (uint32_t k = 0; k < n; ++k) {
            const uint32_t v = T[j];
            out[k] = byteOf(j, v);
            j = v >> (Wide ? 7 : 8);
        }
    }

    const uint8_t* L;
    uint32_t n;
    uint8_t* out;
    uint32_t* T;
    uint32_t p;
    uint8_t* spare;
    uint32_t shift;    // samples are the rows j with j - p a multiple of 2^shift
    uint32_t samples;  // their count; segment j >> shift starts at row j
    uint32_t chains;     // walked at once per thread
    uint32_t pageBytes;  // of a chain's page
    uint32_t pages;      // of spare room
    uint32_t* length;    // per segment: bytes,
    uint32_t* stop;      //   the row it ends before,
    uint32_t* first;     //   where its bytes start in the spare room
    uint32_t* nextPage;  // per page: the page its chain went on in
    uint32_t bound[ChainBuildParts + 1];
    uint32_t next[ChainBuildParts][256];  // byte counts, then the next row
    uint32_t oddStart[128];
    std::atomic<uint32_t> open{0};        // passes open to the helpers
    std::atomic<uint32_t> taken[Walk]{};
    std::atomic<uint32_t> finished[Walk]{};
    std::atomic<uint32_t> nextSegment{0};
    std::atomic<uint32_t> nextFreePage{0};
    std::atomic<bool> pageOverflow{false};
};

}  // namespace

int32_t inverseTransform(const uint8_t* L, uint32_t n, uint8_t* out, uint32_t* T, uint32_t p,
                         uint32_t* scratch, uint8_t* spare, WorkerPool* helpers)
{
    if (n == 0) return 0;
    if (n == 1) {
        out[0] = L[0];
        return 0;
    }
    if (p >= n || n >= (1u << 25)) return -1;
    if (n >= LargePageMinLength) adviseHugePages(T, size_t{n} * sizeof(uint32_t));
    if (scratch != nullptr && spare != nullptr && n >= ChainPathMinLength) {
        static_assert(ChainWalk<true>::scratchWords(BlockSortMaxLength) <= InverseScratchWords);
        WorkerPool* sharing = n >= ChainSharingMinLength ? helpers : nullptr;
        if (n <= (1u << 24)) {
            ChainWalk<false> walk(L, n, out, T, p, scratch, spare);
            walk.run(sharing);
        } else {
            ChainWalk<true> walk(L, n, out, T, p, scratch, spare);
            walk.run(sharing);
        }
    } else if (scratch != nullptr && n >= PairPathMinLength) {
        PairTables tables(scratch);
        if (n <= (1u << 24))
            inversePairs<true>(L, n, out, T, p, tables);
        else
            inversePairs<false>(L, n, out, T, p, tables);
    } else if (n <= (1u << 24)) {
        inversePacked(L, n, out, T, p);
    } else {
        inverseTransformWide(L, n, out, T, p);
    }
    return 0;
}
