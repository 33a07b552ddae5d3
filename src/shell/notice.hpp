// The notice a window shows when it has no page of an allowed host to show: the local origin's
// page ("No ha sido posible abrir el servicio..."), shown in place of the load that failed.
#pragma once

#include <string>

#include <tl/expected.hpp>

#include "local_origin.hpp"

namespace varn::config {
class app_config;
}

namespace varn::shell {

// The local origin's page as a document that stands on its own: served as always, with fresh
// nonces, and with the policy of that response written into the document itself, since a document
// shown in place of a failed load has no response headers of its own. (A policy given in the
// document holds the same directives; this one names none that a document cannot set.)
[[nodiscard]] tl::expected<std::string, config::local_origin_error> notice_document(const config::app_config& config);

// The same for a response that has been served already; exposed for its tests.
[[nodiscard]] std::string with_policy_in_document(const config::local_response& response);

}  // namespace varn::shell
