/*
 * Formats a packed version number as display text.
 */
#include "archive/Version.h"

#include <cstring>

const char* VersionString(uint16_t version) {
    // Every call returns this same buffer, so a later call overwrites earlier text.
    static char text[16];
    // The low 12 bits hold thousandths, at most 4095: 1234 gives "1.234".
    const unsigned v = version & 0x0FFFu;
    text[0] = char('0' + v / 1000);
    text[1] = '.';
    text[2] = char('0' + v / 100 % 10);
    text[3] = char('0' + v / 10 % 10);
    text[4] = char('0' + v % 10);
    text[5] = '\0';
    if (version & VersionBetaFlag) std::strcat(text, " beta");
    return text;
}
