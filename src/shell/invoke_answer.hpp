// One answer to a page call, the same on both backends, from what the backend knows natively:
// the run's key the call carries, the address of the calling document as the webview reports it
// (never what the page says), whether that document is the window's top-level one, and the
// window, whose shown document is read when the answer is made. The checks come in this order:
//
//   1. a top-level call is answered only while the window shows its document (the scheme, host
//      and port of the calling document): the document that asked may be gone, and the answer
//      would reach, and be made for, the one after it;
//   2. the run's key: a message without it comes from no bridge of this run;
//   3. the name's size, then 4. the arguments' size, both before the text is converted or read,
//      against the bounds of page_call_limits.hpp: the page's bridges send nothing beyond them, so
//      longer texts come from no bridge of ours, and such a name is not repeated in the refusal;
//   5. the permission layer, then the command.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "grants.hpp"
#include "shell.hpp"

namespace varn::shell {

// How the name crossed: as a JSON string (GTK's user messages keep every code unit so, a NUL
// among them) or as the UTF-8 text of a string already read from the message (WebView2's web
// messages, which are JSON as a whole).
enum class name_form : std::uint8_t { json_string, text };

struct invoke_call {
    std::string_view key;
    std::string_view document_address;
    // The call comes from the window's top-level document (false: a frame's, or a backend whose
    // bridge answers for the calling document itself, as GTK's web process extension does).
    bool top_level = false;
    std::string_view name;
    name_form form = name_form::text;
    // The argument text; nullopt when the message had none that could be one (refused, with the
    // name).
    std::optional<std::string_view> args_json;
};

struct invoke_context {
    std::string_view run_key;
    const invoke_window& window;  // its label, and the document it shows when the answer is made
    std::span<const config::grant> grants;
    const command_handler& handler;
};

// The call's result; nullopt when no answer is made at all: the calling top-level document is
// not the one the window shows, or the key is not this run's (nobody of ours asked).
[[nodiscard]] std::optional<command_result> answer_invoke(const invoke_context& context, const invoke_call& call);

// Steps 1 to 5 without the command, when the call arrives: only a call the permission layer lets
// through may wait for its turn in the window (call_queue.hpp); a refusal is answered at once and
// takes no place there. The call is judged again when its turn comes, since the window's document
// may have changed by then.
struct invoke_judgement {
    enum class kind : std::uint8_t { no_answer, refused, permitted };
    kind what = kind::no_answer;
    command_result refusal;  // refused: the answer
};
[[nodiscard]] invoke_judgement judge_invoke(const invoke_context& context, const invoke_call& call);

}  // namespace varn::shell
