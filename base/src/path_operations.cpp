/*
 * Works on slash-separated paths as text alone, without asking the file system, so ".." cancels
 * the name before it even where that name is a symbolic link. normalize and resolve split a path
 * into names, cancel what they can and join the rest; the split loses the leading slash, so both
 * put it back last. join glues its parts together and leaves the tidying to normalize. dirname,
 * basename and extname cut trailing slashes and slice what is left, so "." and ".." stay as
 * written.
 */
#include "base/path_operations.h"

namespace base::path {

namespace {

// The names of `path` after "." is dropped and ".." has eaten the name before it. `absolute`
// paths lose a ".." at the root; relative ones keep it.
std::vector<std::string_view> normalized_names(std::string_view path, bool absolute) {
    // The views point into `path`, whose text must outlive the returned list.
    std::vector<std::string_view> names;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        std::string_view name = path.substr(start, end - start);
        if (name.empty() || name == ".") {
            // nothing: repeated separators and "." name no folder
        } else if (name == "..") {
            // A ".." that was kept is not eaten by the next one: "../../a" stays as it is, while
            // "a/../../b" becomes "../b".
            if (!names.empty() && names.back() != "..")
                names.pop_back();
            else if (!absolute)
                names.push_back(name);
        } else {
            names.push_back(name);
        }
        start = end + 1;
    }
    return names;
}

std::string joined(const std::vector<std::string_view>& names) {
    std::string text;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0)
            text += '/';
        text += names[i];
    }
    return text;
}

// `path` without its trailing separators; a path of separators only keeps one.
std::string_view without_trailing_separators(std::string_view path) {
    std::size_t end = path.find_last_not_of('/');
    if (end == std::string_view::npos)
        return path.empty() ? path : path.substr(0, 1);
    return path.substr(0, end + 1);
}

} // namespace

bool is_absolute(std::string_view path) {
    return !path.empty() && path.front() == '/';
}

std::string normalize(std::string_view path) {
    if (path.empty())
        return ".";
    const bool absolute = is_absolute(path);
    const bool trailing_separator = path.back() == '/';
    std::string text = joined(normalized_names(path, absolute));
    // "a/.." leaves no names and becomes ".", and "a/../" becomes "./". For the root the text
    // stays empty through both steps, so "/../" ends as "/" and not "//".
    if (text.empty() && !absolute)
        text.push_back('.');
    if (!text.empty() && trailing_separator)
        text += '/';
    if (absolute)
        text.insert(text.begin(), '/');
    return text;
}

std::string join(const std::vector<std::string>& parts) {
    std::string text;
    for (const auto& part : parts) {
        if (part.empty())
            continue;
        if (!text.empty())
            text += '/';
        // An absolute part does not restart the path as it does in resolve: "a" and "/b" make
        // "a//b" here, and normalize turns that into "a/b".
        text += part;
    }
    return text.empty() ? "." : normalize(text);
}

std::string resolve(const std::vector<std::string>& parts, std::string_view working_directory) {
    std::string combined;
    bool absolute = false;
    // Goes from the last part back to the nearest absolute one, which hides all parts before it:
    // "/a", "/b", "../c" combine to "/b/../c", giving "/c".
    for (auto part = parts.rbegin(); part != parts.rend() && !absolute; ++part) {
        if (part->empty())
            continue;
        combined = combined.empty() ? *part : *part + "/" + combined;
        absolute = is_absolute(*part);
    }
    if (!absolute) {
        combined = combined.empty() ? std::string(working_directory)
                                    : std::string(working_directory) + "/" + combined;
        absolute = is_absolute(working_directory);
    }
    // Unlike normalize, this drops a trailing slash.
    std::string text = joined(normalized_names(combined, absolute));
    if (absolute)
        text.insert(text.begin(), '/');
    return text.empty() ? "." : text;
}

std::string dirname(std::string_view path) {
    if (path.empty())
        return ".";
    std::string_view trimmed = without_trailing_separators(path);
    std::size_t separator = trimmed.find_last_of('/');
    if (separator == std::string_view::npos)
        return ".";
    // Cuts again for doubled slashes: "a//b" leaves "a/" and then "a". For "/a" nothing is left,
    // which means the root.
    std::string_view folder = without_trailing_separators(trimmed.substr(0, separator));
    return folder.empty() ? "/" : std::string(folder);
}

std::string basename(std::string_view path, std::optional<std::string_view> extension) {
    std::string_view trimmed = without_trailing_separators(path);
    std::size_t separator = trimmed.find_last_of('/');
    std::string_view name =
        separator == std::string_view::npos ? trimmed : trimmed.substr(separator + 1);
    // The name must be longer than the extension, so ".txt" is not stripped to nothing.
    if (extension && !extension->empty() && name.size() > extension->size() &&
        name.substr(name.size() - extension->size()) == *extension)
        name.remove_suffix(extension->size());
    return std::string(name);
}

std::string extname(std::string_view path) {
    std::string name = basename(path);
    if (name == "..")
        return "";
    std::size_t dot = name.find_last_of('.');
    // A dot in front starts a hidden name, not an extension: ".profile" has none, while "a." gives
    // ".".
    if (dot == std::string::npos || dot == 0)
        return "";
    return name.substr(dot);
}

} // namespace base::path
