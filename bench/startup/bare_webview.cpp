// The baseline of the startup benchmark: the least a GTK 4 + WebKitGTK 6.0 program does to show
// one page. It reaches the page through the same loopback proxy and trusts the same test
// certificate authority as the shell's test builds, so both programs load the page over the same
// road; it has no policy and no web process extension of its own.
//
//   varn-bare-webview URL --proxy http://127.0.0.1:PORT --ca CA.pem
//                     [--page-script] [--bridge] [--maximized] [--user-script FILE]...
//
// --page-script adds the shell's page script, filled as the shell fills it (this platform, the
// build's channel and version), to the main frame at document start.
// --bridge adds, before it, a stand-in for the shell's invoke bridge: window.__VARN_SHELL__.invoke
// in the main frame, sent over a WebKit script message handler with reply; the UI process answers
// it with the shell's own page command handler, so runtime_assertion asks the build's device
// agent over its socket, as the shell does. With both, the page does the same work as in the
// shell (the markers, the challenge, the agent's signature, the post to /app/runtime), which
// makes the fair baseline of the benchmark; without them the program is the plain one.
// --maximized opens the window maximized, as the shell's is; without it the window has the
// shell's default size, 1280 x 820.
// Each --user-script adds FILE's text as a user script of every frame, run at document start in
// the order given, after the two above. The page script's own tests use it to run the script
// where the shell never puts it (frames, pages of other hosts).
// The program runs until its window is closed or it gets SIGTERM or SIGINT.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "build_config.hpp"
#include "gobject_ptr.hpp"
#include "main_window.hpp"
#include "page_commands.hpp"
#include "page_script.hpp"
#include "shell.hpp"

namespace {

// The name of the stand-in bridge's script message handler, and its page side: the shell's
// invoke(command, args) with the arguments sent as JSON text, as the shell's own bridge sends them.
constexpr const char* k_bridge_handler = "varnBareBridge";
constexpr const char* k_bridge_signal = "script-message-with-reply-received::varnBareBridge";
constexpr const char* k_bridge_script = R"js((() => {
  'use strict';
  const handler = window.webkit.messageHandlers.varnBareBridge;
  const post = handler.postMessage.bind(handler);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const invoke = (command, args) => {
    let text;
    try {
      text = stringify(args === undefined ? {} : args);
    } catch (error) {
      return Promise.reject(String(error));
    }
    return post({ command: String(command), args: text === undefined ? 'null' : text }).then(parse);
  };
  Object.defineProperty(window, '__VARN_SHELL__', {
    value: Object.freeze({ invoke }), writable: false, configurable: false, enumerable: false,
  });
})();
)js";

template <class T>
struct g_object_deleter {
    void operator()(T* p) const noexcept { g_object_unref(p); }
};
template <class T>
using gobj = std::unique_ptr<T, g_object_deleter<T>>;

struct g_free_deleter {
    void operator()(void* p) const noexcept { g_free(p); }
};
using gstring = std::unique_ptr<char, g_free_deleter>;

struct options {
    std::string url;
    std::string proxy;
    std::string ca_file;
    bool page_script = false;
    bool bridge = false;
    bool maximized = false;
    std::vector<std::string> user_script_files;
};

struct program {
    options opts;
    gobj<GTlsCertificate> ca;
    gobj<WebKitNetworkSession> session;
    std::vector<gstring> user_scripts;
    WebKitWebView* view = nullptr;  // the window's, which holds it
};

// The calling window as the shell's command handler sees it: its address is the webview's.
class bare_window final : public varn::shell::invoke_window {
public:
    explicit bare_window(WebKitWebView* view) : m_view(view) {}
    std::string_view label() const noexcept override { return "main"; }
    std::optional<std::string> current_address() const override {
        const char* uri = webkit_web_view_get_uri(m_view);
        if (!uri) return std::nullopt;
        return std::string(uri);
    }

private:
    WebKitWebView* m_view;
};

bool parse_options(int argc, char** argv, options& out) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--proxy" && has_value)
            out.proxy = argv[++i];
        else if (arg == "--ca" && has_value)
            out.ca_file = argv[++i];
        else if (arg == "--page-script")
            out.page_script = true;
        else if (arg == "--bridge")
            out.bridge = true;
        else if (arg == "--maximized")
            out.maximized = true;
        else if (arg == "--user-script" && has_value)
            out.user_script_files.emplace_back(argv[++i]);
        else if (!arg.starts_with("--") && out.url.empty())
            out.url = arg;
        else
            return false;
    }
    return !out.url.empty() && !out.proxy.empty() && !out.ca_file.empty();
}

// A certificate that chains to the test authority is allowed for the host that presented it, and
// the page is asked for again. Anything else stays refused.
gboolean on_tls_error(WebKitWebView* view, char* failing_uri, GTlsCertificate* certificate, GTlsCertificateFlags,
                      gpointer data) noexcept {
    auto* self = static_cast<program*>(data);
    if (g_tls_certificate_verify(certificate, nullptr, self->ca.get()) != 0) return FALSE;
    GUri* uri = g_uri_parse(failing_uri, G_URI_FLAGS_NONE, nullptr);
    if (uri == nullptr) return FALSE;
    if (const char* host = g_uri_get_host(uri); host != nullptr)
        webkit_network_session_allow_tls_certificate_for_host(self->session.get(), certificate, host);
    g_uri_unref(uri);
    webkit_web_view_load_uri(view, failing_uri);
    return TRUE;
}

std::string property_text(JSCValue* object, const char* name) {
    gobj<JSCValue> value(jsc_value_object_get_property(object, name));
    if (!value || !jsc_value_is_string(value.get())) return {};
    gstring text(jsc_value_to_string(value.get()));
    return text ? std::string(text.get()) : std::string();
}

// The UI process's side of the stand-in bridge: the shell's command handler answers, with the
// record as a value or its refusal's text as the error.
void answer_invoke(program& self, JSCValue* message, WebKitScriptMessageReply* reply) {
    const std::string command = property_text(message, "command");
    const std::string args = property_text(message, "args");
    const bare_window window(self.view);
    const auto result = varn::handle_page_command(varn::shell::command_request{command, args, window});
    if (!result) {
        webkit_script_message_reply_return_error_message(reply, "Unknown command");
        return;
    }
    JSCContext* context = jsc_value_get_context(message);
    if (result->has_value()) {
        // The value goes back as its JSON text, which the page side parses: a value that
        // crosses to the web process as an object loses the order of its members.
        gobj<JSCValue> value(jsc_value_new_string(context, result->value().c_str()));
        webkit_script_message_reply_return_value(reply, value.get());
        return;
    }
    // A refusal is a JSON string: the page's promise rejects with its text.
    gobj<JSCValue> value(jsc_value_new_from_json(context, result->error().c_str()));
    gstring text(value ? jsc_value_to_string(value.get()) : nullptr);
    webkit_script_message_reply_return_error_message(reply, text ? text.get() : "Command bridge failed");
}

gboolean on_invoke(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                   gpointer data) noexcept {
    try {
        answer_invoke(*static_cast<program*>(data), message, reply);
    } catch (...) {
        webkit_script_message_reply_return_error_message(reply, "Command bridge failed");
    }
    return TRUE;
}

void add_main_frame_script(WebKitUserContentManager* content, const char* text) {
    WebKitUserScript* script = webkit_user_script_new(text, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
}

void on_activate(GtkApplication* app, gpointer data) noexcept {
    auto* self = static_cast<program*>(data);
    gobj<WebKitUserContentManager> content{webkit_user_content_manager_new()};
    if (self->opts.bridge) {
        g_signal_connect(content.get(), k_bridge_signal, G_CALLBACK(on_invoke), self);
        webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), k_bridge_handler,
                                                                               nullptr);
        add_main_frame_script(content.get(), k_bridge_script);
    }
    if (self->opts.page_script) {
        try {
            const std::string text =
                varn::fill_page_script(varn::page_script_source(), varn::shell::k_platform_name, varn::k_backdrop_name,
                                       varn::build::k_channel, varn::build::k_version);
            add_main_frame_script(content.get(), text.c_str());
        } catch (...) {
            std::fputs("varn-bare-webview: the page script could not be filled\n", stderr);
        }
    }
    for (const gstring& text : self->user_scripts) {
        WebKitUserScript* script =
            webkit_user_script_new(text.get(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content.get(), script);
        webkit_user_script_unref(script);
    }
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "network-session", self->session.get(),
                                              "user-content-manager", content.get(), nullptr));
    self->view = view;
    g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(on_tls_error), self);
    GtkWidget* window = gtk_application_window_new(app);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
    gtk_window_set_child(GTK_WINDOW(window), GTK_WIDGET(view));
    if (self->opts.maximized) gtk_window_maximize(GTK_WINDOW(window));
    webkit_web_view_load_uri(view, self->opts.url.c_str());
    gtk_window_present(GTK_WINDOW(window));
}

gboolean on_stop_signal(gpointer app) noexcept {
    g_application_quit(G_APPLICATION(app));
    return G_SOURCE_CONTINUE;
}

}  // namespace

int main(int argc, char** argv) {
    program self;
    if (!parse_options(argc, argv, self.opts)) {
        std::fputs(
            "usage: varn-bare-webview URL --proxy URI --ca FILE [--page-script] [--bridge] [--maximized]\n"
            "                         [--user-script FILE]...\n",
            stderr);
        return 2;
    }
    varn::gtk::gerror_ptr error;
    self.ca.reset(g_tls_certificate_new_from_file(self.opts.ca_file.c_str(), varn::gtk::gerror_out(error)));
    if (!self.ca) {
        std::fprintf(stderr, "varn-bare-webview: %s\n", error ? error->message : "no certificate");
        return 1;
    }
    for (const std::string& file : self.opts.user_script_files) {
        char* text = nullptr;
        if (!g_file_get_contents(file.c_str(), &text, nullptr, varn::gtk::gerror_out(error))) {
            std::fprintf(stderr, "varn-bare-webview: %s\n", error ? error->message : "unreadable");
            return 1;
        }
        self.user_scripts.emplace_back(text);
    }

    // The profile lives under the XDG folders that the caller chose, as the shell's does.
    const std::string data_dir = std::string(g_get_user_data_dir()) + "/varn-bare-webview";
    const std::string cache_dir = std::string(g_get_user_cache_dir()) + "/varn-bare-webview";
    self.session.reset(webkit_network_session_new(data_dir.c_str(), cache_dir.c_str()));
    WebKitNetworkProxySettings* proxy = webkit_network_proxy_settings_new(self.opts.proxy.c_str(), nullptr);
    webkit_network_session_set_proxy_settings(self.session.get(), WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
    webkit_network_proxy_settings_free(proxy);

    gobj<GtkApplication> app{gtk_application_new(nullptr, G_APPLICATION_NON_UNIQUE)};
    g_signal_connect(app.get(), "activate", G_CALLBACK(on_activate), &self);
    const guint term = g_unix_signal_add(SIGTERM, on_stop_signal, app.get());
    const guint interrupt = g_unix_signal_add(SIGINT, on_stop_signal, app.get());
    char* no_args[] = {argv[0], nullptr};
    const int status = g_application_run(G_APPLICATION(app.get()), 1, no_args);
    g_source_remove(term);
    g_source_remove(interrupt);
    return status;
}
