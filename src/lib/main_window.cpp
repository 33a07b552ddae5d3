#include "main_window.hpp"

#include "build_config.hpp"
#include "page_policy.hpp"
#include "page_script.hpp"

namespace varn {

tl::expected<url::url_record, start_url_error> select_start_url(std::string_view channel_url,
                                                                std::string_view production_url,
                                                                std::string_view qelo_host,
                                                                std::string_view qelo_dev_host) {
    if (auto channel = url::parse(channel_url)) {
        const bool qelo_host_match = channel->host && (*channel->host == qelo_host || *channel->host == qelo_dev_host);
        if (channel->scheme == "https" && qelo_host_match && channel->username.empty() && channel->password.empty())
            return std::move(*channel);
    }
    if (auto production = url::parse(production_url)) return std::move(*production);
    return tl::unexpected(start_url_error::invalid_static_url);
}

std::string user_agent_for(std::string_view channel, std::string_view version) {
    return "VARN-QELO-Desktop/" + std::string(channel) + "/" + std::string(version);
}

shell::navigation_decision decide_main_navigation(const url::url_record& address) noexcept {
    return is_allowed_page_address(address) ? shell::navigation_decision::allow : shell::navigation_decision::cancel;
}

shell::new_window_decision decide_new_window(std::string_view, const shell::window_features&) noexcept {
    return shell::new_window_decision::deny;
}

shell::window_builder main_window_builder(url::url_record start_url, std::string title, std::string user_agent,
                                          std::string page_script) {
    shell::window_builder builder(std::string(k_main_window_label), std::move(start_url));
    builder.title(std::move(title)).user_agent(std::move(user_agent));
    builder.inner_size(1280, 820).min_inner_size(900, 640);
    builder.resizable(true).maximized(true).transparent(true);
    builder.initialization_script(std::move(page_script), true);
    builder.on_navigation(decide_main_navigation).on_new_window(decide_new_window);
    builder.backdrop_effects({shell::backdrop_effect::acrylic});
    return builder;
}

tl::expected<void, shell::setup_failure> create_main_window(shell::app_handle& app) {
    auto start =
        select_start_url(build::k_channel_url, build::k_production_url, build::k_qelo_host, build::k_qelo_dev_host);
    if (!start)
        return tl::unexpected(
            shell::setup_failure{shell::setup_failure::kind::fatal, std::string(k_static_url_message)});
    const std::string_view version = app.config().version();
    std::string script =
        fill_page_script(page_script_source(), shell::k_platform_name, k_backdrop_name, build::k_channel, version);
    auto built = app.build_window(main_window_builder(std::move(*start), std::string(build::k_window_title),
                                                      user_agent_for(build::k_channel, version), std::move(script)));
    if (!built)
        return tl::unexpected(
            shell::setup_failure{shell::setup_failure::kind::error, std::string(shell::describe(built.error()))});
    return {};
}

}  // namespace varn
