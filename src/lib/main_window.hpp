// The setup step: the one window, "main", on the release channel's QELO address, with the page
// policy's callbacks and the filled-in page script.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "shell.hpp"
#include "url.hpp"

namespace varn {

inline constexpr std::string_view k_main_window_label = "main";
inline constexpr std::string_view k_backdrop_name = "native";
inline constexpr std::string_view k_static_url_message = "static QELO URL must be valid";

enum class start_url_error : std::uint8_t { invalid_static_url };

// The channel URL when it is an https address of one of the two QELO hosts without user name or
// password; otherwise the production URL, which must parse.
[[nodiscard]] tl::expected<url::url_record, start_url_error> select_start_url(std::string_view channel_url,
                                                                              std::string_view production_url,
                                                                              std::string_view qelo_host,
                                                                              std::string_view qelo_dev_host);

// "VARN-QELO-Desktop/" + channel + "/" + version.
[[nodiscard]] std::string user_agent_for(std::string_view channel, std::string_view version);

// The navigation callback (the page-address test) and the new-window callback (always deny).
[[nodiscard]] shell::navigation_decision decide_main_navigation(const url::url_record& address) noexcept;
[[nodiscard]] shell::new_window_decision decide_new_window(std::string_view requested_address,
                                                           const shell::window_features& features) noexcept;

// Every setting of the main window, in the order the window is built.
[[nodiscard]] shell::window_builder main_window_builder(url::url_record start_url, std::string title,
                                                        std::string user_agent, std::string page_script);

// The setup step registered by run().
[[nodiscard]] tl::expected<void, shell::setup_failure> create_main_window(shell::app_handle& app);

}  // namespace varn
