// What the UI process and the web process extension say to each other, and the one encoding of
// each message, used by both sides. A decoded message's texts point into its GVariant and live as
// long as it does.
#pragma once

#include <glib.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "page_call_limits.hpp"

namespace varn::gtk::bridge {

// The name of the user message that carries a page command and its reply.
inline constexpr std::string_view k_invoke_message = "varn.invoke";
// The name of the user message that tells the UI process a document is gone (left or removed),
// so that its calls still waiting there are let go.
inline constexpr std::string_view k_gone_message = "varn.gone";

// The folder, beside the executable's, from which the web processes load the extension.
inline constexpr std::string_view k_extension_folder = "../lib/varn-qelo-desktop/web-process-extensions";
inline constexpr std::string_view k_extension_file = "libvarn-web-extension.so";

// What one document may put on the channel, in UTF-16 code units as the page counts them; the
// page's bridge refuses anything beyond.
using call_limits = shell::page_bridge_limits;

// The extension's initialization data.
struct extension_init {
    std::string_view key;         // this run's key; a message without it is refused
    std::string_view user_agent;  // empty for the webview's own
    call_limits limits;
};

// A page command. The address is that of the calling frame's document as the web process knows
// it, empty when the frame no longer shows the document whose function was called. The name is a
// JSON string, so that it keeps every code unit the page wrote (a NUL among them). The document
// is the number the extension gave the calling document when it defined its bridge.
struct invoke_call {
    std::string_view key;
    std::string_view frame_address;
    std::string_view command_json;
    std::string_view args_json;
    std::uint64_t document = 0;
};

// A document that is gone: its page left it (not into the back-forward cache) or its frame was
// removed.
struct document_gone {
    std::string_view key;
    std::uint64_t document = 0;
};

// The answer to a page command: the JSON value the page's promise resolves or rejects with.
struct invoke_reply {
    bool resolved = false;
    std::string_view json;
};

// Each returns a new floating reference, as the GLib calls that take a message's parameters
// expect.
[[nodiscard]] GVariant* encode(const extension_init& message);
[[nodiscard]] GVariant* encode(const invoke_call& message);
[[nodiscard]] GVariant* encode(const invoke_reply& message);
[[nodiscard]] GVariant* encode(const document_gone& message);

// nullopt when the variant is missing or not of the message's type.
[[nodiscard]] std::optional<extension_init> decode_init(GVariant* variant) noexcept;
[[nodiscard]] std::optional<invoke_call> decode_call(GVariant* variant) noexcept;
[[nodiscard]] std::optional<invoke_reply> decode_reply(GVariant* variant) noexcept;
[[nodiscard]] std::optional<document_gone> decode_gone(GVariant* variant) noexcept;

}  // namespace varn::gtk::bridge
