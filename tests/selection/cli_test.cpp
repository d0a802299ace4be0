// Collection through the kyt binary on trees the archive cannot name.
#include <gtest/gtest.h>

#include "e2e/support.h"

using namespace e2e;

namespace {

TEST(CollectionThroughTheBinary, NamesHoldingABackslashAreLeftOut) {
    TempDir d;
    writeFile(d / "src" / "ok.txt", std::string("kept"));
    writeFile(d / "src" / "a\\b.txt", std::string("cannot be named"));
    writeFile(d / "src" / "x\\y" / "in.txt", std::string("below a name with a backslash"));
    writeFile(d / "src" / "x" / "y" / "other.txt", std::string("found once"));
    // Both names are reported and the run fails, but the archive holds the rest.
    const RunResult created = run(d.path(), {"c", "arc", "src"});
    ASSERT_EQ(created.status, 1) << created.output;
    EXPECT_NE(created.output.find("a\\b.txt"), std::string::npos) << created.output;
    EXPECT_NE(created.output.find("x\\y"), std::string::npos) << created.output;
    const RunResult extracted = run(d.path(), {"x", "arc", "-tout", "-y"});
    ASSERT_EQ(extracted.status, 0) << extracted.output;
    EXPECT_EQ(listFiles(d / "out"), (std::vector<std::string>{"src/ok.txt", "src/x/y/other.txt"}));
    EXPECT_EQ(readFile(d / "out" / "src" / "x" / "y" / "other.txt"), readFile(d / "src" / "x" / "y" / "other.txt"));
}

}  // namespace
