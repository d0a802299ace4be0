#include "crypto/Random.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include "crypto/Hash.h"
#include "crypto/Wipe.h"

namespace {

// The random pool: five words, zero at start, kept for the whole run.
uint32_t pool[5];

// XORs n bytes of the operating system's random source into buffer. Falls
// back to /dev/urandom when getrandom is unavailable; on total failure the
// pool output stands alone.
void mixSystemRandom(uint8_t* buffer, uint32_t n)
{
    uint8_t chunk[256];
    while (n) {
        uint32_t want = n < sizeof chunk ? n : uint32_t(sizeof chunk);
        ssize_t got = getrandom(chunk, want, 0);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0) {
            int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                break;
            got = ::read(fd, chunk, want);
            ::close(fd);
            if (got <= 0)
                break;
        }
        for (ssize_t i = 0; i < got; i++)
            buffer[i] ^= chunk[i];
        buffer += got;
        n -= uint32_t(got);
    }
    wipeMemory(chunk, sizeof chunk);
}

void stirPoolWithTime(const void* buffer)
{
    std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    pool[0] += uint32_t(utc.tm_sec) << 24 | uint32_t(utc.tm_min) << 16 | uint32_t(utc.tm_hour) << 8
             | uint32_t(utc.tm_mday);
    pool[1] += uint32_t(utc.tm_mon) << 24 | uint32_t(utc.tm_year) << 16 | uint32_t(utc.tm_yday) << 4
             | uint32_t(utc.tm_wday);
    pool[2] ^= uint32_t(now);
    auto sinceEpoch = std::chrono::system_clock::now().time_since_epoch();
    pool[3] += uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch).count() % 1000);
    pool[4] ^= uint32_t(reinterpret_cast<uintptr_t>(buffer));
}

void poolBytes(uint8_t* out)
{
    for (int i = 0; i < 5; i++)
        for (int k = 0; k < 4; k++)
            out[4 * i + k] = uint8_t(pool[i] >> (8 * k));
}

} // namespace

void randomFill(void* buffer, uint32_t n)
{
    uint8_t* out = static_cast<uint8_t*>(buffer);
    stirPoolWithTime(buffer);

    SHA1 hash;
    hash.reset();
    hash.update(out, n);
    uintptr_t address = reinterpret_cast<uintptr_t>(buffer);
    uint8_t addressBytes[4];
    for (int k = 0; k < 4; k++)
        addressBytes[k] = uint8_t(address >> (8 * k));
    hash.update(addressBytes, 4);

    // One SHA-1 computation runs on across the rounds; each round's digest
    // becomes the pool, so the state is finished and restarted every round.
    uint8_t bytes[20];
    uint32_t wanted = n;
    while (wanted) {
        poolBytes(bytes);
        hash.update(bytes, 20);
        hash.digest(bytes, 20);
        for (int i = 0; i < 5; i++)
            pool[i] = uint32_t(bytes[4 * i]) | uint32_t(bytes[4 * i + 1]) << 8
                    | uint32_t(bytes[4 * i + 2]) << 16 | uint32_t(bytes[4 * i + 3]) << 24;
        uint32_t m = wanted < 20 ? wanted : 20;
        for (uint32_t i = 0; i < m; i++)
            *out++ ^= bytes[m - 1 - i];
        wanted -= m;
        hash.reset();
        hash.update(bytes, 20);
    }
    wipeMemory(bytes, sizeof bytes);

    mixSystemRandom(static_cast<uint8_t*>(buffer), n);
}

uint32_t randomWord()
{
    uint32_t value = 0;
    randomFill(&value, 4);
    return value;
}
