/*
 * Turns the build's constants into one app_config, or into a config_error when the version text is
 * malformed. The overload without arguments hands the build's version to the one that takes a
 * text, which parses it before filling any field, so a caller gets a whole configuration or none.
 * The parsing helpers report bad text as an empty optional, which becomes the error only at that
 * last step.
 */
#include "app_config.hpp"

#include <array>
#include <charconv>
#include <optional>

#include "build_config.hpp"

namespace varn::config {
namespace {

constexpr std::string_view k_csp = "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:";
constexpr std::array<std::string_view, 2> k_package_icons{"icons/icon.ico", "icons/icon.png"};

std::optional<std::uint64_t> parse_number(std::string_view text) {
    // Semantic Versioning: numeric identifiers have no leading zeros.
    if (text.empty() || (text.size() > 1 && text.front() == '0')) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text has to be consumed: "1x" stops at the x and is refused, as is a number too
    // large for 64 bits.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// MAJOR.MINOR.PATCH[-PRE][+BUILD]
std::optional<semantic_version> parse_semver(std::string_view text) {
    semantic_version v;
    // Build metadata is cut off before the dash is looked for, because it may hold dashes itself:
    // "1.2.3+a-b" has the build "a-b" and no pre-release.
    if (const auto plus = text.find('+'); plus != std::string_view::npos) {
        v.build = text.substr(plus + 1);
        text = text.substr(0, plus);
        if (v.build.empty()) return std::nullopt;
    }
    // The first dash splits, so later ones stay in the pre-release: "1.0.0-rc-1" gives "rc-1".
    if (const auto dash = text.find('-'); dash != std::string_view::npos) {
        v.pre_release = text.substr(dash + 1);
        text = text.substr(0, dash);
        if (v.pre_release.empty()) return std::nullopt;
    }
    std::array<std::uint64_t*, 3> parts{&v.major, &v.minor, &v.patch};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const auto dot = text.find('.');
        const bool last = i + 1 == parts.size();
        if (last != (dot == std::string_view::npos)) return std::nullopt;
        const auto n = parse_number(text.substr(0, dot));
        if (!n) return std::nullopt;
        *parts[i] = *n;
        text = last ? std::string_view{} : text.substr(dot + 1);
    }
    return v;
}

}  // namespace

// The span views a constant array with static storage, so it stays valid after the configuration
// is gone.
std::span<const std::string_view> app_config::package_icons() const noexcept { return k_package_icons; }
std::span<const grant> app_config::grants() const noexcept { return grant_table(); }
icon_image app_config::window_icon() const noexcept { return default_window_icon(); }

std::string_view describe(config_error e) noexcept {
    switch (e) {
        case config_error::version: return "the version is not a semantic version";
    }
    return "unknown error";
}

tl::expected<app_config, config_error> build_app_config() { return build_app_config(build::k_version); }

// The version is a constant of the build; one that is not a semantic version is a broken build.
tl::expected<app_config, config_error> build_app_config(std::string_view version) {
    const auto semver = parse_semver(version);
    if (!semver) return tl::unexpected(config_error::version);
    app_config c;
    c.m_product_name = build::k_product_name;
    c.m_version = version;
    c.m_identifier = build::k_identifier;
    c.m_developer_tools = build::k_channel == "dev";
    c.m_package = package_info{
        .name = build::k_product_name,
        .version = *semver,
        .authors = "VARN Systems",
        .description = "VARN QELO Desktop",
        .package_name = "varn-qelo-desktop",
    };
    // The text and the parsed policy come from the same constant, which keeps the two in
    // agreement.
    c.m_csp_text = k_csp;
    c.m_csp = content_security_policy::parse(k_csp);
    return c;
}

}  // namespace varn::config
