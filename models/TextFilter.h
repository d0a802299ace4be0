#pragma once
// The text filter of the segment stage: recognises plain text and rewrites
// it reversibly (letter groups, capitals, line ends, line folding, a byte
// permutation, chess game scores) into a form the block sort handles better.
//
// The segment parameter (24 bits):
//   bit 0  escape bytes carried in bits 8..23 (else 0xFF capitals, 0xFE words)
//   bit 1  byte permutation        bit 2  capitals
//   bit 3  line folding applied    bits 4-5  line ends LF 0x10, CR 0x20, CR LF 0x30
//   bit 6  letter-group table      bit 7  chess game scores
//   bits 8..15 = ~capitals escape, bits 16..23 = capitals escape - word escape - 1.
#include <cstdint>
#include "coding/Model.h"

class BitBuffer;

class TextFilter {
public:
    static constexpr uint32_t FlagEscapes = 0x01;
    static constexpr uint32_t FlagPermute = 0x02;
    static constexpr uint32_t FlagCapitals = 0x04;
    static constexpr uint32_t FlagFolded = 0x08;
    static constexpr uint32_t FlagLF = 0x10;
    static constexpr uint32_t FlagCR = 0x20;
    static constexpr uint32_t FlagCrLf = 0x30;
    static constexpr uint32_t FlagWords = 0x40;
    static constexpr uint32_t FlagChess = 0x80;
    static constexpr uint8_t DefaultCapitalsEscape = 0xFF;
    static constexpr uint8_t DefaultWordEscape = 0xFE;

    TextFilter();

    // Returns the transforms worth applying to n bytes of text (0: not
    // text); bit 3 is a request to try line folding. Keeps the escape bytes
    // chosen for this text for the next encode.
    uint32_t detect(const uint8_t* text, uint32_t n);

    // Filters n bytes from src into dst (room: capacity bytes). scratch is a
    // work buffer of capacity bytes that overlaps neither. On entry parameter
    // holds the flags of detect on these bytes; on success it holds the
    // segment's 24-bit parameter. side: the segment's side stream (may be
    // null: no folding), restored exactly when folding does not pay.
    // Returns the output length, 0 when declined.
    uint32_t encode(const uint8_t* src, uint8_t* dst, uint32_t n, uint32_t capacity, uint32_t& parameter,
                    uint8_t* scratch, BitBuffer* side);

    // Restores n coded bytes from src into dst (room: dstCapacity bytes),
    // working in scratch and scratch2 (scratchCapacity bytes each; neither
    // overlaps src, dst or the other). The intermediate results are those of
    // the encoder, so work buffers of the encoder's capacity are enough.
    // side: the segment's side stream, read when the text was folded.
    // Returns the output length, or -1 when the input is damaged or does not
    // fit.
    int32_t decode(const uint8_t* src, uint8_t* dst, uint32_t n, uint32_t dstCapacity, uint32_t parameter,
                   uint8_t* scratch, uint8_t* scratch2, uint32_t scratchCapacity, BitBuffer* side);

    uint8_t capitalsEscape() const { return capitalsEscapeByte; }
    // Sets the escape bytes a detect call chose (for a detection made by
    // another filter object).
    void keepEscapes(uint8_t capitals, uint8_t word) { capitalsEscapeByte = capitals, wordEscapeByte = word; }
    uint8_t wordEscape() const { return wordEscapeByte; }

private:
    void attachFoldModel(EntropyCoder& coder);
    bool tryFold(const uint8_t* src, uint32_t n, uint8_t* dst, uint32_t& capacity, uint8_t lineEnd, bool crLf,
                 BitBuffer& side, uint32_t& outLen);
    int32_t unfold(const uint8_t* src, uint32_t n, uint8_t* dst, uint32_t capacity, uint8_t lineEnd,
                   BitBuffer& side);

    uint8_t capitalsEscapeByte = DefaultCapitalsEscape;
    uint8_t wordEscapeByte = DefaultWordEscape;
    AdaptiveModel lineFoldModel;
};
