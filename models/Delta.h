#pragma once
// Delta filters: bytes of fixed-width records are replaced by their
// difference to the byte one record earlier. The filters decide while they
// scan which distance to use and when to go back to plain bytes; the decoder
// repeats every decision from the bytes it has rebuilt, so the output has
// the input's length and no side information is sent.
//
// Delta::Basic scores six distances on byte differences and keeps the first
// that scores well until the differences grow large. Delta::Advanced codes
// the segment in runs, choosing for each run among plain bytes and up to ten
// distance candidates by how many new (context, value) pairs each would
// produce, with counters in 64 KiB tables lent by the segment coder.
#include <cstdint>

namespace Delta {

// Encoder results.
constexpr uint32_t NotApplied = 0;
constexpr uint32_t Applied = 1;
constexpr uint32_t AppliedWidely = 2;  // the segment coder skips its repeat filter

class CoderBase {
public:
    CoderBase() = default;
    CoderBase(const CoderBase&) = delete;
    CoderBase& operator=(const CoderBase&) = delete;

protected:
    ~CoderBase() = default;
};

class Encoder {
public:
    virtual ~Encoder() = default;
    // Bytes the last encode coded with candidate k (0 = plain, 1..10).
    virtual uint32_t bytesAtCandidate(uint32_t k) const = 0;
    // Filters n bytes from src into dst (n bytes); NotApplied leaves dst
    // undefined.
    virtual uint32_t encode(const uint8_t* src, uint32_t n, uint8_t* dst) = 0;
    // Scratch bytes the filter's tables take.
    virtual uint32_t workingSize() const = 0;
};

class Decoder {
public:
    virtual ~Decoder() = default;
    // Rebuilds n bytes from src into dst (n bytes). Any input decodes to
    // some output of the same length.
    virtual void decode(const uint8_t* src, uint32_t n, uint8_t* dst) = 0;
    virtual uint32_t workingSize() const = 0;
};

namespace Basic {

// Scan state shared by both directions.
class CoderBase : public Delta::CoderBase {
public:
    static constexpr uint32_t MinLength = 9216;  // shorter segments are declined
    static constexpr uint32_t CopiedHead = 512;
    static constexpr uint32_t PlainScanLimit = 16383;

protected:
    CoderBase();
    // Runs the transform in either direction; returns the offset where the
    // scan stopped and sets plainBytes. The rest is left to the caller.
    template <bool Decoding>
    uint32_t scan(const uint8_t* src, uint32_t n, uint8_t* dst, uint32_t& plainBytes) const;

    int32_t score[256];
};

class Encoder final : public CoderBase, public Delta::Encoder {
public:
    uint32_t bytesAtCandidate(uint32_t k) const override;
    uint32_t encode(const uint8_t* src, uint32_t n, uint8_t* dst) override;
    uint32_t workingSize() const override { return 0; }
};

class Decoder final : public CoderBase, public Delta::Decoder {
public:
    void decode(const uint8_t* src, uint32_t n, uint8_t* dst) override;
    uint32_t workingSize() const override { return 0; }
};

}  // namespace Basic

namespace Advanced {

struct Parameters {
    uint32_t candidates;       // K at start, 1..10
    uint32_t laterCandidates;  // K2 after 16384 plain bytes, 1..K
    int32_t firstRun;          // W0
    int32_t longestRun;        // Wmax
    int32_t runGrowth;         // Wstep
    uint32_t searchRange;      // requested R (distances 5 .. R-1 searched)
    bool pairStatistics;
};

// Parameter sets of the improved and the advanced method.
constexpr Parameters Improved{3, 3, 768, 8192, 1024, 0, false};
constexpr Parameters Strongest{10, 6, 600, 6719, 915, 48, true};

class CoderBase : public Delta::CoderBase {
public:
    static constexpr uint32_t MaxCandidates = 10;
    static constexpr uint32_t TableSize = 65536;

    uint32_t tablesSize() const { return (initialK + 1 + 2 * (pairs ? 1 : 0)) * TableSize; }

protected:
    // tables: tablesSize() bytes of scratch memory.
    CoderBase(const Parameters& p, uint8_t* tables);
    // Runs the transform in either direction over n >= head bytes.
    template <bool Decoding>
    void run(const uint8_t* src, uint32_t n, uint8_t* dst);
    uint32_t headLength() const { return initialR > 24 ? initialR : 24; }

    uint32_t initialK;
    uint32_t laterK;
    int32_t w0;
    int32_t wMax;
    int32_t wStep;
    uint32_t initialR;
    bool pairs;
    uint8_t* tableMemory;

    // Results of the last run, for the encoder's verdict and slot 1.
    int64_t candidateBytes[MaxCandidates + 1] = {};
    int64_t rawTotal = 0;
    int64_t chosenTotal = 0;
    int64_t deltaBytes = 0;
    uint64_t plainPairNovelty = 0;
    uint64_t outputPairNovelty = 0;

private:
    struct RunState;
    uint32_t chooseNext(RunState& s, bool late) const;
    void refreshDistances(RunState& s, uint32_t& choice) const;
    void clearCandidateTables(const RunState& s, uint32_t upTo) const;
};

class Encoder final : public CoderBase, public Delta::Encoder {
public:
    Encoder(const Parameters& p, uint8_t* tables) : CoderBase(p, tables) {}
    uint32_t bytesAtCandidate(uint32_t k) const override;
    uint32_t encode(const uint8_t* src, uint32_t n, uint8_t* dst) override;
    uint32_t workingSize() const override { return tablesSize(); }
};

class Decoder final : public CoderBase, public Delta::Decoder {
public:
    Decoder(const Parameters& p, uint8_t* tables) : CoderBase(p, tables) {}
    void decode(const uint8_t* src, uint32_t n, uint8_t* dst) override;
    uint32_t workingSize() const override { return tablesSize(); }
};

}  // namespace Advanced

}  // namespace Delta
