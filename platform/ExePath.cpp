/*
 * Reads the /proc/self/exe link; a result filling all 512 bytes may be cut, so fallback is used.
 */
#include "platform/ExePath.h"

#include <unistd.h>

std::string executablePath(const char* fallback) {
    char buffer[513];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, 512);
    if (n > 0 && n < 512) return std::string(buffer, static_cast<size_t>(n));
    return fallback ? fallback : "";
}
