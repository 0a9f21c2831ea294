/*
 * Checks how generated text attachments are written, read and removed below a data directory, with
 * a temporary folder for each test. The id and file name given by the caller are first cleaned
 * into single path segments, which then name a folder and a file under generated-text-attachments.
 * Writes and removals go through an update gate that refuses them during an installation and must
 * be idle again afterwards, while reads do without it. Successful calls answer JSON text, and
 * error strings are compared word for word, with a prefix that tells which step failed.
 */
#include "local_files/generated_attachments.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "local_files_fixture.h"

namespace {

namespace fs = std::filesystem;
using local_files::sanitize_generated_text_segment;

// The table fixes these rules: a character other than an ASCII letter, digit, '-', '_' or '.'
// becomes one '_', dots at both ends are dropped, and the fallback is used if nothing remains. So
// "../../.ssh" loses its first two dots and has its slashes replaced, which gives "_.._.ssh".
TEST(AttachmentSegments, CleanedIntoOneSafeSegment) {
    const struct {
        // A std::string and not a C string, because the "nul\0led" case holds a NUL and must keep
        // all 7 bytes.
        std::string text;
        const char* fallback;
        const char* cleaned;
    } cases[] = {
        {"../../.ssh", "attachment", "_.._.ssh"},
        {"..", "attachment", "attachment"},
        {"", "attachment", "attachment"},
        {"...", "pasted_content.txt", "pasted_content.txt"},
        {"r\xC3\xA9sum\xC3\xA9 final.md", "x", "r_sum__final.md"},
        {".env", "x", "env"},
        {"a/b\\c", "x", "a_b_c"},
        {"/etc/passwd", "x", "_etc_passwd"},
        {std::string("nul\0led", 7), "x", "nul_led"},
        {"tab\there\n", "x", "tab_here_"},
        {"\xF0\x9F\x98\x80.txt", "x", "_.txt"}, // one character of four bytes
        {"bad\xff.txt", "x", "bad_.txt"},
        {"Keep-Me_1.2", "x", "Keep-Me_1.2"},
        {"._.", "x", "_"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sanitize_generated_text_segment(c.text, c.fallback), c.cleaned) << c.text;
}

class GeneratedAttachments : public local_files_test::TemporaryFolder {
protected:
    // The functions under test take the folder as a Result, so a failed lookup can be handed to
    // them directly. Here it always succeeds.
    base::Result<std::string> data_dir() const { return root.string(); }
    update::UpdateGate gate;
};

TEST_F(GeneratedAttachments, WriteReadRemoveStayInsideTheFolder) {
    auto written = local_files::write_generated_text_attachment(gate, data_dir(), "../../.ssh",
                                                                "authorized_keys", "h\xC3\xA9");
    ASSERT_TRUE(written) << written.error();
    const fs::path expected = root / "generated-text-attachments/_.._.ssh/authorized_keys";
    auto metadata = nlohmann::json::parse(*written);
    EXPECT_EQ(metadata["path"], expected.string());
    EXPECT_EQ(metadata["name"], "authorized_keys");
    // The size counts bytes, not characters: 'h' is one and the accented letter two.
    EXPECT_EQ(metadata["size"], 3);
    EXPECT_EQ(local_files_test::test_read(expected), "h\xC3\xA9");
    // This is where the uncleaned id would have led: two steps up from generated-text-attachments
    // is the parent of root.
    EXPECT_FALSE(fs::exists(root.parent_path() / ".ssh/authorized_keys"));

    auto read =
        local_files::read_generated_text_attachment(data_dir(), "../../.ssh", "authorized_keys");
    ASSERT_TRUE(read);
    // Compared as text, not as parsed JSON, to fix the key order too. The time comes from the
    // answer to the write, so both calls must report the same one.
    EXPECT_EQ(*read, "{\"path\":\"" + expected.string() +
                         "\",\"name\":\"authorized_keys\",\"mediaType\":\"application/"
                         "octet-stream\",\"size\":3,\"lastModified\":" +
                         std::to_string(metadata["lastModified"].get<std::uint64_t>()) +
                         ",\"content\":\"h\xC3\xA9\"}");

    // The second round removes a file that is already gone, which must succeed with the same
    // "null".
    for (int time = 0; time < 2; ++time) {
        auto removed = local_files::remove_generated_text_attachment(gate, data_dir(), "../../.ssh",
                                                                     "authorized_keys");
        ASSERT_TRUE(removed);
        EXPECT_EQ(*removed, "null");
    }
    // Removal takes the file and leaves its folder in place.
    EXPECT_TRUE(fs::is_directory(expected.parent_path()));
    EXPECT_EQ(gate.state().active, 0u);
}

TEST_F(GeneratedAttachments, FallbackNamesAndRewrites) {
    ASSERT_TRUE(local_files::write_generated_text_attachment(gate, data_dir(), "", "...", "one"));
    // Both ids fall back to "attachment" and both names to "pasted_content.txt", so this write
    // lands on the first one. A size of 3 and not 6 shows that it replaced the text instead of
    // appending to it.
    auto written = local_files::write_generated_text_attachment(gate, data_dir(), "..", "", "two");
    ASSERT_TRUE(written);
    auto metadata = nlohmann::json::parse(*written);
    EXPECT_EQ(metadata["path"],
              (root / "generated-text-attachments/attachment/pasted_content.txt").string());
    EXPECT_EQ(metadata["mediaType"], "text/plain");
    EXPECT_EQ(metadata["size"], 3);
}

TEST_F(GeneratedAttachments, Failures) {
    auto never = local_files::read_generated_text_attachment(data_dir(), "id", "never.txt");
    EXPECT_EQ(never.error(), "Metadata error: No such file or directory (os error 2)");

    // A folder under the file's name.
    fs::create_directories(root / "generated-text-attachments/id/folder.txt");
    // One folder, three outcomes: write and remove pass on the system's error 21, while read
    // refuses with a message of its own.
    EXPECT_EQ(
        local_files::write_generated_text_attachment(gate, data_dir(), "id", "folder.txt", "x")
            .error(),
        "Write error: Is a directory (os error 21)");
    EXPECT_EQ(local_files::read_generated_text_attachment(data_dir(), "id", "folder.txt").error(),
              "Selected path is not a file");
    EXPECT_EQ(
        local_files::remove_generated_text_attachment(gate, data_dir(), "id", "folder.txt").error(),
        "Remove error: Is a directory (os error 21)");

    // A file where the attachment's folder would go.
    file("generated-text-attachments/blocked", "");
    // Creating the folder fails before any file is written, hence the "Directory error" prefix.
    EXPECT_EQ(
        local_files::write_generated_text_attachment(gate, data_dir(), "blocked", "a.txt", "x")
            .error(),
        "Directory error: Not a directory (os error 20)");

    // The bytes 0xFF and 0xFE never occur in UTF-8, and the content has to fit into a JSON string.
    file("generated-text-attachments/id/binary.txt", "\xff\xfe");
    EXPECT_EQ(local_files::read_generated_text_attachment(data_dir(), "id", "binary.txt").error(),
              "Read error: stream did not contain valid UTF-8");

    // A failed folder lookup is passed on with a prefix.
    const base::Result<std::string> no_dir = base::fail("unknown path");
    EXPECT_EQ(local_files::read_generated_text_attachment(no_dir, "id", "a.txt").error(),
              "App data dir error: unknown path");
    // The failed writes and removals above must have released the gate as well.
    EXPECT_EQ(gate.state().active, 0u);
}

TEST_F(GeneratedAttachments, UpdateInstallationRefusesChangesButNotReads) {
    ASSERT_TRUE(local_files::write_generated_text_attachment(gate, data_dir(), "id", "a.md", "x"));
    // The write above has finished, so no change is in progress and the gate admits the
    // installation.
    ASSERT_EQ(gate.begin_installing(), update::InstallAdmission::admitted);
    EXPECT_EQ(
        local_files::write_generated_text_attachment(gate, data_dir(), "id", "a.md", "y").error(),
        update::installing_refusal);
    EXPECT_EQ(local_files::remove_generated_text_attachment(gate, data_dir(), "id", "a.md").error(),
              update::installing_refusal);
    // Content "x" shows that the refused write did not touch the file and the refused removal left
    // it there.
    auto read = local_files::read_generated_text_attachment(data_dir(), "id", "a.md");
    ASSERT_TRUE(read);
    EXPECT_EQ(nlohmann::json::parse(*read)["content"], "x");
    EXPECT_EQ(nlohmann::json::parse(*read)["mediaType"], "text/markdown");
    gate.abandon_installing();
}

} // namespace
