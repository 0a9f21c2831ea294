/*
 * Checks the loader page as the loader hands it out, a Brotli stream, and the command-line tool
 * that packs it. The page tests decompress the stream first, so the script hash, nonce
 * placeholders, app URL and element ids are judged on the stored text and not on the source file.
 * The packer test goes the other way: it takes the configured HTML from the build directory,
 * alters one passage per case, runs the tool through a shell and looks at the exit status, the
 * error text and whether an output file was left. The tests keep no state in common and can run in
 * any order.
 */
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <sys/wait.h>
#include <unistd.h>

#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "config/build_settings.h"
#include "loader/loader_page.h"

namespace {

// A file that cannot be opened gives an empty string, not an error. Binary mode keeps the bytes as
// they are, since the page is compared byte for byte.
std::string configured_page() {
    std::ifstream stream(KESH_BINARY_DIR "/loader/index.html", std::ios::binary);
    std::ostringstream contents;
    contents << stream.rdbuf();
    return contents.str();
}

std::string stored_page() {
    auto compressed = loader::index_html_brotli();
    // The one-shot decoder needs the whole output buffer up front. A page of more than 1 << 20 =
    // 1,048,576 bytes would not decode, and the expectation below would fail.
    std::string decoded(1 << 20, '\0');
    // Goes in as the buffer's capacity and comes back as the number of bytes written.
    std::size_t decoded_size = decoded.size();
    auto result = BrotliDecoderDecompress(compressed.size(), compressed.data(), &decoded_size,
                                          reinterpret_cast<std::uint8_t*>(decoded.data()));
    EXPECT_EQ(result, BROTLI_DECODER_RESULT_SUCCESS);
    // EXPECT_EQ does not stop the function, so after a failure callers get an empty string instead
    // of a megabyte of NUL bytes.
    decoded.resize(result == BROTLI_DECODER_RESULT_SUCCESS ? decoded_size : 0);
    return decoded;
}

std::string sha256_hash_source(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    EVP_Digest(text.data(), text.size(), digest, &digest_size, EVP_sha256(), nullptr);
    // Base64 takes 4 characters per started group of 3 bytes, and EVP_EncodeBlock adds a
    // terminating NUL. A 32-byte digest needs 4 * ((32 + 2) / 3) = 44 characters, so 45 bytes are
    // reserved.
    std::string encoded(4 * ((digest_size + 2) / 3) + 1, '\0');
    // The return value leaves the NUL out, so this resize cuts the string back to 44.
    encoded.resize(static_cast<std::size_t>(EVP_EncodeBlock(
        reinterpret_cast<unsigned char*>(encoded.data()), digest, static_cast<int>(digest_size))));
    return "'sha256-" + encoded + "'";
}

// Counts matches that do not overlap: "aa" is found twice in "aaaa". The needle must not be empty,
// because the search moves on by its length and would stay in place.
std::size_t count(std::string_view text, std::string_view needle) {
    std::size_t found = 0;
    for (auto at = text.find(needle); at != std::string_view::npos;
         at = text.find(needle, at + needle.size()))
        ++found;
    return found;
}

} // namespace

TEST(LoaderPage, StoredStreamDecompressesToTheConfiguredPage) {
    const std::string configured = configured_page();
    // An unreadable file comes back empty, so stop here instead of comparing the stored page with
    // nothing.
    ASSERT_FALSE(configured.empty());
    EXPECT_EQ(stored_page(), configured);
}

TEST(LoaderPage, ScriptHashSourceMatchesTheStoredScriptByteForByte) {
    const std::string page = stored_page();
    const auto begin = page.find("<script>");
    const auto end = page.find("</script>");
    ASSERT_NE(begin, std::string::npos);
    ASSERT_NE(end, std::string::npos);
    // 8 is the length of "<script>". The assertions above keep npos out of this arithmetic, and
    // the view points into page, which has to outlive it.
    const std::string_view script = std::string_view(page).substr(begin + 8, end - begin - 8);
    // The hash covers the leading line break and indentation too.
    ASSERT_TRUE(script.starts_with("\n"));
    EXPECT_EQ(loader::index_script_hash_source(), sha256_hash_source(script));
    EXPECT_EQ(loader::index_script_hash_source().size(), 53u); // quotes, "sha256-", 44 Base64
}

TEST(LoaderPage, NoncePlaceholdersAndAppUrl) {
    const std::string page = stored_page();
    const std::string style_tag =
        "<style nonce=\"" + std::string(loader::style_nonce_placeholder()) + "\">";
    // One placeholder in the whole page and one complete style tag holding it together show that
    // the placeholder occurs nowhere else.
    EXPECT_EQ(count(page, loader::style_nonce_placeholder()), 1u);
    EXPECT_EQ(count(page, style_tag), 1u);
    EXPECT_EQ(count(page, loader::script_nonce_placeholder()), 0u);
    EXPECT_NE(loader::style_nonce_placeholder(), loader::script_nonce_placeholder());

    // The whole statement is matched, so a page with another origin counts 0 here.
    const std::string app_url_line =
        "const APP_URL = \"" + std::string(config::build_settings::production_origin()) + "\";";
    EXPECT_EQ(count(page, app_url_line), 1u);
}

// Every element the script looks up must exist in the markup; a renamed id would leave the page
// stuck on its spinner.
TEST(LoaderPage, ScriptFindsEveryElementItLooksUp) {
    const std::string page = stored_page();
    // The page is split at the script tag so that an id quoted inside the script cannot pass for
    // one in the markup.
    const std::string script = page.substr(page.find("<script>"));
    const std::string markup = page.substr(0, page.find("<script>"));
    std::set<std::string> looked_up;
    // Group 1 captures the id. The iterator refers to both the regex and the script text, so both
    // are named objects that live through the loop.
    const std::regex lookup(R"re(getElementById\("([^"]+)"\))re");
    for (std::sregex_iterator match(script.begin(), script.end(), lookup), end; match != end;
         ++match)
        looked_up.insert((*match)[1]);
    // The exact set also guards the loop below, which would pass without checking anything if the
    // pattern matched nothing. A lookup added to or dropped from the script has to be repeated
    // here.
    EXPECT_EQ(looked_up, (std::set<std::string>{"error-message", "error-state", "loader",
                                                "retry-btn", "status-text"}));
    for (const auto& id : looked_up)
        EXPECT_EQ(count(markup, "id=\"" + id + "\""), 1u) << id;
}

// The build tool that stores the page refuses a page that its serving policy would break. Each
// case changes one thing in the configured page; the tool must fail and say why.
TEST(LoaderPagePacker, RefusesPagesThatThePolicyWouldBreak) {
    const std::string page = configured_page();
    const std::string origin(config::build_settings::production_origin());
    // Changes the first match in a copy of the page. If the text is not there, the page comes back
    // unchanged after a recorded failure, and the tool's acceptance of it then fails the case as
    // well.
    auto replaced = [&](std::string_view from, std::string_view to) {
        std::string changed = page;
        const auto at = changed.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? changed : changed.replace(at, from.size(), to);
    };
    struct Case {
        std::string name;
        std::string page;
        std::string expected_error;
    };
    // An empty expected_error means that the tool must accept the page. The unchanged page comes
    // first as the control: it shows that the later refusals come from the edit and not from the
    // page or the command line.
    const Case cases[] = {
        {"unchanged", page, ""},
        {"script nonce", replaced("<script>", "<script nonce=\"__KESH_SCRIPT_NONCE__\">"),
         "must have no attributes"},
        {"second script", replaced("</head>", "<script>1</script></head>"),
         "exactly one <script> element, found 2"},
        {"script not last", replaced("</body>", "<p>after</p></body>"), "last element of <body>"},
        {"style without nonce", replaced(" nonce=\"__KESH_STYLE_NONCE__\"", ""),
         "<style> element must open exactly as"},
        {"handler attribute", replaced("<button id", "<button onclick=\"retry()\" id"),
         "'onclick'"},
        {"style attribute",
         replaced("<p class=\"error-title\"", "<p style=\"color:red\" class=\"error-title\""),
         "'style'"},
        {"other origin", replaced("\"" + origin + "\"", "\"https://elsewhere.example\""),
         "const APP_URL"},
        {"unconfigured", replaced(origin, "@KESH_PRODUCTION_ORIGIN@"), "unsubstituted"},
    };

    // The process id keeps test processes that run at the same time out of each other's folder.
    const std::filesystem::path directory =
        std::filesystem::temp_directory_path() / ("loader_packer_test_" + std::to_string(getpid()));
    std::filesystem::create_directories(directory);
    for (const auto& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        // The temporary stream is closed at the end of this statement, so the page is fully
        // written before the tool starts.
        std::ofstream(directory / "index.html", std::ios::binary) << test_case.page;
        // Removes what an accepted earlier case left behind, so the existence checks below speak
        // of this run. A file that is not there is no error.
        std::filesystem::remove(directory / "out.cpp");
        // Paths are single-quoted for the shell; none of them holds a quote.
        auto quoted = [](const std::string& text) { return "'" + text + "'"; };
        // The error output goes to a file because std::system hands back a status and no text.
        const std::string command =
            quoted(KESH_BINARY_DIR "/loader/pack_loader_page") +
            " --page=" + quoted((directory / "index.html").string()) + " --app-url=" + origin +
            " --style-placeholder=" + std::string(loader::style_nonce_placeholder()) +
            " --script-placeholder=" + std::string(loader::script_nonce_placeholder()) +
            " --output=" + quoted((directory / "out.cpp").string()) + " 2>" +
            quoted((directory / "stderr").string());
        // This is a wait status, from which WEXITSTATUS takes the exit code. A shell that cannot
        // find the tool exits with 127, which fails both branches below.
        const int status = std::system(command.c_str());
        std::ifstream stderr_file(directory / "stderr");
        const std::string message((std::istreambuf_iterator<char>(stderr_file)), {});
        if (test_case.expected_error.empty()) {
            EXPECT_EQ(WEXITSTATUS(status), 0) << message;
            EXPECT_TRUE(std::filesystem::exists(directory / "out.cpp"));
        } else {
            // The exact code 1 tells a refusal from a tool that could not be started.
            EXPECT_EQ(WEXITSTATUS(status), 1) << message;
            EXPECT_NE(message.find(test_case.expected_error), std::string::npos) << message;
            // A refused page must leave no source file behind that a build could pick up.
            EXPECT_FALSE(std::filesystem::exists(directory / "out.cpp"));
        }
    }
    std::filesystem::remove_all(directory);
}
