// The Windows shell's side of the invoke channel, run on Linux for a browser that stands in for
// WebView2: the test drives Chromium, and every web message a document posts comes here as one
// line; the answer is the reply the shell would post back to that frame.
//
// Started without arguments. First it writes one line, a JSON object with the two scripts the
// shell injects into every document, in its order: "bridge" (the page bridge called with this
// run's key and the channel's limits) and "pageScript" (the desktop shell page script filled for
// Windows and kept to the main frame). Then, for every line read,
//
//   [source, top, text]   source: the address of the document that posted, as the browser
//                         reports it; top: the address of the page's top-level document (null
//                         when it has none); text: the message as posted
//
// it writes one line: the reply text, or null when the shell posts nothing back. The command runs
// for real: the permission layer, the page command handler and the device agent on the build's
// endpoint. The run's key never leaves this process except inside the bridge script.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <iostream>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "app_config.hpp"
#include "build_config.hpp"
#include "main_window.hpp"
#include "page_commands.hpp"
#include "page_message.hpp"
#include "page_script.hpp"
#include "secure_random.hpp"

namespace varn::embedded {
extern const std::span<const std::uint8_t> k_page_message_bridge_js;
}

namespace {

using json = nlohmann::json;

// The platform name of the Windows build, which this program stands in for.
constexpr std::string_view k_windows_platform = "windows";

std::string_view bridge_source() {
    return {reinterpret_cast<const char*>(varn::embedded::k_page_message_bridge_js.data()),
            varn::embedded::k_page_message_bridge_js.size()};
}

// The main window as the message's webview reports it: its address is the page's top-level
// document's, as the browser gave it for this message.
class reported_window final : public varn::shell::invoke_window {
public:
    explicit reported_window(std::optional<std::string> top) : m_top(std::move(top)) {}
    [[nodiscard]] std::string_view label() const noexcept override { return varn::k_main_window_label; }
    [[nodiscard]] std::optional<std::string> current_address() const override { return m_top; }

private:
    std::optional<std::string> m_top;
};

// A key as the shell makes one for its run: 128 bits from the system's random source, in hex.
std::optional<std::string> make_run_key() {
    std::string key;
    for (int part = 0; part < 2; ++part) {
        const auto value = varn::os::secure_random_u64();
        if (!value) return std::nullopt;
        char text[17];
        std::snprintf(text, sizeof text, "%016" PRIx64, *value);
        key += text;
    }
    return key;
}

int serve() {
    const auto key = make_run_key();
    if (!key) {
        std::cerr << "page message host: no random key\n";
        return 1;
    }
    const auto configuration = varn::config::build_app_config();
    if (!configuration) {
        std::cerr << "page message host: the configuration could not be built\n";
        return 1;
    }
    const std::string page_script = varn::shell::main_frame_only_script(
        varn::fill_page_script(varn::page_script_source(), k_windows_platform, varn::k_backdrop_name,
                               varn::build::k_channel, configuration->version()));
    const json scripts = {{"bridge", varn::shell::compose_bridge_script(bridge_source(), *key)},
                          {"pageScript", page_script}};
    std::cout << scripts.dump() << '\n' << std::flush;

    const varn::shell::command_handler handler = varn::handle_page_command;
    std::string line;
    while (std::getline(std::cin, line)) {
        const json message = json::parse(line);
        const std::string& source = message.at(0).get_ref<const std::string&>();
        std::optional<std::string> top;
        if (!message.at(1).is_null()) top = message.at(1).get<std::string>();
        const std::string& text = message.at(2).get_ref<const std::string&>();

        const reported_window window(std::move(top));
        const varn::shell::page_message_context context{
            .key = *key,
            .source_address = source,
            .window = window,
            .grants = configuration->grants(),
            .handler = handler,
        };
        const std::optional<std::string> reply = varn::shell::answer_page_message(text, context);
        std::cout << (reply ? *reply : std::string("null")) << '\n' << std::flush;
    }
    return 0;
}

}  // namespace

int main() {
    // A line this program cannot read is the test's fault, not the page's: it ends the run loudly.
    try {
        return serve();
    } catch (const std::exception& e) {
        std::cerr << "page message host: " << e.what() << '\n';
        return 2;
    }
}
