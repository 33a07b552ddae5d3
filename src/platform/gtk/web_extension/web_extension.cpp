// The web process side of the page-to-native invoke channel, loaded by every web process of the
// shell's webviews.
//
// For each new window object of the page world it runs the shell's page bridge before any script
// of the document runs: window.__VARN_SHELL__.invoke in a page's own document, and in a frame of
// any document the inert dialogs and print. A call is sent to the UI process together with the
// address of the frame whose window defined the function, read here from WebKit, never from
// anything the page passes; the UI process runs the permission layer and the command and answers.
// What one document may send is bounded by the limits the UI process gives the extension: the
// page's bridge refuses calls beyond them, and nothing larger than they allow is ever sent. The
// extension also puts the shell's user agent on every request it sees and on navigator, since
// WebKit's own setting refuses a user agent that is not a list of product tokens.

#include <jsc/jsc.h>
#include <libsoup/soup.h>
#include <webkit/webkit-web-process-extension.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "bridge_protocol.hpp"
#include "gobject_ptr.hpp"

namespace varn::embedded {
extern const std::span<const std::uint8_t> k_bridge_js;
}

namespace varn::gtk {
namespace {

constexpr const char* k_bridge_failed = "Command bridge failed";

// The script that defines the page interface (the shell's page bridge with this extension's
// transport, bridge.js), embedded at build time.
std::string_view bridge_factory() noexcept {
    return {reinterpret_cast<const char*>(embedded::k_bridge_js.data()), embedded::k_bridge_js.size()};
}

struct extension_state {
    WebKitWebProcessExtension* extension = nullptr;  // lives as long as the process
    std::string key;
    std::string user_agent;
    bridge::call_limits limits;
    // The number of the next document that gets a bridge. It starts at a random place in each web
    // process, so that the documents of two processes of one webview (after a process swap) are
    // not taken for one another.
    std::uint64_t next_document = 0;
};

// What one invoke function is bound to: the frame whose window object it was defined for, and
// the address of the document it was defined for, as WebKit gave it then.
struct frame_binding {
    extension_state* state = nullptr;
    std::uint64_t page_id = 0;
    GWeakRef frame;
    std::uint64_t document = 0;
    std::string address;
};

// What the function that reports the document gone is bound to.
struct document_binding {
    extension_state* state = nullptr;
    std::uint64_t page_id = 0;
    std::uint64_t document = 0;
};

void free_binding(gpointer data) noexcept {
    auto* binding = static_cast<frame_binding*>(data);
    g_weak_ref_clear(&binding->frame);
    delete binding;
}

struct pending_call {
    gobj<JSCValue> resolve;
    gobj<JSCValue> reject;
};

void settle(JSCValue* function, const char* json) noexcept {
    JSCContext* context = jsc_value_get_context(function);
    gobj<JSCValue> value(json ? jsc_value_new_from_json(context, json) : nullptr);
    if (!value) value.reset(jsc_value_new_string(context, k_bridge_failed));
    gobj<JSCValue> ignored(jsc_value_function_call(function, JSC_TYPE_VALUE, value.get(), G_TYPE_NONE));
    jsc_context_clear_exception(context);
}

void reject_with_text(JSCValue* reject, const char* text) noexcept {
    JSCContext* context = jsc_value_get_context(reject);
    gobj<JSCValue> value(jsc_value_new_string(context, text));
    gobj<JSCValue> ignored(jsc_value_function_call(reject, JSC_TYPE_VALUE, value.get(), G_TYPE_NONE));
    jsc_context_clear_exception(context);
}

void on_reply(GObject* source, GAsyncResult* result, gpointer data) noexcept {
    std::unique_ptr<pending_call> call(static_cast<pending_call*>(data));
    // A failed exchange (the view gone, the message unanswered) has no reply; its error says no
    // more than that to the page.
    gerror_ptr error;
    gobj<WebKitUserMessage> reply(
        webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(source), result, gerror_out(error)));
    const auto answer = bridge::decode_reply(reply ? webkit_user_message_get_parameters(reply.get()) : nullptr);
    if (!answer) {
        reject_with_text(call->reject.get(), k_bridge_failed);
        return;
    }
    // The reply's value as a C string; without memory for it the call fails as the bridge's.
    std::string json;
    try {
        json.assign(answer->json);
    } catch (...) {
        reject_with_text(call->reject.get(), k_bridge_failed);
        return;
    }
    settle(answer->resolved ? call->resolve.get() : call->reject.get(), json.c_str());
}

void send_invoke(frame_binding* binding, const char* name_json, const char* args, JSCValue* resolve, JSCValue* reject) {
    WebKitWebPage* page = webkit_web_process_extension_get_page(binding->state->extension, binding->page_id);
    if (!page || !name_json || !args ||
        !shell::within_call_bounds(binding->state->limits, std::strlen(name_json), std::strlen(args))) {
        reject_with_text(reject, k_bridge_failed);
        return;
    }
    // The function answers only for the document it was made for: if its frame has gone or now
    // shows another document, the caller is not a page this frame hosts any more, and the call
    // goes out with no address, which the UI process refuses. Which document that is, is told by
    // its realm: the context the function's arguments arrive in must be the context of the
    // document the frame shows now. (Whether the frame's window object has been cleared since
    // cannot tell: a document that may run no script, a sandboxed one, never gets the signal,
    // and a page that going back restores from the cache does not get it again.)
    //
    // The address sent is the one the document had when the function was made for it. What
    // WebKit reports for the frame now cannot serve: a load the frame started and that failed
    // before it committed leaves the frame reporting the address the load last went to (after a
    // server redirect to javascript: that the webview refused, "javascript:..."), while the frame
    // still shows its document, until the next document commits. A document's own address
    // changes only within its origin (history.pushState, document.open), and the permission layer
    // judges by origin.
    gobj<WebKitFrame> frame(static_cast<WebKitFrame*>(g_weak_ref_get(&binding->frame)));
    gobj<JSCContext> current(
        frame ? webkit_frame_get_js_context_for_script_world(frame.get(), webkit_script_world_get_default()) : nullptr);
    const bool same_document = frame && current && current.get() == jsc_value_get_context(resolve);
    const std::string_view address = same_document ? std::string_view(binding->address) : std::string_view();

    const bridge::invoke_call call{binding->state->key, address, name_json, args, binding->document};
    gvariant_ptr parameters(g_variant_ref_sink(bridge::encode(call)));
    auto pending = std::make_unique<pending_call>(gobj<JSCValue>(JSC_VALUE(g_object_ref(resolve))),
                                                  gobj<JSCValue>(JSC_VALUE(g_object_ref(reject))));
    // The reply handler takes the pending call back and frees it.
    webkit_web_page_send_message_to_view(page,
                                         webkit_user_message_new(bridge::k_invoke_message.data(), parameters.get()),
                                         nullptr, on_reply, pending.release());
}

// The native half of __VARN_SHELL__.invoke: the name as a JSON string, the arguments as JSON text.
void native_invoke(const char* name_json, const char* args, JSCValue* resolve, JSCValue* reject,
                   gpointer data) noexcept {
    if (!resolve || !reject || !JSC_IS_VALUE(resolve) || !JSC_IS_VALUE(reject)) return;
    try {
        send_invoke(static_cast<frame_binding*>(data), name_json, args, resolve, reject);
    } catch (...) {
        reject_with_text(reject, k_bridge_failed);
    }
}

// The document has been left for good or its frame removed: its calls that still wait in the UI
// process have nobody to answer, and are let go there without running. Called by the bridge from
// the document's own pagehide event (a trusted one that does not keep the page in the
// back-forward cache), which the page cannot fire or stop.
void native_gone(gpointer data) noexcept {
    auto* binding = static_cast<document_binding*>(data);
    WebKitWebPage* page = webkit_web_process_extension_get_page(binding->state->extension, binding->page_id);
    if (!page) return;
    try {
        gvariant_ptr parameters(
            g_variant_ref_sink(bridge::encode(bridge::document_gone{binding->state->key, binding->document})));
        webkit_web_page_send_message_to_view(
            page, webkit_user_message_new(bridge::k_gone_message.data(), parameters.get()), nullptr, nullptr, nullptr);
    } catch (...) {}
}

void define_bridge(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, extension_state* state) {
    gobj<JSCContext> context(webkit_frame_get_js_context_for_script_world(frame, world));
    if (!context) return;
    // The signal can come more than once for the same window object; it already has the bridge.
    gobj<JSCValue> existing(jsc_context_get_value(context.get(), "__VARN_SHELL__"));
    const bool has_bridge = existing && !jsc_value_is_undefined(existing.get());
    jsc_context_clear_exception(context.get());
    if (has_bridge) return;

    const std::string_view source = bridge_factory();
    gobj<JSCValue> factory(jsc_context_evaluate_with_source_uri(
        context.get(), source.data(), static_cast<gssize>(source.size()), "varn-shell:bridge.js", 1));
    const std::string limits_json = shell::page_bridge_limits_json(state->limits);
    gobj<JSCValue> limits(jsc_value_new_from_json(context.get(), limits_json.c_str()));
    if (!factory || !limits || !jsc_value_is_function(factory.get())) {
        jsc_context_clear_exception(context.get());
        return;
    }
    // A frame of no address gets the page bridge without a native side: in a frame, its inert
    // dialogs. Which of the others are pages' own documents is the page bridge's to decide
    // (page_bridge.js), from the address WebKit reports for the frame.
    const char* frame_uri = webkit_frame_get_uri(frame);
    if (!frame_uri || !*frame_uri) {
        gobj<JSCValue> null_value(jsc_value_new_null(context.get()));
        gobj<JSCValue> ignored(jsc_value_function_call(factory.get(), JSC_TYPE_VALUE, null_value.get(), G_TYPE_STRING,
                                                       "", JSC_TYPE_VALUE, limits.get(), JSC_TYPE_VALUE,
                                                       null_value.get(), G_TYPE_NONE));
        jsc_context_clear_exception(context.get());
        return;
    }

    const std::uint64_t document = state->next_document++;
    auto* binding = new frame_binding{state, webkit_web_page_get_id(page), {}, document, frame_uri};
    g_weak_ref_init(&binding->frame, frame);
    gobj<JSCValue> native(jsc_value_new_function(context.get(), "invoke", G_CALLBACK(native_invoke), binding,
                                                 free_binding, G_TYPE_NONE, 4, G_TYPE_STRING, G_TYPE_STRING,
                                                 JSC_TYPE_VALUE, JSC_TYPE_VALUE));
    auto* gone_binding = new document_binding{state, webkit_web_page_get_id(page), document};
    gobj<JSCValue> gone(jsc_value_new_function(
        context.get(), "gone", G_CALLBACK(native_gone), gone_binding,
        [](gpointer p) { delete static_cast<document_binding*>(p); }, G_TYPE_NONE, 0));
    if (native && gone) {
        gobj<JSCValue> ignored(jsc_value_function_call(
            factory.get(), JSC_TYPE_VALUE, native.get(), G_TYPE_STRING, state->user_agent.c_str(), JSC_TYPE_VALUE,
            limits.get(), JSC_TYPE_VALUE, gone.get(), G_TYPE_STRING, frame_uri, G_TYPE_NONE));
    }
    jsc_context_clear_exception(context.get());
}

// A window object that could not get the bridge simply has none: its page's calls never start.
void on_window_object_cleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame,
                              gpointer data) noexcept {
    try {
        define_bridge(world, page, frame, static_cast<extension_state*>(data));
    } catch (...) {}
}

gboolean on_send_request(WebKitWebPage*, WebKitURIRequest* request, WebKitURIResponse*, gpointer data) noexcept {
    auto* state = static_cast<extension_state*>(data);
    if (SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request))
        soup_message_headers_replace(headers, "User-Agent", state->user_agent.c_str());
    return FALSE;
}

void on_page_created(WebKitWebProcessExtension*, WebKitWebPage* page, gpointer data) noexcept {
    auto* state = static_cast<extension_state*>(data);
    if (!state->user_agent.empty()) g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), state);
}

}  // namespace
}  // namespace varn::gtk

extern "C" G_MODULE_EXPORT void webkit_web_process_extension_initialize_with_user_data(
    WebKitWebProcessExtension* extension, const GVariant* user_data) noexcept {
    using namespace varn::gtk;
    // Without the UI process's key the extension defines nothing: no page gets a bridge.
    const auto init = bridge::decode_init(const_cast<GVariant*>(user_data));
    if (!init) return;
    extension_state* state = nullptr;
    try {
        state = new extension_state{extension, std::string(init->key), std::string(init->user_agent), init->limits,
                                    (static_cast<std::uint64_t>(g_random_int()) << 32) | g_random_int()};
    } catch (...) {
        return;
    }
    g_object_set_data_full(G_OBJECT(extension), "varn-extension-state", state,
                           [](gpointer p) { delete static_cast<extension_state*>(p); });
    g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), state);
    g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(on_window_object_cleared),
                     state);
}
