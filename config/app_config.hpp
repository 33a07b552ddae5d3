// The application configuration: one immutable object, built once at startup by
// build_app_config() and owned by the webview window shell until the process ends.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include <tl/expected.hpp>

#include "assets.hpp"
#include "content_security_policy.hpp"
#include "grants.hpp"
#include "window_icon.hpp"

namespace varn::config {

struct semantic_version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::string_view pre_release;  // empty when absent
    std::string_view build;        // empty when absent
    friend bool operator==(const semantic_version&, const semantic_version&) = default;
};

struct package_info {
    std::string_view name;
    semantic_version version;
    std::string_view authors;
    std::string_view description;
    std::string_view package_name;
};

enum class config_error : std::uint8_t {
    version,  // the build's version is not a semantic version
};
[[nodiscard]] std::string_view describe(config_error e) noexcept;

class app_config {
public:
    [[nodiscard]] std::string_view product_name() const noexcept { return m_product_name; }
    [[nodiscard]] std::string_view version() const noexcept { return m_version; }
    [[nodiscard]] const semantic_version& semver() const noexcept { return m_package.version; }
    [[nodiscard]] std::string_view identifier() const noexcept { return m_identifier; }
    [[nodiscard]] const package_info& package() const noexcept { return m_package; }
    [[nodiscard]] const content_security_policy& csp() const noexcept { return m_csp; }
    [[nodiscard]] std::string_view csp_text() const noexcept { return m_csp_text; }
    [[nodiscard]] bool dangerous_disable_asset_csp_modification() const noexcept { return false; }
    [[nodiscard]] bool freeze_prototype() const noexcept { return false; }
    [[nodiscard]] bool with_global_api() const noexcept { return false; }
    [[nodiscard]] bool file_protocol() const noexcept { return false; }
    [[nodiscard]] std::span<const std::string_view> windows() const noexcept { return {}; }
    [[nodiscard]] std::string_view frontend_dist() const noexcept { return "../frontend"; }
    [[nodiscard]] std::span<const std::string_view> package_icons() const noexcept;
    [[nodiscard]] std::span<const grant> grants() const noexcept;
    [[nodiscard]] const asset_table& assets() const noexcept { return m_assets; }
    [[nodiscard]] icon_image window_icon() const noexcept;
    // Whether the webview's developer tools (the inspector, its console above all) are available
    // in the application's windows: in development-channel builds only. A console on the QELO
    // page can call the page's command, so a production user talked into pasting a script there
    // would have the device attest a session someone else holds.
    [[nodiscard]] bool developer_tools() const noexcept { return m_developer_tools; }

private:
    friend tl::expected<app_config, config_error> build_app_config(std::string_view version);
    app_config() = default;

    std::string_view m_product_name;
    std::string_view m_version;
    std::string_view m_identifier;
    package_info m_package;
    std::string_view m_csp_text;
    content_security_policy m_csp;
    asset_table m_assets;
    bool m_developer_tools = false;
};

// Builds the configuration of this build. Called once, on the configuration thread.
[[nodiscard]] tl::expected<app_config, config_error> build_app_config();
// The same from a version text; what build_app_config() does with the build's own.
[[nodiscard]] tl::expected<app_config, config_error> build_app_config(std::string_view version);

}  // namespace varn::config
