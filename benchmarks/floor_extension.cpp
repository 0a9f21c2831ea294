// The web-process side of webkit_floor's extension page: a call path without the hop between the
// page's world and a private world. When the main frame's main world gets a new window object,
// it gets one function, window.__keshFloorCall(message) -> Promise; every other frame and world
// gets nothing. A call goes straight to the UI process as a user message with reply, carrying the
// URL of the frame whose window holds the function, as this process knows it (not as the page
// states it): a frame's window is replaced when it commits another document, so that URL is the
// calling document's, even while a navigation away from it is under way. The answer resolves the
// promise.
//
// Loaded by the web process from the directory webkit_floor names
// (webkit_web_context_set_web_extensions_directory).

#include <memory>

#include <webkit2/webkit-web-extension.h>

namespace {

constexpr const char* call_function_name = "__keshFloorCall";
constexpr const char* message_name = "floor-call";

// A call waiting for its answer: the promise's settle functions, owned until the answer comes.
struct PendingCall {
    JSCValue* resolve = nullptr;
    JSCValue* reject = nullptr;

    ~PendingCall() {
        g_clear_object(&resolve);
        g_clear_object(&reject);
    }
};

void settle(JSCValue* function, JSCValue* value) {
    if (JSCValue* result = jsc_value_function_call(function, JSC_TYPE_VALUE, value, G_TYPE_NONE))
        g_object_unref(result);
}

void reject_with(PendingCall& call, const char* text) {
    JSCValue* error = jsc_value_new_string(jsc_value_get_context(call.reject), text);
    settle(call.reject, error);
    g_object_unref(error);
}

void on_answer(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<PendingCall> call(static_cast<PendingCall*>(data));
    GError* error = nullptr;
    WebKitUserMessage* answer =
        webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, &error);
    if (!answer) {
        reject_with(*call, error ? error->message : "no answer");
        g_clear_error(&error);
        return;
    }
    GVariant* parameters = webkit_user_message_get_parameters(answer);
    const char* json = parameters && g_variant_is_of_type(parameters, G_VARIANT_TYPE_STRING)
                           ? g_variant_get_string(parameters, nullptr)
                           : nullptr;
    JSCValue* value =
        json ? jsc_value_new_from_json(jsc_value_get_context(call->resolve), json) : nullptr;
    if (value) {
        settle(call->resolve, value);
        g_object_unref(value);
    } else {
        reject_with(*call, "malformed answer");
    }
    g_object_unref(answer);
}

// The frame a call function belongs to, and its page, held as long as the function lives.
struct CallTarget {
    WebKitWebPage* page;
    WebKitFrame* frame;

    ~CallTarget() {
        g_object_unref(frame);
        g_object_unref(page);
    }
};

// The native half of the call function: (message, resolve, reject). The page never sees it; it is
// closed over by the page-facing function below.
void send_call(JSCValue* message, JSCValue* resolve, JSCValue* reject, gpointer data) {
    auto* target = static_cast<CallTarget*>(data);
    char* json = jsc_value_to_json(message, 0);
    const char* url = webkit_frame_get_uri(target->frame);
    WebKitUserMessage* request = webkit_user_message_new(
        message_name, g_variant_new("(ss)", url ? url : "", json ? json : "null"));
    g_free(json);
    auto* call = new PendingCall{JSC_VALUE(g_object_ref(resolve)), JSC_VALUE(g_object_ref(reject))};
    webkit_web_page_send_message_to_view(target->page, request, nullptr, on_answer, call);
}

constexpr const char* wrapper_source = R"JS((function (send) {
  return function (message) {
    return new Promise(function (resolve, reject) { send(message, resolve, reject); });
  };
}))JS";

void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer) {
    if (!webkit_frame_is_main_frame(frame))
        return;
    JSCContext* context = webkit_frame_get_js_context_for_script_world(frame, world);
    auto* target =
        new CallTarget{WEBKIT_WEB_PAGE(g_object_ref(page)), WEBKIT_FRAME(g_object_ref(frame))};
    JSCValue* send = jsc_value_new_function(
        context, nullptr, G_CALLBACK(send_call), target,
        [](gpointer data) { delete static_cast<CallTarget*>(data); }, G_TYPE_NONE, 3,
        JSC_TYPE_VALUE, JSC_TYPE_VALUE, JSC_TYPE_VALUE);
    JSCValue* wrapper = jsc_context_evaluate(context, wrapper_source, -1);
    JSCValue* call = jsc_value_function_call(wrapper, JSC_TYPE_VALUE, send, G_TYPE_NONE);
    JSCValue* window = jsc_context_get_global_object(context);
    // Fixed on the window: the page can neither replace nor remove it.
    jsc_value_object_define_property_data(window, call_function_name,
                                          static_cast<JSCValuePropertyFlags>(0), call);
    g_object_unref(window);
    g_object_unref(call);
    g_object_unref(wrapper);
    g_object_unref(send);
    g_object_unref(context);
}

} // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension*) {
    // The default world is the page's main world; private worlds are not given the function.
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                     G_CALLBACK(on_window_object_cleared), nullptr);
}
