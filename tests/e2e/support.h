#pragma once
// Helpers of the end-to-end tests: running the kyt binary in a folder with
// given standard input, building file trees and comparing them.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/random_bytes.h"

namespace e2e {

namespace fs = std::filesystem;

struct RunResult {
    int status = -1;        // exit status; -1 killed by a signal, -2 timed out
    std::string output;     // standard output and standard error together, as read
    std::string out;        // standard output alone
    std::string err;        // standard error alone
};

// Runs program with args (argv[0] excluded) in cwd; input is given on
// standard input, which is then closed. A run longer than timeoutMs is
// killed and reported as timed out.
RunResult run(const fs::path& cwd, const std::vector<std::string>& args, const std::string& input = "",
              int timeoutMs = 60000, const std::string& program = KYT_BINARY);

// Runs program as run() does, but sends SIGINT once the output shows
// `trigger`.
RunResult runAndInterrupt(const fs::path& cwd, const std::vector<std::string>& args, const std::string& trigger,
                          int timeoutMs = 60000, const std::string& program = KYT_BINARY);

// A fresh empty folder for one test, removed by the destructor.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return dir; }
    fs::path operator/(const std::string& name) const { return dir / name; }

private:
    fs::path dir;
};

using kyttest::randomBytes;
void writeFile(const fs::path& path, const std::vector<uint8_t>& data);
void writeFile(const fs::path& path, const std::string& text);
std::vector<uint8_t> readFile(const fs::path& path);
// Sets the modification time (seconds since 1970, UTC).
void setTime(const fs::path& path, int64_t seconds);
int64_t modifiedTime(const fs::path& path);
void setReadOnly(const fs::path& path, bool readOnly);
bool isReadOnly(const fs::path& path);

// A small tree with text, random bytes, one repeated byte, a short period,
// an empty file, sound files, nested folders and a read-only file, each
// with a fixed modification time (one of them odd).
void makeMixedTree(const fs::path& root);
// Copies the Canterbury corpus below root, with writable files.
void copyCorpus(const fs::path& root);

// Every regular file below expected exists below actual with the same
// bytes, the modification time truncated to even seconds and the same
// read-only state, and actual holds no other files. Empty on success, else
// the first difference.
std::string compareTrees(const fs::path& expected, const fs::path& actual);
// Regular files below root, relative paths, sorted.
std::vector<std::string> listFiles(const fs::path& root);

}  // namespace e2e
