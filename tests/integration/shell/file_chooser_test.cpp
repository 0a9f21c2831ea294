// The real native chooser on a real display (Xvfb): a worker asks for it, the main thread shows
// it parented to a window, and the test, playing the user on the main thread, chooses files and
// accepts, or cancels. GTK's own chooser stands in for the portal here (no portal runs in the
// test session), which is the chooser GtkFileChooserNative falls back to.

#include <stdlib.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "shell/file_chooser.h"
#include "shell/main_thread.h"
#include "support/hermetic_environment.h"

namespace {

namespace fs = std::filesystem;
using Answer = std::optional<std::vector<shell::ChosenFile>>;

// Runs the main loop until `ready` holds; a generous limit only guards against a hang.
template <class Condition> bool spin_until(Condition ready) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > give_up)
            return false;
        g_main_context_iteration(nullptr, FALSE);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

GtkWidget* visible_chooser() {
    GtkWidget* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* item = windows; item; item = item->next)
        if (GTK_IS_FILE_CHOOSER_DIALOG(item->data) &&
            gtk_widget_get_visible(GTK_WIDGET(item->data)))
            found = GTK_WIDGET(item->data);
    g_list_free(windows);
    return found;
}

std::set<std::string> selected(GtkWidget* chooser) {
    std::set<std::string> names;
    GSList* list = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(chooser));
    for (GSList* item = list; item; item = item->next)
        names.insert(static_cast<const char*>(item->data));
    g_slist_free_full(list, g_free);
    return names;
}

class NativeChooser : public ::testing::Test {
protected:
    void SetUp() override {
        parent = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_widget_show(parent);
        folder = fs::canonical(fs::temp_directory_path()) /
                 ("kesh-chooser-" + std::to_string(::getpid()));
        fs::create_directories(folder);
        for (const char* name : {"one.txt", "two.md"})
            std::ofstream(folder / name) << name;
    }
    void TearDown() override {
        // A test that stopped half-way still lets its worker go.
        if (GtkWidget* chooser = visible_chooser())
            gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
        if (answer.valid())
            wait_for_answer();
        gtk_widget_destroy(parent);
        fs::remove_all(folder);
    }

    // Asks for the chooser from a worker, as a command on the blocking pool does, and waits on
    // the main thread until it is shown.
    GtkWidget* open(shell::FileChooserRequest request) {
        request.parent_window = GTK_WINDOW(parent);
        answer = std::async(std::launch::async, [request = std::move(request)]() mutable {
            return shell::run_file_chooser(std::move(request));
        });
        GtkWidget* chooser = nullptr;
        EXPECT_TRUE(spin_until([&] { return (chooser = visible_chooser()) != nullptr; }));
        if (chooser) {
            EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(chooser)), GTK_WINDOW(parent));
            EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(chooser)));
        }
        return chooser;
    }

    Answer wait_for_answer() {
        EXPECT_TRUE(spin_until(
            [&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        return answer.get();
    }

    bool in_folder(GtkWidget* chooser) const {
        gchar* current = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser));
        const bool there = current && folder == current;
        g_free(current);
        return there;
    }

    GtkWidget* parent = nullptr;
    fs::path folder;
    std::future<Answer> answer;
};

TEST_F(NativeChooser, OpenSeveralAcceptAndCancel) {
    GtkWidget* chooser = open({});
    ASSERT_NE(chooser, nullptr);
    EXPECT_TRUE(gtk_file_chooser_get_select_multiple(GTK_FILE_CHOOSER(chooser)));
    // The worker is still waiting for the user.
    EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

    const std::set<std::string> wanted = {(folder / "two.md").string()};
    // As a user would: go to the folder, wait for it to show, then select a file.
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), folder.c_str());
    ASSERT_TRUE(spin_until([&] { return in_folder(chooser); }));
    for (const auto& path : wanted)
        gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(chooser), path.c_str());
    ASSERT_TRUE(spin_until([&] { return selected(chooser) == wanted; }))
        << ::testing::PrintToString(selected(chooser));
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    Answer accepted = wait_for_answer();
    ASSERT_TRUE(accepted);
    std::set<std::string> paths;
    for (const auto& file : *accepted)
        paths.insert(file.path);
    EXPECT_EQ(paths, wanted);
    EXPECT_TRUE(spin_until([] { return visible_chooser() == nullptr; }));

    chooser = open({});
    ASSERT_NE(chooser, nullptr);
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
    EXPECT_FALSE(wait_for_answer());
}

TEST_F(NativeChooser, OneChooserPerWindowAndNoneForAPageThatIsGone) {
    GtkWidget* chooser = open({});
    ASSERT_NE(chooser, nullptr);
    // A second request for the same window, an open or a save, answers as a cancel at once.
    for (auto mode :
         {shell::FileChooserRequest::Mode::open_several, shell::FileChooserRequest::Mode::save}) {
        shell::FileChooserRequest again;
        again.mode = mode;
        again.parent_window = GTK_WINDOW(parent);
        auto second = std::async(std::launch::async, [again = std::move(again)]() mutable {
            return shell::run_file_chooser(std::move(again));
        });
        ASSERT_TRUE(spin_until(
            [&] { return second.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
        EXPECT_FALSE(second.get());
    }
    EXPECT_EQ(visible_chooser(), chooser);
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
    EXPECT_FALSE(wait_for_answer());

    // A request whose page went while it waited for the main thread shows nothing.
    shell::FileChooserRequest gone;
    gone.parent_window = GTK_WINDOW(parent);
    gone.caller_current = [] { return false; };
    auto refused = std::async(std::launch::async, [gone = std::move(gone)]() mutable {
        return shell::run_file_chooser(std::move(gone));
    });
    ASSERT_TRUE(spin_until(
        [&] { return refused.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    EXPECT_FALSE(refused.get());
    EXPECT_EQ(visible_chooser(), nullptr);
}

TEST_F(NativeChooser, SaveProposesTheNameInTheStartFolder) {
    shell::FileChooserRequest request;
    request.mode = shell::FileChooserRequest::Mode::save;
    request.proposed_name = "q3.pdf";
    request.start_folder = folder.string();
    GtkWidget* chooser = open(std::move(request));
    ASSERT_NE(chooser, nullptr);
    EXPECT_TRUE(gtk_file_chooser_get_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser)));
    gchar* name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(chooser));
    EXPECT_STREQ(name, "q3.pdf");
    g_free(name);
    ASSERT_TRUE(spin_until([&] { return in_folder(chooser); }));
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    Answer saved = wait_for_answer();
    ASSERT_TRUE(saved);
    ASSERT_EQ(saved->size(), 1u);
    EXPECT_EQ(saved->front().path, (folder / "q3.pdf").string());
}

// dbus-run-session started the session bus before this process, with the environment of whoever
// runs the suite: a service the bus starts for the chooser (the settings store that GTK writes
// through, the virtual file system) would read and write that user's HOME. They get this
// process's private folders instead; and the settings stay in memory, written nowhere.
bool give_bus_services_this_home() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return false;
    }
    GVariantBuilder variables;
    g_variant_builder_init(&variables, G_VARIANT_TYPE("a{ss}"));
    for (const char* name : {"HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME",
                             "XDG_STATE_HOME", "XDG_RUNTIME_DIR"})
        if (const char* value = std::getenv(name))
            g_variant_builder_add(&variables, "{ss}", name, value);
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "UpdateActivationEnvironment", g_variant_new("(a{ss})", &variables), nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    g_object_unref(bus);
    if (!reply) {
        g_clear_error(&error);
        return false;
    }
    g_variant_unref(reply);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    test_support::HermeticEnvironment environment; // before GTK reads HOME and the XDG folders
    ::unsetenv("GTK_USE_PORTAL");
    ::setenv("GSETTINGS_BACKEND", "memory", 1);
    if (!environment.ready() || !give_bus_services_this_home() || !gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "no display or no private home: skipped\n");
        return 77;
    }
    shell::mark_main_thread();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
