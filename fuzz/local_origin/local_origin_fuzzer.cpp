// Fuzzes the local origin's page filler: the nonces put in place of a page's placeholders and the
// content security policy they are added to. The input is a policy's text, a NUL, then the page.
// Besides crashes and sanitizer findings it checks that no placeholder is left in the page, that
// every placeholder got a nonce of its own which its directive allows (with 'self'), that nothing
// else of the policy changed, and that the policy's text reads back as the same policy.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "content_security_policy.hpp"
#include "local_origin.hpp"

namespace {

using varn::config::content_security_policy;
using varn::config::csp_directive;

void require(bool condition) {
    if (!condition) __builtin_trap();
}

std::size_t count(std::string_view text, std::string_view part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// The directive's sources, or none when the policy lacks it.
std::vector<std::string> sources_of(const content_security_policy& policy, std::string_view name) {
    const csp_directive* directive = policy.find(name);
    return directive ? directive->sources : std::vector<std::string>{};
}

// The nonce sources a fill added to a directive, checked against what it held before.
std::vector<std::string> added_nonces(const content_security_policy& before, const content_security_policy& after,
                                      std::string_view name, std::size_t placeholders) {
    const auto old_sources = sources_of(before, name);
    const auto new_sources = sources_of(after, name);
    if (placeholders == 0) {
        require(new_sources == old_sources && (before.find(name) == nullptr) == (after.find(name) == nullptr));
        return {};
    }
    // The old sources stay first; 'self' is there, added after them when it was missing.
    require(new_sources.size() >= old_sources.size() + placeholders);
    require(std::equal(old_sources.begin(), old_sources.end(), new_sources.begin()));
    std::size_t at = old_sources.size();
    if (std::find(old_sources.begin(), old_sources.end(), "'self'") == old_sources.end()) {
        require(new_sources[at] == "'self'");
        ++at;
    }
    require(new_sources.size() == at + placeholders);
    return {new_sources.begin() + static_cast<std::ptrdiff_t>(at), new_sources.end()};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t split = input.find('\0');
    const std::string_view policy_text = input.substr(0, split);
    const std::string_view page_text = split == std::string_view::npos ? std::string_view{} : input.substr(split + 1);

    const content_security_policy before = content_security_policy::parse(policy_text);
    require(content_security_policy::parse(before.serialize()).directives() == before.directives());

    // A page's placeholders, counted as the filler finds them: left to right, never overlapping,
    // the style placeholders first (a script placeholder that overlaps one is gone with it).
    const std::size_t styles = count(page_text, varn::config::k_style_nonce_placeholder);
    std::string styles_filled(page_text);
    for (std::size_t at = styles_filled.find(varn::config::k_style_nonce_placeholder); at != std::string::npos;
         at = styles_filled.find(varn::config::k_style_nonce_placeholder, at + 1)) {
        styles_filled.replace(at, varn::config::k_style_nonce_placeholder.size(), "0");
    }
    const std::size_t scripts = count(styles_filled, varn::config::k_script_nonce_placeholder);

    content_security_policy policy = before;
    std::string page(page_text);
    const auto filled = varn::config::fill_page_nonces(page, policy);
    require(filled.has_value());

    require(page.find(varn::config::k_style_nonce_placeholder) == std::string::npos);
    require(page.find(varn::config::k_script_nonce_placeholder) == std::string::npos);
    const auto style_nonces = added_nonces(before, policy, "style-src", styles);
    const auto script_nonces = added_nonces(before, policy, "script-src", scripts);

    // Each nonce is in the page, and no two are alike.
    std::vector<std::string> all = style_nonces;
    all.insert(all.end(), script_nonces.begin(), script_nonces.end());
    for (const std::string& source : all) {
        require(source.starts_with("'nonce-") && source.ends_with("'"));
        require(page.find(source.substr(7, source.size() - 8)) != std::string::npos);
        require(std::count(all.begin(), all.end(), source) == 1);
    }
    // The other directives are as they were.
    for (const csp_directive& directive : before.directives()) {
        if (directive.name != "style-src" && directive.name != "script-src")
            require(policy.find(directive.name) && *policy.find(directive.name) == directive);
    }
    require(content_security_policy::parse(policy.serialize()).directives() == policy.directives());
    return 0;
}
