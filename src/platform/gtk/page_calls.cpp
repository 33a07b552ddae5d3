#include "page_calls.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "bridge_protocol.hpp"
#include "gtk_application.hpp"
#include "invoke_answer.hpp"
#include "page_call.hpp"
#include "permissions.hpp"

namespace varn::gtk {
namespace {

void send_reply(WebKitUserMessage* message, const shell::command_result& result) {
    const bridge::invoke_reply reply{result.has_value(), result ? *result : result.error()};
    webkit_user_message_send_reply(message,
                                   webkit_user_message_new(bridge::k_invoke_message.data(), bridge::encode(reply)));
}

}  // namespace

page_calls::page_calls(gtk_application& app, const shell::invoke_window& window)
    : m_app(app), m_window(window), m_queue(app.command_time_bound()) {}

page_calls::~page_calls() {
    if (m_turn) g_source_remove(m_turn);
}

bool page_calls::take(WebKitUserMessage* message) noexcept {
    const char* name = webkit_user_message_get_name(message);
    if (!name) return false;
    if (bridge::k_gone_message == name) {
        take_gone(message);
        return true;
    }
    if (bridge::k_invoke_message != name) return false;
    try {
        take_invoke(message);
    } catch (...) {
        // Unanswered, the message fails on the page's side, which rejects the call.
        try {
            send_reply(message, shell::refuse_call(""));
        } catch (...) {}
    }
    return true;
}

void page_calls::every_document_gone() noexcept {
    try {
        auto let_go = m_queue.every_document_gone();
    } catch (...) {}
}

// The queue is closed before it hands its calls back, so that even without memory for them
// nothing runs any more; they then go with the window.
void page_calls::close() noexcept {
    try {
        auto let_go = m_queue.close();
    } catch (...) {}
    if (m_turn) g_source_remove(std::exchange(m_turn, 0u));
}

// A call waits for its turn in the window's queue: the command runs on this thread and may take up
// to its time bound, and the window's own events, a close request above all, come first between
// two commands. A message that is no call of this run's bridge is refused at once, and so is a
// call the permission layer refuses, which takes no place in the queue (frames without the grant
// cannot crowd out the page's own calls); a permitted call beyond the window's bound gets the
// busy answer.
void page_calls::take_invoke(WebKitUserMessage* message) {
    const auto call = bridge::decode_call(webkit_user_message_get_parameters(message));
    const auto name = call ? shell::read_command_name(call->command_json) : std::nullopt;
    if (!call || call->key != m_app.key() || !name) {
        answer(message);
        return;
    }
    const shell::invoke_call invoke{call->key,          call->frame_address,           false,
                                    call->command_json, shell::name_form::json_string, call->args_json};
    const shell::invoke_context context{m_app.key(), m_window, m_app.config().grants(), m_app.handler()};
    if (const auto judged = shell::judge_invoke(context, invoke);
        judged.what != shell::invoke_judgement::kind::permitted) {
        send_reply(message,
                   judged.what == shell::invoke_judgement::kind::refused ? judged.refusal : shell::refuse_call(""));
        return;
    }
    gobj<WebKitUserMessage> kept(WEBKIT_USER_MESSAGE(g_object_ref(message)));
    switch (m_queue.admit(std::move(kept), call->document, *name)) {
        case queue::admission::queued: schedule_turn(); break;
        case queue::admission::full: send_reply(message, shell::refuse_busy(*name)); break;
        case queue::admission::closing: break;
    }
}

// The calls of a document that is gone are let go unanswered: nobody is left to take the answer.
void page_calls::take_gone(WebKitUserMessage* message) noexcept {
    try {
        const auto gone = bridge::decode_gone(webkit_user_message_get_parameters(message));
        if (!gone || gone->key != m_app.key()) return;
        auto let_go = m_queue.document_gone(gone->document);
    } catch (...) {}
}

void page_calls::schedule_turn() noexcept {
    // Below the priority of input, drawing and the webview's own messages, so that all of them,
    // and every call sent while the last command ran, come in before the next command runs.
    if (!m_turn && !m_queue.empty()) m_turn = g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, on_turn, this, nullptr);
}

// One command per turn; answers that need no command (shared with a call that ran out of time)
// go out together.
gboolean page_calls::on_turn(gpointer self) noexcept {
    auto* calls = static_cast<page_calls*>(self);
    using kind = queue::turn::kind;
    try {
        while (auto turn = calls->m_queue.next()) {
            if (turn->what == kind::answer) {
                send_reply(turn->call.get(), turn->answer);
                continue;
            }
            const auto started = std::chrono::steady_clock::now();
            shell::command_result result = shell::refuse_call("");
            try {
                result = calls->answer(turn->call.get());
            } catch (...) {
                // Unanswered, the message fails on the page's side, which rejects the call.
                send_reply(turn->call.get(), result);
            }
            calls->m_queue.finished(turn->command, result, std::chrono::steady_clock::now() - started);
            break;
        }
    } catch (...) {}
    if (calls->m_queue.empty()) {
        calls->m_turn = 0;
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

// Who calls is what this webview's web process extension read from the calling frame, sent on
// this webview's own channel with this run's key; a message without the key is refused
// before anything else happens. The page's bridge sends nothing beyond the channel's limits, so a
// name or arguments longer than those allow come from no bridge of ours: they are refused without
// being read, and such a name is not repeated in the answer.
shell::command_result page_calls::answer(WebKitUserMessage* message) {
    const auto call = bridge::decode_call(webkit_user_message_get_parameters(message));
    // Every message gets a reply, which its promise waits for: a call that gets no answer
    // (another run's key) is refused without its name.
    shell::command_result result = shell::refuse_call("");
    if (call) {
        // The web process extension answers for the calling document itself: a frame that no
        // longer shows it sends no address, which the permission layer refuses.
        const shell::invoke_call invoke{call->key,          call->frame_address,           false,
                                        call->command_json, shell::name_form::json_string, call->args_json};
        const shell::invoke_context context{m_app.key(), m_window, m_app.config().grants(), m_app.handler()};
        if (auto answer = shell::answer_invoke(context, invoke)) result = std::move(*answer);
    }
    send_reply(message, result);
    return result;
}

}  // namespace varn::gtk
