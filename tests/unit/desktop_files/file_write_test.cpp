// Writes confined to a project folder, with the kernel's beneath-resolution and with the
// component walk that replaces it where the kernel refuses: the component check of the root and
// its texts, symbolic links inside and outside the root at every step, and writes without a root.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "desktop_files/file_write.h"
#include "desktop_files_fixture.h"
#include "support/resolutions.h"
#include "support/test_files.h"
#include "update/update_safety.h"

namespace {

namespace fs = std::filesystem;
using base::Resolution;
using desktop_files::WriteMode;
using test_support::read_file;
using test_support::TemporaryFolder;
using test_support::write_file;

// Expected texts are compared whole, so both ways of resolving a path have to end in the same
// Linux error: ELOOP (40) for a link in the last position, EXDEV (18) for a path that leaves the
// root.
const std::string symlink_refused = "Too many levels of symbolic links (os error 40)";
const std::string escape_refused = "Invalid cross-device link (os error 18)";

// Each TEST_P body runs once per resolution supplied by both_resolutions(), with identical
// expectations, so a difference between the two shows up as a failure under one parameter. The
// root lies two levels deep, at srv/app, and the folder it must not reach is a sibling of srv, so
// "../../outside" seen from the root lands in it.
class ConfinedWrite : public testing::TestWithParam<Resolution> {
protected:
    // The root has to exist before a write, because a root that cannot be opened is refused rather
    // than created.
    ConfinedWrite() {
        fs::create_directories(m_root);
        fs::create_directories(m_outside);
    }

    // The write's error text, or "" on success.
    std::string write(const std::string& path, std::optional<std::string> root,
                      const std::string& bytes = "data", WriteMode mode = WriteMode::replace) {
        // The resolution comes from the test parameter, so a test calls this helper without naming
        // which way is under test.
        auto written =
            desktop_files::write_desktop_file(path, root, bytes, mode, m_gate, GetParam());
        return written ? "" : written.error();
    }
    // The root is passed with the same spelling that starts the path, so the component check is
    // satisfied and the outcome depends on what lies on disk below the root.
    std::string confined(const std::string& relative, const std::string& bytes = "data") {
        return write(root() + "/" + relative, root(), bytes);
    }

    std::string root() const { return m_root.string(); }
    // Tests compare this count with what they planted there themselves; a higher number means a
    // write escaped.
    std::size_t outside_entries() const { return test_support::entry_count(m_outside); }

    // Members are initialised in declaration order and the two paths below are built from this
    // folder, so it has to stay ahead of them.
    TemporaryFolder m_folder;
    const fs::path m_root = m_folder.path() / "srv" / "app";
    const fs::path m_outside = m_folder.path() / "outside";
    update::UpdateGate m_gate;
};

// Shows that refusals come from the written text of path and root. The error repeats the path
// exactly as the caller spelled it, with its trailing slash or ".." still in place.
TEST_P(ConfinedWrite, PathsAreComparedByComponentsBeforeAnyDiskAccess) {
    const std::string r = root();
    const std::string outside = "Path is outside the allowed project folder: ";
    const std::string absolute = "Zozivud project file mutations require absolute paths";
    // An empty expected text means the write succeeds, since write() answers "" on success.
    struct Case {
        std::string path;
        std::optional<std::string> root;
        std::string expected;
    };
    // The row adding "lication/x" turns .../app into .../application/x, which shares the root's
    // characters but not its last component, so a plain prefix comparison would wrongly accept it.
    // The root itself, with or without a trailing slash, is refused because no component is left
    // to name a file.
    const Case cases[] = {
        {"x", std::string("project"), absolute},
        {"relative/x", r, absolute},
        {"/abs/x", std::string("relative"), absolute},
        {r, r, outside + r},
        {r + "/", r, outside + r + "/"},
        {r + "lication/x", r, outside + r + "lication/x"},
        {r + "/../etc/x", r, outside + r + "/../etc/x"},
        {r + "/a/../../x", r, outside + r + "/a/../../x"},
        // A root written with ".." matches only paths written with the same "..".
        {r + "/../app/x", r + "/../app", ""},
        {r + "/x", r + "/../app", outside + r + "/x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(write(c.path, c.root), c.expected);
    }
    EXPECT_EQ(outside_entries(), 0u);
}

// Placement is literal, and "." names nothing wherever it stands: a path is judged alike however
// it spells it, against a root however that spells it. Relative and absolute never meet.
TEST(PlaceInRoot, DotNamesNothingWhereverItStands) {
    using desktop_files::RootPlacement;
    const auto elsewhere = RootPlacement::elsewhere;
    const auto at_root = RootPlacement::root;
    const auto climbing = RootPlacement::climbing;
    const auto inside = RootPlacement::inside;
    // The field below holds the components left after the root has been matched, without "." and
    // empty pieces. It is filled for inside and stays empty for the other three placements.
    struct Case {
        std::string path;
        std::string root;
        RootPlacement placement;
        std::vector<std::string> below;
    };
    // In the fourth row the path reduces to proj, a, x and the root to proj, leaving a and x. A
    // ".." after the root is climbing even where it would lead back, as in "./proj/../proj/x",
    // while a ".." that begins both path and root is matched like an ordinary name.
    const Case cases[] = {
        {"proj/x", "proj", inside, {"x"}},
        {"./proj/x", "proj", inside, {"x"}},
        {"proj/x", "./proj", inside, {"x"}},
        {".//proj/./a//./x/", "proj/.", inside, {"a", "x"}},
        {"x", ".", inside, {"x"}},
        {"./x", "./", inside, {"x"}},
        {"./proj", "proj", at_root, {}},
        {"proj/.", "./proj/", at_root, {}},
        {".", "./.", at_root, {}},
        // With link pointing outside, following it would name a file beside its target.
        {"./proj/link/../x", "proj", climbing, {}},
        {"proj/link/../x", "./proj", climbing, {}},
        {"./proj/../proj/x", "proj", climbing, {}},
        {"./projx/y", "proj", elsewhere, {}},
        {"../proj/x", "../proj", inside, {"x"}},
        {"proj/x", "../proj", elsewhere, {}},
        // A relative path against an absolute root, and the other way round.
        {"/srv/app/x", "proj", elsewhere, {}},
        {"/srv/app/x", ".", elsewhere, {}},
        {"srv/app/x", "/srv/app", elsewhere, {}},
        {"./srv/app/x", "/", elsewhere, {}},
        {"/srv/app/./x", "/srv/app", inside, {"x"}},
        {"/srv/./app/y/", "/srv/app/", inside, {"y"}},
        {"/srv/app/../x", "/srv/app", climbing, {}},
        {"/srv/app2/x", "/srv/app", elsewhere, {}},
        {"/x", "/", inside, {"x"}},
        {"/.", "/", at_root, {}},
    };
    for (const auto& c : cases) {
        // Several rows share a path and differ in the root, so the trace needs both to identify
        // the failing one.
        SCOPED_TRACE(c.path + " against " + c.root);
        const auto placed = desktop_files::place_in_root(c.path, c.root);
        EXPECT_EQ(placed.placement, c.placement);
        EXPECT_EQ(placed.below, c.below);
    }
}

TEST_P(ConfinedWrite, CreatesDirectoriesAndWritesBelowTheRoot) {
    // Neither src nor src/new exists yet, so the write has to create two levels before it can open
    // the file.
    EXPECT_EQ(confined("src/new/file.txt", "hello"), "");
    EXPECT_EQ(read_file(m_root / "src" / "new" / "file.txt"), "hello");
    EXPECT_EQ(write(root() + "/./x", root()), "");
    EXPECT_TRUE(fs::is_regular_file(m_root / "x"));
    // A trailing slash on the root and repeated slashes in the path change nothing.
    EXPECT_EQ(write(root() + "//y", root() + "/"), "");
    EXPECT_TRUE(fs::is_regular_file(m_root / "y"));

    // The earlier write left "data" in x, so appending gives "datamore". The replace that follows
    // has to truncate: overwriting from the start without it would leave "newamore".
    EXPECT_EQ(write(root() + "/x", root(), "more", WriteMode::append), "");
    EXPECT_EQ(read_file(m_root / "x"), "datamore");
    EXPECT_EQ(write(root() + "/x", root(), "new"), "");
    EXPECT_EQ(read_file(m_root / "x"), "new");
    // Created with 0666 and 0777 before the umask.
    const mode_t mask = umask(0);
    // The mask can be read through umask() only by setting it, so the old value is put back at
    // once. Left at 0, files created later in this process would keep permission bits the user
    // wanted removed.
    umask(mask);
    // With a common mask of 022 the directory must be 0755 and the file 0644; computing from the
    // actual mask keeps the test independent of the user's setting.
    EXPECT_EQ(fs::status(m_root / "src").permissions(), fs::perms(0777 & ~mask));
    EXPECT_EQ(fs::status(m_root / "x").permissions(), fs::perms(0666 & ~mask));
}

// Plants one link of each shape first, then writes through each. Refused writes are checked by
// their error and by the untouched targets, permitted ones by where the bytes arrive.
TEST_P(ConfinedWrite, SymbolicLinksNeverLeadOutOfTheRoot) {
    write_file(m_outside / "target", "outside");
    write_file(m_root / "inside-target", "inside");
    fs::create_symlink(m_outside / "target", m_root / "final-out");
    fs::create_symlink("inside-target", m_root / "final-in");
    fs::create_directory_symlink(m_outside, m_root / "dir-out");
    // A relative target is resolved from the folder holding the link: from srv/app, two steps up
    // reach the temporary folder, and outside lies beneath it.
    fs::create_directory_symlink("../../outside", m_root / "dir-up");
    fs::create_directories(m_root / "a");
    fs::create_directories(m_root / "b");
    // This target contains ".." yet stays in the root, since a/../b is b. It separates refusing an
    // escape from refusing every "..".
    fs::create_directory_symlink("../b", m_root / "a" / "l");
    fs::create_directory_symlink(m_root / "b", m_root / "absolute-in");

    // The final component is never followed, wherever it points.
    EXPECT_EQ(confined("final-out"), "Open error: " + symlink_refused);
    // The target is inside the root, so this refusal comes from the link being last in the path
    // and not from where it points.
    EXPECT_EQ(confined("final-in"), "Open error: " + symlink_refused);
    EXPECT_EQ(read_file(m_outside / "target"), "outside");
    EXPECT_EQ(read_file(m_root / "inside-target"), "inside");

    // A directory link that leaves the root fails every write below it.
    // (the parent chain is checked first, so the fault shows as a Mkdir error).
    EXPECT_EQ(confined("dir-out/x"), "Mkdir error: " + escape_refused);
    // Here the directory "new" is missing too; a mkdir that followed the link would create it in
    // the outside folder, which the count below would reveal.
    EXPECT_EQ(confined("dir-out/new/x"), "Mkdir error: " + escape_refused);
    EXPECT_EQ(confined("dir-up/x"), "Mkdir error: " + escape_refused);
    // An absolute link is refused even when it points inside the root.
    EXPECT_EQ(confined("absolute-in/x"), "Mkdir error: " + escape_refused);
    // The one entry is the target file planted at the start, so neither x nor new was created
    // there.
    EXPECT_EQ(outside_entries(), 1u);

    // A link inside the root to another of its directories is followed.
    EXPECT_EQ(confined("a/l/followed"), "");
    // Directories created through the link belong to its target, so new and deeper appear under b.
    EXPECT_EQ(confined("a/l/new/deeper"), "");
    EXPECT_EQ(read_file(m_root / "b" / "followed"), "data");
    EXPECT_TRUE(fs::is_regular_file(m_root / "b" / "new" / "deeper"));
}

TEST_P(ConfinedWrite, RootMustBeAnOpenableDirectory) {
    fs::create_directory_symlink(m_root, m_folder.path() / "root-link");
    const std::string link = (m_folder.path() / "root-link").string();
    // The root may itself be reached through a link, unlike the last component of a path below it.
    // The root is the caller's choice; confinement starts beneath it.
    EXPECT_EQ(write(link + "/via-link", link), "");
    EXPECT_TRUE(fs::is_regular_file(m_root / "via-link"));

    // A missing root is reported and not created, in contrast to missing directories below a root.
    const std::string missing = (m_folder.path() / "missing").string();
    EXPECT_EQ(write(missing + "/x", missing),
              "Allowed root error: could not open project folder '" + missing +
                  "': No such file or directory (os error 2)");
    write_file(m_folder.path() / "plain", "");
    // A plain file in the root's place gives ENOTDIR (20), a different cause behind the same
    // prefix as the missing root's ENOENT (2).
    const std::string plain = (m_folder.path() / "plain").string();
    EXPECT_EQ(write(plain + "/x", plain), "Allowed root error: could not open project folder '" +
                                              plain + "': Not a directory (os error 20)");
}

TEST_P(ConfinedWrite, FaultsOnTheWayAreReportedNotHung) {
    write_file(m_root / "file", "");
    // A plain file used as a parent fails in the directory step, whether it is the direct parent
    // or one level further up, so both paths must give the same text.
    EXPECT_EQ(confined("file/x"), "Mkdir error: Not a directory (os error 20)");
    EXPECT_EQ(confined("file/deeper/x"), "Mkdir error: Not a directory (os error 20)");
    fs::create_directories(m_root / "dir");
    // The parent chain is fine here and the last component is the fault, hence an Open error with
    // EISDIR (21).
    EXPECT_EQ(confined("dir"), "Open error: Is a directory (os error 21)");
    // A FIFO without a reader must not hold the request (and the update gate) forever; it is
    // refused without being opened.
    ASSERT_EQ(mkfifo((m_root / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(confined("fifo"), "Open error: not a regular file");
}

TEST_P(ConfinedWrite, NulBytesNeverReachTheSystem) {
    // Built by count and character, because a string made from the literal "\0" would end at its
    // first byte and be empty.
    const std::string nul(1, '\0');
    const std::string cause = "file name contained an unexpected NUL byte";
    // The prefix tells where the NUL stood: in the last component it is an Open error, in a parent
    // a Mkdir error, in the root an Allowed root error.
    EXPECT_EQ(write(root() + "/x" + nul + "y", root()), "Open error: " + cause);
    EXPECT_EQ(write(root() + "/d" + nul + "/x", root()), "Mkdir error: " + cause);
    EXPECT_EQ(write(root() + nul + "/x", root() + nul),
              "Allowed root error: could not open project folder '" + root() + nul + "': " + cause);
    // A path cut at its NUL by a C call would have created x or d here, so an empty root shows
    // that the check came before the disk was touched.
    EXPECT_EQ(test_support::entry_count(m_root), 0u);
}

// Without an instantiation the TEST_P bodies above would not run; the second helper supplies the
// readable suffix of each test name.
INSTANTIATE_TEST_SUITE_P(Resolutions, ConfinedWrite, test_support::both_resolutions(),
                         test_support::resolution_name);

TEST(UnconfinedWrite, BlankRootsWriteStraightToThePathFollowingLinks) {
    TemporaryFolder folder;
    write_file(folder / "target", "old");
    std::filesystem::create_symlink(folder / "target", folder.path() / "link");
    update::UpdateGate gate;
    const auto write = [&gate](const std::string& path, std::optional<std::string> root) {
        auto written =
            desktop_files::write_desktop_file(path, root, "new", WriteMode::replace, gate);
        return written ? "" : written.error();
    };
    // No root, an empty one and one of white space alone count as the same thing. The last value
    // includes a no-break space and an ideographic space, so trimming ASCII blanks would not be
    // enough.
    for (const std::optional<std::string>& root :
         {std::optional<std::string>(), std::optional<std::string>(""),
          std::optional<std::string>(" \t\u00A0\u3000")}) {
        EXPECT_EQ(write(folder / "link", root), "");
        EXPECT_EQ(read_file(folder.path() / "target"), "new");
        // Restoring the old content makes the next round prove its own write instead of passing on
        // what the previous round left.
        write_file(folder / "target", "old");
    }
    EXPECT_EQ(write(folder / "a//b/c", std::nullopt), "");
    EXPECT_EQ(read_file(folder.path() / "a" / "b" / "c"), "new");
    // The cause differs from the confined case: creating a directory where a plain file stands
    // gives EEXIST (17) here, and ENOTDIR (20) below a root.
    EXPECT_EQ(write(folder / "target/x", std::nullopt), "Mkdir error: File exists (os error 17)");
    ASSERT_EQ(mkfifo((folder / "fifo").c_str(), 0600), 0);
    // The check for a regular file also holds without a root, so a FIFO cannot block this way of
    // writing either.
    EXPECT_EQ(write(folder / "fifo", std::nullopt), "Open error: not a regular file");
    const std::string nul(1, '\0');
    EXPECT_EQ(write(folder / "x" + nul, std::nullopt),
              "Open error: file name contained an unexpected NUL byte");
    EXPECT_EQ(write(folder / "d" + nul + "/x", std::nullopt),
              "Mkdir error: file name contained an unexpected NUL byte");
}

TEST(UnconfinedWrite, DescriptorsAreNotLeftOpen) {
    TemporaryFolder folder;
    update::UpdateGate gate;
    // Linux lists a process's open descriptors in this folder. Reading the folder takes a
    // descriptor as well, but equally in both counts, so the comparison stands.
    const auto count_descriptors = [] { return test_support::entry_count("/proc/self/fd"); };
    const std::size_t before = count_descriptors();
    const std::string root = folder.path().string();
    // Each resolution gets one success and one failure. In the second call c is already a plain
    // file, so d below it fails partway, where a descriptor held for the walk could be forgotten.
    for (const auto resolution : {Resolution::automatic, Resolution::component_walk}) {
        ASSERT_TRUE(desktop_files::write_desktop_file(root + "/a/b/c", root, "x", WriteMode::append,
                                                      gate, resolution));
        ASSERT_FALSE(desktop_files::write_desktop_file(root + "/a/b/c/d", root, "x",
                                                       WriteMode::append, gate, resolution));
    }
    EXPECT_EQ(count_descriptors(), before);
}

} // namespace
