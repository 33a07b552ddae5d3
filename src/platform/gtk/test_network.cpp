// Test and demo builds only (VARN_TEST_NETWORK): see test_network.hpp.
#include "test_network.hpp"

#include <gio/gio.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <memory>
#include <string>

#include "gobject_ptr.hpp"
#include "test_network_config.hpp"
#include "url.hpp"

namespace varn::gtk::testnet {
namespace {

// The control port is the one after the proxy's, on loopback only.
constexpr unsigned k_control_port_offset = 1;

G_GNUC_BEGIN_IGNORE_DEPRECATIONS
bool verifies_for(GTlsCertificate* certificate, GTlsCertificate* authority, const char* host) noexcept {
    // The port only completes the address object; the check concerns the host name. A result of 0
    // means no error flag was set: the chain leads to `authority`, the name matches and the dates
    // hold.
    gobj<GSocketConnectable> identity(g_network_address_new(host, 443));
    return g_tls_certificate_verify(certificate, identity.get(), authority) == 0;
}
G_GNUC_END_IGNORE_DEPRECATIONS

// One control connection: a JSON request line in, a JSON answer line out, then closed.
class control_port;
// Travels as a raw pointer through the asynchronous callbacks. Whoever ends the request frees it:
// `answer` in the ordinary case, or the callback itself when the operation was cancelled.
struct control_job {
    control_port* port = nullptr;
    gobj<GSocketConnection> connection;
    gobj<GDataInputStream> input;
};

class control_port final : public control_hook {
public:
    control_port(WebKitWebView* view, gobj<GSocketService> service) : m_view(view), m_service(std::move(service)) {
        // The handler receives a bare `this`, so the destructor has to disconnect it. It is
        // connected before the service starts, so that no connection arrives without a handler.
        m_handler = g_signal_connect(m_service.get(), "incoming", G_CALLBACK(on_incoming), this);
        g_socket_service_start(m_service.get());
    }
    ~control_port() override {
        // Cancelling comes first: a pending read or script then finishes with
        // G_IO_ERROR_CANCELLED, and its callback drops the job without using the port, which is
        // gone by then.
        g_cancellable_cancel(m_cancellable.get());
        g_signal_handler_disconnect(m_service.get(), m_handler);
        g_socket_service_stop(m_service.get());
        // Stopping the service only stops it accepting; closing the listener is what gives up the
        // listening socket.
        g_socket_listener_close(G_SOCKET_LISTENER(m_service.get()));
    }
    control_port(const control_port&) = delete;
    control_port& operator=(const control_port&) = delete;

    bool take_allowance(const char* uri) noexcept override {
        // The comparison is exact, so an address that WebKit reports in another spelling does not
        // match and leaves the allowance in place. An empty `m_allowed` means that none is
        // pending.
        if (m_allowed.empty() || !uri || m_allowed != uri) return false;
        m_allowed.clear();
        return true;
    }

private:
    // A connection the port cannot take (no memory for its job) is not handled: the service
    // closes it, and the test sees the port refuse.
    static gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer self) noexcept {
        auto* port = static_cast<control_port*>(self);
        std::unique_ptr<control_job> job;
        try {
            job = std::make_unique<control_job>(
                control_job{port, gobj<GSocketConnection>(G_SOCKET_CONNECTION(g_object_ref(connection))), {}});
        } catch (...) {
            return FALSE;
        }
        job->input.reset(g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection))));
        control_job* pending = job.release();  // the read's callback owns it
        g_data_input_stream_read_line_async(pending->input.get(), G_PRIORITY_DEFAULT, port->m_cancellable.get(),
                                            on_line, pending);
        return TRUE;
    }

    // Writes the answer line and closes the connection; without memory for the line, the
    // connection closes unanswered.
    static void answer(control_job* job, const nlohmann::json& reply) noexcept {
        std::unique_ptr<control_job> owned(job);
        try {
            const std::string text = reply.dump() + "\n";
            GOutputStream* output = g_io_stream_get_output_stream(G_IO_STREAM(job->connection.get()));
            g_output_stream_write_all(output, text.data(), text.size(), nullptr, nullptr, nullptr);
        } catch (...) {}
        g_io_stream_close(G_IO_STREAM(job->connection.get()), nullptr, nullptr);
    }

    // An answer that cannot even be made (no memory for the reply) closes the connection
    // unanswered.
    static void answer_failure(control_job* job, const char* text) noexcept {
        try {
            answer(job, {{"ok", false}, {"error", text}});
        } catch (...) {
            std::unique_ptr<control_job> owned(job);
            g_io_stream_close(G_IO_STREAM(job->connection.get()), nullptr, nullptr);
        }
    }

    static void on_line(GObject* source, GAsyncResult* result, gpointer data) noexcept {
        auto* job = static_cast<control_job*>(data);
        gerror_ptr error;
        gchar_ptr line(
            g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source), result, nullptr, gerror_out(error)));
        if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            delete job;  // the port is gone
            return;
        }
        try {
            job->port->handle(job, line ? line.get() : "");
        } catch (const std::exception& e) {
            answer_failure(job, e.what());
        } catch (...) {
            answer_failure(job, "failed");
        }
    }

    void handle(control_job* job, const char* line) {
        // With exceptions off, malformed text gives a discarded value, which is not an object, so
        // `op` stays empty.
        const auto request = nlohmann::json::parse(line, nullptr, false);
        const std::string op = request.is_object() ? request.value("op", "") : "";
        if (op == "load") {
            const std::string uri = request.value("uri", "");
            // Set before the load starts, so that the navigation callback finds it. A second
            // "load" replaces an allowance not yet taken.
            m_allowed = uri;
            webkit_web_view_load_uri(m_view, uri.c_str());
            // Says that the load was requested, not that it has finished.
            answer(job, {{"ok", true}});
        } else if (op == "uri") {
            const char* uri = webkit_web_view_get_uri(m_view);
            answer(job, {{"ok", true}, {"value", uri ? uri : ""}});
        } else if (op == "eval") {
            const std::string body = request.value("script", "");
            // From here the job belongs to `on_evaluated`, which answers once the script's promise
            // settles.
            webkit_web_view_call_async_javascript_function(m_view, body.c_str(), -1, nullptr, nullptr, nullptr,
                                                           m_cancellable.get(), on_evaluated, job);
        } else {
            answer(job, {{"ok", false}, {"error", "unknown op"}});
        }
    }

    static void on_evaluated(GObject* source, GAsyncResult* result, gpointer data) noexcept {
        auto* job = static_cast<control_job*>(data);
        gerror_ptr error;
        gobj<JSCValue> value(
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, gerror_out(error)));
        if (error && g_error_matches(error.get(), G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            delete job;
            return;
        }
        if (!value) {
            answer_failure(job, error ? error->message : "no value");
            return;
        }
        try {
            gchar_ptr json(jsc_value_is_undefined(value.get()) ? nullptr : jsc_value_to_json(value.get(), 0));
            nlohmann::json parsed = json ? nlohmann::json::parse(json.get(), nullptr, false) : nlohmann::json();
            if (parsed.is_discarded()) parsed = nullptr;
            answer(job, {{"ok", true}, {"value", std::move(parsed)}});
        } catch (...) {
            answer_failure(job, "the value could not be read");
        }
    }

    WebKitWebView* m_view;  // the window that owns this port holds the webview
    gobj<GSocketService> m_service;
    // Shared by every pending read and evaluation, and cancelled once, in the destructor.
    gobj<GCancellable> m_cancellable{g_cancellable_new()};
    gulong m_handler = 0;
    std::string m_allowed;
};

}  // namespace

// The proxy's address is written into a buffer of the function's own, so that setting it up
// allocates nothing that could fail: a test variant whose proxy were left unset would reach the
// network itself.
void configure_session(WebKitNetworkSession* session) noexcept {
    char proxy[32];
    std::snprintf(proxy, sizeof proxy, "http://127.0.0.1:%u", static_cast<unsigned>(k_proxy_port));
    WebKitNetworkProxySettings* settings = webkit_network_proxy_settings_new(proxy, nullptr);
    webkit_network_session_set_proxy_settings(session, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, settings);
    webkit_network_proxy_settings_free(settings);
    webkit_network_session_set_tls_errors_policy(session, WEBKIT_TLS_ERRORS_POLICY_FAIL);
}

namespace {

struct g_ptr_array_unref_deleter {
    void operator()(GPtrArray* array) const noexcept { g_ptr_array_unref(array); }
};

// Trust is granted only to a certificate that the test authority signed, and only for the host
// names it is valid for; anything else keeps WebKit's error page.
bool trust_for_address(WebKitWebView* view, WebKitNetworkSession* session, const char* failing_uri,
                       GTlsCertificate* certificate) {
    if (!failing_uri || !certificate) return false;
    const auto address = url::parse(failing_uri);
    if (!address || address->scheme != "https" || !address->host || address->host->empty()) return false;
    gerror_ptr error;
    gobj<GTlsCertificate> authority(
        g_tls_certificate_new_from_pem(k_ca_pem.data(), static_cast<gssize>(k_ca_pem.size()), gerror_out(error)));
    if (!authority || !verifies_for(certificate, authority.get(), address->host->c_str())) return false;
    webkit_network_session_allow_tls_certificate_for_host(session, certificate, address->host->c_str());
    // The same certificate serves the other test hosts (frames, redirects): allow it for each
    // name it carries that it verifies for.
    GPtrArray* raw_names = nullptr;
    g_object_get(certificate, "dns-names", &raw_names, nullptr);
    const std::unique_ptr<GPtrArray, g_ptr_array_unref_deleter> names(raw_names);
    for (guint i = 0; names && i < names->len; ++i) {
        auto* bytes = static_cast<GBytes*>(g_ptr_array_index(names.get(), i));
        gsize size = 0;
        const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
        const std::string name(data, size);
        if (name.empty() || name.find('*') != std::string::npos) continue;
        if (verifies_for(certificate, authority.get(), name.c_str()))
            webkit_network_session_allow_tls_certificate_for_host(session, certificate, name.c_str());
    }
    webkit_web_view_load_uri(view, failing_uri);
    return true;
}

}  // namespace

// Without memory for the address or a name, nothing is trusted.
bool trust_test_certificate(WebKitWebView* view, WebKitNetworkSession* session, const char* failing_uri,
                            GTlsCertificate* certificate) noexcept {
    try {
        return trust_for_address(view, session, failing_uri, certificate);
    } catch (...) {
        return false;
    }
}

std::unique_ptr<control_hook> open_control_hook(WebKitWebView* view) noexcept {
    gobj<GSocketService> service(g_socket_service_new());
    gobj<GInetAddress> loopback(g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4));
    gobj<GSocketAddress> address(
        g_inet_socket_address_new(loopback.get(), static_cast<guint16>(k_proxy_port + k_control_port_offset)));
    // Fails when the port is already taken, for example by another running instance; the window
    // then goes without a control port.
    if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service.get()), address.get(), G_SOCKET_TYPE_STREAM,
                                       G_SOCKET_PROTOCOL_TCP, nullptr, nullptr, nullptr))
        return nullptr;
    // The function is noexcept, so a failed allocation has to become nullptr here instead of
    // ending the program.
    try {
        return std::make_unique<control_port>(view, std::move(service));
    } catch (...) {
        return nullptr;
    }
}

}  // namespace varn::gtk::testnet
