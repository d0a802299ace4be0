#pragma once
// The reversible sub-transforms of the text filter. Each works from one
// buffer into another (never in place) and is bounded by the room it is
// given:
//   encoders return the output length, or 0 when they decline or would not
//   fit their limit;
//   decoders return the output length, or -1 when the input is damaged or
//   the output would not fit.
// Line-end bytes, spaces and the two escape bytes are chosen so that every
// transform leaves the bytes the others look at where they expect them.
#include <cstdint>

class Model;

namespace TextTransform {

constexpr uint8_t LF = 0x0A;
constexpr uint8_t CR = 0x0D;
constexpr uint8_t Space = 0x20;

// Codes 128..253 of the letter-group table and their letters.
constexpr uint32_t FirstWordCode = 128;
constexpr uint32_t WordCodes = 126;
const char* wordLetters(uint32_t code);

// Capitals: an upper-case letter followed by a lower-case one becomes the
// escape byte and the lower-case form. Declined when the last byte is an
// upper-case letter; the output must stay below capacity - 3.
uint32_t encodeCapitals(const uint8_t* src, uint32_t n, uint8_t* dst, uint32_t capacity, uint8_t escape);
int32_t decodeCapitals(const uint8_t* src, uint32_t n, uint8_t* dst, uint32_t capacity, uint8_t escape);

// Letter groups: frequent 2-4 letter groups become one byte 128..253, other
// bytes 128..253 are escaped. The last 4 bytes are never matched; the
// output must stay below limit - 3.
uint32_t encodeWords(const uint8_t* src, uint32_t n, uint8_t* dst, uint32_t limit, uint8_t escape);
int32_t decodeWords(const uint8_t* src, uint32_t n, uint8_t* dst, uint32_t capacity, uint8_t escape);

// Line-end spacing: a space after every line end that is followed by a
// letter, a space or a byte 128..253, and after a final line end. The
// output must stay below capacity - 3.
uint32_t encodeLineSpacing(const uint8_t* src, uint32_t n, uint8_t* dst, uint32_t capacity, uint8_t lineEnd);
int32_t decodeLineSpacing(const uint8_t* src, uint32_t n, uint8_t* dst, uint32_t capacity, uint8_t lineEnd);

// CR LF text: the LF after every CR becomes a space. Declined (0) when a CR
// is not followed by LF, since the decoder turns every byte after a CR
// into LF.
uint32_t encodeCrLf(const uint8_t* src, uint32_t n, uint8_t* dst, uint32_t capacity);
int32_t decodeCrLf(const uint8_t* src, uint32_t n, uint8_t* dst, uint32_t capacity);

// True when every CR is followed by LF and every LF follows a CR.
bool isStrictCrLf(const uint8_t* src, uint32_t n);
// Removes every LF (in place); returns the new length.
uint32_t dropLineFeeds(uint8_t* data, uint32_t n);
// Inserts LF after every CR.
int32_t insertLineFeeds(const uint8_t* src, uint32_t n, uint8_t* dst, uint32_t capacity);

// Line folding: the line end after 7 to 24 spaces becomes a space and the
// space count is coded with the model (symbols 0..17, 18 = no line end);
// kept line ends are marked by a space after them when the next byte is a
// letter, a space or the other line-end byte. The model must be attached
// to a started coder. The output must stay below capacity - 1.
constexpr uint32_t FoldSymbols = 19;
constexpr uint32_t FoldNoLineEnd = 18;
uint32_t encodeFold(const uint8_t* src, uint32_t n, uint8_t* dst, uint32_t capacity, uint8_t lineEnd, Model& model);
int32_t decodeFold(const uint8_t* src, uint32_t n, uint8_t* dst, uint32_t capacity, uint8_t lineEnd, Model& model);

// Chess game scores: elided move numbers become 0, squares 0xC0 + 8 * file
// + rank. Declined unless the output is shorter than the input, or when
// the input holds a byte 0 or 0xC0..0xFF.
uint32_t encodeChess(const uint8_t* src, uint32_t n, uint8_t* dst, uint32_t capacity);
int32_t decodeChess(const uint8_t* src, uint32_t n, uint8_t* dst, uint32_t capacity);

// The fixed byte permutation: permuteBytes maps b to P^-1(b), and
// unpermuteBytes maps b to P(b).
void permuteBytes(const uint8_t* src, uint32_t n, uint8_t* dst);
void unpermuteBytes(const uint8_t* src, uint32_t n, uint8_t* dst);
uint8_t permutedByte(uint8_t b);

}  // namespace TextTransform
