// The invoke channel of a webview that carries page commands as web messages (WebView2): the
// page's bridge posts one text per call and the shell posts one JSON object back to the frame
// that called. The text says which command, with what arguments, under which id and with this
// run's key; who called is never taken from it but from the address the webview reports for the
// sending document.
//
//   page → shell   {"key":"<run key>","id":<n>,"command":"<name>","args":"<JSON text>"}
//   shell → page   {"id":<n>,"ok":true,"value":<JSON>} or {"id":<n>,"ok":false,"error":<JSON>}
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "grants.hpp"
#include "shell.hpp"

namespace varn::shell {

// The longest message text a bridge of this shell can post (a name and arguments at their
// limits, every code unit escaped); anything longer is dropped unread.
[[nodiscard]] std::size_t max_page_message_size() noexcept;
// Whether a message of this many UTF-16 code units can be a call at all. A backend that receives
// the text as UTF-16 (WebView2) asks this before it converts the text: its UTF-8 form is never
// shorter, so a longer one would only be dropped after a conversion of its whole length.
[[nodiscard]] bool within_page_message_size(std::size_t utf16_code_units) noexcept;

struct page_message_context {
    std::string_view key;             // this run's key
    std::string_view source_address;  // the sending document's address, as the webview reports it
    const invoke_window& window;      // the window (and webview) the message arrived in
    std::span<const config::grant> grants;
    const command_handler& handler;
    // The message comes from the window's top-level document, which must still be the one shown
    // when the answer is made (invoke_answer.hpp); false for a frame's.
    bool top_level = false;
};

// The reply to post to the sending frame, or nullopt when the text is not a call of this run's
// bridge (no answer can reach a caller that did not send an id with the key) or when its
// top-level document is no longer the one shown. The call itself is answered by answer_invoke
// (invoke_answer.hpp): a name that is no string, or longer than a name within the limit, is
// refused without being repeated, and arguments that are no string or too long with the name.
[[nodiscard]] std::optional<std::string> answer_page_message(std::string_view text,
                                                             const page_message_context& context);

// The same, with the result the reply carries (what the window's call queue is told).
struct page_message_answer {
    std::string reply;
    command_result result;
};
[[nodiscard]] std::optional<page_message_answer> run_page_message(std::string_view text,
                                                                  const page_message_context& context);

// What a message's call is when it arrives (judge_invoke, invoke_answer.hpp): no call of ours to
// answer, refused at once with `reply`, or one that may wait for its turn.
struct page_message_judgement {
    enum class kind : std::uint8_t { ignore, refused, wait };
    kind what = kind::ignore;
    std::string reply;  // refused: what to post back
};
[[nodiscard]] page_message_judgement judge_page_message(std::string_view text, const page_message_context& context);

// What a message says of its call before it runs: its id and the command's name as sent (empty
// when the name is no string). nullopt when the text is not a call of this run's bridge.
struct page_message_call {
    std::int64_t id = 0;
    std::string command;
};
[[nodiscard]] std::optional<page_message_call> read_page_message(std::string_view text, std::string_view key);

// Whether a message of the top-level document comes from the document the window shows: its
// source has that document's scheme, host and port. A message may still arrive from a page the
// window has left, after the events of the navigation that replaced it, or while the window shows
// no page at all; nobody is there to answer it.
[[nodiscard]] bool from_shown_document(std::string_view source_address,
                                       const std::optional<std::string>& shown_address);

// The reply that answers a call with a result it did not run for (a refusal, or an answer shared
// with an earlier call).
[[nodiscard]] std::string page_message_reply(std::int64_t id, const command_result& result);

// The bridge's first script, ready to register: the bridge function called with this run's key
// and the limits above.
[[nodiscard]] std::string compose_bridge_script(std::string_view bridge_source, std::string_view key);

// A script for the main frame alone, for a webview that runs its scripts in every frame: it
// does nothing in a frame whose window is not the top one.
[[nodiscard]] std::string main_frame_only_script(std::string_view source);

}  // namespace varn::shell
