// The baseline of the startup benchmark: the least a GTK 4 + WebKitGTK 6.0 program does to show
// one page. It reaches the page through the same loopback proxy and trusts the same test
// certificate authority as the shell's test builds, so both programs load the page over the same
// road; it has no policy, no page script and no bridge of its own.
//
//   varn-bare-webview URL --proxy http://127.0.0.1:PORT --ca CA.pem [--user-script FILE]...
//
// Each --user-script adds FILE's text as a user script of every frame, run at document start in
// the order given. The benchmark uses none; the page script's own tests use it to run the script
// where the shell never puts it (frames, pages of other hosts).
// The program runs until its window is closed or it gets SIGTERM or SIGINT.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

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
    std::vector<std::string> user_script_files;
};

struct program {
    options opts;
    gobj<GTlsCertificate> ca;
    gobj<WebKitNetworkSession> session;
    std::vector<gstring> user_scripts;
};

bool parse_options(int argc, char** argv, options& out) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool has_value = i + 1 < argc;
        if (arg == "--proxy" && has_value)
            out.proxy = argv[++i];
        else if (arg == "--ca" && has_value)
            out.ca_file = argv[++i];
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

void on_activate(GtkApplication* app, gpointer data) noexcept {
    auto* self = static_cast<program*>(data);
    gobj<WebKitUserContentManager> content{webkit_user_content_manager_new()};
    for (const gstring& text : self->user_scripts) {
        WebKitUserScript* script =
            webkit_user_script_new(text.get(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content.get(), script);
        webkit_user_script_unref(script);
    }
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "network-session", self->session.get(),
                                              "user-content-manager", content.get(), nullptr));
    g_signal_connect(view, "load-failed-with-tls-errors", G_CALLBACK(on_tls_error), self);
    GtkWidget* window = gtk_application_window_new(app);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 820);
    gtk_window_set_child(GTK_WINDOW(window), GTK_WIDGET(view));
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
        std::fputs("usage: varn-bare-webview URL --proxy URI --ca FILE [--user-script FILE]...\n", stderr);
        return 2;
    }
    GError* error = nullptr;
    self.ca.reset(g_tls_certificate_new_from_file(self.opts.ca_file.c_str(), &error));
    if (!self.ca) {
        std::fprintf(stderr, "varn-bare-webview: %s\n", error->message);
        g_error_free(error);
        return 1;
    }
    for (const std::string& file : self.opts.user_script_files) {
        char* text = nullptr;
        if (!g_file_get_contents(file.c_str(), &text, nullptr, &error)) {
            std::fprintf(stderr, "varn-bare-webview: %s\n", error->message);
            g_error_free(error);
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
