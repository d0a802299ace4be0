// Content filters of the segment stage. The parameter byte picks the filter
// (bits 0-2) and its options; the rest of the input is decoded as filtered
// data (each decoder must stay inside its buffers and report damage), and
// is also filtered and unfiltered again, which must give it back.
#include <algorithm>
#include <memory>
#include <vector>

#include "fuzz/entries/FuzzEntries.h"
#include "fuzz/entries/FuzzSupport.h"
#include "models/Delta.h"
#include "models/Lzp.h"

namespace fuzz {

namespace {

void deltaBasic(const std::vector<uint8_t>& data) {
    const uint32_t n = static_cast<uint32_t>(data.size());
    std::vector<uint8_t> out(n + 1), back(n + 1);
    Delta::Basic::Decoder decoder;
    decoder.decode(data.data(), n, out.data());
    Delta::Basic::Encoder encoder;
    if (encoder.encode(data.data(), n, out.data()) != Delta::NotApplied) {
        Delta::Basic::Decoder again;
        again.decode(out.data(), n, back.data());
        FUZZ_CHECK(std::equal(data.begin(), data.end(), back.begin()));
    }
}

void deltaAdvanced(const std::vector<uint8_t>& data, bool strongest) {
    const Delta::Advanced::Parameters& p = strongest ? Delta::Advanced::Strongest : Delta::Advanced::Improved;
    const uint32_t n = static_cast<uint32_t>(data.size());
    std::vector<uint8_t> tables(11 * Delta::Advanced::CoderBase::TableSize + 4 * Delta::Advanced::CoderBase::TableSize);
    std::vector<uint8_t> out(n + 1), back(n + 1);
    Delta::Advanced::Encoder encoder(p, tables.data());
    FUZZ_CHECK(encoder.tablesSize() <= tables.size());
    {
        Delta::Advanced::Decoder decoder(p, tables.data());
        decoder.decode(data.data(), n, out.data());
    }
    if (encoder.encode(data.data(), n, out.data()) != Delta::NotApplied) {
        Delta::Advanced::Decoder again(p, tables.data());
        again.decode(out.data(), n, back.data());
        FUZZ_CHECK(std::equal(data.begin(), data.end(), back.begin()));
    }
}

void lzpFilter(const std::vector<uint8_t>& data, bool words, uint32_t room) {
    std::vector<uint32_t> table(LzpFilter::TableEntries);
    LzpFilter filter(table.data());
    const uint32_t n = static_cast<uint32_t>(data.size());
    // Decoding into a buffer of a chosen size, which the output must respect.
    std::vector<uint8_t> out(room);
    int32_t r = words ? filter.decodeWords(data.data(), out.data(), n, room)
                      : filter.decodeBytes(data.data(), out.data(), n, room);
    FUZZ_CHECK(r >= -1 && r <= static_cast<int32_t>(room));
    // A filter with its own table keeps the entries of earlier calls: it
    // must decode as the cleared one, first and after other input.
    if (!words) {
        LzpFilter own(nullptr);
        std::vector<uint8_t> ownOut(room), other(room);
        const std::vector<uint8_t> reversed(data.rbegin(), data.rend());
        for (int pass = 0; pass < 2; ++pass) {
            FUZZ_CHECK(own.decodeBytes(data.data(), ownOut.data(), n, room) == r);
            FUZZ_CHECK(r < 0 || std::equal(out.begin(), out.begin() + r, ownOut.begin()));
            own.decodeBytes(reversed.data(), other.data(), n, room);
        }
    }

    std::vector<uint8_t> coded(n + 16);
    uint32_t c = words ? filter.encodeWords(data.data(), coded.data(), n, n)
                       : filter.encodeBytes(data.data(), coded.data(), n, n);
    if (c == 0) return;
    FUZZ_CHECK(c < n);
    std::vector<uint8_t> back(n);
    r = words ? filter.decodeWords(coded.data(), back.data(), c, n)
              : filter.decodeBytes(coded.data(), back.data(), c, n);
    FUZZ_CHECK(r == static_cast<int32_t>(n));
    FUZZ_CHECK(back == data);
}

// The first part fills the window, the rest is decoded against it and
// filtered against it.
void historyLzp(InputSplitter& in, uint8_t parameters) {
    const bool wordMode = (parameters & 8) != 0;
    const uint32_t windowSize = 1024u << ((parameters >> 4) & 7);
    const uint8_t options = in.byte();
    const uint32_t minWords = options & 31;
    const bool align = (options & 32) != 0;
    const uint16_t escape = static_cast<uint16_t>(in.word16());
    std::vector<uint8_t> history = in.part();
    std::vector<uint8_t> data = in.rest();
    const uint32_t n = static_cast<uint32_t>(data.size());
    const uint32_t room = n * 4 + 64;

    auto prepared = [&](HistoryLzp& h) {
        h.configure(minWords, align, escape);
        if (!history.empty()) {
            h.submit(history.data(), static_cast<uint32_t>(history.size()), (options & 64) ? 1 : 0);
            h.flush();
        }
    };
    {
        HistoryLzp h(wordMode, windowSize);
        prepared(h);
        std::vector<uint8_t> out(room);
        int32_t r = h.decode(data.data(), out.data(), n, room);
        FUZZ_CHECK(r >= -1 && r <= static_cast<int32_t>(room));
    }
    HistoryLzp encoder(wordMode, windowSize);
    prepared(encoder);
    std::vector<uint8_t> coded(n + 16);
    uint32_t c = encoder.encode(data.data(), coded.data(), n, n);
    if (c == 0) return;
    FUZZ_CHECK(c < n);
    HistoryLzp decoder(wordMode, windowSize);
    prepared(decoder);
    std::vector<uint8_t> back(n);
    int32_t r = decoder.decode(coded.data(), back.data(), c, n);
    FUZZ_CHECK(r == static_cast<int32_t>(n));
    FUZZ_CHECK(back == data);
}

}  // namespace

int filtersEntry(const uint8_t* data, size_t size) {
    InputSplitter in(data, size);
    const uint8_t parameters = in.byte();
    switch (parameters & 7) {
    case 0: deltaBasic(in.rest()); break;
    case 1: deltaAdvanced(in.rest(), false); break;
    case 2: deltaAdvanced(in.rest(), true); break;
    case 3:
    case 4: {
        const uint32_t room = in.word16();
        lzpFilter(in.rest(), (parameters & 7) == 4, room);
        break;
    }
    default: historyLzp(in, parameters); break;
    }
    return 0;
}

}  // namespace fuzz
