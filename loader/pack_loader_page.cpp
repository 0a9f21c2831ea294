// Build tool: stores the configured loader page in the form the program carries it.
//
// It checks that the page keeps to what its serving policy admits (one attribute-free inline
// script, last in the body; one style element with the nonce placeholder; no inline style or
// event-handler attributes; the production origin written into APP_URL), compresses the page into
// one Brotli stream and computes the hash-source of its script, then writes both into a generated
// C++ source. Any disagreement fails the build with a message naming the page.
//
// Usage: pack_loader_page --page=FILE --app-url=ORIGIN --style-placeholder=TEXT
//                         --script-placeholder=TEXT --output=FILE

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <brotli/encode.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/result.h"

namespace {

struct Options {
    std::string page_path;
    std::string app_url;
    std::string style_placeholder;
    std::string script_placeholder;
    std::string output_path;
};

// The byte range of the inline script's text: after its opening tag, before its closing tag.
struct ScriptRange {
    std::size_t begin = 0;
    std::size_t end = 0;
};

bool is_placeholder_text(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char character) {
        return (character >= 'A' && character <= 'Z') || (character >= 'a' && character <= 'z') ||
               (character >= '0' && character <= '9') || character == '_';
    });
}

base::Result<Options> parse_options(int argc, char** argv) {
    Options options;
    struct Flag {
        std::string_view prefix;
        std::string* target;
    };
    const Flag flags[] = {
        {"--page=", &options.page_path},
        {"--app-url=", &options.app_url},
        {"--style-placeholder=", &options.style_placeholder},
        {"--script-placeholder=", &options.script_placeholder},
        {"--output=", &options.output_path},
    };
    for (int index = 1; index < argc; ++index) {
        std::string_view argument = argv[index];
        auto flag = std::find_if(std::begin(flags), std::end(flags), [&](const Flag& candidate) {
            return argument.starts_with(candidate.prefix);
        });
        if (flag == std::end(flags))
            return base::fail(fmt::format("unknown argument: {}", argument));
        *flag->target = std::string(argument.substr(flag->prefix.size()));
    }
    for (const Flag& flag : flags) {
        if (flag.target->empty())
            return base::fail(fmt::format("missing argument {}…", flag.prefix));
    }
    // The placeholders are written into a C++ string literal and searched for in markup.
    if (!is_placeholder_text(options.style_placeholder) ||
        !is_placeholder_text(options.script_placeholder))
        return base::fail("nonce placeholders must consist of letters, digits and '_'");
    if (options.app_url.find_first_of("\"\\<>") != std::string::npos)
        return base::fail(fmt::format("the app URL holds a character that cannot stand in a "
                                      "script string: {}",
                                      options.app_url));
    return options;
}

base::Result<std::string> read_file(const std::string& path) {
    std::ifstream stream(path, std::ios::binary);
    if (!stream)
        return base::fail(fmt::format("cannot open {}: {}", path, std::strerror(errno)));
    std::ostringstream contents;
    contents << stream.rdbuf();
    if (stream.bad())
        return base::fail(fmt::format("cannot read {}", path));
    return std::move(contents).str();
}

std::size_t count_occurrences(std::string_view text, std::string_view needle) {
    std::size_t count = 0;
    for (auto position = text.find(needle); position != std::string_view::npos;
         position = text.find(needle, position + needle.size()))
        ++count;
    return count;
}

std::string to_lower_ascii(std::string_view text) {
    std::string lowered(text);
    for (char& character : lowered) {
        if (character >= 'A' && character <= 'Z')
            character = static_cast<char>(character - 'A' + 'a');
    }
    return lowered;
}

bool is_ascii_space(char character) {
    return character == ' ' || character == '\t' || character == '\n' || character == '\r' ||
           character == '\f';
}

// The page is served as UTF-8 text; a stray byte of another encoding would show as garbage.
base::Result<void> check_utf8(std::string_view text) {
    std::size_t index = 0;
    while (index < text.size()) {
        auto lead = static_cast<unsigned char>(text[index]);
        std::size_t length = lead < 0x80           ? 1
                             : (lead >> 5) == 0x6  ? 2
                             : (lead >> 4) == 0xe  ? 3
                             : (lead >> 3) == 0x1e ? 4
                                                   : 0;
        bool valid = length != 0 && index + length <= text.size() && lead != 0xc0 && lead != 0xc1;
        for (std::size_t offset = 1; valid && offset < length; ++offset)
            valid = (static_cast<unsigned char>(text[index + offset]) & 0xc0) == 0x80;
        if (!valid)
            return base::fail(fmt::format("the page is not valid UTF-8 (byte offset {})", index));
        index += length;
    }
    return base::ok();
}

// Walks every tag of the markup and refuses inline style and event-handler attributes: the page's
// policy admits its inline content only by nonce and hash, so such attributes would never apply.
// The raw text of script and style elements is skipped.
base::Result<void> check_attributes(std::string_view page) {
    const std::string lowered = to_lower_ascii(page);
    std::size_t position = 0;
    while ((position = lowered.find('<', position)) != std::string::npos) {
        if (lowered.compare(position, 4, "<!--") == 0) {
            auto end = lowered.find("-->", position + 4);
            if (end == std::string::npos)
                return base::fail("unterminated comment");
            position = end + 3;
            continue;
        }
        std::size_t cursor = position + 1;
        if (cursor >= lowered.size() || !(lowered[cursor] >= 'a' && lowered[cursor] <= 'z')) {
            // A closing tag, a doctype or a lone "<": no attributes to look at.
            position = cursor;
            continue;
        }
        std::size_t name_end = cursor;
        while (name_end < lowered.size() && !is_ascii_space(lowered[name_end]) &&
               lowered[name_end] != '>' && lowered[name_end] != '/')
            ++name_end;
        const std::string tag_name = lowered.substr(cursor, name_end - cursor);
        cursor = name_end;
        while (true) {
            while (cursor < lowered.size() &&
                   (is_ascii_space(lowered[cursor]) || lowered[cursor] == '/'))
                ++cursor;
            if (cursor >= lowered.size())
                return base::fail(fmt::format("unterminated <{}> tag", tag_name));
            if (lowered[cursor] == '>')
                break;
            std::size_t attribute_end = cursor;
            while (attribute_end < lowered.size() && !is_ascii_space(lowered[attribute_end]) &&
                   lowered[attribute_end] != '=' && lowered[attribute_end] != '>' &&
                   lowered[attribute_end] != '/')
                ++attribute_end;
            const std::string attribute = lowered.substr(cursor, attribute_end - cursor);
            if (attribute == "style" || attribute.starts_with("on"))
                return base::fail(fmt::format(
                    "<{}> carries the attribute '{}'; inline style and event-handler attributes "
                    "are not admitted by the page's policy, put the rule in the style element or "
                    "the listener in the script",
                    tag_name, attribute));
            cursor = attribute_end;
            while (cursor < lowered.size() && is_ascii_space(lowered[cursor]))
                ++cursor;
            if (cursor < lowered.size() && lowered[cursor] == '=') {
                ++cursor;
                while (cursor < lowered.size() && is_ascii_space(lowered[cursor]))
                    ++cursor;
                if (cursor < lowered.size() &&
                    (lowered[cursor] == '"' || lowered[cursor] == '\'')) {
                    auto closing = lowered.find(lowered[cursor], cursor + 1);
                    if (closing == std::string::npos)
                        return base::fail(
                            fmt::format("unterminated attribute value in <{}>", tag_name));
                    cursor = closing + 1;
                } else {
                    while (cursor < lowered.size() && !is_ascii_space(lowered[cursor]) &&
                           lowered[cursor] != '>')
                        ++cursor;
                }
            }
        }
        position = cursor + 1;
        if (tag_name == "script" || tag_name == "style") {
            auto closing = lowered.find("</" + tag_name, position);
            if (closing == std::string::npos)
                return base::fail(fmt::format("<{}> is never closed", tag_name));
            position = closing;
        }
    }
    return base::ok();
}

base::Result<ScriptRange> check_page(std::string_view page, const Options& options) {
    KESH_TRY_VOID(check_utf8(page));
    if (auto marker = page.find("@KESH_"); marker != std::string_view::npos)
        return base::fail(
            fmt::format("the page holds an unsubstituted configure variable at byte {}", marker));
    const std::string lowered = to_lower_ascii(page);

    // The script: admitted by its hash alone, so it must carry no attributes (no nonce, no src),
    // and it runs last so that every element it looks up already exists.
    if (auto count = count_occurrences(lowered, "<script"); count != 1)
        return base::fail(fmt::format("expected exactly one <script> element, found {}", count));
    const std::size_t script_open = lowered.find("<script");
    if (lowered.compare(script_open, 8, "<script>") != 0)
        return base::fail("the <script> element must have no attributes");
    if (count_occurrences(lowered, "</script") != 1 ||
        lowered.find("</script>", script_open) == std::string::npos)
        return base::fail("the <script> element must be closed by exactly one </script>");
    ScriptRange script{script_open + 8, lowered.find("</script>", script_open)};
    std::size_t after_script = script.end + std::string_view("</script>").size();
    while (after_script < lowered.size() && is_ascii_space(lowered[after_script]))
        ++after_script;
    if (lowered.compare(after_script, 7, "</body>") != 0)
        return base::fail("the <script> element must be the last element of <body>");

    // The style: admitted by the nonce that the shell writes over the placeholder.
    if (auto count = count_occurrences(lowered, "<style"); count != 1)
        return base::fail(fmt::format("expected exactly one <style> element, found {}", count));
    const std::string style_tag = "<style nonce=\"" + options.style_placeholder + "\">";
    const std::size_t style_open = page.find(style_tag);
    if (style_open == std::string_view::npos)
        return base::fail(fmt::format("the <style> element must open exactly as {}", style_tag));
    if (lowered.find("</style>", style_open) == std::string::npos)
        return base::fail("the <style> element is never closed");
    if (auto count = count_occurrences(page, options.style_placeholder); count != 1)
        return base::fail(fmt::format("the style nonce placeholder {} must occur exactly once, "
                                      "found {}",
                                      options.style_placeholder, count));
    if (page.find(options.script_placeholder) != std::string_view::npos)
        return base::fail(fmt::format("the page must not hold the script nonce placeholder {}: its "
                                      "script is admitted by its hash",
                                      options.script_placeholder));

    KESH_TRY_VOID(check_attributes(page));

    const std::string app_url_line = "const APP_URL = \"" + options.app_url + "\";";
    const std::string_view script_text = page.substr(script.begin, script.end - script.begin);
    if (auto count = count_occurrences(script_text, app_url_line); count != 1)
        return base::fail(
            fmt::format("the script must define `{}` exactly once, found {}", app_url_line, count));
    return script;
}

base::Result<std::vector<std::uint8_t>> compress(std::string_view page) {
    std::vector<std::uint8_t> compressed(BrotliEncoderMaxCompressedSize(page.size()));
    std::size_t compressed_size = compressed.size();
    if (compressed.empty() ||
        !BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                               page.size(), reinterpret_cast<const std::uint8_t*>(page.data()),
                               &compressed_size, compressed.data()))
        return base::fail("Brotli compression of the page failed");
    compressed.resize(compressed_size);
    return compressed;
}

base::Result<std::string> script_hash_source(std::string_view script) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digest_size = 0;
    if (EVP_Digest(script.data(), script.size(), digest, &digest_size, EVP_sha256(), nullptr) != 1)
        return base::fail("SHA-256 of the script failed");
    std::string encoded(4 * ((digest_size + 2) / 3) + 1, '\0');
    int encoded_size = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), digest,
                                       static_cast<int>(digest_size));
    encoded.resize(static_cast<std::size_t>(encoded_size));
    return "'sha256-" + encoded + "'";
}

std::string generated_source(const Options& options, std::size_t page_size,
                             const std::vector<std::uint8_t>& compressed,
                             const std::string& hash_source) {
    std::string bytes;
    for (std::size_t index = 0; index < compressed.size(); ++index) {
        bytes += index % 16 == 0 ? "\n    " : " ";
        bytes += fmt::format("0x{:02x},", compressed[index]);
    }
    return fmt::format(
        R"(// Generated by pack_loader_page from the configured loader page; do not edit.
#include "loader/loader_page.h"

namespace loader {{
namespace {{

// {} bytes of page text as one Brotli stream.
constexpr std::uint8_t index_html_brotli_bytes[{}] = {{{}
}};

}} // namespace

std::span<const std::uint8_t> index_html_brotli() {{ return index_html_brotli_bytes; }}

std::string_view index_script_hash_source() {{ return "{}"; }}

std::string_view style_nonce_placeholder() {{ return "{}"; }}

std::string_view script_nonce_placeholder() {{ return "{}"; }}

}} // namespace loader
)",
        page_size, compressed.size(), bytes, hash_source, options.style_placeholder,
        options.script_placeholder);
}

// Writes beside the target and renames, so that a failed run leaves no half-written source.
base::Result<void> write_file_atomically(const std::string& path, std::string_view contents) {
    const std::string temporary = path + ".tmp";
    {
        std::ofstream stream(temporary, std::ios::binary | std::ios::trunc);
        if (!stream)
            return base::fail(fmt::format("cannot create {}: {}", temporary, std::strerror(errno)));
        stream.write(contents.data(), static_cast<std::streamsize>(contents.size()));
        stream.close();
        if (!stream) {
            std::remove(temporary.c_str());
            return base::fail(fmt::format("cannot write {}", temporary));
        }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        int error = errno;
        std::remove(temporary.c_str());
        return base::fail(
            fmt::format("cannot rename {} to {}: {}", temporary, path, std::strerror(error)));
    }
    return base::ok();
}

base::Result<void> pack(const Options& options) {
    const std::string page = KESH_TRY(read_file(options.page_path));
    const ScriptRange script = KESH_TRY(check_page(page, options));
    const std::vector<std::uint8_t> compressed = KESH_TRY(compress(page));
    const std::string hash_source = KESH_TRY(
        script_hash_source(std::string_view(page).substr(script.begin, script.end - script.begin)));
    return write_file_atomically(options.output_path,
                                 generated_source(options, page.size(), compressed, hash_source));
}

} // namespace

int main(int argc, char** argv) {
    auto options = parse_options(argc, argv);
    if (!options) {
        std::fprintf(stderr, "pack_loader_page: %s\n", options.error().c_str());
        return 2;
    }
    if (auto packed = pack(*options); !packed) {
        std::fprintf(stderr, "pack_loader_page: %s: %s\n", options->page_path.c_str(),
                     packed.error().c_str());
        return 1;
    }
    return 0;
}
