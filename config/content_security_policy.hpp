// The content security policy of pages served by the local origin, with per-response nonces.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace varn::config {

// The placeholders that a page puts where a nonce belongs.
inline constexpr std::string_view k_style_nonce_placeholder = "__VARN_STYLE_NONCE__";
inline constexpr std::string_view k_script_nonce_placeholder = "__VARN_SCRIPT_NONCE__";

struct csp_directive {
    std::string name;
    std::vector<std::string> sources;
    friend bool operator==(const csp_directive&, const csp_directive&) = default;
};

class content_security_policy {
public:
    [[nodiscard]] static content_security_policy parse(std::string_view text);
    [[nodiscard]] const std::vector<csp_directive>& directives() const noexcept { return m_directives; }
    [[nodiscard]] const csp_directive* find(std::string_view name) const noexcept;
    // Adds 'self' when missing, then each source; creates the directive when absent.
    void add_sources(std::string_view directive, const std::vector<std::string>& sources);
    [[nodiscard]] std::string serialize() const;

private:
    std::vector<csp_directive> m_directives;
};

}  // namespace varn::config
