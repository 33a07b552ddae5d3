// Fuzzes the shell's side of the invoke channel of windows that carry page commands as web
// messages: any frame of any page can post any text there. The first byte picks the sending
// document (as the webview would report it) from a fixed list; the rest is the text. Besides
// crashes, sanitizer findings and exceptions, it checks what the channel promises:
//   - a text is answered exactly when it is a call of this run's bridge (the key and an id);
//   - the answer is one JSON object with the call's id, "ok" and a value or an error, and the
//     reply text the call queue is told matches it;
//   - the command runs only for a call the permission layer allows, with a name and arguments
//     within the page's limits, and its result goes back unchanged.
// The command itself is a stand-in of this fuzzer (the program's only command asks the device
// agent, another process): it reads the arguments as the program's command does and answers with
// what it read.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "build_config.hpp"
#include "grants.hpp"
#include "page_call.hpp"
#include "page_message.hpp"
#include "permissions.hpp"

namespace {

using json = nlohmann::json;
using namespace varn;

void require(bool condition) {
    if (!condition) __builtin_trap();
}

// This run's key, as the corpus and the dictionary carry it.
constexpr std::string_view k_key = "0123456789abcdef0123456789abcdef";
constexpr std::string_view k_window = "main";

// The documents a message can come from: pages of the two QELO hosts (which the grants name), the
// local origin, a sign-in page, another site, a frame without an address.
const std::string k_sources[] = {
    "https://" + std::string(build::k_qelo_dev_host) + "/app",
    "https://" + std::string(build::k_qelo_host) + "/",
    "varn://localhost/index.html",
    "https://" + std::string(build::k_signin_host_online) + "/common/oauth2",
    "https://other.example/",
    "http://" + std::string(build::k_qelo_dev_host) + "/",
    "",
    "about:blank",
};

class fixed_window final : public shell::invoke_window {
public:
    explicit fixed_window(std::string_view address) : m_address(address) {}
    [[nodiscard]] std::string_view label() const noexcept override { return k_window; }
    [[nodiscard]] std::optional<std::string> current_address() const override { return std::string(m_address); }

private:
    std::string_view m_address;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string& source = k_sources[data[0] % std::size(k_sources)];
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    const fixed_window window(source);
    std::optional<std::string> ran;  // what the command answered, when it ran
    const shell::command_handler handler =
        [&](const shell::command_request& request) -> std::optional<shell::command_result> {
        require(!ran.has_value());
        require(request.name.size() <= shell::k_max_command_name_json);
        require(shell::within_args_limit(request.args_json));
        const shell::invoke_caller caller{k_window, k_window, source};
        require(shell::check_permission(request.name, caller, config::grant_table()).has_value());
        const json args = shell::parse_page_arguments(request.args_json);
        // A lone surrogate is kept as generalized UTF-8, which a JSON writer replaces.
        ran = json{{"command", std::string(request.name)}, {"args", args.is_discarded() ? json("unreadable") : args}}
                  .dump(-1, ' ', false, json::error_handler_t::replace);
        return *ran;
    };
    const shell::page_message_context context{k_key, source, window, config::grant_table(), handler};

    const auto call = shell::read_page_message(text, k_key);
    const auto answer = shell::run_page_message(text, context);
    require(answer.has_value() == call.has_value());
    if (!answer) {
        require(!ran.has_value());
        return 0;
    }

    const json reply = json::parse(answer->reply, nullptr, /*allow_exceptions=*/false);
    require(reply.is_object() && reply.size() == 3);
    require(reply.at("id").is_number_integer() && reply.at("id").get<std::int64_t>() == call->id);
    const bool ok = reply.at("ok").get<bool>();
    require(ok == answer->result.has_value());
    require(answer->reply == shell::page_message_reply(call->id, answer->result));
    if (ok) {
        // Only the command's own answer resolves a call.
        require(ran.has_value() && reply.at("value") == json::parse(*ran));
    } else {
        require(reply.at("error").is_string());
    }
    return 0;
}
