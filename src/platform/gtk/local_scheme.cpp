#include "local_scheme.hpp"

#include <string>

#include "gobject_ptr.hpp"
#include "local_origin.hpp"
#include "permissions.hpp"
#include "shell.hpp"

namespace varn::gtk {
namespace {

void finish_with_error(WebKitURISchemeRequest* request, GIOErrorEnum code, const char* text) noexcept {
    const gerror_ptr error(g_error_new_literal(G_IO_ERROR, code, text));
    webkit_uri_scheme_request_finish_error(request, error.get());
}

// The local origin answers every path with its page, under the content security policy with
// nonces drawn for this response.
void serve_local(const config::app_config& configuration, WebKitURISchemeRequest* request) {
    // Only varn://localhost/ is the local origin; a request for another host of the scheme is not
    // served.
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    const auto address = uri ? url::parse(uri) : std::nullopt;
    if (!address || !shell::is_local_origin(*address)) {
        finish_with_error(request, G_IO_ERROR_NOT_FOUND, "not the local origin");
        return;
    }
    const char* path = webkit_uri_scheme_request_get_path(request);
    auto response = config::serve_local_origin(configuration, path ? path : "/");
    if (!response) {
        finish_with_error(request, G_IO_ERROR_FAILED, "local origin failed");
        return;
    }
    gbytes_ptr body(g_bytes_new(response->body.data(), response->body.size()));
    gobj<GInputStream> stream(g_memory_input_stream_new_from_bytes(body.get()));
    gobj<WebKitURISchemeResponse> answer(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(response->body.size())));
    const std::string content_type =
        response->mime_type == "text/html" ? "text/html; charset=utf-8" : response->mime_type;
    webkit_uri_scheme_response_set_content_type(answer.get(), content_type.c_str());
    webkit_uri_scheme_response_set_status(answer.get(), 200, nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", response->content_security_policy.c_str());
    webkit_uri_scheme_response_set_http_headers(answer.get(), headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, answer.get());
}

void on_local_request(WebKitURISchemeRequest* request, gpointer configuration) noexcept {
    try {
        serve_local(*static_cast<const config::app_config*>(configuration), request);
    } catch (...) {
        finish_with_error(request, G_IO_ERROR_FAILED, "local origin failed");
    }
}

}  // namespace

void register_local_scheme(WebKitWebContext* context, const config::app_config& configuration) noexcept {
    webkit_web_context_register_uri_scheme(context, shell::k_local_scheme.data(), on_local_request,
                                           const_cast<config::app_config*>(&configuration), nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                          shell::k_local_scheme.data());
}

}  // namespace varn::gtk
