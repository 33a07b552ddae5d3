/*
 * Turns policy text into an ordered list of directives, lets sources be added and writes the list
 * back as text. Parsing lower-cases names and keeps the first of any repeats; lookups compare
 * exactly, so callers must pass lower-case names. Parsed names and sources contain no whitespace
 * or semicolon, so a parsed policy survives being serialised and parsed again.
 */
#include "content_security_policy.hpp"

#include <algorithm>

namespace varn::config {
namespace {

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

std::vector<std::string_view> split_tokens(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_ascii_space(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && !is_ascii_space(text[i])) ++i;
        // Trailing whitespace leaves start at the end of the text, which must not yield an empty
        // token.
        if (i > start) out.push_back(text.substr(start, i - start));
    }
    return out;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    std::ranges::transform(out, out.begin(),
                           [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    return out;
}

}  // namespace

// Content Security Policy Level 3, "parse a serialized CSP": directives split on ';', the first
// token is the lower-cased name, the rest its sources; a repeated directive is ignored.
content_security_policy content_security_policy::parse(std::string_view text) {
    content_security_policy policy;
    while (!text.empty()) {
        const auto semi = text.find(';');
        const auto tokens = split_tokens(text.substr(0, semi));
        // Advance before either continue below; otherwise an empty or repeated directive would
        // loop forever.
        text = semi == std::string_view::npos ? std::string_view{} : text.substr(semi + 1);
        if (tokens.empty()) continue;
        std::string name = ascii_lower(tokens.front());
        if (policy.find(name) != nullptr) continue;
        csp_directive d{std::move(name), {}};
        for (std::size_t i = 1; i < tokens.size(); ++i) d.sources.emplace_back(tokens[i]);
        policy.m_directives.push_back(std::move(d));
    }
    return policy;
}

// The pointer holds only until m_directives next changes, since add_sources() may reallocate the
// vector.
const csp_directive* content_security_policy::find(std::string_view name) const noexcept {
    const auto it = std::ranges::find(m_directives, name, &csp_directive::name);
    return it == m_directives.end() ? nullptr : &*it;
}

void content_security_policy::add_sources(std::string_view directive, const std::vector<std::string>& sources) {
    auto it = std::ranges::find(m_directives, directive, &csp_directive::name);
    if (it == m_directives.end()) {
        m_directives.push_back({std::string(directive), {}});
        // push_back may have reallocated, and the old iterator was the end, so fetch the new
        // element.
        it = std::prev(m_directives.end());
    }
    // A newly created style-src, for example, takes over from default-src for styles, so without
    // 'self' it would not allow the origin's own stylesheets.
    if (std::ranges::find(it->sources, "'self'") == it->sources.end()) it->sources.emplace_back("'self'");
    it->sources.insert(it->sources.end(), sources.begin(), sources.end());
}

std::string content_security_policy::serialize() const {
    std::string out;
    for (const auto& d : m_directives) {
        if (!out.empty()) out += "; ";
        out += d.name;
        for (const auto& s : d.sources) {
            out += ' ';
            out += s;
        }
    }
    return out;
}

}  // namespace varn::config
