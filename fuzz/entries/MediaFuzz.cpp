// The type filters of the segment stage: image prediction, x86 branch
// conversion, the table transforms, the text sub-transforms, the whole text
// filter and the audio coder. Parameter byte bits 0-2 pick the filter; each
// decoder runs over the input (with buffer sizes and parameters from it),
// then the input as plain data is encoded and decoded and must come back.
#include <algorithm>
#include <memory>
#include <vector>

#include "coding/BitBuffer.h"
#include "coding/Model.h"
#include "coding/RangeCoder.h"
#include "fuzz/entries/FuzzEntries.h"
#include "fuzz/entries/FuzzSupport.h"
#include "models/Audio.h"
#include "models/Image.h"
#include "models/Table.h"
#include "models/TextFilter.h"
#include "models/TextTransforms.h"
#include "models/X86.h"
#include "stream/MemIO.h"
#include "stream/VectorPipe.h"

namespace fuzz {

namespace {

using Bytes = std::vector<uint8_t>;

// The filters take 32-bit lengths. The value is exact only for inputs below 4 GiB, and the checks
// that cast it to int32_t need it below 2 GiB.
uint32_t size32(const Bytes& b) { return static_cast<uint32_t>(b.size()); }

// Decodes the raw input first, which is rarely real encoder output, then encodes the same bytes
// and decodes the result. Both directions must report exactly n bytes, since this filter keeps the
// length.
void image(InputSplitter& in) {
    // The range runs from 0 to MaxWidth + 63, so zero and widths just above the limit are tried as
    // well.
    const uint32_t width = in.word16() % (ImageFilter::MaxWidth + 64);
    Bytes data = in.rest();
    const uint32_t n = size32(data);
    // The extra byte keeps data() usable for an empty input. The comparison at the end covers only
    // the first n bytes.
    Bytes counters(ImageFilter::CounterBytes), out(n + 1), back(n + 1);
    ImageFilter decoder(counters.data());
    FUZZ_CHECK(decoder.decode(data.data(), out.data(), n, width) == n);
    // The results of these two detectors are dropped; they run only so that a bad memory access on
    // arbitrary data shows up.
    ImageFilter::colourTest(data.data(), n);
    ImageFilter::recordWidth(data.data(), n);
    ImageFilter encoder(counters.data());
    FUZZ_CHECK(encoder.encode(data.data(), out.data(), n, width) == n);
    // All three filters get the same counter memory, and nothing here clears it in between. A
    // filter whose output depended on what the previous one left there could fail the comparison
    // below.
    ImageFilter again(counters.data());
    FUZZ_CHECK(again.decode(out.data(), back.data(), n, width) == n);
    FUZZ_CHECK(std::equal(data.begin(), data.end(), back.begin()));
}

// The conversion works in place and keeps the length, so a copy is changed and the untouched input
// serves as the reference. The copy is restored after the first decode because that result is
// meaningless as plain code.
void x86(InputSplitter& in) {
    Bytes data = in.rest();
    Bytes work(data);
    X86::decode(work.data(), size32(work));
    work = data;
    X86::encode(work.data(), size32(work));
    X86::decode(work.data(), size32(work));
    FUZZ_CHECK(work == data);
}

// Bits 0-2 of the parameter byte already chose this function, so the transform comes from bits
// 3-7. For example 0x0A gives 0x0A & 7 = 2 (table), then 0x0A >> 3 = 1, the layout coder.
void table(InputSplitter& in, uint8_t parameters) {
    const uint32_t stride = in.word16() % 300;
    const uint32_t room = in.word16();
    Bytes data = in.rest();
    const uint32_t n = size32(data);
    switch ((parameters >> 3) % 3) {
    case 0: {
        Bytes a(n + 1), b(n + 1);
        // This output is not checked, only produced; the transpose below overwrites it. Stride can
        // be anything from 0 to 299, also larger than n.
        Table::untranspose(data.data(), a.data(), n, stride);
        Table::transpose(data.data(), a.data(), n, stride);
        Table::untranspose(a.data(), b.data(), n, stride);
        FUZZ_CHECK(std::equal(data.begin(), data.end(), b.begin()));
        break;
    }
    case 1: {
        Bytes out(room + 1), work(room + 1);
        int32_t r = Table::decodeLayout(data.data(), n, out.data(), room, work.data());
        // A decoder may refuse its input with -1 or report up to room bytes. Room is at most
        // 65535, so the cast cannot turn negative.
        FUZZ_CHECK(r >= -1 && r <= static_cast<int32_t>(room));
        Bytes coded(n + 1), prepared(n + 1);
        uint32_t c = Table::encodeLayout(data.data(), n, coded.data(), prepared.data());
        // Zero means the encoder declined the data, which is a valid outcome. Any other result
        // must be strictly smaller than the input.
        if (c == 0) break;
        FUZZ_CHECK(c < n);
        Bytes back(n + 1), work2(n + 1);
        FUZZ_CHECK(Table::decodeLayout(coded.data(), c, back.data(), n, work2.data()) == static_cast<int32_t>(n));
        FUZZ_CHECK(std::equal(data.begin(), data.end(), back.begin()));
        break;
    }
    default: {
        Bytes out(room + 1);
        int32_t r = Table::decodeRuns(data.data(), n, out.data(), room);
        FUZZ_CHECK(r >= -1 && r <= static_cast<int32_t>(room));
        Bytes coded(n + 1);
        // The encoder may use at most n bytes here, and zero again means that it produced nothing
        // to decode.
        uint32_t c = Table::encodeRuns(data.data(), n, coded.data(), n);
        if (c == 0) break;
        Bytes back(n + 1);
        FUZZ_CHECK(Table::decodeRuns(coded.data(), c, back.data(), n) == static_cast<int32_t>(n));
        FUZZ_CHECK(std::equal(data.begin(), data.end(), back.begin()));
        break;
    }
    }
}

// One of the text sub-transforms: decoding the input into a room of a
// chosen size, then encoding and decoding it.
void textTransform(InputSplitter& in, uint8_t parameters) {
    using namespace TextTransform;
    // Bits 3-7 give a value from 0 to 31, reduced to seven transforms. For example 0x33 selects
    // this function with 0x33 & 7 = 3, and 0x33 >> 3 = 6 selects line folding.
    const uint32_t which = (parameters >> 3) % 7;
    // Escape, line end and room are read for every transform, even those that ignore them, so the
    // input layout does not depend on the choice.
    const uint8_t escape = in.byte();
    const uint8_t lineEnd = (in.byte() & 1) ? CR : LF;
    const uint32_t room = in.word16();
    Bytes data = in.rest();
    const uint32_t n = size32(data);
    // Output room for the encoders, generous because escaping can make text grow: 10 input bytes
    // get 94.
    const uint32_t big = 3 * n + 64;

    // The default is reached only for 5, because 6 is handled separately and returns before this
    // is called.
    auto decode = [&](const uint8_t* src, uint32_t length, uint8_t* dst, uint32_t capacity) -> int32_t {
        switch (which) {
        case 0: return decodeCapitals(src, length, dst, capacity, escape);
        case 1: return decodeWords(src, length, dst, capacity, escape);
        case 2: return decodeLineSpacing(src, length, dst, capacity, lineEnd);
        case 3: return decodeCrLf(src, length, dst, capacity);
        case 4: return insertLineFeeds(src, length, dst, capacity);
        default: return decodeChess(src, length, dst, capacity);
        }
    };
    // Choices 4 and 6 never get here: 4 has an in-place inverse and 6 needs a model, and both
    // return earlier.
    auto encode = [&](const uint8_t* src, uint32_t length, uint8_t* dst, uint32_t capacity) -> uint32_t {
        switch (which) {
        case 0: return encodeCapitals(src, length, dst, capacity, escape);
        case 1: return encodeWords(src, length, dst, capacity, escape);
        case 2: return encodeLineSpacing(src, length, dst, capacity, lineEnd);
        case 3: return encodeCrLf(src, length, dst, capacity);
        default: return encodeChess(src, length, dst, capacity);
        }
    };

    if (which == 6) {
        // Line folding through a range-coded model.
        Bytes out(room + 1);
        {
            MemIO stream(0);
            // The same input serves twice, as the folded text and as the range-coded stream behind
            // the model.
            stream.attach(data.data(), data.size());
            RangeCoder coder;
            coder.startDecoding(stream);
            AdaptiveModel model(&coder, FoldSymbols);
            int32_t r = decodeFold(data.data(), n, out.data(), room, lineEnd, model);
            FUZZ_CHECK(r >= -1 && r <= static_cast<int32_t>(room));
        }
        VectorPipe sink;
        Bytes coded(n + 1);
        uint32_t c;
        {
            RangeCoder coder;
            coder.startEncoding(sink);
            AdaptiveModel model(&coder, FoldSymbols);
            // Folding yields two outputs that belong together: the text in coded and the model's
            // symbols in sink. The decoder below needs both.
            c = encodeFold(data.data(), n, coded.data(), n + 1, lineEnd, model);
            // Writes out what the coder still holds; without it the end of the stream would be
            // missing from sink.
            coder.flush();
        }
        if (c == 0) return;
        MemIO stream(0);
        stream.attach(sink.bytes.data(), sink.bytes.size());
        RangeCoder coder;
        coder.startDecoding(stream);
        // Starts as a fresh model with the same symbol count as the encoder's, since both sides
        // must adapt from the same state.
        AdaptiveModel model(&coder, FoldSymbols);
        Bytes back(n + 1);
        // The capacity is one more than n, so a decoder that produces a byte too many can be
        // caught by the count.
        FUZZ_CHECK(decodeFold(coded.data(), c, back.data(), n + 1, lineEnd, model) == static_cast<int32_t>(n));
        FUZZ_CHECK(std::equal(data.begin(), data.end(), back.begin()));
        return;
    }

    Bytes out(room + 1);
    int32_t r = decode(data.data(), n, out.data(), room);
    FUZZ_CHECK(r >= -1 && r <= static_cast<int32_t>(room));
    if (which == 4) {
        // The inverse is dropLineFeeds, on text whose LFs all follow a CR.
        if (!isStrictCrLf(data.data(), n)) return;
        Bytes work(data);
        // Works in place and returns the shortened length m, hence the copy of the input.
        // Inserting the line feeds again must give all n bytes.
        uint32_t m = dropLineFeeds(work.data(), n);
        Bytes back(n + 1);
        FUZZ_CHECK(insertLineFeeds(work.data(), m, back.data(), n + 1) == static_cast<int32_t>(n));
        FUZZ_CHECK(std::equal(data.begin(), data.end(), back.begin()));
        return;
    }
    // The text filter picks escape bytes absent from the text and outside
    // space, a-z and the letter-group codes.
    const bool usableEscape = escape != Space && !(escape >= 'a' && escape <= 'z') &&
                              !(escape >= FirstWordCode && escape < FirstWordCode + WordCodes) &&
                              std::find(data.begin(), data.end(), escape) == data.end();
    // Only capitals and words use the escape byte. The raw decode above has already run with any
    // escape, but a round trip is promised only for a usable one.
    if (which <= 1 && !usableEscape) return;
    Bytes coded(big);
    uint32_t c = encode(data.data(), n, coded.data(), big);
    if (c == 0) return;
    FUZZ_CHECK(c <= big);
    Bytes back(n + 1);
    FUZZ_CHECK(decode(coded.data(), c, back.data(), n + 1) == static_cast<int32_t>(n));
    FUZZ_CHECK(std::equal(data.begin(), data.end(), back.begin()));
}

void textFilter(InputSplitter& in) {
    // Four bytes are read but only the low 24 bits are kept.
    const uint32_t parameter = in.word32() & 0xFFFFFF;
    // From 16 to 65551 bytes, so the buffers are never empty.
    const uint32_t room = in.word16() + 16;
    Bytes side = in.part();
    Bytes data = in.rest();
    const uint32_t n = size32(data);
    {
        Bytes out(room), scratch(room), scratch2(room);
        // The last argument makes the buffer run backward, from the end of its bytes; writer and
        // reader must agree on it.
        BitBuffer sideBits(side.data(), side.size(), true);
        TextFilter filter;
        int32_t r = filter.decode(data.data(), out.data(), n, room, parameter, scratch.data(), scratch2.data(), room,
                                  &sideBits);
        FUZZ_CHECK(r >= -1 && r <= static_cast<int32_t>(room));
    }
    TextFilter encoder;
    // Zero flags mean the data was not accepted as text, and there is nothing to encode.
    uint32_t flags = encoder.detect(data.data(), n);
    if (flags == 0) return;
    const uint32_t capacity = 2 * n + 64;
    Bytes coded(capacity), scratch(capacity), sideRoom(capacity);
    BitBuffer sideBits(sideRoom.data(), sideRoom.size(), true);
    uint32_t segmentParameter = flags;
    uint32_t c = encoder.encode(data.data(), coded.data(), n, capacity, segmentParameter, scratch.data(), &sideBits);
    if (c == 0) return;
    sideBits.flush();
    Bytes sideBytes;
    if (sideBits.length() != 0) sideBytes.assign(sideBits.data(), sideBits.data() + sideBits.length());
    BitBuffer readSide(sideBytes.data(), sideBytes.size(), true);
    TextFilter decoder;
    Bytes back(capacity), s1(capacity), s2(capacity);
    // Receives the variable that was handed to the encoder rather than flags, so a change made to
    // it there would carry over. The capacity exceeds n, which lets surplus output show as a wrong
    // count.
    int32_t r = decoder.decode(coded.data(), back.data(), c, capacity, segmentParameter, s1.data(), s2.data(),
                               capacity, &readSide);
    FUZZ_CHECK(r == static_cast<int32_t>(n));
    FUZZ_CHECK(std::equal(data.begin(), data.end(), back.begin()));
}

void audio(InputSplitter& in) {
    const uint32_t method = in.byte() % 3;
    // Formats itself can come up, one past the valid range. The decoder must cope with it, and the
    // round trip is skipped for it.
    const uint32_t format = in.byte() % (Audio::Formats + 1);
    // A multiple of 4 from 0 to 262140 (65535 * 4), the output size asked of the decoder
    // regardless of how much input there is.
    const uint32_t n = in.word16() * 4u % (1u << 18);
    Bytes side = in.part();
    Bytes data = in.rest();
    {
        Bytes out(n + 8);
        BitBuffer sideBits(side.data(), side.size(), true);
        AudioCoder decoder(method, AudioCoder::Direction::Decoding);
        decoder.setSideStream(&sideBits);
        int32_t r = decoder.decode(data.data(), size32(data), n, out.data(), format);
        // The bound is the input size, not n: unlike the other decoders, this one reports coded
        // bytes used.
        FUZZ_CHECK(r >= -1 && r <= static_cast<int32_t>(data.size()));
    }
    if (format >= Audio::Formats) return;
    const uint32_t m = size32(data);
    // The size_t arithmetic keeps doubling m from wrapping at 32 bits. The main output needs only
    // 16 bytes because at most 7 are written there; the bulk goes to the side stream.
    Bytes sideRoom(2 * size_t{m} + 64), dst(16);
    BitBuffer sideBits(sideRoom.data(), sideRoom.size(), true);
    sideBits.limit(m);
    AudioCoder encoder(method, AudioCoder::Direction::Encoding);
    encoder.setSideStream(&sideBits);
    int32_t c = encoder.encode(data.data(), m, dst.data(), format);
    // Only a negative result means failure here. Zero is valid and is still decoded, with all the
    // data in the side stream.
    if (c < 0) return;
    FUZZ_CHECK(c <= 7);
    // Must come before length() is read, so that bits still pending are part of the copied side
    // stream.
    sideBits.flush();
    Bytes sideBytes;
    if (sideBits.length() != 0) sideBytes.assign(sideBits.data(), sideBits.data() + sideBits.length());
    BitBuffer readSide(sideBytes.data(), sideBytes.size(), true);
    AudioCoder decoder(method, AudioCoder::Direction::Decoding);
    decoder.setSideStream(&readSide);
    Bytes back(size_t{m} + 8);
    FUZZ_CHECK(decoder.decode(dst.data(), static_cast<uint32_t>(c), m, back.data(), format) == c);
    FUZZ_CHECK(std::equal(data.begin(), data.end(), back.begin()));
}

}  // namespace

// An empty input reads as parameter 0 and runs the image filter on no data. Values 3 and 4 both
// lead to the text sub-transforms, 6 and 7 both to audio.
int mediaEntry(const uint8_t* data, size_t size) {
    InputSplitter in(data, size);
    const uint8_t parameters = in.byte();
    // A failed check aborts instead of throwing, so the handler below cannot hide one.
    try {
        switch (parameters & 7) {
        case 0: image(in); break;
        case 1: x86(in); break;
        case 2: table(in, parameters); break;
        case 3:
        case 4: textTransform(in, parameters); break;
        case 5: textFilter(in); break;
        default: audio(in); break;
        }
    } catch (int) {
        // A model or buffer could not be allocated.
    }
    return 0;
}

}  // namespace fuzz
