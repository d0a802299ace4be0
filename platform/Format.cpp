/*
 * Expands a printf-like format over typed values into either a bounded buffer or a string.
 * formatInto walks the format once: plain characters go straight to the Sink, while a '%' makes
 * parseSpec fill a Spec, after which putConversion picks a writer from the conversion letter and
 * the kind of the value that ArgReader hands out. The writers build the text first and pad it
 * afterwards, numbers in putNumber and other values in putPadded. The Sink hides which target is
 * in use; its finish call comes last because it places the NUL.
 */
#include "platform/Format.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// Collects output up to a fixed capacity (or without limit into a string).
class Sink {
public:
    // One byte is held back for the terminating NUL, so capacity 10 leaves room for 9 characters.
    // Capacity 0 drops the buffer pointer as well, and finish then writes nothing.
    Sink(char* buffer, size_t capacity)
        : out(capacity > 0 ? buffer : nullptr), room(capacity > 0 ? capacity - 1 : 0) {}
    explicit Sink(std::string& s) : str(&s) {}

    void put(char c) {
        if (str) {
            str->push_back(c);
        } else if (written < room) {
            out[written] = c;
        } else {
            // A full buffer drops the character and leaves written alone, so finish returns the
            // stored length, not the length the whole text would have had, as snprintf does.
            return;
        }
        ++written;
    }
    void put(const char* s, size_t n) {
        for (size_t i = 0; i < n; ++i) put(s[i]);
    }
    void fill(char c, size_t n) {
        for (size_t i = 0; i < n; ++i) put(c);
    }
    size_t finish() {
        if (out) out[written] = '\0';
        return written;
    }

private:
    std::string* str = nullptr;
    char* out = nullptr;
    size_t room = 0;
    size_t written = 0;
};

// What stands between '%' and the conversion letter. point means a '.' without digits after it;
// parseSpec clears it again when a precision follows, so point and hasPrecision are not both set.
struct Spec {
    bool left = false;
    bool zero = false;
    bool point = false;
    bool hasPrecision = false;
    size_t width = 0;
    int precision = 6;
};

class ArgReader {
public:
    explicit ArgReader(std::span<const FormatArg> v) : values(v) {}
    // Gives nullptr once the values run out; the converters below turn that into 0, a blank or an
    // empty text.
    const FormatArg* next() { return index < values.size() ? &values[index++] : nullptr; }

private:
    std::span<const FormatArg> values;
    size_t index = 0;
};

int64_t asSigned(const FormatArg* a) {
    if (!a) return 0;
    switch (a->kind) {
    case FormatArg::Kind::Signed: return a->s;
    case FormatArg::Kind::Unsigned: return static_cast<int64_t>(a->u);
    case FormatArg::Kind::Real:
        // The bounds lie just inside the int64_t range (about 9.223e18), because casting a real
        // outside it is undefined. The negated test also sends NaN to 0, as comparisons with NaN
        // are false.
        if (!(a->r > -9.2e18 && a->r < 9.2e18)) return 0;
        return static_cast<int64_t>(a->r);
    default: return 0;
    }
}

uint64_t asUnsigned(const FormatArg* a) {
    if (!a) return 0;
    switch (a->kind) {
    case FormatArg::Kind::Signed: return static_cast<uint64_t>(a->s);
    case FormatArg::Kind::Unsigned: return a->u;
    case FormatArg::Kind::Real:
        // Negative reals, NaN and values from 1.8e19 up become 0, which keeps the cast within what
        // uint64_t can hold.
        if (!(a->r >= 0 && a->r < 1.8e19)) return 0;
        return static_cast<uint64_t>(a->r);
    default: return 0;
    }
}

double asReal(const FormatArg* a) {
    if (!a) return 0;
    switch (a->kind) {
    case FormatArg::Kind::Signed: return static_cast<double>(a->s);
    case FormatArg::Kind::Unsigned: return static_cast<double>(a->u);
    case FormatArg::Kind::Real: return a->r;
    default: return 0;
    }
}

// Digits with a comma between groups of three.
std::string groupThousands(const std::string& digits) {
    std::string out;
    const size_t n = digits.size();
    for (size_t i = 0; i < n; ++i) {
        // A comma goes in where the count of digits left is a multiple of three: for "1234567"
        // that is before index 1 (6 left) and index 4 (3 left), giving 1,234,567.
        if (i > 0 && (n - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

std::string decimalDigits(uint64_t v) {
    char buf[24];
    int n = 0;
    // Digits come out lowest first and are reversed below. The loop runs at least once so that 0
    // gives "0"; the largest value has 20 digits, which fits buf.
    do {
        buf[n++] = char('0' + v % 10);
        v /= 10;
    } while (v);
    std::string s;
    while (n > 0) s.push_back(buf[--n]);
    return s;
}

std::string hexDigits(uint64_t v) {
    static const char digits[] = "0123456789abcdef";
    char buf[20];
    int n = 0;
    do {
        buf[n++] = digits[v & 15];
        v >>= 4;
    } while (v);
    std::string s;
    while (n > 0) s.push_back(buf[--n]);
    return s;
}

// Pads a number (sign separate) to the width: zeros go between sign and digits.
void putNumber(Sink& sink, const Spec& spec, bool negative, const std::string& body) {
    // With -42 in width 6, len is 3 and pad is 3, so the zero flag gives "-00042". Left alignment
    // wins when both flags are set, since zeros after the digits would change the number.
    const size_t len = body.size() + (negative ? 1 : 0);
    const size_t pad = spec.width > len ? spec.width - len : 0;
    if (spec.left) {
        if (negative) sink.put('-');
        sink.put(body.data(), body.size());
        sink.fill(' ', pad);
    } else if (spec.zero) {
        if (negative) sink.put('-');
        sink.fill('0', pad);
        sink.put(body.data(), body.size());
    } else {
        sink.fill(' ', pad);
        if (negative) sink.put('-');
        sink.put(body.data(), body.size());
    }
}

void putPadded(Sink& sink, const Spec& spec, const char* s, size_t n) {
    const size_t pad = spec.width > n ? spec.width - n : 0;
    if (!spec.left) sink.fill(' ', pad);
    sink.put(s, n);
    if (spec.left) sink.fill(' ', pad);
}

void putText(Sink& sink, const Spec& spec, const char* s) {
    if (!s) s = "";
    const size_t n = std::strlen(s);
    // Text is cut only when it is longer than a nonzero width and 0 or '.' was given; otherwise
    // the width is just a minimum.
    if (spec.width == 0 || n <= spec.width || (!spec.zero && !spec.point)) {
        putPadded(sink, spec, s, n);
        return;
    }
    // For "abcdefghij" in width 8, 0 gives "cdefghij", '.' gives "abcde..." and both give
    // "...fghij". n > w holds from here on, so s + n - w stays inside the text.
    const size_t w = spec.width;
    if (!spec.point) {           // 0: the last w characters
        sink.put(s + n - w, w);
    } else if (w <= 3) {         // too narrow for the mark
        sink.put(spec.zero ? s + n - w : s, w);
    } else if (spec.zero) {      // "...xyz"
        sink.put("...", 3);
        sink.put(s + n - (w - 3), w - 3);
    } else {                     // "abc..."
        sink.put(s, w - 3);
        sink.put("...", 3);
    }
}

std::string realText(double v, const Spec& spec, bool& negative) {
    // Negative zero prints without a sign. The sign is returned apart from the text so that
    // putNumber can put zeros between the two.
    negative = std::signbit(v) && v != 0;
    if (std::isnan(v)) return "nan";
    if (std::isinf(v)) return "inf";
    // The cap keeps the text inside buf: the largest double has 309 digits before the point, and
    // the point, 30 decimals and the NUL bring that to 341 bytes.
    const int precision = spec.hasPrecision ? (spec.precision > 30 ? 30 : spec.precision) : 6;
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.*f", precision, std::fabs(v));
    std::string s = buf;
    // Commas go into the whole part alone: 1234567.5 with "%.f" becomes 1,234,567.500000.
    if (spec.point && !spec.hasPrecision) {
        const size_t dot = s.find('.');
        const std::string whole = s.substr(0, dot);
        s = groupThousands(whole) + (dot == std::string::npos ? "" : s.substr(dot));
    }
    return s;
}

void putBytes(Sink& sink, const Spec& spec, const FormatArg* a) {
    std::string hex;
    // A value of another kind or null data leaves hex empty, so just the padding is written.
    if (a && a->kind == FormatArg::Kind::Bytes && a->bytes.data) {
        const auto* p = static_cast<const uint8_t*>(a->bytes.data);
        static const char digits[] = "0123456789abcdef";
        for (size_t i = 0; i < a->bytes.length; ++i) {
            hex.push_back(digits[p[i] >> 4]);
            hex.push_back(digits[p[i] & 15]);
        }
    }
    putPadded(sink, spec, hex.data(), hex.size());
}

void putChar(Sink& sink, const Spec& spec, const FormatArg* a) {
    char c = ' ';
    if (a && a->kind == FormatArg::Kind::Text) {
        c = (a->text && a->text[0]) ? a->text[0] : ' ';
    } else {
        c = static_cast<char>(asUnsigned(a) & 0xFF);
        // A zero byte would end the output early for anyone reading it as a C string.
        if (c == '\0') c = ' ';
    }
    putPadded(sink, spec, &c, 1);
}

void putConversion(Sink& sink, const Spec& spec, char conversion, const FormatArg* a) {
    if (a && a->kind == FormatArg::Kind::Text && conversion != 's' && conversion != 'c') {
        putText(sink, spec, a->text);   // a text given to a number: show the text
        return;
    }
    switch (conversion) {
    case 'd': {
        const int64_t v = asSigned(a);
        // Negating in unsigned arithmetic avoids overflow for the smallest int64_t, whose
        // magnitude 9223372036854775808 has no int64_t form.
        const uint64_t mag = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
        const std::string d = decimalDigits(mag);
        putNumber(sink, spec, v < 0, spec.point ? groupThousands(d) : d);
        break;
    }
    case 'u':
    case 'U': {
        uint64_t v = asUnsigned(a);
        // A signed value was widened with its sign, so an int of -1 is all ones in 64 bits; the
        // mask brings it back to 4294967295. %U keeps all 64 bits.
        if (conversion == 'u' && a && a->kind == FormatArg::Kind::Signed) v &= 0xFFFFFFFFu;
        const std::string d = decimalDigits(v);
        putNumber(sink, spec, false, spec.point ? groupThousands(d) : d);
        break;
    }
    case 'x': putNumber(sink, spec, false, hexDigits(asUnsigned(a))); break;
    case 'f': {
        bool negative = false;
        const std::string body = realText(asReal(a), spec, negative);
        putNumber(sink, spec, negative, body);
        break;
    }
    case 's':
        if (a && a->kind != FormatArg::Kind::Text && a->kind != FormatArg::Kind::Bytes) {
            // Calls itself with the letter that suits the kind, keeping the flags and width. None
            // of these letters is 's', so the recursion ends after one step.
            putConversion(sink, spec, a->kind == FormatArg::Kind::Real ? 'f' : a->kind == FormatArg::Kind::Signed ? 'd' : 'U', a);
        } else {
            putText(sink, spec, a && a->kind == FormatArg::Kind::Text ? a->text : "");
        }
        break;
    case 'c': putChar(sink, spec, a); break;
    case 'z': putBytes(sink, spec, a); break;
    default: break;
    }
}

// Reads flags, width and precision after '%'; returns the position of the
// conversion character.
const char* parseSpec(const char* p, Spec& spec) {
    for (;; ++p) {
        // A leading '0' is taken as a flag, so the width starts at the first digit from 1 to 9:
        // "08" means zero fill and width 8.
        if (*p == '-') spec.left = true;
        else if (*p == '0') spec.zero = true;
        else break;
    }
    while (*p >= '0' && *p <= '9') {
        // Digits past the bound are read but not added, so a long run cannot overflow; the width
        // ends at 999999 or less.
        if (spec.width < 100000) spec.width = spec.width * 10 + size_t(*p - '0');
        ++p;
    }
    if (*p == '.') {
        spec.point = true;
        ++p;
        if (*p >= '0' && *p <= '9') {
            spec.hasPrecision = true;
            spec.point = false;
            spec.precision = 0;
            while (*p >= '0' && *p <= '9') {
                if (spec.precision < 1000) spec.precision = spec.precision * 10 + (*p - '0');
                ++p;
            }
        }
    }
    return p;
}

size_t formatInto(Sink& sink, const char* format, std::span<const FormatArg> values) {
    ArgReader args(values);
    for (const char* p = format ? format : ""; *p; ++p) {
        if (*p != '%') {
            sink.put(*p);
            continue;
        }
        const char* start = p;
        Spec spec;
        p = parseSpec(p + 1, spec);
        // This may be the NUL that ends the format. It is tested before strchr below, which would
        // otherwise find the NUL at the end of its own list.
        const char conversion = *p;
        // A percent sign takes no value from args, and neither does an unknown letter, so later
        // conversions still get their own values.
        if (conversion == '%') {
            sink.put('%');
        } else if (conversion && std::strchr("cduxUfsz", conversion)) {
            putConversion(sink, spec, conversion, args.next());
        } else {
            // Not a conversion: print what was read as it stands.
            sink.put(start, size_t(p - start));
            // The format ended inside a conversion, as in "50%". p is already on the NUL, and the
            // loop's ++p would step past it.
            if (!conversion) break;
            sink.put(conversion);
        }
    }
    return sink.finish();
}

}  // namespace

size_t FormatText(char* out, size_t capacity, const char* format, std::span<const FormatArg> values) {
    Sink sink(out, capacity);
    return formatInto(sink, format, values);
}

size_t FormatText(char* out, size_t capacity, const char* format, FormatArgs values) {
    return FormatText(out, capacity, format, std::span<const FormatArg>(values.begin(), values.size()));
}

std::string FormatString(const char* format, std::span<const FormatArg> values) {
    std::string s;
    Sink sink(s);
    formatInto(sink, format, values);
    return s;
}

std::string FormatString(const char* format, FormatArgs values) {
    return FormatString(format, std::span<const FormatArg>(values.begin(), values.size()));
}
