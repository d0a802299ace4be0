// Range-coder throughput with a 16-symbol adaptive model: symbols per second
// for encoding and decoding, over a skewed and a uniform symbol source.
//   bench_coding [symbols]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "coding/Model.h"
#include "coding/RangeCoder.h"
#include "stream/MemIO.h"

namespace {

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// The skewed source gives 0 with probability 0.35, 1 with 0.35 * 0.65 = 0.2275 and so on; larger
// draws are capped at 15 to fit the 16-symbol model. The uniform source carries 4 bits per symbol.
std::vector<uint8_t> makeSymbols(size_t n, bool skewed) {
    std::mt19937 rng(12345);
    std::geometric_distribution<int> geometric(0.35);
    std::vector<uint8_t> s(n);
    for (auto& x : s) x = static_cast<uint8_t>(skewed ? std::min(geometric(rng), 15) : static_cast<int>(rng() % 16));
    return s;
}

void run(const char* name, const std::vector<uint8_t>& symbols) {
    std::vector<uint8_t> coded(symbols.size() + 1024);
    MemIO out(1);
    out.attach(coded.data(), coded.size());
    RangeCoder encoder;
    AdaptiveModel encodeModel(&encoder, 16);
    // The decoding model below must get the same size and limits, since both sides adapt in step
    // from the symbols alone.
    encodeModel.setLimits(24, 4096, 16384);

    auto t0 = Clock::now();
    encoder.startEncoding(out);
    for (uint8_t s : symbols) encodeModel.encode(s);
    // Must come before tell(), so that the byte count includes what the coder still held back.
    encoder.flush();
    double encodeSeconds = secondsSince(t0);
    size_t codedBytes = static_cast<size_t>(out.tell(0));

    MemIO in(0);
    // Only the bytes written are attached, not the whole buffer.
    in.attach(coded.data(), codedBytes);
    RangeCoder decoder;
    AdaptiveModel decodeModel(&decoder, 16);
    decodeModel.setLimits(24, 4096, 16384);
    size_t mismatches = 0;
    auto t1 = Clock::now();
    decoder.startDecoding(in);
    // Decoding goes on after a wrong symbol and counts each one; the comparison is part of the
    // measured time.
    for (uint8_t s : symbols) mismatches += decodeModel.decode() != s;
    double decodeSeconds = secondsSince(t1);

    double n = static_cast<double>(symbols.size());
    std::printf("%-8s %10zu symbols  %6.3f bits/symbol  encode %7.1f Msym/s  decode %7.1f Msym/s%s\n", name,
                symbols.size(), 8.0 * static_cast<double>(codedBytes) / n, n / encodeSeconds / 1e6,
                n / decodeSeconds / 1e6, mismatches || decoder.errorFlag ? "  DECODE MISMATCH" : "");
}

}  // namespace

int main(int argc, char** argv) {
    // The default is 20 million symbols, used for both sources.
    size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 20000000;
    run("skewed", makeSymbols(n, true));
    run("uniform", makeSymbols(n, false));
    return 0;
}
