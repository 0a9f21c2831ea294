// The native file chooser for the program's commands. GtkFileChooserNative goes through the
// desktop's file-chooser portal when GTK uses portals and falls back to GTK's own dialog, so
// the user meets the chooser their desktop gives every application.
#include "shell/file_chooser.h"

#include <future>

#include <gtk/gtk.h>

#include "native_handles.h"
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

GtkWindow* parent_of(const FileChooserRequest& request) {
    if (request.parent)
        return request.parent->alive() ? native_window(*request.parent) : nullptr;
    return request.parent_window;
}

// Main thread: shows the chooser; its "response" answers `reply` and releases the chooser.
void show(FileChooserRequest request, std::shared_ptr<Reply> reply) {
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

    auto* pending = new std::shared_ptr<Reply>(std::move(reply));
    g_signal_connect_data(
        native, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, int response, gpointer data) {
            auto& reply = *static_cast<std::shared_ptr<Reply>*>(data);
            if (response == GTK_RESPONSE_ACCEPT)
                reply->give(chosen_files(GTK_FILE_CHOOSER(dialog)));
            else
                reply->give(std::nullopt);
            // The last reference: the chooser is released once its signal has returned.
            g_object_unref(dialog);
        }),
        pending,
        [](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Reply>*>(data); },
        GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(native));
}

} // namespace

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
