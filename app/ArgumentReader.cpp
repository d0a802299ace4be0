#include "app/ArgumentReader.h"

#include "platform/Format.h"
#include "app/Texts.h"
#include "platform/Console.h"

namespace {

void report(Texts::Parse id, FormatArgs values) {
    Console::write((FormatString(Texts::parse(id), values) + "\n").c_str());
}

bool isLineEnd(int c) { return c == '\r' || c == '\n' || c == '\0'; }

void trimTrailingBlanks(std::string& s) {
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.pop_back();
}

}  // namespace

ArgumentReader::ArgumentReader(const char* const* arguments, int count, const char* defaults)
    : argv(arguments), argc(count < 0 ? 0 : count), defaultsPath(defaults ? defaults : "") {}

ArgumentReader::~ArgumentReader() {
    if (file) std::fclose(file);
}

// Reads up to the next line end; lines that are empty once trailing blanks
// are removed are skipped, and text after the last line end is ignored. A
// line longer than LineCapacity loses its first LineCapacity characters
// (with a message); the rest is read as a new line.
bool ArgumentReader::readLine(std::string& line) {
    line.clear();
    for (;;) {
        const int c = std::getc(file);
        if (c == EOF) return false;
        if (isLineEnd(c)) {
            trimTrailingBlanks(line);
            if (!line.empty()) return true;
            line.clear();
            continue;
        }
        if (line.size() == LineCapacity) {
            report(Texts::Parse::LineTooLong, {});
            line.clear();
        }
        line.push_back(char(c));
    }
}

void ArgumentReader::openFile(const std::string& argument) {
    const bool defaults = argument == "-@@";
    const std::string name = defaults ? defaultsPath : argument.substr(2);
    file = name.empty() ? nullptr : std::fopen(name.c_str(), "rb");
    if (!file) {
        if (defaults)
            report(Texts::Parse::DefaultsMissing, {name});
        else
            report(Texts::Parse::ResponseMissing, {name});
    }
}

int ArgumentReader::next(std::string& argument) {
    if (file) {
        if (readLine(argument)) return Ready;
        std::fclose(file);
        file = nullptr;
        return Again;
    }
    if (index >= argc) return Finished;
    const char* a = argv[index++];
    argument = a ? a : "";
    if (argument.compare(0, 2, "-@") != 0) return Ready;
    openFile(argument);
    return Again;
}
