// Native dialogs: message dialogs with custom buttons and file choosers, for the page
// ("plugin:dialog|…") and for the program. A dialog never blocks the main loop: it is shown, and
// its answer arrives through the dialog's "response" signal.
#include <future>

#include <gtk/gtk.h>

#include <nlohmann/json.hpp>

#include "base/path_operations.h"
#include "gtk/native_handles.h"
#include "gtk/plugins/plugin_support.h"
#include "shell/main_thread.h"
#include "shell/plugins.h"
#include "shell/services.h"

namespace shell::plugins {

namespace {

using nlohmann::json;

// Null both for a request without a parent and for a view whose window is gone; the dialog is then
// created without a parent window.
GtkWindow* parent_window(const std::shared_ptr<WebView>& parent) {
    return parent ? native_window(*parent) : nullptr;
}

// Connects `on_response` to the dialog's "response" signal for one answer: the dialog is
// destroyed before the answer is handed on.
template <class Answer>
void on_first_response(GtkWidget* dialog, std::function<Answer(GtkDialog*, int)> read,
                       std::function<void(Answer)> done) {
    // Lives on the heap because the answer comes long after this function has returned. The signal
    // connection owns it and deletes it when the handler goes away with the dialog, even if no
    // response ever came; `done` is then destroyed without being called.
    struct Pending {
        std::function<Answer(GtkDialog*, int)> read;
        std::function<void(Answer)> done;
        bool answered = false;
    };
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* dialog, int response, gpointer data) {
            auto* pending = static_cast<Pending*>(data);
            // A repeated response is dropped, since `done` has been moved out by then and calling
            // it again would fail.
            if (pending->answered)
                return;
            pending->answered = true;
            // Read while the dialog still exists: the file choosers take the chosen names from the
            // widget itself.
            Answer answer = pending->read(dialog, response);
            // Moved to a local so that the call below does not depend on Pending, whose life is
            // tied to the dialog's signal connection.
            auto done = std::move(pending->done);
            gtk_widget_destroy(GTK_WIDGET(dialog));
            // Called last, with the dialog already gone, so the callback is free to open another
            // one.
            done(std::move(answer));
        }),
        new Pending{std::move(read), std::move(done)},
        [](gpointer data, GClosure*) { delete static_cast<Pending*>(data); }, GConnectFlags(0));
}

// "*.png" that also admits "*.PNG" and "*.Png": GTK 3's patterns are case-sensitive.
std::string extension_pattern(const std::string& extension) {
    // A lone "*" means every file. Sent through the loop it would be escaped and match only names
    // that end in a literal ".*".
    if (extension == "*")
        return "*";
    std::string pattern = "*.";
    for (unsigned char c : extension) {
        // Each ASCII letter becomes a set of both cases: "png" gives "*.[pP][nN][gG]" and "mp3"
        // gives "*.[mM][pP]3". Pattern characters are escaped with a backslash so that they match
        // themselves, and other bytes, including those of non-ASCII letters, pass through
        // unchanged and stay case-sensitive.
        if (g_ascii_isalpha(c))
            ((pattern += '[') += static_cast<char>(g_ascii_tolower(c)))
                .append(1, static_cast<char>(g_ascii_toupper(c))) += ']';
        else if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\')
            (pattern += '\\') += static_cast<char>(c);
        else
            pattern += static_cast<char>(c);
    }
    return pattern;
}

// Turns each filter into one GTK filter, in the given order, with one pattern per extension; a
// file is admitted when one of the patterns fits.
void add_filters(GtkFileChooser* chooser, const std::vector<FileFilter>& filters) {
    for (const auto& filter : filters) {
        GtkFileFilter* gtk_filter = gtk_file_filter_new();
        gtk_file_filter_set_name(gtk_filter, filter.name.c_str());
        for (const auto& extension : filter.extensions)
            gtk_file_filter_add_pattern(gtk_filter, extension_pattern(extension).c_str());
        // The new filter starts with a floating reference that the chooser takes over, so there is
        // no unref here.
        gtk_file_chooser_add_filter(chooser, gtk_filter); // takes the filter
    }
}

// False for a path that does not exist as well as for a plain file; a link to a folder counts as a
// folder.
bool is_folder(const std::string& path) {
    return g_file_test(path.c_str(), G_FILE_TEST_IS_DIR);
}

// Must run before the dialog is destroyed. The result is empty when the selection has no local
// paths, which the callers treat as no choice.
std::vector<std::string> chosen_paths(GtkFileChooser* chooser) {
    std::vector<std::string> paths;
    GSList* names = gtk_file_chooser_get_filenames(chooser);
    for (GSList* item = names; item; item = item->next) {
        // The names are in the file system's encoding, while the page's answer is JSON, whose text
        // has to be UTF-8.
        if (item->data)
            paths.push_back(services::lossy_utf8(static_cast<const char*>(item->data)));
        // GTK hands over both the list and the names in it, so each name is freed here and the
        // list cells after the loop.
        g_free(item->data);
    }
    g_slist_free(names);
    return paths;
}

// Common ground of the open and save dialogs: the answer is GTK_RESPONSE_ACCEPT for the accept
// button and something else for every other way out. The caller still has to connect the response
// and present the window. The underscore in a label marks its keyboard mnemonic.
GtkWidget* file_chooser(const char* title, GtkWindow* parent, GtkFileChooserAction action,
                        const char* accept_label) {
    GtkWidget* dialog =
        gtk_file_chooser_dialog_new(title, parent, action, "_Cancel", GTK_RESPONSE_CANCEL,
                                    accept_label, GTK_RESPONSE_ACCEPT, nullptr);
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    // When the parent window is destroyed the dialog goes with it and no response is sent; the
    // callback is then dropped uncalled.
    gtk_window_set_destroy_with_parent(GTK_WINDOW(dialog), TRUE);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    return dialog;
}

} // namespace

// Shows the message and returns at once; `done` later gets the label of the pressed button, or
// nothing when the dialog was closed another way.
void show_message_dialog(MessageDialogOptions options,
                         std::function<void(std::optional<std::string>)> done) {
    // Indexed by the number of options.kind, so the order must follow the enumerators of
    // MessageKind, and a new kind needs an entry here.
    static const GtkMessageType types[] = {GTK_MESSAGE_INFO, GTK_MESSAGE_WARNING,
                                           GTK_MESSAGE_ERROR};
    // GTK adds no buttons of its own, because the labels below supply them. The message is passed
    // through "%s" so that a percent sign in it is shown and not taken as a format.
    GtkWidget* dialog = gtk_message_dialog_new(
        parent_window(options.parent),
        GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        types[static_cast<int>(options.kind)], GTK_BUTTONS_NONE, "%s", options.message.c_str());
    if (options.title)
        gtk_window_set_title(GTK_WINDOW(dialog), options.title->c_str());
    // Without this default the dialog would have no button at all.
    std::vector<std::string> labels =
        options.buttons.empty() ? std::vector<std::string>{"Ok"} : options.buttons;
    // The response id is the button's index. With "Yes", "No" and "Cancel" the ids are 0, 1 and 2,
    // so pressing "No" answers 1 and is turned back into "No" below. GTK's own responses, such as
    // closing the window, are negative and cannot be mistaken for a button.
    for (std::size_t i = 0; i < labels.size(); ++i)
        gtk_dialog_add_button(GTK_DIALOG(dialog), labels[i].c_str(), static_cast<int>(i));
    // The labels are captured by copy, since the local list is gone by the time the user answers.
    on_first_response<std::optional<std::string>>(
        dialog,
        [labels](GtkDialog*, int response) -> std::optional<std::string> {
            if (response < 0 || static_cast<std::size_t>(response) >= labels.size())
                return std::nullopt; // closed without pressing a button
            return labels[static_cast<std::size_t>(response)];
        },
        std::move(done));
    gtk_window_present(GTK_WINDOW(dialog));
}

// Shows the chooser and returns at once. `done` gets either nothing or a list with at least one
// path, never an empty list; the page's open command relies on that.
void show_open_dialog(OpenDialogOptions options,
                      std::function<void(std::optional<std::vector<std::string>>)> done) {
    const char* default_title = options.directory
                                    ? (options.multiple ? "Select Folders" : "Select Folder")
                                    : (options.multiple ? "Open Files" : "Open File");
    GtkWidget* dialog = file_chooser(
        options.title ? options.title->c_str() : default_title, parent_window(options.parent),
        options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
        options.directory ? "_Select" : "_Open");
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, options.multiple);
    if (options.default_path && !options.default_path->empty()) {
        const std::string& start = *options.default_path;
        // The start path is tried as a folder, then as an existing file to preselect, then by its
        // parent folder. For "/data/new.txt" with no such file but an existing "/data", the
        // chooser opens in "/data". If none of these fits, GTK picks the starting place.
        if (is_folder(start))
            gtk_file_chooser_set_current_folder(chooser, start.c_str());
        else if (g_file_test(start.c_str(), G_FILE_TEST_EXISTS))
            gtk_file_chooser_set_filename(chooser, start.c_str());
        else if (std::string folder = base::path::dirname(start); is_folder(folder))
            gtk_file_chooser_set_current_folder(chooser, folder.c_str());
    }
    // The patterns describe file names, so a folder chooser gets none.
    if (!options.directory)
        add_filters(chooser, options.filters);
    on_first_response<std::optional<std::vector<std::string>>>(
        dialog,
        [](GtkDialog* dialog, int response) -> std::optional<std::vector<std::string>> {
            // Cancel, Escape and closing the window all arrive as other responses and count as no
            // choice.
            if (response != GTK_RESPONSE_ACCEPT)
                return std::nullopt;
            auto paths = chosen_paths(GTK_FILE_CHOOSER(dialog));
            // An accepted dialog without a usable path is reported as a cancel, which keeps the
            // list handed to `done` non-empty.
            if (paths.empty())
                return std::nullopt;
            return paths;
        },
        std::move(done));
    gtk_window_present(GTK_WINDOW(dialog));
}

// Like the open dialog, but for a single path that need not exist yet. Nothing is written here;
// the caller only learns the chosen path.
void show_save_dialog(SaveDialogOptions options,
                      std::function<void(std::optional<std::string>)> done) {
    GtkWidget* dialog =
        file_chooser(options.title ? options.title->c_str() : "Save File",
                     parent_window(options.parent), GTK_FILE_CHOOSER_ACTION_SAVE, "_Save");
    auto* chooser = GTK_FILE_CHOOSER(dialog);
    // GTK asks about an existing file before it sends the accept response, so an accepted path has
    // already been confirmed by the user.
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (options.default_path && !options.default_path->empty()) {
        const std::string& start = *options.default_path;
        if (is_folder(start)) {
            gtk_file_chooser_set_current_folder(chooser, start.c_str());
        } else {
            // "/data/report.pdf" opens "/data" with "report.pdf" proposed. A bare "report.pdf"
            // names no folder, so the chooser's folder is left alone, as it is when the named
            // folder does not exist.
            if (start.find('/') != std::string::npos)
                if (std::string folder = base::path::dirname(start); is_folder(folder))
                    gtk_file_chooser_set_current_folder(chooser, folder.c_str());
            // Sets the text of the name field, which works for a file that does not exist;
            // selecting it by path would need the file to be there.
            gtk_file_chooser_set_current_name(chooser, base::path::basename(start).c_str());
        }
    }
    add_filters(chooser, options.filters);
    on_first_response<std::optional<std::string>>(
        dialog,
        [](GtkDialog* dialog, int response) -> std::optional<std::string> {
            if (response != GTK_RESPONSE_ACCEPT)
                return std::nullopt;
            auto paths = chosen_paths(GTK_FILE_CHOOSER(dialog));
            if (paths.empty())
                return std::nullopt;
            // Multiple selection is not turned on for this chooser, so the first path is the whole
            // answer.
            return paths.front();
        },
        std::move(done));
    gtk_window_present(GTK_WINDOW(dialog));
}

namespace {

// Shows a dialog from a worker and waits for its answer. A dialog that goes away without an
// answer (its window destroyed with its parent) counts as closed without choosing; if the event
// loop ends before the dialog is shown, nothing answers and the process is ending anyway.
template <class Answer, class Options>
std::optional<Answer> wait_for_dialog(Options options,
                                      void (*show)(Options,
                                                   std::function<void(std::optional<Answer>)>)) {
    // The main thread has to show the dialog and deliver its response; waiting for the answer
    // there would stop the very loop that produces it.
    abort_if_main_thread();
    // Shared by the posted closure and the dialog's callback; whichever lets go of it last
    // destroys it.
    struct Reply {
        std::promise<std::optional<Answer>> promise;
        bool given = false;
        void give(std::optional<Answer> answer) {
            // A promise can be set only once and throws the second time. The flag also keeps the
            // destructor from answering after a real answer.
            if (!given) {
                given = true;
                promise.set_value(std::move(answer));
            }
        }
        // Covers the paths on which the callback is never called: the dialog destroyed with its
        // parent, or the closure dropped before it ran. The waiting worker then gets an empty
        // answer.
        ~Reply() { give(std::nullopt); }
    };
    auto reply = std::make_shared<Reply>();
    // Taken before the post, while this function still holds the reply; afterwards the main thread
    // may answer at any moment.
    auto future = reply->promise.get_future();
    post_to_main([reply, show, options = std::move(options)]() mutable {
        show(std::move(options),
             [reply](std::optional<Answer> answer) { reply->give(std::move(answer)); });
    });
    // If this reference were kept during the wait, the reply could not be destroyed when the
    // dialog vanishes, its destructor would not answer, and get() would wait for ever.
    reply.reset(); // from here only the dialog's callback keeps the reply
    return future.get();
}

} // namespace

// For worker threads only: blocks the caller until the user answers and returns the pressed label,
// or nothing if the dialog was closed. The two functions below wait in the same way for their
// choosers.
std::optional<std::string> run_message_dialog(MessageDialogOptions options) {
    return wait_for_dialog<std::string, MessageDialogOptions>(std::move(options),
                                                              show_message_dialog);
}

std::optional<std::vector<std::string>> run_open_dialog(OpenDialogOptions options) {
    return wait_for_dialog<std::vector<std::string>, OpenDialogOptions>(std::move(options),
                                                                        show_open_dialog);
}

std::optional<std::string> run_save_dialog(SaveDialogOptions options) {
    return wait_for_dialog<std::string, SaveDialogOptions>(std::move(options), show_save_dialog);
}

// ---- The page's commands ------------------------------------------------------------------

namespace {

// The kind is optional and defaults to info. Case does not matter, so "Warning" and "WARNING" both
// give a warning, while an unknown name is an error and not a silent default.
base::Result<MessageKind> kind_argument(const Invocation& invocation, const json& arguments) {
    auto kind = KESH_TRY(support::optional_string_field(invocation, arguments, "kind"));
    if (!kind)
        return MessageKind::info;
    // Lowered in a copy, so that the error below quotes the name as the page wrote it.
    std::string name = *kind;
    for (char& c : name)
        c = static_cast<char>(g_ascii_tolower(c));
    if (name == "info")
        return MessageKind::info;
    if (name == "warning")
        return MessageKind::warning;
    if (name == "error")
        return MessageKind::error;
    return base::fail(
        invocation.argument_error("kind", "unknown variant " + json(*kind).dump() +
                                              ", expected one of `info`, `warning`, `error`"));
}

// "buttons": one of the sets "Ok", "OkCancel", "YesNo", "YesNoCancel", or a list of labels.
// Without it, "okButtonLabel" and "cancelButtonLabel" name the buttons of an Ok/Cancel dialog.
base::Result<std::vector<std::string>> buttons_argument(const Invocation& invocation,
                                                        const json& arguments) {
    auto buttons = arguments.find("buttons");
    if (buttons == arguments.end() || buttons->is_null()) {
        auto ok = KESH_TRY(support::optional_string_field(invocation, arguments, "okButtonLabel"));
        auto cancel =
            KESH_TRY(support::optional_string_field(invocation, arguments, "cancelButtonLabel"));
        // The first button is there in any case, the second only when a cancel label was given:
        // "okButtonLabel" set to "Save" alone gives one button, and with "cancelButtonLabel" set
        // to "Discard" the list is "Save", "Discard".
        std::vector<std::string> labels{ok.value_or("Ok")};
        if (cancel)
            labels.push_back(*cancel);
        return labels;
    }
    if (buttons->is_string()) {
        static const std::pair<const char*, std::vector<std::string>> sets[] = {
            {"Ok", {"Ok"}},
            {"OkCancel", {"Ok", "Cancel"}},
            {"YesNo", {"Yes", "No"}},
            {"YesNoCancel", {"Yes", "No", "Cancel"}},
        };
        // The set names must match exactly, unlike the dialog's kind: "yesno" is refused.
        for (const auto& [name, labels] : sets)
            if (*buttons == name)
                return labels;
        return base::fail(invocation.argument_error(
            "buttons",
            "unknown variant " + buttons->dump() +
                ", expected one of `Ok`, `OkCancel`, `YesNo`, `YesNoCancel` or a list of labels"));
    }
    if (!buttons->is_array())
        return support::wrong_type(invocation, "buttons", *buttons,
                                   "a button set or a list of labels");
    std::vector<std::string> labels;
    for (const auto& label : *buttons) {
        // The type test has to come first, since get_ref throws when the value is not a string.
        if (!label.is_string() || label.get_ref<const std::string&>().empty())
            return support::wrong_type(invocation, "buttons", label, "a non-empty label");
        labels.push_back(label.get<std::string>());
    }
    // Refused here because show_message_dialog takes an empty list as a request for its default
    // "Ok" button.
    if (labels.empty())
        return base::fail(
            invocation.argument_error("buttons", "invalid length 0, expected at least one button"));
    return labels;
}

// A missing or null "filters" gives an empty list, so the chooser shows every file. One malformed
// filter or extension fails the whole command; nothing is skipped.
base::Result<std::vector<FileFilter>> filters_argument(const Invocation& invocation,
                                                       const json& options) {
    std::vector<FileFilter> filters;
    auto list = options.find("filters");
    if (list == options.end() || list->is_null())
        return filters;
    if (!list->is_array())
        return support::wrong_type(invocation, "filters", *list, "a sequence");
    for (const auto& item : *list) {
        if (!item.is_object())
            return support::wrong_type(invocation, "filters", item, "a filter {name, extensions}");
        auto name = item.find("name");
        auto extensions = item.find("extensions");
        // Each iterator is compared with end() before it is followed, so the order of these tests
        // matters.
        if (name == item.end() || !name->is_string() || extensions == item.end() ||
            !extensions->is_array())
            return support::wrong_type(invocation, "filters", item, "a filter {name, extensions}");
        FileFilter filter{name->get<std::string>(), {}};
        for (const auto& extension : *extensions) {
            if (!extension.is_string())
                return support::wrong_type(invocation, "filters", extension, "an extension");
            filter.extensions.push_back(extension.get<std::string>());
        }
        filters.push_back(std::move(filter));
    }
    return filters;
}

// Reads the arguments before any window exists, so a bad one leaves nothing on screen. Success
// means only that the dialog was shown; the page's answer follows from the callback.
base::Result<void> message(const InvocationPtr& invocation) {
    const json& arguments = invocation->arguments();
    MessageDialogOptions options;
    options.message = KESH_TRY(invocation->string_argument("message"));
    options.title = KESH_TRY(support::optional_string_field(*invocation, arguments, "title"));
    options.kind = KESH_TRY(kind_argument(*invocation, arguments));
    options.buttons = KESH_TRY(buttons_argument(*invocation, arguments));
    options.parent = invocation->webview();
    // The callback holds the invocation until the user answers. The page gets the label itself,
    // not its index, or null when the dialog was closed without a button.
    show_message_dialog(std::move(options), [invocation](std::optional<std::string> button) {
        invocation->resolve(button ? json(*button) : json(nullptr));
    });
    return base::ok();
}

// Works like the message command: a bad option is returned as an error before the chooser is
// created, and the paths are sent from the callback.
base::Result<void> open(const InvocationPtr& invocation) {
    const json& arguments = support::options_object(*invocation);
    OpenDialogOptions options;
    options.title = KESH_TRY(support::optional_string_field(*invocation, arguments, "title"));
    options.default_path =
        KESH_TRY(support::optional_string_field(*invocation, arguments, "defaultPath"));
    options.filters = KESH_TRY(filters_argument(*invocation, arguments));
    options.multiple =
        KESH_TRY(support::optional_bool_field(*invocation, arguments, "multiple")).value_or(false);
    options.directory =
        KESH_TRY(support::optional_bool_field(*invocation, arguments, "directory")).value_or(false);
    options.parent = invocation->webview();
    // Copied out because the options are moved into the call below, while the callback needs the
    // flag later.
    const bool multiple = options.multiple;
    show_open_dialog(std::move(options),
                     [invocation, multiple](std::optional<std::vector<std::string>> paths) {
                         // The shape of the answer follows the request, not the number of files:
                         // null for a cancel, an array when "multiple" was set, even for one file,
                         // and otherwise a single string. front() is valid because
                         // show_open_dialog passes no empty list.
                         if (!paths)
                             invocation->resolve(nullptr);
                         else if (multiple)
                             invocation->resolve(json(*paths));
                         else
                             invocation->resolve(json(paths->front()));
                     });
    return base::ok();
}

// The page gets the chosen path as a string, or null for a cancel.
base::Result<void> save(const InvocationPtr& invocation) {
    const json& arguments = support::options_object(*invocation);
    SaveDialogOptions options;
    options.title = KESH_TRY(support::optional_string_field(*invocation, arguments, "title"));
    options.default_path =
        KESH_TRY(support::optional_string_field(*invocation, arguments, "defaultPath"));
    options.filters = KESH_TRY(filters_argument(*invocation, arguments));
    options.parent = invocation->webview();
    show_save_dialog(std::move(options), [invocation](std::optional<std::string> path) {
        invocation->resolve(path ? json(*path) : json(nullptr));
    });
    return base::ok();
}

// Binds the command names to the three functions above. They share one wrapper, instantiated per
// function, that gives them the signature the table needs.
class DialogPlugin final : public Plugin {
public:
    std::string name() const override { return "dialog"; }

    const CommandTable& commands() const override { return m_commands; }

private:
    // Shows the dialog; one that cannot be shown is answered with the reason.
    template <base::Result<void> (*Show)(const InvocationPtr&)>
    static void show(App&, const InvocationPtr& invocation) {
        // An error here means that no dialog was shown and no callback will answer, so the
        // invocation is rejected now. On success it must stay open for the callback to resolve.
        if (auto shown = Show(invocation); !shown)
            invocation->reject(shown.error());
    }

    const CommandTable m_commands{
        {"message", show<message>},
        {"open", show<open>},
        {"save", show<save>},
    };
};

} // namespace

std::unique_ptr<Plugin> dialog() {
    return std::make_unique<DialogPlugin>();
}

} // namespace shell::plugins
