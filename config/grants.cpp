#include "grants.hpp"

#include <array>

#include "build_config.hpp"

namespace varn::config {
namespace {

constexpr std::array<std::string_view, 2> k_qelo_hosts{build::k_qelo_host, build::k_qelo_dev_host};

// The only grant: runtime_assertion, to https pages of the two QELO hosts in the main window.
constexpr std::array<grant, 1> k_grants{{
    {.command = "runtime_assertion", .window = "main", .scheme = "https", .hosts = k_qelo_hosts},
}};

}  // namespace

std::span<const grant> grant_table() noexcept { return k_grants; }

}  // namespace varn::config
