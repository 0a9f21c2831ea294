/*
 * Exercises the way a report reaches a file the user chose: base64 decoding under a size limit,
 * reduction of a proposed filename to its last component, and the save through a dialog. The first
 * two are called directly. The save runs in a fixture that hands a real update gate and scripted
 * dialogs to save_report_with_dialog and works in a temporary folder. A test sets the scripted
 * answer before it saves, then checks the result, the files left behind and the gate's active
 * count, which must be back at zero after success, cancel and failure alike.
 */
#include "local_files/report_saving.h"

#include <sys/stat.h>

#include <filesystem>

#include "local_files_fixture.h"

namespace {

using local_files::ChosenEntry;
using local_files_test::ScriptedDialogs;
using local_files_test::test_read;
using local_files_test::umask_now;
namespace fs = std::filesystem;

TEST(ReportEncoding, OnlyStrictPaddedBase64Decodes) {
    // Q is 16 (010000), so "QQ==" gives the byte 01000001, "A", with four zero bits left over. R
    // is 17 (010001): "QR==" would give the same byte but leaves a 1 in the unused bits, so it is
    // refused and each byte string keeps a single spelling.
    const std::pair<std::string, const char*> refused[] = {
        {"QQ", "Invalid report encoding"},     {"QR==", "Invalid report encoding"},
        {"QQ==\n", "Invalid report encoding"}, {"Q Q==", "Invalid report encoding"},
        {"QQ=", "Invalid report encoding"},    {"QQ===", "Invalid report encoding"},
        {"QQ-_", "Invalid report encoding"},
    };
    for (const auto& [text, error] : refused) {
        auto decoded = local_files::decode_report_base64(text);
        ASSERT_FALSE(decoded) << text;
        EXPECT_EQ(decoded.error(), error) << text;
    }
    EXPECT_EQ(*local_files::decode_report_base64("QQ=="), "A");
    EXPECT_EQ(*local_files::decode_report_base64(""), "");

    // The size limit is on the text and comes before decoding.
    std::string largest(local_files::report_base64_limit, 'A');
    auto decoded = local_files::decode_report_base64(largest);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->size(), largest.size() / 4 * 3);
    // One character more also breaks the multiple-of-four length, so a decoder that ran first
    // would answer "Invalid report encoding"; the error text shows which check wins.
    largest += "A";
    EXPECT_EQ(local_files::decode_report_base64(largest).error(), "Report is too large");
}

TEST(ReportName, LastNormalComponent) {
    // A null expectation means refused. "a/./" drops the dot and the slash and gives "a", but
    // "a/.." is refused rather than falling back to "a". "report.." passes because only a whole
    // component of ".." counts. The NUL case gives its length, or the literal would end at "a".
    const std::pair<std::string, const char*> cases[] = {
        {"reports/q3.pdf", "q3.pdf"},
        {"../../etc/passwd", "passwd"},
        {"q3.pdf/", "q3.pdf"},
        {"a/./", "a"},
        {"report..", "report.."},
        {"", nullptr},
        {"/", nullptr},
        {".", nullptr},
        {"a/..", nullptr},
        {std::string("a\0b", 3), nullptr},
    };
    for (const auto& [filename, expected] : cases) {
        auto name = local_files::proposed_file_name(filename);
        if (expected)
            EXPECT_EQ(name.value_or("(refused)"), expected) << filename;
        else
            EXPECT_EQ(name.error(), "Invalid filename") << filename;
    }
}

class ReportSaving : public local_files_test::TemporaryFolder {
protected:
    // The outer result carries an error; an empty optional inside a successful result means the
    // user cancelled.
    base::Result<std::optional<std::string>> save(std::string_view filename,
                                                  std::string_view bytes) {
        return local_files::save_report_with_dialog(gate, dialogs, filename, bytes,
                                                    std::string("/downloads"));
    }

    // Looks only at entries directly in root, so a leftover is noticed only for targets whose
    // parent is root.
    std::size_t temporaries() const {
        std::size_t count = 0;
        for (const auto& entry : fs::directory_iterator(root))
            count += entry.path().filename().string().starts_with(".kesh-save-");
        return count;
    }

    update::UpdateGate gate;
    ScriptedDialogs dialogs;
};

TEST_F(ReportSaving, ReplacesTheChosenFileWithPrivateBits) {
    const std::string target = file("report.txt", "old content");
    // The old mode differs from the expected one on purpose: with a umask of 022 the result is
    // 0600, which shows that the bits of the replaced file are not carried over.
    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    dialogs.save_answer = ChosenEntry::path(target);
    // The save counts as active from before the dialog opens, not just while bytes are written.
    dialogs.while_open = [&] { EXPECT_EQ(gate.state().active, 1u); };

    auto saved = save("../../etc/report.txt", "new");
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(*saved, target);
    EXPECT_EQ(dialogs.last_proposed_name, "report.txt");
    EXPECT_EQ(dialogs.last_start_folder, "/downloads");
    EXPECT_EQ(test_read(target), "new");
    struct stat status {};
    ASSERT_EQ(::stat(target.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u & ~umask_now());
    EXPECT_EQ(temporaries(), 0u);
    EXPECT_EQ(gate.state().active, 0u);
}

// No save_answer is set here, and the scripted dialogs then act as a user who cancels.
TEST_F(ReportSaving, CancelAnswersNullAndWritesNothing) {
    auto saved = save("report.txt", "bytes");
    ASSERT_TRUE(saved);
    EXPECT_FALSE(saved->has_value());
    EXPECT_EQ(dialogs.opened, 1);
    EXPECT_EQ(gate.state().active, 0u);
    EXPECT_TRUE(fs::is_empty(root));
}

TEST_F(ReportSaving, RefusalsComeBeforeAnyDialog) {
    ASSERT_EQ(gate.begin_installing(), update::InstallAdmission::admitted);
    // The empty filename is invalid too, so getting the installing refusal shows that the gate is
    // asked before the name is checked. The install has to be abandoned before the next save can
    // reach the filename error.
    auto refused = save("", "bytes");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), update::installing_refusal);
    gate.abandon_installing();

    EXPECT_EQ(save("a/..", "bytes").error(), "Invalid filename");
    EXPECT_EQ(dialogs.opened, 0);
    EXPECT_EQ(gate.state().active, 0u);
}

TEST_F(ReportSaving, AFailedRenameLeavesTheOldEntryAndNoTemporary) {
    // A non-empty directory under the chosen name: the rename onto it fails.
    file("taken/inside.txt", "keep");
    dialogs.save_answer = ChosenEntry::path((root / "taken").string());
    auto saved = save("taken", "bytes");
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), "Is a directory (os error 21)");
    EXPECT_EQ(test_read((root / "taken/inside.txt").string()), "keep");
    EXPECT_EQ(temporaries(), 0u);

    // A folder that cannot be written in: nothing was created, nothing to remove.
    dialogs.save_answer = ChosenEntry::path((root / "missing/report.txt").string());
    EXPECT_EQ(save("report.txt", "bytes").error(), "No such file or directory (os error 2)");

    dialogs.save_answer = ChosenEntry::path("/");
    EXPECT_EQ(save("report.txt", "bytes").error(), "Destination has no directory");
    dialogs.save_answer = ChosenEntry::uri("sftp://host/report.txt");
    EXPECT_EQ(save("report.txt", "bytes").error(),
              "Chosen item is not a local file: sftp://host/report.txt");
    EXPECT_EQ(gate.state().active, 0u);
}

} // namespace
