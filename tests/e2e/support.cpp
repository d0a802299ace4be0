/*
 * Runs a program as a child process and builds, reads and compares the file trees the tests work
 * on. Both ways of running go through one helper, which connects three pipes, gathers the output
 * until both streams close or the deadline passes, and then collects the exit status. Trees are
 * listed in sorted order, which makes the times given to the mixed tree repeatable and lets two
 * trees be compared name by name.
 */
#include "support.h"
#include "common/corpus.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <random>

namespace e2e {

namespace {

// An empty trigger means that no SIGINT is sent. If a pipe cannot be made, the result keeps its
// initial status of -1 and empty output.
RunResult runWith(const fs::path& cwd, const std::vector<std::string>& args, const std::string& input,
                  int timeoutMs, const std::string& program, const std::string& trigger) {
    int in[2], out[2], err[2];
    RunResult result;
    if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) return result;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        // The child must drop its copy of in[1] above all: while it held the write end of its own
        // standard input, it would never see the end of that input.
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
        // _exit ends the child without running the exit handlers or flushing the buffers it copied
        // from the test process.
        if (chdir(cwd.c_str()) != 0) _exit(127);
        // A sanitizer report must not pass for an ordinary failure (status 1).
        if (getenv("ASAN_OPTIONS") == nullptr) setenv("ASAN_OPTIONS", "exitcode=99", 1);
        if (getenv("UBSAN_OPTIONS") == nullptr) setenv("UBSAN_OPTIONS", "exitcode=98", 1);
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    // The parent gives up the child's ends. If it kept the write ends of out and err, the reads
    // below would never reach end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // A child may exit without reading its input; the write then fails with an error instead of
    // killing the test process.
    signal(SIGPIPE, SIG_IGN);
    if (!input.empty()) {
        // Written in one go before any output is read, so the input has to fit the pipe's buffer.
        // Passwords and answers are a few bytes.
        ssize_t ignored = write(in[1], input.data(), input.size());
        (void)ignored;
    }
    // The child now meets the end of its input, at once if none was given, which is how the tests
    // leave a question unanswered.
    close(in[1]);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    bool timedOut = false;
    bool interrupted = false;
    char buf[65536];
    bool outOpen = true, errOpen = true;
    while (outOpen || errOpen) {
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        // The time left is worked out anew in each round, so the limit covers the whole run and
        // not each wait.
        if (left <= 0) {
            timedOut = true;
            break;
        }
        // poll skips a negative descriptor, so a stream that has closed no longer wakes the loop.
        pollfd p[2] = {{outOpen ? out[0] : -1, POLLIN, 0}, {errOpen ? err[0] : -1, POLLIN, 0}};
        // A timeout or an interrupted wait goes back to the deadline check.
        if (poll(p, 2, left) <= 0) continue;
        for (int k = 0; k < 2; ++k) {
            // Tests for any event, since a hang-up without data must also lead to the read that
            // reports end of file.
            if (p[k].revents == 0) continue;
            ssize_t n = read(k == 0 ? out[0] : err[0], buf, sizeof buf);
            if (n <= 0) {
                (k == 0 ? outOpen : errOpen) = false;
                continue;
            }
            (k == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
            result.output.append(buf, static_cast<size_t>(n));
        }
        // Searches everything read so far, as the trigger may arrive split over two reads.
        if (!trigger.empty() && !interrupted && result.output.find(trigger) != std::string::npos) {
            kill(pid, SIGINT);
            interrupted = true;
        }
    }
    close(out[0]);
    close(err[0]);
    // Must come before waitpid, which would otherwise wait for a child that may not end.
    if (timedOut) kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    // Checked first, because the SIGKILL above would otherwise show up as -1, death by a signal.
    if (timedOut)
        result.status = -2;
    else if (WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    else
        result.status = -1;
    return result;
}

}  // namespace

RunResult run(const fs::path& cwd, const std::vector<std::string>& args, const std::string& input, int timeoutMs,
              const std::string& program) {
    return runWith(cwd, args, input, timeoutMs, program, "");
}

RunResult runAndInterrupt(const fs::path& cwd, const std::vector<std::string>& args, const std::string& trigger,
                          int timeoutMs, const std::string& program) {
    return runWith(cwd, args, "", timeoutMs, program, trigger);
}

TempDir::TempDir() {
    // The process id separates test programs running side by side, the serial number the folders
    // within one, as in kyt_e2e_4711_0 and kyt_e2e_4711_1.
    static std::atomic<int> serial{0};
    dir = fs::temp_directory_path() /
          ("kyt_e2e_" + std::to_string(getpid()) + "_" + std::to_string(serial.fetch_add(1)));
    // Clears what an earlier process with the same id may have left.
    fs::remove_all(dir);
    fs::create_directories(dir);
}

TempDir::~TempDir() {
    // The calls that take ec report errors there instead of throwing, which a destructor must not
    // do.
    std::error_code ec;
    // Read-only files and folders must not keep the folder alive.
    for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it)
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(dir, ec);
}

void writeFile(const fs::path& path, const std::vector<uint8_t>& data) {
    fs::create_directories(path.parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

void writeFile(const fs::path& path, const std::string& text) {
    writeFile(path, std::vector<uint8_t>(text.begin(), text.end()));
}

// A file that cannot be opened gives an empty vector, the same as an empty file.
std::vector<uint8_t> readFile(const fs::path& path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void setTime(const fs::path& path, int64_t seconds) {
    timespec times[2];
    times[0].tv_sec = 0;
    // Leaves the access time as it is.
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_sec = static_cast<time_t>(seconds);
    times[1].tv_nsec = 0;
    utimensat(AT_FDCWD, path.c_str(), times, 0);
}

int64_t modifiedTime(const fs::path& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return -1;
    return st.st_mtim.tv_sec;
}

void setReadOnly(const fs::path& path, bool readOnly) {
    fs::permissions(path, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    readOnly ? fs::perm_options::remove : fs::perm_options::add);
    // Adding the write bits gave them to everyone; this leaves the owner's alone. Mode 0444 goes
    // to 0666 and then to 0644.
    if (!readOnly) fs::permissions(path, fs::perms::group_write | fs::perms::others_write, fs::perm_options::remove);
}

bool isReadOnly(const fs::path& path) {
    return (fs::status(path).permissions() & fs::perms::owner_write) == fs::perms::none;
}

namespace {

std::vector<uint8_t> corpusPart(const char* name, size_t n) {
    auto data = kyttest::corpusFile(name);
    if (data.size() > n) data.resize(n);
    return data;
}

// 16-bit stereo PCM with a RIFF header: a slow sweep plus a little noise.
std::vector<uint8_t> waveFile(size_t samples, uint32_t seed) {
    std::vector<uint8_t> v;
    auto put32 = [&](uint32_t x) {
        for (int i = 0; i < 4; ++i) v.push_back(static_cast<uint8_t>(x >> (8 * i)));
    };
    auto put16 = [&](uint32_t x) {
        v.push_back(static_cast<uint8_t>(x));
        v.push_back(static_cast<uint8_t>(x >> 8));
    };
    // Four bytes per sample pair: 12000 pairs make 48000 bytes of data.
    uint32_t bytes = static_cast<uint32_t>(samples * 4);
    v.insert(v.end(), {'R', 'I', 'F', 'F'});
    // The size field leaves out itself and the tag before it: 36 more header bytes plus the data,
    // so 48036 for a file of 48044 bytes.
    put32(36 + bytes);
    v.insert(v.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put32(16);
    put16(1);
    put16(2);
    put32(44100);
    put32(44100 * 4);
    put16(4);
    put16(16);
    v.insert(v.end(), {'d', 'a', 't', 'a'});
    put32(bytes);
    std::mt19937 rng(seed);
    for (size_t i = 0; i < samples; ++i) {
        double t = static_cast<double>(i);
        // The peak of 8000 plus noise from -32 to 31 stays well inside 16 bits.
        int16_t l = static_cast<int16_t>(8000 * std::sin(t * (0.01 + t * 1e-7)) + (rng() % 64) - 32);
        int16_t r = static_cast<int16_t>(l / 2 + (rng() % 64) - 32);
        put16(static_cast<uint16_t>(l));
        put16(static_cast<uint16_t>(r));
    }
    return v;
}

}  // namespace

void makeMixedTree(const fs::path& root) {
    const int64_t base = 1600000000;   // 2020-09-13
    writeFile(root / "text" / "alice.txt", corpusPart("alice29.txt", 60000));
    writeFile(root / "text" / "fields.c", corpusPart("fields.c", 11150));
    writeFile(root / "bin" / "random.bin", randomBytes(40000, 11));
    // One repeated byte, which is 0x5A and not zero.
    writeFile(root / "bin" / "zeros.dat", std::vector<uint8_t>(30000, 0x5A));
    std::vector<uint8_t> period(30000);
    for (size_t i = 0; i < period.size(); ++i) period[i] = "abq"[i % 3];
    writeFile(root / "bin" / "period.dat", period);
    writeFile(root / "empty.txt", std::string());
    writeFile(root / "deep" / "a" / "b" / "c" / "d.txt", std::string("nested\n"));
    writeFile(root / "sound" / "one.wav", waveFile(12000, 3));
    writeFile(root / "sound" / "two.WAV", waveFile(6000, 4));
    writeFile(root / "ro.txt", std::string("read only\n"));
    int64_t t = base;
    // The sorted list gives each file the same time on every run. The step is odd, so the times
    // alternate between odd and even seconds.
    for (const std::string& rel : listFiles(root)) setTime(root / rel, t += 3601);
    setTime(root / "bin" / "zeros.dat", base + 31);   // odd: comes back as base + 30
    // Done after the writing, as the file could not be opened for writing afterwards.
    setReadOnly(root / "ro.txt", true);
}

void copyCorpus(const fs::path& root) {
    fs::create_directories(root);
    for (const auto& e : fs::directory_iterator(kyttest::corpusDir())) {
        if (!e.is_regular_file()) continue;
        fs::path to = root / e.path().filename();
        // Writing new files instead of copying keeps the source's permissions out of the tree.
        writeFile(to, readFile(e.path()));
        // Derived from the size, so it is repeatable: a file of 100000 bytes gets 1500013600.
        setTime(to, 1500000000 + static_cast<int64_t>(e.file_size() % 86400));
    }
}

// A missing root gives an empty list. Folders are left out, so compareTrees does not notice an
// extra empty one.
std::vector<std::string> listFiles(const fs::path& root) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it)
        if (it->is_regular_file()) out.push_back(fs::relative(it->path(), root).generic_string());
    std::sort(out.begin(), out.end());
    return out;
}

std::string compareTrees(const fs::path& expected, const fs::path& actual) {
    auto want = listFiles(expected);
    auto got = listFiles(actual);
    // Settled first, so the loop below can rely on each name existing in both trees.
    if (want != got) {
        std::string s = "file lists differ: expected";
        for (auto& w : want) s += " " + w;
        s += "; got";
        for (auto& g : got) s += " " + g;
        return s;
    }
    for (const std::string& rel : want) {
        if (readFile(expected / rel) != readFile(actual / rel)) return rel + ": contents differ";
        // Clearing the lowest bit rounds down to an even second: 1600000031 becomes 1600000030.
        int64_t t = modifiedTime(expected / rel) & ~int64_t{1};
        if (modifiedTime(actual / rel) != t)
            return rel + ": time " + std::to_string(modifiedTime(actual / rel)) + " instead of " + std::to_string(t);
        if (isReadOnly(expected / rel) != isReadOnly(actual / rel)) return rel + ": read-only state differs";
    }
    return {};
}

}  // namespace e2e
