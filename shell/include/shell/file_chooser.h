#pragma once
// The desktop's native file chooser for the program's own commands: GTK's native chooser, which
// is portal-backed where the desktop offers a portal and GTK's dialog otherwise. It is parented
// to the calling window and modal to it. The chosen items come back as the system's path bytes,
// never converted to text, or as a URI for an item that has no local path.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef struct _GtkWindow GtkWindow;

namespace shell {

class WebView;

struct ChosenFile {
    // The local path's bytes; empty when the item has none.
    std::string path;
    // The item's URI, for an item that has no local path.
    std::string uri;
};

struct FileChooserRequest {
    enum class Mode {
        open_several, // several existing files
        save,         // one file name to save under, confirming before it replaces a file
    };
    Mode mode = Mode::open_several;
    // Both nullopt unless set: the chooser then shows its own defaults.
    std::optional<std::string> title;
    std::optional<std::string> proposed_name; // save only
    std::optional<std::string> start_folder;
    // The web view whose window the chooser belongs to; the window is looked up on the main
    // thread when the chooser opens (null or gone: no parent).
    std::shared_ptr<WebView> parent;
    // A window of the shell's own (used only when `parent` is null); main-thread object.
    GtkWindow* parent_window = nullptr;
    // Whether the document that asked is still the one its view shows; asked on the main thread
    // when the chooser would open. A chooser is never shown for a page that is gone.
    std::function<bool()> caller_current;
};

// Shows the chooser on the main thread and waits for the user; never call it from the main
// thread (a worker of the blocking pool waits here). The chosen items in the chooser's order, or
// nothing when the user cancelled (or the event loop ended first).
//
// A chooser belongs to its page: a window has at most one chooser open, and a request while one
// is open answers as a cancel at once; a chooser whose view starts loading another document, or
// loses its web process or itself, is closed and answers as a cancel, so nothing the user picks
// there reaches a later page.
std::optional<std::vector<ChosenFile>> run_file_chooser(FileChooserRequest request);

} // namespace shell
