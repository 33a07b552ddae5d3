// The page permission grant table, compiled in and fixed for the run.
#pragma once

#include <span>
#include <string_view>

namespace varn::config {

struct grant {
    std::string_view command;
    std::string_view window;
    std::string_view scheme;
    std::span<const std::string_view> hosts;  // exact host match, any path
};

[[nodiscard]] std::span<const grant> grant_table() noexcept;

}  // namespace varn::config
