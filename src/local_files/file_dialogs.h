#pragma once
// The native file dialogs as the local-file commands need them. The program's dialogs are GTK's
// native choosers parented to the calling window (local_files_adapter.cpp); tests give a fake.
// Both calls block the calling thread until the user closes the dialog, so they are made only
// from the blocking pool, never from the main thread.

#include <optional>
#include <string>
#include <vector>

namespace local_files {

// One item the user chose. Paths are the operating system's bytes, never converted to text; a
// chooser may hand back a URI for an item that has no local path.
struct ChosenEntry {
    enum class Kind { path, uri };
    Kind kind = Kind::path;
    std::string value;

    static ChosenEntry path(std::string bytes) { return {Kind::path, std::move(bytes)}; }
    static ChosenEntry uri(std::string text) { return {Kind::uri, std::move(text)}; }
};

class FileDialogs {
public:
    virtual ~FileDialogs() = default;

    // An open dialog for several existing files: no title, no filters, no start folder. The
    // chosen items in the dialog's order; empty when the user cancels.
    virtual std::vector<ChosenEntry> open_files() = 0;

    // A save dialog proposing `proposed_name`, starting in `start_folder` when given, asking
    // before it replaces an existing file. Nothing when the user cancels.
    virtual std::optional<ChosenEntry>
    save_file(const std::string& proposed_name, const std::optional<std::string>& start_folder) = 0;
};

} // namespace local_files
