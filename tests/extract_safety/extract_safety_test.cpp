// Extraction into hostile trees: links planted at every level, things in
// the way of folders and files, folders the user may not write, the
// archive's own files among the entries, full file systems, damaged data
// and signals at any moment. In every case nothing outside the target
// changes, no existing file is lost, no partial file is left under a real
// name, and a run that left out a selected entry fails.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "archive/FileFinisher.h"
#include "platform/FolderAt.h"
#include "support.h"

using namespace e2e;

namespace {

constexpr uid_t kNobody = 65534;

std::string text(const fs::path& path) {
    auto bytes = readFile(path);
    return std::string(bytes.begin(), bytes.end());
}

// Short texts as they are, longer ones as their size and a hash.
std::string shortened(const std::string& bytes) {
    if (bytes.size() <= 64) return bytes;
    return std::to_string(bytes.size()) + " bytes #" + std::to_string(std::hash<std::string>{}(bytes));
}

// Every path below root, links and folders included (links not followed):
// "d" for a folder, "->" and the link text for a link, "=" and the bytes
// (shortened) for a file.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> seen;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); it != fs::recursive_directory_iterator(); ++it) {
        std::string rel = it->path().lexically_relative(root).string();
        fs::file_status status = it->symlink_status();
        if (fs::is_symlink(status))
            seen[rel] = "->" + fs::read_symlink(it->path()).string();
        else if (fs::is_directory(status))
            seen[rel] = "d";
        else
            seen[rel] = "=" + shortened(text(it->path()));
    }
    return seen;
}

// Temporary files left anywhere below root.
std::vector<std::string> temporaryFiles(const fs::path& root) {
    std::vector<std::string> found;
    for (const auto& [path, what] : snapshot(root))
        if (path.find(".part") != std::string::npos || path.find(".kyt") != std::string::npos) found.push_back(path);
    return found;
}

bool runningAsRoot() { return geteuid() == 0; }

// Runs kyt as a user without rights when running as root (root would pass
// every permission check); otherwise as the current user.
RunResult runWithoutRights(const fs::path& cwd, std::vector<std::string> args, const std::string& input) {
    if (!runningAsRoot()) return run(cwd, args, input);
    args.insert(args.begin(), {"--reuid=65534", "--regid=65534", "--clear-groups", KYT_BINARY});
    return run(cwd, args, input, 60000, "/usr/bin/setpriv");
}

void chownTree(const fs::path& root, uid_t user) {
    if (!runningAsRoot()) return;
    ASSERT_EQ(lchown(root.c_str(), user, user), 0);
    for (const auto& e : fs::recursive_directory_iterator(root)) ASSERT_EQ(lchown(e.path().c_str(), user, user), 0);
}

// The source tree of the archive r.KYT: three files at three depths.
const std::map<std::string, std::string> kEntries = {
    {"data/f.txt", "new f"}, {"data/sub/g.txt", "new g"}, {"data/sub/deep/h.txt", "new h"}};

void makeArchive(const TempDir& d) {
    for (const auto& [name, content] : kEntries) writeFile(d / "src" / name, content);
    RunResult c = run(d / "src", {"c", "../r", "data", "-y"});
    ASSERT_EQ(c.status, 0) << c.output;
}

#define EXPECT_RUN(result, expectedStatus) EXPECT_EQ((result).status, expectedStatus) << (result).output

// One hostile tree: what is planted in the target t (and in elsewhere, the
// place links lead to), how kyt is run, and what t holds afterwards.
struct HostileCase {
    const char* label;
    std::function<void(const fs::path& d)> plant;
    std::vector<std::string> options;
    const char* input;
    int status;
    // Paths below t and what they hold afterwards (as snapshot() says);
    // every other path below t must not exist.
    std::map<std::string, std::string> after;
    bool withoutRights = false;
};

void link(const std::string& to, const fs::path& at) {
    fs::create_directories(at.parent_path());
    fs::create_symlink(to, at);
}

const std::vector<HostileCase>& hostileCases() {
    static const std::vector<HostileCase> cases = {
        {"link as the first folder", [](const fs::path& d) { link("../elsewhere", d / "t/data"); }, {"-y"}, "", 1,
         {{"data", "->../elsewhere"}}},
        {"link as a middle folder", [](const fs::path& d) { link("../../elsewhere", d / "t/data/sub"); }, {"-y"}, "",
         1, {{"data", "d"}, {"data/f.txt", "=new f"}, {"data/sub", "->../../elsewhere"}}},
        {"link as the last folder", [](const fs::path& d) { link("../../../elsewhere", d / "t/data/sub/deep"); },
         {"-y"}, "", 1,
         {{"data", "d"},
          {"data/f.txt", "=new f"},
          {"data/sub", "d"},
          {"data/sub/g.txt", "=new g"},
          {"data/sub/deep", "->../../../elsewhere"}}},
        {"dangling link as a folder", [](const fs::path& d) { link("../../elsewhere/none", d / "t/data/sub"); },
         {"-y"}, "", 1, {{"data", "d"}, {"data/f.txt", "=new f"}, {"data/sub", "->../../elsewhere/none"}}},
        {"file in place of a folder", [](const fs::path& d) { writeFile(d / "t/data/sub", std::string("old")); },
         {"-y"}, "", 1, {{"data", "d"}, {"data/f.txt", "=new f"}, {"data/sub", "=old"}}},
        {"link at the file name with -y", [](const fs::path& d) { link("../../elsewhere/victim", d / "t/data/f.txt"); },
         {"-y", "data/f.txt"}, "", 0, {{"data", "d"}, {"data/f.txt", "=new f"}}},
        {"link at the file name answered y",
         [](const fs::path& d) { link("../../elsewhere/victim", d / "t/data/f.txt"); }, {"data/f.txt"}, "y", 0,
         {{"data", "d"}, {"data/f.txt", "=new f"}}},
        {"link at the file name answered n",
         [](const fs::path& d) { link("../../elsewhere/victim", d / "t/data/f.txt"); }, {"data/f.txt"}, "n", 0,
         {{"data", "d"}, {"data/f.txt", "->../../elsewhere/victim"}}},
        {"link at the file name, input ended",
         [](const fs::path& d) { link("../../elsewhere/victim", d / "t/data/f.txt"); }, {"data/f.txt"}, "", 1,
         {{"data", "d"}, {"data/f.txt", "->../../elsewhere/victim"}}},
        {"dangling link at the file name", [](const fs::path& d) { link("../../elsewhere/new", d / "t/data/f.txt"); },
         {"-y", "data/f.txt"}, "", 0, {{"data", "d"}, {"data/f.txt", "=new f"}}},
        {"link to a folder at the file name", [](const fs::path& d) { link("../../elsewhere", d / "t/data/f.txt"); },
         {"-y", "data/f.txt"}, "", 0, {{"data", "d"}, {"data/f.txt", "=new f"}}},
        {"folder at the file name", [](const fs::path& d) { writeFile(d / "t/data/f.txt/in", std::string("old")); },
         {"-y", "data/f.txt"}, "", 1, {{"data", "d"}, {"data/f.txt", "d"}, {"data/f.txt/in", "=old"}}},
        {"hard link to the archive at the file name",
         [](const fs::path& d) {
             fs::create_directories(d / "t/data");
             fs::create_hard_link(d / "r.KYT", d / "t/data/f.txt");
         },
         {"-y", "data/f.txt"}, "", 1, {{"data", "d"}, {"data/f.txt", "=archive"}}},
        {"read-only file replaced after a yes",
         [](const fs::path& d) {
             writeFile(d / "t/data/f.txt", std::string("old"));
             setReadOnly(d / "t/data/f.txt", true);
         },
         {"data/f.txt"}, "y", 0, {{"data", "d"}, {"data/f.txt", "=new f"}}},
        {"renamed to a path through a link",
         [](const fs::path& d) {
             writeFile(d / "t/data/f.txt", std::string("old"));
             link("../../elsewhere", d / "t/data/lnk");
         },
         {"data/f.txt"}, "rt/data/lnk/x.txt\n", 1,
         {{"data", "d"}, {"data/f.txt", "=old"}, {"data/lnk", "->../../elsewhere"}}},
        {"target folder given as a link",
         [](const fs::path& d) {
             fs::remove(d / "t");
             fs::create_directories(d / "real");
             fs::create_directory_symlink("real", d / "t");
         },
         {"-y"}, "", 0,
         {{"data", "d"},
          {"data/f.txt", "=new f"},
          {"data/sub", "d"},
          {"data/sub/g.txt", "=new g"},
          {"data/sub/deep", "d"},
          {"data/sub/deep/h.txt", "=new h"}}},
        {"folder without write permission",
         [](const fs::path& d) {
             writeFile(d / "t/data/f.txt", std::string("old"));
             chownTree(d / "t", kNobody);
             fs::permissions(d / "t/data", fs::perms::owner_read | fs::perms::owner_exec);
         },
         {"-y"}, "", 1, {{"data", "d"}, {"data/f.txt", "=old"}}, true},
        {"deeper folder of another owner",
         [](const fs::path& d) {
             writeFile(d / "t/data/sub/g.txt", std::string("old"));
             chownTree(d / "t", kNobody);
             if (runningAsRoot()) {
                 ASSERT_EQ(lchown((d / "t/data/sub").c_str(), 0, 0), 0);
             }
             fs::permissions(d / "t/data/sub", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                   fs::perms::others_read | fs::perms::others_exec);
             if (!runningAsRoot()) fs::permissions(d / "t/data/sub", fs::perms::owner_write, fs::perm_options::remove);
         },
         {"-y"}, "", 1, {{"data", "d"}, {"data/f.txt", "=new f"}, {"data/sub", "d"}, {"data/sub/g.txt", "=old"}},
         true},
    };
    return cases;
}

TEST(HostileTree, NothingOutsideTheTargetAndNoFileLost) {
    int tried = 0;
    for (const HostileCase& c : hostileCases()) {
        SCOPED_TRACE(c.label);
        TempDir d;
        makeArchive(d);
        const std::string archive = text(d / "r.KYT");
        writeFile(d / "elsewhere" / "victim", std::string("victim"));
        fs::create_directories(d / "t");
        c.plant(d.path());
        const auto outside = snapshot(d / "elsewhere");

        std::vector<std::string> args = {"x", "r", "-tt"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        RunResult r = c.withoutRights ? runWithoutRights(d.path(), args, c.input) : run(d.path(), args, c.input);
        EXPECT_RUN(r, c.status);
        if (c.status != 0) {
            EXPECT_NE(r.output.find("Skipped"), std::string::npos) << r.output;
        }

        EXPECT_EQ(snapshot(d / "elsewhere"), outside);
        EXPECT_TRUE(text(d / "r.KYT") == archive);
        auto expected = c.after;
        const std::string archiveEntry = "=" + shortened(archive);
        for (auto& [path, what] : expected)
            if (what == "=archive") what = archiveEntry;
        EXPECT_EQ(snapshot(d / "t"), expected);
        EXPECT_EQ(temporaryFiles(d.path()), std::vector<std::string>{});
        ++tried;
    }
    EXPECT_EQ(tried, static_cast<int>(hostileCases().size()));
}

// An entry whose name is the archive, or one of its volume files, is never
// written over it.
TEST(HostileTree, TheArchiveAndItsVolumesAreNeverReplaced) {
    TempDir d;
    writeFile(d / "gen" / "self.KYT", std::string("an entry named like the archive"));
    writeFile(d / "gen" / "v.001", std::string("an entry named like a volume"));
    writeFile(d / "gen" / "big.bin", randomBytes(150000, 3));
    ASSERT_EQ(run(d.path(), {"c", "self", "gen/self.KYT"}).status, 0);
    ASSERT_EQ(run(d.path(), {"c", "v", "gen/v.001", "gen/big.bin", "-u64", "-y"}).status, 0);
    ASSERT_TRUE(fs::exists(d / "v.001"));
    const auto before = snapshot(d.path());

    RunResult self = run(d.path(), {"x", "self", "-y"});
    EXPECT_RUN(self, 1);
    EXPECT_NE(self.output.find("Skipped self.KYT"), std::string::npos) << self.output;
    RunResult volumes = run(d.path(), {"x", "v", "-y"});
    EXPECT_RUN(volumes, 1);
    EXPECT_NE(volumes.output.find("Skipped v.001"), std::string::npos) << volumes.output;
    auto after = snapshot(d.path());
    EXPECT_EQ(after.erase("big.bin"), 1u);
    EXPECT_EQ(after, before);
    EXPECT_TRUE(readFile(d / "big.bin") == readFile(d / "gen" / "big.bin"));
}

// Selected entries left out fail the run and are named; a "no" the user
// typed does not; a pattern matching no entry is named and fails every
// reading command that takes patterns.
TEST(HostileTree, EntriesLeftOutAndPatternsMatchingNothing) {
    TempDir d;
    makeArchive(d);
    writeFile(d / "data/f.txt", std::string("old"));
    RunResult typedNo = run(d.path(), {"x", "r"}, "n");
    EXPECT_RUN(typedNo, 0);
    EXPECT_EQ(text(d / "data/f.txt"), "old");
    RunResult ended = run(d.path(), {"x", "r"});
    EXPECT_RUN(ended, 1);
    EXPECT_NE(ended.output.find("Skipped data/f.txt"), std::string::npos) << ended.output;
    EXPECT_EQ(text(d / "data/f.txt"), "old");

    for (const char* command : {"x", "l", "v"}) {
        SCOPED_TRACE(command);
        RunResult r = run(d.path(), {command, "r", "-tout", "-y", "*.txt", "nosuch.txt"});
        EXPECT_RUN(r, 1);
        EXPECT_NE(r.output.find("nosuch.txt"), std::string::npos) << r.output;
        EXPECT_RUN(run(d.path(), {command, "r", "-tout", "-y", "*.txt"}), 0);
    }
}

// A small file system of its own (root only), unmounted on leaving.
class SmallFileSystem {
public:
    SmallFileSystem(const fs::path& at, const std::string& options) : where(at) {
        fs::create_directories(at);
        mounted = runningAsRoot() && mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()) == 0;
    }
    ~SmallFileSystem() {
        if (mounted) umount2(where.c_str(), MNT_DETACH);
    }
    bool mounted = false;

private:
    fs::path where;
};

// Writes that fail part way (no space, no inode, a file-size limit) stop or
// skip with status 1; files already there keep their bytes and no partial
// file is left under a real name.
TEST(WriteFailure, FullDiskNoInodeAndFileSizeLimit) {
    TempDir d;
    writeFile(d / "src/data/a.txt", std::string("new a"));
    writeFile(d / "src/data/big.bin", randomBytes(300000, 5));
    writeFile(d / "src/data/z.txt", std::string("new z"));
    ASSERT_EQ(run(d / "src", {"c", "../r", "data", "-y"}).status, 0);
    // Each file is the old one or the new one whole.
    const std::map<std::string, std::string> oldFiles = {{"data/a.txt", "old a"}, {"data/big.bin", "old big"}};
    auto plantOld = [&](const fs::path& t) {
        for (const auto& [name, bytes] : oldFiles) writeFile(t / name, bytes);
    };
    auto expectNothingLost = [&](const fs::path& t, const RunResult& r) {
        EXPECT_RUN(r, 1);
        for (const std::string& name : listFiles(t)) {
            std::string now = text(t / name);
            auto old = oldFiles.find(name);
            bool kept = old != oldFiles.end() && now == old->second;
            EXPECT_TRUE(kept || now == text(d / "src" / name)) << name << " holds " << now.size() << " bytes\n"
                                                               << r.output;
        }
        for (const auto& [name, bytes] : oldFiles) EXPECT_TRUE(fs::exists(t / name)) << name;
        EXPECT_EQ(temporaryFiles(t), std::vector<std::string>{});
    };

    {
        SCOPED_TRACE("file-size limit");
        fs::path t = d / "limited";
        plantOld(t);
        std::vector<std::string> args = {"--fsize=100000", KYT_BINARY, "x", "r", "-tlimited", "-y"};
        RunResult r = run(d.path(), args, "", 60000, "/usr/bin/prlimit");
        expectNothingLost(t, r);
        EXPECT_EQ(text(t / "data/big.bin"), "old big");
    }
    if (!runningAsRoot()) GTEST_SKIP() << "small file systems need root";
    struct Limit {
        const char* label;
        const char* options;
    };
    for (const Limit& l : {Limit{"no space", "size=128k"}, Limit{"no inode", "size=4m,nr_inodes=4"}}) {
        SCOPED_TRACE(l.label);
        fs::path t = d / "small";
        SmallFileSystem small(t, l.options);
        if (!small.mounted) GTEST_SKIP() << "cannot mount a tmpfs here";
        plantOld(t);
        RunResult r = run(d.path(), {"x", "r", "-tsmall", "-y"});
        expectNothingLost(t, r);
    }
}

// A damaged block stops extraction before anything of it reaches a real
// name; -ic goes on and moves the files into place, and the run still fails.
TEST(WriteFailure, ChecksumMismatchKeepsTheOldFilesUnlessIgnored) {
    TempDir d;
    // One file over two blocks: the damage is found after its first part.
    writeFile(d / "src/data/only.bin", randomBytes(1600000, 8));
    ASSERT_EQ(run(d / "src", {"c", "../r", "data", "-y", "-b1"}).status, 0);
    auto bytes = readFile(d / "r.KYT");
    bytes[bytes.size() - 6] ^= 0x10;   // the last block's data checksum
    writeFile(d / "r.KYT", bytes);
    writeFile(d / "data/only.bin", std::string("old"));
    EXPECT_RUN(run(d.path(), {"x", "r", "-y"}), 1);
    EXPECT_TRUE(text(d / "data/only.bin") == "old") << fs::file_size(d / "data/only.bin") << " bytes";
    EXPECT_RUN(run(d.path(), {"x", "r", "-y", "-ic"}), 1);
    EXPECT_TRUE(readFile(d / "data/only.bin") == readFile(d / "src/data/only.bin"));
    EXPECT_EQ(temporaryFiles(d.path()), std::vector<std::string>{});
}

// Starts kyt and sends it signal after delayMs; the exit status, -1 when
// the signal ended it without its handler.
int runSignalledAfter(const fs::path& cwd, const std::vector<std::string>& args, int signal, int delayMs) {
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        dup2(null, 2);
        if (chdir(cwd.c_str()) != 0) _exit(127);
        std::vector<char*> argv = {const_cast<char*>(KYT_BINARY)};
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execv(KYT_BINARY, argv.data());
        _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    kill(pid, signal);
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A signal at any moment of an extraction over existing files leaves each
// file either as it was or complete, and no temporary file behind.
TEST(Interrupted, EveryFileOldOrCompleteAndNoTemporaryLeft) {
    TempDir d;
    copyCorpus(d / "src" / "data");
    ASSERT_EQ(run(d / "src", {"c", "../r", "data", "-y", "-b1"}).status, 0);
    std::map<std::string, std::vector<uint8_t>> fresh;
    for (const std::string& name : listFiles(d / "src")) fresh[name] = readFile(d / "src" / name);
    const std::vector<uint8_t> old = {'o', 'l', 'd'};
    int tried = 0, midway = 0;
    // SIGKILL runs no handler: the files are still old or complete, though a
    // named temporary file may stay.
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGKILL}) {
        for (int delay : {0, 3, 8, 15, 25, 40, 60, 90}) {
            SCOPED_TRACE(std::to_string(signal) + " after " + std::to_string(delay) + " ms");
            fs::path t = d / "t";
            fs::remove_all(t);
            int k = 0;
            for (const auto& [name, bytes] : fresh)
                if (k++ % 2 == 0) writeFile(t / name, old);
            int status = runSignalledAfter(d.path(), {"x", "r", "-tt", "-y"}, signal, delay);
            EXPECT_TRUE(status == 255 || status == 0 || status == -1) << status;
            bool handled = signal != SIGKILL;
            int done = 0;
            for (const auto& [name, bytes] : fresh) {
                if (!fs::exists(t / name)) continue;
                auto now = readFile(t / name);
                EXPECT_TRUE(now == bytes || now == old) << name << " holds " << now.size() << " bytes";
                done += now == bytes;
            }
            // -1: the signal came before the handlers were installed, so
            // before anything was written.
            if (status == -1 && handled) {
                EXPECT_EQ(done, 0);
            }
            if (status != 0 && done > 0 && done < static_cast<int>(fresh.size())) ++midway;
            if (handled) {
                EXPECT_EQ(temporaryFiles(t), std::vector<std::string>{});
            }
            ++tried;
        }
    }
    EXPECT_EQ(tried, 32);
    // How many runs were stopped with part of the files in place.
    RecordProperty("interruptedMidway", midway);
}

// The file threads name files side by side. When one finds its name taken,
// every file before it is named and none after it keeps a name, not even
// one named ahead of it. Rounds, since which files are named ahead of the
// failing one differs from run to run.
TEST(FileThreads, ANameTakenLeavesNoLaterFileNamed) {
    using KYTArchiver::FileFinisher;
    constexpr uint32_t Files = 300, Taken = 100;
    const std::string bytes = "bytes of a file";
    auto nameOf = [](uint32_t i) {
        char name[16];
        std::snprintf(name, sizeof name, "f%04u", i);
        return std::string(name);
    };
    for (int round = 0; round < 20; ++round) {
        TempDir d;
        writeFile(d / "out" / nameOf(Taken), std::string("there before"));
        const int folder = ::open((d / "out").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(folder, 0);
        platform::UnnamedFileNamer namer;
        std::vector<FileFinisher::Outcome> outcomes;
        {
            FileFinisher finisher(8, 1024, size_t{1} << 20, namer);
            for (uint32_t i = 0; i < Files; ++i) {
                FileFinisher::File file;
                file.folder = folder;
                file.name = nameOf(i);
                file.data = reinterpret_cast<const uint8_t*>(bytes.data());
                file.size = static_cast<uint32_t>(bytes.size());
                file.time = (40u << 25) | (1u << 21) | (1u << 16);  // 1 January 2020
                file.entry = i;
                ASSERT_TRUE(finisher.hasRoomFor(file.size));
                finisher.hand(file);
            }
            finisher.settleAll([&](const FileFinisher::File& file) { outcomes.push_back(file.outcome); });
        }
        ::close(folder);
        ASSERT_EQ(outcomes.size(), Files);
        for (uint32_t i = 0; i < Files; ++i) {
            const FileFinisher::Outcome expected = i < Taken    ? FileFinisher::Outcome::Named
                                                   : i == Taken ? FileFinisher::Outcome::NameTaken
                                                                : FileFinisher::Outcome::Dropped;
            ASSERT_EQ(static_cast<int>(outcomes[i]), static_cast<int>(expected)) << "round " << round << ", file " << i;
        }
        std::map<std::string, std::string> expected;
        for (uint32_t i = 0; i < Taken; ++i) expected[nameOf(i)] = "=" + bytes;
        expected[nameOf(Taken)] = "=there before";
        ASSERT_EQ(snapshot(d / "out"), expected) << "round " << round;
    }
}

}  // namespace
