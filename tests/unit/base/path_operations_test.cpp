#include "base/path_operations.h"

#include <gtest/gtest.h>

namespace {

using base::path::basename;
using base::path::dirname;
using base::path::extname;
using base::path::is_absolute;
using base::path::join;
using base::path::normalize;
using base::path::resolve;

TEST(PathOperations, Normalize) {
    struct Case {
        const char* input;
        const char* expected;
    };
    const Case cases[] = {
        {"", "."},
        {".", "."},
        {"./", "./"},
        {"/", "/"},
        {"//", "/"},
        {"/foo/bar//baz/asdf/quux/..", "/foo/bar/baz/asdf"},
        {"a/./b/", "a/b/"},
        {"a/..", "."},
        {"a/../..", ".."},
        {"../../a/../b", "../../b"},
        {"/../..", "/"},
        {"/a/../../b", "/b"},
        {"a/b/../../../c/", "../c/"},
        {"..foo/.bar", "..foo/.bar"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(normalize(c.input), c.expected) << c.input;
}

TEST(PathOperations, JoinAndResolve) {
    EXPECT_EQ(join({"/foo", "bar", "baz/asdf", "quux", ".."}), "/foo/bar/baz/asdf");
    EXPECT_EQ(join({"a", "", "/b"}), "a/b"); // a later absolute part is only a sub-path
    EXPECT_EQ(join({"", ""}), ".");
    EXPECT_EQ(join({}), ".");
    EXPECT_EQ(join({"a", "../.."}), "..");

    EXPECT_EQ(resolve({"/foo/bar", "./baz"}, "/cwd"), "/foo/bar/baz");
    EXPECT_EQ(resolve({"/foo/bar", "/tmp/file/"}, "/cwd"), "/tmp/file");
    EXPECT_EQ(resolve({"wwwroot", "static_files/png/", "../gif/image.gif"}, "/home/me"),
              "/home/me/wwwroot/static_files/gif/image.gif");
    EXPECT_EQ(resolve({}, "/home/me"), "/home/me");
    EXPECT_EQ(resolve({""}, "/home/me/"), "/home/me");
    EXPECT_EQ(resolve({"../../../.."}, "/home/me"), "/");
}

TEST(PathOperations, Parts) {
    struct Case {
        const char* input;
        const char* directory;
        const char* name;
        const char* extension;
        bool absolute;
    };
    const Case cases[] = {
        {"/a/b/c.txt", "/a/b", "c.txt", ".txt", true},
        {"/a/b/", "/a", "b", "", true},
        {"/a//b", "/a", "b", "", true},
        {"/a", "/", "a", "", true},
        {"/", "/", "", "", true},
        {"//", "/", "", "", true},
        {"", ".", "", "", false},
        {"file", ".", "file", "", false},
        {"dir/file.tar.gz", "dir", "file.tar.gz", ".gz", false},
        {"dir/.profile", "dir", ".profile", "", false},
        {"dir/.profile.sh", "dir", ".profile.sh", ".sh", false},
        {"name.", ".", "name.", ".", false},
        {"..", ".", "..", "", false},
        {"./a.b/", ".", "a.b", ".b", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(dirname(c.input), c.directory) << c.input;
        EXPECT_EQ(basename(c.input), c.name) << c.input;
        EXPECT_EQ(extname(c.input), c.extension) << c.input;
        EXPECT_EQ(is_absolute(c.input), c.absolute) << c.input;
    }
}

TEST(PathOperations, BasenameCutsAMatchingExtensionOnly) {
    EXPECT_EQ(basename("/a/report.txt", ".txt"), "report");
    EXPECT_EQ(basename("/a/report.txt", "txt"), "report.");
    EXPECT_EQ(basename("/a/report.txt", ".md"), "report.txt");
    EXPECT_EQ(basename("/a/.txt", ".txt"), ".txt"); // never cut down to nothing
    EXPECT_EQ(basename("/a/report.txt", ""), "report.txt");
}

} // namespace
