// Creation on hostile trees and under faults, through the binary: the old
// archive survives every failure and interrupt, the archive never takes
// itself in, and whatever is left out is named and fails the run.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <map>

#include <gtest/gtest.h>

#include "support.h"

namespace e2e {
namespace {

constexpr uid_t NobodyId = 65534;

// Runs kyt in cwd with stdin empty; the child calls prepare (with its own
// pid, which the run keeps) before the program starts. Output and status
// as run() gives them.
// With interruptAfterMs, SIGINT is sent that long after the start.
RunResult runPrepared(const fs::path& cwd, const std::vector<std::string>& args,
                      const std::function<void(pid_t)>& prepare, int interruptAfterMs = -1) {
    int out[2];
    RunResult result;
    if (pipe(out) != 0) return result;
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(out[1], 1);
        dup2(out[1], 2);
        close(out[0]);
        close(out[1]);
        if (chdir(cwd.c_str()) != 0) _exit(127);
        prepare(getpid());
        std::vector<char*> argv{const_cast<char*>(KYT_BINARY)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(KYT_BINARY, argv.data());
        _exit(127);
    }
    close(out[1]);
    if (interruptAfterMs >= 0) {
        usleep(static_cast<useconds_t>(interruptAfterMs) * 1000);
        kill(pid, SIGINT);
    }
    char buf[4096];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) result.output.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// As a user without rights when the tests run as root, who reads everything.
RunResult runWithoutRights(const fs::path& cwd, const std::vector<std::string>& args) {
    return runPrepared(cwd, args, [](pid_t) {
        if (geteuid() == 0 && (setgid(NobodyId) != 0 || setuid(NobodyId) != 0)) _exit(126);
    });
}

bool mentions(const RunResult& r, const std::string& text) { return r.output.find(text) != std::string::npos; }

std::map<std::string, std::vector<uint8_t>> snapshot(const fs::path& dir) {
    std::map<std::string, std::vector<uint8_t>> files;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.is_regular_file()) files[entry.path().filename().string()] = readFile(entry.path());
    return files;
}

std::vector<std::string> listed(const fs::path& dir, const std::string& archive) {
    TempDir out;
    const RunResult r = run(dir, {"x", archive, "-t" + out.path().string(), "-y"});
    EXPECT_EQ(r.status, 0) << r.output;
    return listFiles(out.path());
}

// Folders nested `depth` deep under dir, each named "d", made with paths
// relative to each level so that depth is not bounded by the path limit.
// Returns an open descriptor of the deepest one.
int makeDeepFolders(const fs::path& dir, int depth) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY);
    for (int i = 0; i < depth && fd >= 0; ++i) {
        mkdirat(fd, "d", 0755);
        const int next = openat(fd, "d", O_RDONLY | O_DIRECTORY);
        close(fd);
        fd = next;
    }
    return fd;
}

// Removes a tree deeper than any path can name, level by level.
void removeDeep(int parent, const char* name) {
    const int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd >= 0) {
        removeDeep(fd, "d");
        unlinkat(fd, "f.txt", 0);
        close(fd);
    }
    unlinkat(parent, name, AT_REMOVEDIR);
}

TEST(CreateOwnArchive, NeverCollectsItselfItsTemporaryFilesOrItsVolumes) {
    TempDir d;
    writeFile(d / "keep.txt", std::string("kept"));
    // A stale temporary archive of a killed run and an old volume of this
    // name; a user's file that only looks like a volume name is kept.
    writeFile(d / "a.KYT.12345.tmp", std::string("stale"));
    writeFile(d / "a.000", std::string("KYT\0\0old volume", 16));
    writeFile(d / "a.001", std::string("not a volume"));
    for (int pass = 0; pass < 2; ++pass) {
        const RunResult r = run(d.path(), {"c", "a.KYT", ".", "-y"});
        ASSERT_EQ(r.status, 0) << r.output;
    }
    EXPECT_EQ(listed(d.path(), "a.KYT"), (std::vector<std::string>{"a.001", "keep.txt"}));
}

TEST(CreateOwnArchive, ALinkAtATemporaryNameIsNeverWrittenThrough) {
    TempDir d;
    writeFile(d / "in" / "random.bin", randomBytes(150000, 3));
    writeFile(d / "victim", std::string("must stay"));
    // The temporary archive, and the temporary name of its second volume.
    for (const char* planted : {"a.KYT", "a.000"}) {
        SCOPED_TRACE(planted);
        const RunResult r = runPrepared(d.path(), {"c", "a.KYT", "in", "-y", "-u64"}, [&](pid_t pid) {
            char name[64];
            std::snprintf(name, sizeof name, "%s.%ld.tmp", planted, static_cast<long>(pid));
            if (symlink("victim", name) != 0) _exit(125);
        });
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_EQ(readFile(d / "victim"), std::vector<uint8_t>({'m', 'u', 's', 't', ' ', 's', 't', 'a', 'y'}));
        EXPECT_FALSE(fs::exists(d / "a.KYT"));
        EXPECT_FALSE(fs::exists(d / "a.000"));
        for (const auto& entry : fs::directory_iterator(d.path()))
            if (fs::is_symlink(entry.path())) fs::remove(entry.path());
        EXPECT_EQ(snapshot(d.path()).size(), 1u);   // no temporary file left
    }
}

// A set of several volumes is replaced whole or not at all.
class VolumeSet : public ::testing::Test {
protected:
    void SetUp() override {
        writeFile(d / "in" / "big.bin", randomBytes(3 << 20, 7));
        const RunResult r = run(d.path(), {"c", "v.KYT", "in", "-u64", "-m1", "-y"});
        ASSERT_EQ(r.status, 0) << r.output;
        old = snapshot(d.path());
        ASSERT_GT(old.size(), 40u);
        writeFile(d / "in" / "big.bin", randomBytes(5 << 20, 8));
    }

    void expectOldSetIntact() {
        EXPECT_EQ(snapshot(d.path()), old);
        const RunResult t = run(d.path(), {"t", "v.KYT", "-y"});
        EXPECT_EQ(t.status, 0) << t.output;
    }

    TempDir d;
    std::map<std::string, std::vector<uint8_t>> old;
};

TEST_F(VolumeSet, AnInterruptAtAnyMomentKeepsTheOldSet) {
    const std::vector<std::string> args = {"c", "v.KYT", "in", "-u64", "-m1", "-y"};
    for (const std::string trigger : {"Collecting", "Writing the directory", "Compressing"}) {
        SCOPED_TRACE(trigger);
        const RunResult r = runAndInterrupt(d.path(), args, trigger);
        ASSERT_EQ(r.status, 255) << r.output;
        expectOldSetIntact();
    }
    // Later moments, while volumes are written: either the run was stopped
    // and the old set is whole, or it had finished and the new set is.
    for (const int ms : {30, 100, 200, 400}) {
        SCOPED_TRACE(ms);
        const RunResult r = runPrepared(d.path(), args, [](pid_t) {}, ms);
        // -1: on a loaded machine the signal can come before the handlers
        // are installed, and so before anything was written. A signal held
        // back over the final renames ends the run with 255 after the new
        // set is in place: then the new set must be whole.
        const bool stopped = r.status == 255 || r.status == -1;
        if (stopped && snapshot(d.path()) == old) {
            expectOldSetIntact();
            continue;
        }
        if (!stopped) {
            ASSERT_EQ(r.status, 0) << r.output;
        }
        for (const auto& entry : fs::directory_iterator(d.path()))
            EXPECT_NE(entry.path().extension(), ".tmp") << "temporary file left: " << entry.path();
        const RunResult t = run(d.path(), {"t", "v.KYT", "-y"});
        EXPECT_EQ(t.status, 0) << t.output;
        return;
    }
}

TEST_F(VolumeSet, AFailedCreateKeepsTheOldSet) {
    // The file limit stops the writing part way through the set.
    const RunResult r = runPrepared(d.path(), {"c", "v.KYT", "in", "-u64", "-m1", "-y"}, [](pid_t) {
        signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{32768, 32768};
        setrlimit(RLIMIT_FSIZE, &limit);
    });
    EXPECT_EQ(r.status, 1) << r.output;
    expectOldSetIntact();
}

TEST_F(VolumeSet, AShorterSetLeavesNoStaleVolumes) {
    writeFile(d / "in" / "big.bin", randomBytes(150000, 9));
    const RunResult r = run(d.path(), {"c", "v.KYT", "in", "-u64", "-m1", "-y"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(snapshot(d.path()).size(), 3u);   // v.KYT, v.000, v.001
    EXPECT_EQ(listed(d.path(), "v.KYT"), std::vector<std::string>{"in/big.bin"});
    // A single archive in its place removes the whole old set too.
    const RunResult single = run(d.path(), {"c", "v.KYT", "in", "-y"});
    ASSERT_EQ(single.status, 0) << single.output;
    EXPECT_EQ(snapshot(d.path()).size(), 1u);
}

// Trees where something cannot be stored: each is named, the archive holds
// the rest, and the run fails.
TEST(CreateLeftOut, EachIsNamedAndTheRestIsStored) {
    struct Case {
        const char* what;
        std::function<void(const fs::path&)> plant;   // under src/, beside src/ok.txt
        std::vector<std::string> pattern;             // besides "src"
        const char* named;
        bool withoutRights;
    };
    const std::vector<Case> cases = {
        {"unreadable folder",
         [](const fs::path& src) {
             writeFile(src / "locked" / "secret.txt", std::string("x"));
             fs::permissions(src / "locked", fs::perms::none);
         },
         {}, "src/locked", true},
        {"name longer than an archive name",
         [](const fs::path& src) {
             close(makeDeepFolders(src, 300));
             fs::path deep = src;
             for (int i = 0; i < 300; ++i) deep /= "d";
             writeFile(deep / "f.txt", std::string("deep"));
         },
         {}, "d/d/d/f.txt", false},
        {"path too long to open",
         [](const fs::path& src) {
             const int fd = makeDeepFolders(src, 2100);
             close(openat(fd, "f.txt", O_WRONLY | O_CREAT, 0644));
             close(fd);
         },
         {}, "The path src/d/d/d/", false},
        {"pattern without a match", [](const fs::path&) {}, {"nosuchfile.txt"}, "nosuchfile.txt", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir d;
        fs::permissions(d.path(), fs::perms::all);
        writeFile(d / "src" / "ok.txt", std::string("stored"));
        c.plant(d / "src");
        std::vector<std::string> args = {"c", "a.KYT", "src"};
        args.insert(args.end(), c.pattern.begin(), c.pattern.end());
        const RunResult r = c.withoutRights ? runWithoutRights(d.path(), args) : run(d.path(), args);
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_TRUE(mentions(r, c.named)) << r.output;
        fs::permissions(d / "src", fs::perms::all);
        if (fs::exists(d / "src" / "locked")) fs::permissions(d / "src" / "locked", fs::perms::all);
        EXPECT_EQ(listed(d.path(), "a.KYT"), std::vector<std::string>{"src/ok.txt"});
        const int fd = open((d / "src").c_str(), O_RDONLY | O_DIRECTORY);
        removeDeep(fd, "d");
        close(fd);
    }
}

TEST(CreateLeftOut, LinksSpecialFilesAndEmptyFoldersAreCountedOnOneLine) {
    TempDir d;
    writeFile(d / "src" / "ok.txt", std::string("stored"));
    fs::create_directories(d / "src" / "empty");
    fs::create_directory_symlink("/", d / "src" / "root");
    mkfifo((d / "src" / "pipe").c_str(), 0644);
    const RunResult r = run(d.path(), {"c", "a.KYT", "src"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(mentions(r, "1 links to folders (not followed), 1 special files, 1 empty folders")) << r.output;
    EXPECT_EQ(listed(d.path(), "a.KYT"), std::vector<std::string>{"src/ok.txt"});
}

TEST(CreateNameClash, TwoFilesUnderOneStoredNameFailBeforeAnythingIsWritten) {
    TempDir d;
    writeFile(d / "c1" / "readme.txt", std::string("first"));
    writeFile(d / "c2" / "readme.txt", std::string("second"));
    writeFile(d / "a.KYT", std::string("old archive"));
    const RunResult r = run(d.path(), {"c", "a.KYT", "c1/readme.txt", "c2/readme.txt", "-y"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_TRUE(mentions(r, "c1/readme.txt and c2/readme.txt")) << r.output;
    EXPECT_EQ(readFile(d / "a.KYT"), std::vector<uint8_t>({'o', 'l', 'd', ' ', 'a', 'r', 'c', 'h', 'i', 'v', 'e'}));
    // Names differing in case collide once folded to one case.
    writeFile(d / "c2" / "README.txt", std::string("third"));
    const RunResult folded = run(d.path(), {"c", "b.KYT", "c1/readme.txt", "c2/README.txt", "-fl"});
    EXPECT_EQ(folded.status, 1) << folded.output;
    // One file found by two patterns is stored once per pattern.
    const RunResult twice = run(d.path(), {"c", "b.KYT", "c1/readme.txt", "c1/*.txt", "-y"});
    ASSERT_EQ(twice.status, 0) << twice.output;
    const RunResult list = run(d.path(), {"l", "b.KYT"});
    EXPECT_NE(list.output.find("2 files"), std::string::npos) << list.output;
}

// More files than one block's segment headers can describe (some 34,000
// tiny files fill them): blocks end earlier at file ends, with default
// options. bench/manyfiles also runs 1,000,000 files.
TEST(CreateManyFiles, HundredThousandTinyFilesRoundTrip) {
    TempDir d;
    const fs::path src = d / "many";
    for (int folder = 0; folder < 100; ++folder) {
        char name[32];
        std::snprintf(name, sizeof name, "d%d", folder);
        const fs::path dir = src / name;
        fs::create_directories(dir);
        for (int i = 0; i < 1000; ++i) {
            char text[16];
            const int length = std::snprintf(text, sizeof text, "%d\n", folder * 1000 + i);
            std::snprintf(name, sizeof name, "f%d", i);
            const int fd = open((dir / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            ASSERT_EQ(write(fd, text, static_cast<size_t>(length)), length);
            close(fd);
        }
    }
    const RunResult created = run(d.path(), {"c", "a.KYT", "many"});
    ASSERT_EQ(created.status, 0) << created.output.substr(0, 2000);
    // Blocks in flight end where one worker ends them.
    const RunResult alone = run(d.path(), {"c", "b.KYT", "many", "-j1"});
    ASSERT_EQ(alone.status, 0) << alone.output.substr(0, 2000);
    EXPECT_TRUE(readFile(d / "a.KYT") == readFile(d / "b.KYT"));
    const RunResult extracted = run(d.path(), {"x", "a.KYT", "-tout", "-y"});
    ASSERT_EQ(extracted.status, 0) << extracted.output.substr(0, 2000);
    EXPECT_EQ(compareTrees(src, d / "out" / "many"), "");
}

}  // namespace
}  // namespace e2e
