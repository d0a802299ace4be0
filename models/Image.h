#pragma once
// Image filter for uncompressed 24-bit pixels in rows of a known width.
// Each byte is predicted from the same channel's left, upper and upper-left
// neighbours; every 256 bytes the filter chooses among sending the plain
// bytes, the left differences or the residuals of the best of four
// predictors, by how repetitive each stream was over the last 4096 bytes.
// The decoder repeats all choices, so only the width is sent.
//
// colourTest and recordWidth are the detectors the segment coder uses to
// accept or reject images and to find the row width of headerless data.
#include <cstdint>

class ImageFilter {
public:
    static constexpr uint32_t CounterTableSize = 65536;
    static constexpr uint32_t CounterBytes = 3 * CounterTableSize;  // 0x30000
    static constexpr uint32_t MaxWidth = 4095;

    // Colour test verdicts.
    static constexpr uint32_t UsableImage = 0;
    static constexpr uint32_t FewColours = 1;  // store the segment
    static constexpr uint32_t TooNoisy = 2;    // not an image

    // counters: CounterBytes bytes of scratch memory for the three streams'
    // counter tables.
    explicit ImageFilter(uint8_t* counters);
    ImageFilter(const ImageFilter&) = delete;
    ImageFilter& operator=(const ImageFilter&) = delete;

    // Both return n; the output has the input's length. Segments under 32
    // bytes and widths below 2 (or above MaxWidth) are copied.
    uint32_t encode(const uint8_t* src, uint8_t* dst, uint32_t n, uint32_t width);
    uint32_t decode(const uint8_t* src, uint8_t* dst, uint32_t n, uint32_t width);

    static uint32_t colourTest(const uint8_t* bytes, uint32_t n);
    // Width in pixels (100 .. 2499), a colour test verdict other than
    // UsableImage, or 0 when no width stands out.
    static uint32_t recordWidth(const uint8_t* bytes, uint32_t n);

private:
    static constexpr uint32_t SumWindow = 192;
    static constexpr uint32_t StreamWindow = 4096;

    template <bool Decoding>
    void run(const uint8_t* src, uint8_t* dst, uint32_t n, uint32_t width);

    uint8_t* tables[3];
    uint16_t sumRing[4][SumWindow];
    uint16_t contextRing[3][StreamWindow];
};
