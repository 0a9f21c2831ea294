// File requests in a hostile local environment, on the real things: FIFOs whose reader never
// reads or that have no reader, devices, paths swapped for a device while requests run, links
// inside a project folder that point out of it, a 2 GiB file of one line, and a tree deeper
// than the descriptor limit. No call may block, act on another file than the one it checked, or
// leave the folder the approval named.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/file.h"
#include "base/os_error.h"
#include "desktop_files/file_requests.h"
#include "local_files/generated_attachments.h"
#include "local_files/local_files.h"
#include "unit/desktop_files/desktop_files_fixture.h"
#include "unit/support/open_watch.h"
#include "unit/support/resolutions.h"
#include "unit/support/test_files.h"
#include "update/update_safety.h"

namespace {

namespace fs = std::filesystem;
using base::Resolution;
using desktop_files::EngineServices;
using nlohmann::json;
using test_support::error;
using test_support::read_file;
using test_support::run_request;
using test_support::TemporaryFolder;
using test_support::write_file;

// More than a pipe holds, so a blocking write to a FIFO whose reader never reads would never end.
const std::string large_content(1 << 20, 'x');

// A FIFO at `path` with a reader that never reads, held open for the test's life.
class StalledFifo {
public:
    explicit StalledFifo(const std::string& path) {
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
        m_reader.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
        EXPECT_TRUE(m_reader.valid());
    }

private:
    base::UniqueFd m_reader;
};

class HostileTargets : public testing::TestWithParam<Resolution> {
protected:
    TemporaryFolder folder;
    update::UpdateGate gate;
    EngineServices services() { return {&gate, GetParam()}; }
};

TEST_P(HostileTargets, WritesToAFifoOrADeviceAnswerAtOnceAndReleaseTheGate) {
    const fs::path root = folder.path() / "root";
    fs::create_directory(root);
    StalledFifo stalled((root / "stalled").string());
    ASSERT_EQ(::mkfifo((root / "no-reader").c_str(), 0600), 0);
    fs::create_symlink("/dev/null", root / "device");

    const struct {
        const char* name;
        bool confined;
        std::string cause;
    } cases[] = {
        {"stalled", false, "not a regular file"},
        {"stalled", true, "not a regular file"},
        {"no-reader", false, "not a regular file"},
        {"no-reader", true, "not a regular file"},
        // Followed only without a root: inside one the link itself is refused.
        {"device", false, "not a regular file"},
        {"device", true, "Too many levels of symbolic links (os error 40)"},
    };
    for (const auto& item : cases) {
        for (const char* type : {"file_write", "file_append"}) {
            SCOPED_TRACE(std::string(item.name) + (item.confined ? " confined " : " ") + type);
            json request = {
                {"type", type}, {"path", (root / item.name).string()}, {"content", large_content}};
            if (item.confined)
                request["allowed_root"] = root.string();
            EXPECT_EQ(run_request(request, services()), error("Open error: " + item.cause));
            EXPECT_EQ(gate.state().active, 0u);
        }
    }
    EXPECT_EQ(gate.begin_installing(), update::InstallAdmission::admitted);
}

TEST_P(HostileTargets, AnInRootLinkToOutsideLeavesTheRootForNoType) {
    const fs::path root = folder.path() / "root";
    const fs::path outside = folder.path() / "outside";
    fs::create_directories(root / "inside");
    fs::create_directories(outside);
    write_file(outside / "victim", "outside\n");
    write_file(root / "inside" / "own", "inside\n");
    fs::create_directory_symlink(outside, root / "link");
    fs::create_directory_symlink("inside", root / "sibling"); // stays in the root
    fs::create_symlink(outside / "victim", root / "file-link");
    fs::create_directory_symlink("../outside", root / "up"); // climbs out by its own ".."

    const auto request = [&](const char* type, const fs::path& path) {
        return run_request(
            {{"type", type}, {"path", path.string()}, {"allowed_root", root.string()}}, services());
    };
    const json escaped = error("Metadata error: Invalid cross-device link (os error 18)");
    for (const fs::path& path :
         {root / "link" / "victim", root / "file-link", root / "up" / "victim"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(request("file_read", path), escaped);
        EXPECT_EQ(request("file_stat", path), escaped);
    }
    EXPECT_EQ(request("file_remove", root / "link" / "victim"),
              error("Remove error: Invalid cross-device link (os error 18)"));
    EXPECT_EQ(request("file_list", root / "link"),
              error("ReadDir error: Invalid cross-device link (os error 18)"));
    EXPECT_EQ(read_file(outside / "victim"), "outside\n");

    // Links that stay inside are followed, as stat, read and list follow them.
    EXPECT_EQ(request("file_read", root / "sibling" / "own")["content"], "inside\n");
    EXPECT_EQ(
        request("file_stat", root / "sibling" / "own"),
        (json{{"kind", "file"}, {"path", (root / "sibling" / "own").string()}, {"sizeBytes", 7}}));
    EXPECT_EQ(request("file_list", root / "sibling"), (json{{{"name", "own"}}}));
    EXPECT_EQ(request("file_stat", root / "missing"),
              (json{{"kind", "missing"}, {"path", (root / "missing").string()}}));
    // A link inside the root is removed itself, never what it points to.
    EXPECT_EQ(request("file_remove", root / "file-link"), (json{{"ok", true}}));
    EXPECT_FALSE(fs::exists(fs::symlink_status(root / "file-link")));
    EXPECT_EQ(request("file_remove", root / "sibling" / "own"), (json{{"ok", true}}));
    EXPECT_FALSE(fs::exists(root / "inside" / "own"));
    EXPECT_EQ(read_file(outside / "victim"), "outside\n");

    // A path outside the root is used as it stands.
    EXPECT_EQ(request("file_read", outside / "victim")["content"], "outside\n");
}

// A path that begins with the project folder and climbs back out by a ".." is refused for every
// type, as a write refuses it: what the approver read as a file inside is never what is acted
// on. "." and repeated slashes stay inside; a path that does not begin with the folder, the
// folder itself among them, is used as it stands.
TEST_P(HostileTargets, ADotDotAfterTheRootIsRefusedForEveryType) {
    const fs::path root = folder.path() / "root";
    const fs::path outside = folder.path() / "outside";
    fs::create_directories(root / "a");
    fs::create_directories(root / "d");
    fs::create_directories(outside / "sub");
    write_file(outside / "victim.txt", "outside\n");
    write_file(root / "x", "inside\n");
    write_file(root / "d" / "entry", "");
    fs::create_directory_symlink(outside / "sub", root / "link");

    const auto request = [&](const char* type, const std::string& path) {
        return run_request({{"type", type}, {"path", path}, {"allowed_root", root.string()}},
                           services());
    };
    const std::string r = root.string();
    for (const std::string& path : {r + "/link/../victim.txt", r + "/link/..", r + "/a/../x",
                                    r + "/a/..", r + "/../root/x"}) {
        for (const char* type : {"file_read", "file_stat", "file_list", "file_remove"}) {
            SCOPED_TRACE(path + " " + type);
            EXPECT_EQ(request(type, path),
                      error("Path is outside the allowed project folder: " + path));
        }
    }
    EXPECT_EQ(read_file(outside / "victim.txt"), "outside\n");
    EXPECT_TRUE(fs::is_directory(outside / "sub"));
    EXPECT_EQ(read_file(root / "x"), "inside\n");

    for (const std::string& path : {r + "/./x", r + "//x"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(request("file_read", path)["content"], "inside\n");
        EXPECT_EQ(request("file_stat", path),
                  (json{{"kind", "file"}, {"path", path}, {"sizeBytes", 7}}));
    }
    EXPECT_EQ(request("file_list", r + "/./d"), (json{{{"name", "entry"}}}));
    EXPECT_EQ(request("file_list", r + "//d"), (json{{{"name", "entry"}}}));
    EXPECT_EQ(request("file_stat", r), (json{{"kind", "not_file"}, {"path", r}}));
    // A folder named relative to the working directory is held the same way.
    const std::string relative = fs::relative(root).string();
    const auto relative_request = [&](const std::string& path) {
        return run_request({{"type", "file_read"}, {"path", path}, {"allowed_root", relative}},
                           services());
    };
    EXPECT_EQ(
        relative_request(relative + "/link/../victim.txt"),
        error("Path is outside the allowed project folder: " + relative + "/link/../victim.txt"));
    EXPECT_EQ(relative_request(relative + "/x")["content"], "inside\n");
    EXPECT_EQ(request("file_read", (outside / "sub" / ".." / "victim.txt").string())["content"],
              "outside\n");
    EXPECT_EQ(request("file_remove", r + "//x"), (json{{"ok", true}}));
    EXPECT_EQ(request("file_remove", r + "/./d"), (json{{"ok", true}}));
    EXPECT_FALSE(fs::exists(root / "x"));
    EXPECT_FALSE(fs::exists(root / "d"));
    EXPECT_EQ(read_file(outside / "victim.txt"), "outside\n");
}

// A project folder named relative to the working directory holds whether its paths begin with
// "./" or not: a leading "." names nothing, so ./ROOT/link/../x climbs out of ROOT as
// ROOT/link/../x does, and ./ROOT/link/secret resolves below ROOT, where the link is not followed
// out, instead of being used as it stands.
TEST_P(HostileTargets, ALeadingDotLeavesTheRootNoWayOut) {
    const fs::path root = folder.path() / "root";
    const fs::path outside = folder.path() / "outside";
    fs::create_directories(root);
    fs::create_directories(outside / "sub");
    write_file(outside / "victim.txt", "outside\n");
    write_file(outside / "sub" / "secret", "secret\n");
    write_file(root / "x", "inside\n");
    fs::create_directory_symlink(outside / "sub", root / "link");

    const std::string relative = fs::relative(root).string();
    for (const std::string& allowed : {relative, "./" + relative, relative + "/."}) {
        const auto request = [&](const char* type, const std::string& path) {
            return run_request({{"type", type}, {"path", path}, {"allowed_root", allowed}},
                               services());
        };
        for (const std::string& path :
             {"./" + relative + "/link/../victim.txt", relative + "/link/../victim.txt",
              "./" + relative + "/./link/../victim.txt"}) {
            for (const char* type : {"file_read", "file_stat", "file_list", "file_remove"}) {
                SCOPED_TRACE(path + " " + type + " against " + allowed);
                EXPECT_EQ(request(type, path),
                          error("Path is outside the allowed project folder: " + path));
            }
        }
        const std::string through_link = "./" + relative + "/link/secret";
        SCOPED_TRACE(through_link + " against " + allowed);
        EXPECT_EQ(request("file_read", through_link),
                  error("Metadata error: Invalid cross-device link (os error 18)"));
        EXPECT_EQ(request("file_remove", through_link),
                  error("Remove error: Invalid cross-device link (os error 18)"));
        EXPECT_EQ(request("file_read", "./" + relative + "/x")["content"], "inside\n");
    }
    EXPECT_EQ(read_file(outside / "victim.txt"), "outside\n");
    EXPECT_EQ(read_file(outside / "sub" / "secret"), "secret\n");
    EXPECT_TRUE(fs::is_symlink(root / "link"));
}

// Requests look at their target before they open it: a device, or a FIFO whose reader would see
// a writer come, is refused and never opened, by a read, a write or an append, inside a project
// folder or not.
TEST_P(HostileTargets, RequestsNeverOpenADeviceOrAFifo) {
    const fs::path root = folder.path() / "root";
    fs::create_directory(root);
    if (!test_support::make_device_like(root / "device", "/dev/null"))
        GTEST_SKIP() << "making a device node needs root";
    ASSERT_EQ(::mkfifo((root / "fifo").c_str(), 0600), 0);
    const base::UniqueFd reader(::open((root / "fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader.valid());
    test_support::OpenWatch watch;
    watch.watch(root / "device");
    watch.watch(root / "fifo");

    for (const char* name : {"device", "fifo"}) {
        for (const bool confined : {false, true}) {
            SCOPED_TRACE(std::string(name) + (confined ? " confined" : ""));
            const std::string path = (root / name).string();
            const auto request = [&](json request) {
                request["path"] = path;
                if (confined)
                    request["allowed_root"] = root.string();
                return run_request(request, services());
            };
            EXPECT_EQ(request({{"type", "file_read"}}), error("Selected path is not a file"));
            EXPECT_EQ(request({{"type", "file_read"}, {"range_start", 1}}),
                      error("Selected path is not a file"));
            EXPECT_EQ(request({{"type", "file_stat"}}),
                      (json{{"kind", "not_file"}, {"path", path}}));
            for (const char* type : {"file_write", "file_append"})
                EXPECT_EQ(request({{"type", type}, {"content", "x"}}),
                          error("Open error: not a regular file"));
        }
        EXPECT_EQ(desktop_files::count_file_lines((root / name).string(), 1).error(),
                  "Open error: not a regular file");
    }
    EXPECT_FALSE(watch.opened());
}

INSTANTIATE_TEST_SUITE_P(BothResolutions, HostileTargets, test_support::both_resolutions(),
                         test_support::resolution_name);

TEST(HostileFiles, AttachmentWriteToAFifoAnswersAtOnceAndReleasesTheGate) {
    TemporaryFolder folder;
    update::UpdateGate gate;
    const std::string data_dir = folder.path().string();
    auto written = local_files::write_generated_text_attachment(gate, data_dir, "id", "a.txt", "x");
    ASSERT_TRUE(written) << written.error();
    const fs::path path = folder.path() / "generated-text-attachments" / "id" / "a.txt";
    fs::remove(path);
    StalledFifo stalled(path.string());
    auto refused =
        local_files::write_generated_text_attachment(gate, data_dir, "id", "a.txt", large_content);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Write error: not a regular file");
    EXPECT_EQ(gate.state().active, 0u);

    fs::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); // no reader at all
    EXPECT_EQ(
        local_files::write_generated_text_attachment(gate, data_dir, "id", "a.txt", "x").error(),
        "Write error: not a regular file");
    EXPECT_EQ(local_files::read_generated_text_attachment(data_dir, "id", "a.txt").error(),
              "Selected path is not a file");
}

// The path is swapped, again and again, between a regular file and a device like /dev/zero while
// reads run: each read answers the file's text or an error, and never opens the device (which
// would count lines, or read a line, without end).
TEST(HostileFiles, ReadsOfAPathSwappedForADeviceAnswerTheFileOrAnError) {
    TemporaryFolder folder;
    const fs::path path = folder.path() / "target";
    const fs::path file = folder.path() / "file";
    const fs::path device = folder.path() / "device";
    write_file(file, "one\ntwo\n");
    // A device of our own with /dev/zero's numbers, watched so that any open of it shows; where
    // none can be made, a link to /dev/zero, which others open too, so it is not watched.
    const bool own_device = test_support::make_device_like(device, "/dev/zero");
    if (!own_device)
        fs::create_symlink("/dev/zero", device);
    fs::create_hard_link(file, path);
    test_support::OpenWatch watch;
    if (own_device)
        watch.watch(device);

    std::atomic<bool> stop{false};
    std::thread attacker([&] {
        const fs::path staging = folder.path() / "staging";
        for (bool to_device = true; !stop; to_device = !to_device) {
            std::error_code ignored;
            fs::remove(staging, ignored);
            if (to_device && own_device)
                fs::create_hard_link(device, staging, ignored);
            else if (to_device)
                fs::copy_symlink(device, staging, ignored);
            else
                fs::create_hard_link(file, staging, ignored);
            ::rename(staging.c_str(), path.c_str());
        }
    });
    int answered = 0;
    for (int round = 0; round < 2000; ++round) {
        for (const json& range : {json(nullptr), json(1)}) {
            const json answer = run_request(
                {{"type", "file_read"}, {"path", path.string()}, {"range_start", range}});
            if (answer.contains("error")) {
                EXPECT_TRUE(answer["error"] == "Selected path is not a file" ||
                            answer["error"].get<std::string>().rfind("Open error: ", 0) == 0)
                    << answer;
                continue;
            }
            ++answered;
            EXPECT_EQ(answer["content"], "one\ntwo\n");
            EXPECT_EQ(answer["sizeBytes"], 8);
        }
    }
    stop = true;
    attacker.join();
    EXPECT_GT(answered, 0);
    EXPECT_FALSE(watch.opened());
}

TEST(HostileFiles, PickedFileReadsOnlyTheFileThatWasPicked) {
    TemporaryFolder folder;
    const fs::path picked = folder.path() / "picked.txt";
    write_file(picked, "picked");
    local_files::SelectedLocalFiles grants;
    struct OneFile final : local_files::FileDialogs {
        std::string path;
        std::vector<local_files::ChosenEntry> open_files() override {
            return {local_files::ChosenEntry::path(path)};
        }
        std::optional<local_files::ChosenEntry>
        save_file(const std::string&, const std::optional<std::string>&) override {
            return std::nullopt;
        }
    } dialogs;
    dialogs.path = picked.string();
    ASSERT_TRUE(local_files::pick_local_files(dialogs, grants));
    ASSERT_TRUE(local_files::get_local_file_metadata(picked.string(), grants));

    // Another file renamed over the picked one is not what the user chose.
    write_file(folder.path() / "other", "another file");
    fs::rename(folder.path() / "other", picked);
    for (const auto& answer :
         {local_files::get_local_file_metadata(picked.string(), grants),
          local_files::read_local_file_data(picked.string(), local_files::ReadMode::whole, grants),
          local_files::read_local_file_data(picked.string(), local_files::ReadMode::preview,
                                            grants)}) {
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), "File is no longer available");
    }
    // Picking it again grants the file there now.
    ASSERT_TRUE(local_files::pick_local_files(dialogs, grants));
    EXPECT_TRUE(
        local_files::read_local_file_data(picked.string(), local_files::ReadMode::whole, grants));
}

// Attachments and picked files look at their file before they open it: a device put in place
// of an attachment, or of a picked file right before its whole read opens it, is refused and
// never opened.
TEST(HostileFiles, AttachmentsAndPickedFilesNeverOpenADevice) {
    TemporaryFolder folder;
    const fs::path device = folder.path() / "device";
    if (!test_support::make_device_like(device, "/dev/null"))
        GTEST_SKIP() << "making a device node needs root";
    test_support::OpenWatch watch;
    watch.watch(device);

    update::UpdateGate gate;
    const std::string data_dir = folder.path().string();
    ASSERT_TRUE(local_files::write_generated_text_attachment(gate, data_dir, "id", "a.txt", "x"));
    const fs::path attachment = folder.path() / "generated-text-attachments" / "id" / "a.txt";
    fs::remove(attachment);
    fs::create_hard_link(device, attachment);
    EXPECT_EQ(
        local_files::write_generated_text_attachment(gate, data_dir, "id", "a.txt", "x").error(),
        "Write error: not a regular file");
    EXPECT_EQ(local_files::read_generated_text_attachment(data_dir, "id", "a.txt").error(),
              "Selected path is not a file");

    const fs::path picked = folder.path() / "picked.txt";
    write_file(picked, "picked");
    local_files::SelectedLocalFiles grants;
    const std::string canonical = fs::canonical(picked).string();
    struct stat status {};
    ASSERT_EQ(::stat(canonical.c_str(), &status), 0);
    grants.insert(canonical, {status.st_dev, status.st_ino});
    local_files::set_whole_read_hook([&](const std::string&) {
        fs::create_hard_link(device, folder.path() / "staging");
        fs::rename(folder.path() / "staging", picked);
    });
    const auto whole =
        local_files::read_local_file_data(canonical, local_files::ReadMode::whole, grants);
    local_files::set_whole_read_hook(nullptr);
    EXPECT_EQ(whole.error(), "Read error: " + base::os_error_text(ESTALE));
    EXPECT_EQ(local_files::read_local_file_data(canonical, local_files::ReadMode::preview, grants)
                  .error(),
              "Selected path is not a file");
    EXPECT_FALSE(watch.opened());
}

// A 2 GiB file of one line (sparse: no disk is used) answered 100 bytes from line 1: the line is
// cut after what the answer can hold, and the rest of it is never read.
TEST(HostileFiles, ATruncatedLineIsNotReadToItsEnd) {
    TemporaryFolder folder;
    const fs::path path = folder.path() / "one-line";
    {
        base::UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        ASSERT_TRUE(file.valid());
        ASSERT_EQ(::ftruncate(file.get(), off_t{2} << 30), 0);
        ASSERT_EQ(::pwrite(file.get(), "abc", 3, 0), 3);
    }
    const json answer = run_request({{"type", "file_read"},
                                     {"path", path.string()},
                                     {"range_start", 1},
                                     {"max_result_bytes", 100}});
    ASSERT_FALSE(answer.contains("error")) << answer;
    EXPECT_EQ(answer["content"].get<std::string>(), "abc" + std::string(97, '\0'));
    EXPECT_EQ(answer["truncated"], true);
    EXPECT_EQ(answer["sizeBytes"], std::uint64_t{2} << 30);
}

// A tree 2,000 directories deep is removed under a descriptor limit of 256, while another thread
// keeps opening files: the removal holds a bounded number of descriptors.
TEST(HostileFiles, RemovingATreeDeeperThanTheDescriptorLimitHoldsFewDescriptors) {
    TemporaryFolder folder;
    const fs::path tree = folder.path() / "tree";
    {
        fs::create_directory(tree);
        base::UniqueFd directory(::open(tree.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        for (int depth = 0; depth < 2000; ++depth) {
            ASSERT_EQ(::mkdirat(directory.get(), "d", 0700), 0);
            write_file("/proc/self/fd/" + std::to_string(directory.get()) + "/f", "x");
            directory.reset(::openat(directory.get(), "d", O_PATH | O_DIRECTORY | O_CLOEXEC));
            ASSERT_TRUE(directory.valid());
        }
    }
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    struct rlimit low = saved;
    low.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

    std::atomic<bool> stop{false};
    std::atomic<int> exhausted{0};
    std::thread other([&] {
        while (!stop) {
            base::UniqueFd file(::open("/dev/null", O_RDONLY | O_CLOEXEC));
            if (!file.valid() && (errno == EMFILE || errno == ENFILE))
                ++exhausted;
        }
    });
    const json answer = run_request({{"type", "file_remove"}, {"path", tree.string()}});
    stop = true;
    other.join();
    ::setrlimit(RLIMIT_NOFILE, &saved);

    EXPECT_EQ(answer, (json{{"ok", true}}));
    EXPECT_FALSE(fs::exists(tree));
    EXPECT_EQ(exhausted, 0);
}

// The directory `levels` folders "d" below `top`, each opened without following a link, so
// what is found there is known to lie below `top` by real folders.
base::UniqueFd descend(const fs::path& top, int levels) {
    base::UniqueFd directory(::open(top.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    for (int level = 0; level < levels && directory.valid(); ++level)
        directory.reset(
            ::openat(directory.get(), "d", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return directory;
}

std::string repeated(const std::string& text, int times) {
    std::string joined;
    for (int time = 0; time < times; ++time)
        joined += text;
    return joined;
}

// Where the kernel refuses its beneath-resolution, the walk creates a path 3,000 missing folders
// deep (longer than the kernel resolves in one call) from the folder before each, under a
// descriptor limit of 256. Links at the bottom that climb a thousand folders back up are followed
// while they stay in the root and refused once they climb out of it: nothing lands outside.
TEST(HostileFiles, TheWalkCreatesThousandsOfMissingFoldersConfinedWithFewDescriptors) {
    TemporaryFolder folder;
    const fs::path root = folder.path() / "root";
    const fs::path outside = folder.path() / "outside";
    fs::create_directories(root);
    fs::create_directories(outside);
    constexpr int depth = 3000;
    const std::string deep = root.string() + repeated("/d", depth);
    update::UpdateGate gate;
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    const auto write = [&](const std::string& path) {
        struct rlimit low = saved;
        low.rlim_cur = 256;
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
        const json answer = run_request({{"type", "file_write"},
                                         {"path", path},
                                         {"content", "deep"},
                                         {"allowed_root", root.string()}},
                                        {&gate, Resolution::component_walk});
        ::setrlimit(RLIMIT_NOFILE, &saved);
        return answer;
    };

    ASSERT_EQ(write(deep + "/f"), (json{{"ok", true}}));
    const base::UniqueFd bottom = descend(root, depth);
    ASSERT_TRUE(bottom.valid());
    EXPECT_EQ(read_file("/proc/self/fd/" + std::to_string(bottom.get()) + "/f"), "deep");

    // Back up a thousand folders, still inside: followed, and the missing folder made there.
    ASSERT_EQ(::symlinkat(repeated("../", 1000).c_str(), bottom.get(), "up"), 0);
    EXPECT_EQ(write(deep + "/up/new/f"), (json{{"ok", true}}));
    const base::UniqueFd climbed = descend(root, depth - 1000);
    EXPECT_EQ(read_file("/proc/self/fd/" + std::to_string(climbed.get()) + "/new/f"), "deep");

    // From a thousand folders down, one ".." more than there are folders leaves the root.
    const base::UniqueFd middle = descend(root, 1000);
    ASSERT_EQ(::symlinkat((repeated("../", 1001) + "outside").c_str(), middle.get(), "out"), 0);
    EXPECT_EQ(write(root.string() + repeated("/d", 1000) + "/out/new/f"),
              error("Mkdir error: Invalid cross-device link (os error 18)"));
    EXPECT_EQ(test_support::entry_count(outside), 0u);
    // Removed by the engine, which holds few descriptors too, where the folder's own cleanup
    // might hold one per level.
    EXPECT_EQ(run_request({{"type", "file_remove"}, {"path", (root / "d").string()}}, {&gate}),
              (json{{"ok", true}}));
}

} // namespace
