// Which page addresses the main window may show, and which of them may call runtime_assertion.
#pragma once

#include <string>
#include <string_view>

#include "url.hpp"

namespace varn {

// https, no user name, no password, no explicit port, host exactly one of the four allowed hosts.
[[nodiscard]] bool is_allowed_page_address(const url::url_record& address);

// is_allowed_page_address narrowed to the two QELO hosts.
[[nodiscard]] bool is_qelo_page_address(const url::url_record& address);

}  // namespace varn
