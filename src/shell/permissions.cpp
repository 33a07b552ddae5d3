#include "permissions.hpp"

#include <algorithm>
#include <array>

#include <nlohmann/json.hpp>

namespace varn::shell {
namespace {

constexpr std::array<std::string_view, 9> k_group_names{
    "app", "event", "image", "menu", "path", "resources", "tray", "webview", "window",
};

// The catalogue of the shell's own commands. None of them has a handler in this program and no
// grant names any of them, so every page is refused; they are listed so that a call of one is
// recognised as a built-in (always gated) rather than as an unknown application command.
constexpr auto k_builtin_commands = std::to_array<std::string_view>({
    "shell:app.version",
    "shell:app.name",
    "shell:app.identifier",
    "shell:app.runtime_version",
    "shell:app.show",
    "shell:app.hide",
    "shell:app.default_window_icon",
    "shell:event.listen",
    "shell:event.unlisten",
    "shell:event.emit",
    "shell:event.emit_to",
    "shell:image.new",
    "shell:image.from_bytes",
    "shell:image.from_path",
    "shell:image.rgba",
    "shell:image.size",
    "shell:menu.new",
    "shell:menu.append",
    "shell:menu.prepend",
    "shell:menu.insert",
    "shell:menu.remove",
    "shell:menu.popup",
    "shell:menu.set_as_app_menu",
    "shell:menu.set_as_window_menu",
    "shell:path.resolve_directory",
    "shell:path.resolve",
    "shell:path.normalize",
    "shell:path.join",
    "shell:path.dirname",
    "shell:path.basename",
    "shell:path.extname",
    "shell:path.is_absolute",
    "shell:resources.close",
    "shell:tray.new",
    "shell:tray.set_icon",
    "shell:tray.set_menu",
    "shell:tray.set_tooltip",
    "shell:tray.set_visible",
    "shell:webview.create",
    "shell:webview.list",
    "shell:webview.position",
    "shell:webview.size",
    "shell:webview.set_size",
    "shell:webview.set_focus",
    "shell:webview.set_zoom",
    "shell:webview.print",
    "shell:webview.clear_browsing_data",
    "shell:window.create",
    "shell:window.close",
    "shell:window.destroy",
    "shell:window.set_title",
    "shell:window.set_size",
    "shell:window.minimize",
    "shell:window.maximize",
    "shell:window.unmaximize",
    "shell:window.show",
    "shell:window.hide",
    "shell:window.set_always_on_top",
    "shell:window.set_fullscreen",
    "shell:window.start_dragging",
    "shell:window.inner_size",
    "shell:window.title",
});

// A name as the page sent it need not be UTF-8; the refusal must still be a value, never a throw,
// so bytes that are not UTF-8 are written as U+FFFD.
std::string json_string(std::string_view text) {
    return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool origin_matches(const config::grant& g, const url::url_record& address) {
    if (address.scheme != g.scheme || !address.host) return false;
    return std::find(g.hosts.begin(), g.hosts.end(), *address.host) != g.hosts.end();
}

bool grant_matches(const config::grant& g, std::string_view command, const invoke_caller& caller, origin_class origin) {
    if (g.command != command || g.window != caller.window_label) return false;
    // A local page is not gated for application commands, so only remote origins are matched here.
    if (origin == origin_class::local) return true;
    const auto address = url::parse(caller.page_address);
    return address && origin_matches(g, *address);
}

}  // namespace

std::string_view group_name(builtin_group g) noexcept { return k_group_names[static_cast<std::size_t>(g)]; }

std::optional<builtin_group> builtin_command_group(std::string_view command) noexcept {
    if (std::find(k_builtin_commands.begin(), k_builtin_commands.end(), command) == k_builtin_commands.end())
        return std::nullopt;
    const std::string_view rest = command.substr(std::string_view("shell:").size());
    const std::string_view group = rest.substr(0, rest.find('.'));
    for (std::size_t i = 0; i < k_group_names.size(); ++i)
        if (k_group_names[i] == group) return static_cast<builtin_group>(i);
    return std::nullopt;
}

std::span<const std::string_view> builtin_commands() noexcept { return k_builtin_commands; }

origin_class classify_origin(std::string_view page_address) {
    const auto address = url::parse(page_address);
    if (address && is_local_origin(*address)) return origin_class::local;
    return origin_class::remote;
}

// "Command X <verdict>", X the name as the page sent it; a name that is empty, or that the call
// does not carry as text, leaves two spaces between, exactly as the page's bridge words it.
std::string command_text(std::string_view command, std::string_view verdict) {
    std::string text = "Command ";
    text.append(command).append(" ");
    return text.append(verdict);
}

std::string not_allowed_text(std::string_view command) { return command_text(command, "not allowed by ACL"); }

std::string not_found_text(std::string_view command) { return command_text(command, "not found"); }

command_result refuse_call(std::string_view command) { return tl::unexpected(json_string(not_allowed_text(command))); }

std::string busy_text(std::string_view command) {
    return "Command " + std::string(command) + " not run: too many calls waiting";
}

command_result refuse_busy(std::string_view command) { return tl::unexpected(json_string(busy_text(command))); }

std::string argument_error_text(std::string_view command, std::string_view key, std::string_view problem) {
    return "invalid argument `" + std::string(key) + "` for command " + std::string(command) + ": " +
           std::string(problem);
}

tl::expected<void, std::string> check_permission(std::string_view command, const invoke_caller& caller,
                                                 std::span<const config::grant> grants) {
    const origin_class origin = classify_origin(caller.page_address);
    const bool builtin = builtin_command_group(command).has_value();
    // The gate always applies to the shell's own commands; to application commands only when
    // the calling page is remote.
    if (!builtin && origin == origin_class::local) return {};
    const bool granted = std::any_of(grants.begin(), grants.end(),
                                     [&](const config::grant& g) { return grant_matches(g, command, caller, origin); });
    if (!granted) return tl::unexpected(not_allowed_text(command));
    return {};
}

bool is_granted_page(std::string_view window_label, std::string_view page_address,
                     std::span<const config::grant> grants) {
    const auto address = url::parse(page_address);
    if (!address) return false;
    return std::any_of(grants.begin(), grants.end(),
                       [&](const config::grant& g) { return g.window == window_label && origin_matches(g, *address); });
}

std::optional<command_result> permission_refusal(std::string_view command, const invoke_caller& caller,
                                                 std::span<const config::grant> grants) {
    if (auto allowed = check_permission(command, caller, grants); !allowed)
        return command_result(tl::unexpected(json_string(allowed.error())));
    return std::nullopt;
}

command_result dispatch_command(const command_request& request, const invoke_caller& caller,
                                std::span<const config::grant> grants, const command_handler& handler) {
    if (auto refusal = permission_refusal(request.name, caller, grants)) return std::move(*refusal);
    // The shell's own commands have no handler in this program.
    if (builtin_command_group(request.name) || !handler)
        return tl::unexpected(json_string(not_found_text(request.name)));
    auto result = handler(request);
    if (!result) return tl::unexpected(json_string(not_found_text(request.name)));
    return std::move(*result);
}

}  // namespace varn::shell
