/*
 * Answers the webview's requests for the local scheme from memory. Registration ties a callback
 * and the configuration's address to a web context; WebKit then calls back for each request, and
 * the callback turns the shared answer code's result into either a WebKit response or a GError. No
 * state is kept between requests.
 */
#include "local_scheme.hpp"

#include <string>

#include "gobject_ptr.hpp"
#include "local_request.hpp"
#include "shell.hpp"

namespace varn::gtk {
namespace {

void finish_with_error(WebKitURISchemeRequest* request, GIOErrorEnum code, const char* text) noexcept {
    const gerror_ptr error(g_error_new_literal(G_IO_ERROR, code, text));
    webkit_uri_scheme_request_finish_error(request, error.get());
}

// The local origin's answer (local_request.hpp). Every request of the scheme gets one: a refusal
// finishes the request with an error, which the webview shows as a failed load, a page is served
// with its status, content type and headers.
void serve_local(const config::app_config& configuration, WebKitURISchemeRequest* request) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const auto answer = shell::answer_local_request(configuration, uri ? uri : "");
    // The empty answer must be tested first, since the later lines dereference it. Both cases end
    // as the same not-found error, so a 404's own body is never shown.
    if (!answer || answer->status == 404) {
        finish_with_error(request, G_IO_ERROR_NOT_FOUND, "not the local origin");
        return;
    }
    if (answer->status != 200) {
        finish_with_error(request, G_IO_ERROR_FAILED, "local origin failed");
        return;
    }
    // g_bytes_new copies the body: WebKit may read the stream after this function has returned and
    // the answer is gone.
    gbytes_ptr body(g_bytes_new(answer->body.data(), answer->body.size()));
    gobj<GInputStream> stream(g_memory_input_stream_new_from_bytes(body.get()));
    gobj<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(answer->body.size())));
    const std::string content_type(answer->content_type());
    webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(answer->status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The content type was already set on the response, so it is left out here.
    for (const auto& header : answer->headers)
        if (header.name != "Content-Type")
            soup_message_headers_append(headers, header.name.c_str(), header.value.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void on_local_request(WebKitURISchemeRequest* request, gpointer configuration) noexcept {
    try {
        serve_local(*static_cast<const config::app_config*>(configuration), request);
    } catch (...) {
        // An exception must not unwind into WebKit's C code. The request cannot be finished twice,
        // because serve_local finishes it only as its last step, after everything that can throw.
        finish_with_error(request, G_IO_ERROR_FAILED, "local origin failed");
    }
}

}  // namespace

void register_local_scheme(WebKitWebContext* context, const config::app_config& configuration) noexcept {
    // The cast only fits the gpointer parameter; the callback reads the configuration as const
    // again. The null destroy notify leaves its ownership with the caller.
    webkit_web_context_register_uri_scheme(context, shell::k_local_scheme.data(), on_local_request,
                                           const_cast<config::app_config*>(&configuration), nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                          shell::k_local_scheme.data());
}

}  // namespace varn::gtk
