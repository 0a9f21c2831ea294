// The native file chooser for the program's commands. GtkFileChooserNative goes through the
// desktop's file-chooser portal when GTK uses portals and falls back to GTK's own dialog, so
// the user meets the chooser their desktop gives every application.
#include "shell/file_chooser.h"

#include <future>
#include <map>

#include <gtk/gtk.h>

#include "gtk/native_handles.h"
#include "gtk/shell_internal.h"
#include "shell/main_thread.h"
#include "shell/shell.h"

namespace shell {
namespace {

using Answer = std::optional<std::vector<ChosenFile>>;

// Answers the waiting worker exactly once; a chooser dropped unanswered counts as cancelled.
struct Reply {
    std::promise<Answer> promise;
    bool given = false;
    void give(Answer answer) {
        if (!given) {
            given = true;
            promise.set_value(std::move(answer));
        }
    }
    ~Reply() { give(std::nullopt); }
};

std::vector<ChosenFile> chosen_files(GtkFileChooser* chooser) {
    std::vector<ChosenFile> files;
    GSList* list = gtk_file_chooser_get_files(chooser);
    for (GSList* item = list; item; item = item->next) {
        auto* file = static_cast<GFile*>(item->data);
        ChosenFile chosen;
        if (gchar* path = g_file_get_path(file)) {
            chosen.path = path;
            g_free(path);
        } else if (gchar* uri = g_file_get_uri(file)) {
            chosen.uri = uri;
            g_free(uri);
        }
        files.push_back(std::move(chosen));
    }
    g_slist_free_full(list, g_object_unref);
    return files;
}

// The open choosers by owner (the parent view, or the shell's own window); main thread only.
struct OpenChooser {
    GtkFileChooserNative* native;
    std::shared_ptr<Reply> reply;
};
std::map<const void*, OpenChooser>& open_choosers() {
    static std::map<const void*, OpenChooser> choosers;
    return choosers;
}

// Ends `owner`'s chooser with `answer`: the chooser is hidden, its answer given once, and it is
// released. A chooser already ended is left alone.
void finish(const void* owner, Answer answer) {
    auto& choosers = open_choosers();
    const auto found = choosers.find(owner);
    if (found == choosers.end())
        return;
    OpenChooser chooser = found->second;
    choosers.erase(found);
    g_signal_handlers_disconnect_matched(chooser.native, G_SIGNAL_MATCH_DATA, 0, 0, nullptr,
                                         nullptr, const_cast<void*>(owner));
    gtk_native_dialog_hide(GTK_NATIVE_DIALOG(chooser.native));
    chooser.reply->give(std::move(answer));
    g_object_unref(chooser.native);
}

const void* owner_of(const FileChooserRequest& request) {
    if (request.parent)
        return request.parent.get();
    return request.parent_window;
}

GtkWindow* parent_of(const FileChooserRequest& request) {
    if (request.parent)
        return request.parent->alive() ? native_window(*request.parent) : nullptr;
    return request.parent_window;
}

// Main thread: shows the chooser; its "response" answers `reply` and releases the chooser.
void show(FileChooserRequest request, std::shared_ptr<Reply> reply) {
    const void* owner = owner_of(request);
    // One chooser per window, and none for a page that is already gone (its load started while
    // the request waited for the main thread): both answer as a cancel.
    if ((request.parent && !request.parent->alive()) || open_choosers().contains(owner) ||
        (request.caller_current && !request.caller_current())) {
        reply->give(std::nullopt);
        return;
    }
    const bool save = request.mode == FileChooserRequest::Mode::save;
    GtkFileChooserNative* native = gtk_file_chooser_native_new(
        request.title ? request.title->c_str() : nullptr, parent_of(request),
        save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    auto* chooser = GTK_FILE_CHOOSER(native);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(native), TRUE);
    gtk_file_chooser_set_local_only(chooser, FALSE);
    if (save) {
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    } else {
        gtk_file_chooser_set_select_multiple(chooser, TRUE);
    }
    if (request.start_folder)
        gtk_file_chooser_set_current_folder(chooser, request.start_folder->c_str());
    if (save && request.proposed_name)
        gtk_file_chooser_set_current_name(chooser, request.proposed_name->c_str());

    open_choosers().emplace(owner, OpenChooser{native, std::move(reply)});
    g_signal_connect(native, "response",
                     G_CALLBACK(+[](GtkNativeDialog* dialog, int response, gpointer owner) {
                         Answer answer;
                         if (response == GTK_RESPONSE_ACCEPT)
                             answer = chosen_files(GTK_FILE_CHOOSER(dialog));
                         finish(owner, std::move(answer));
                     }),
                     const_cast<void*>(owner));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

} // namespace

void close_file_chooser(const WebView& owner) {
    finish(&owner, std::nullopt);
}

std::optional<std::vector<ChosenFile>> run_file_chooser(FileChooserRequest request) {
    abort_if_main_thread();
    auto reply = std::make_shared<Reply>();
    auto future = reply->promise.get_future();
    post_to_main([reply, request = std::move(request)]() mutable {
        show(std::move(request), std::move(reply));
    });
    reply.reset(); // from here only the chooser's signal (or the dropped closure) keeps it
    return future.get();
}

} // namespace shell
