// The page calls of one window: taken from the web messages of its documents, run one per turn of
// the message loop (call_queue.hpp), answered to the document that sent them, and let go with it.
#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "page_message.hpp"
#include "permissions.hpp"
#include "web_message.hpp"
#include "webview_text.hpp"
#include "webview_window.hpp"

namespace varn::win32 {
// The caller is the document WebView2 names as the message's source; nothing the page sent says
// who it is. A message that is no call of this run's bridge gets no answer, nor does one of a
// top-level document the window no longer shows; a call the permission layer refuses is refused
// at once, and a permitted call beyond the window's bound gets the busy answer. A call is made under the
// document the window shows when the call arrives; that document's replacement lets it go, so no
// command runs for a document that is gone, and no answer reaches the one after it.
void webview_window::take_message(ICoreWebView2WebMessageReceivedEventArgs* args, com_ptr<ICoreWebView2Frame2> frame,
                                  std::uint64_t document) noexcept {
    try {
        if (args == nullptr) return;
        auto source = read_text([args](LPWSTR* out) { return args->get_Source(out); });
        LPWSTR raw = nullptr;
        const HRESULT read = args->TryGetWebMessageAsString(&raw);
        const co_task_text message(raw);
        auto text = SUCCEEDED(read) ? web_message_text(message.get()) : std::nullopt;
        if (!source || !text) return;
        if (!frame && !shell::from_shown_document(*source, m_session.shown_address())) return;
        const auto call = shell::read_page_message(*text, m_host.run_key());
        if (!call) return;
        // Only a call the permission layer lets through waits: a refusal is answered now and takes
        // no place in the queue, so frames without the grant cannot crowd out the page's calls.
        const config::app_config& configuration = m_host.config();
        const shell::page_message_context context{m_host.run_key(),       *source,          *this,
                                                  configuration.grants(), m_host.handler(), !frame};
        const auto judgement = shell::judge_page_message(*text, context);
        const waiting_call answered{{}, {}, frame, call->id, call->command};
        if (judgement.what == shell::page_message_judgement::kind::ignore) return;
        if (judgement.what == shell::page_message_judgement::kind::refused) {
            post_reply(answered, judgement.reply);
            return;
        }
        waiting_call waiting{std::move(*text), std::move(*source), std::move(frame), call->id, call->command};
        // While the window is idle the call runs at once, and its answer goes back within the event
        // that brought it; after a command that held the window, calls wait for their turn.
        const bool at_once = m_calls.idle();
        switch (m_calls.admit(std::move(waiting), document, call->command)) {
            case call_queue::admission::queued:
                if (at_once)
                    take_turn();
                else
                    schedule_turn();
                break;
            case call_queue::admission::full:
                post_reply(answered, shell::page_message_reply(call->id, shell::refuse_busy(call->command)));
                break;
            case call_queue::admission::closing: break;
        }
    } catch (...) {}
}

void webview_window::schedule_turn() noexcept {
    // A window held by a long command comes back to the queue once more, to find it idle.
    if (m_turn_pending || (m_calls.empty() && !m_calls.held()) || m_window == nullptr) return;
    m_turn_pending = SetTimer(m_window, k_turn_timer, USER_TIMER_MINIMUM, nullptr) != 0;
}

// One command per turn; answers that need no command (shared with a call that ran out of time)
// go out together.
void webview_window::take_turn() noexcept {
    KillTimer(m_window, k_turn_timer);
    m_turn_pending = false;
    try {
        while (auto turn = m_calls.next()) {
            if (turn->what == call_queue::turn::kind::answer) {
                post_reply(turn->call, shell::page_message_reply(turn->call.id, turn->answer));
                continue;
            }
            const config::app_config& configuration = m_host.config();
            const shell::page_message_context context{m_host.run_key(),       turn->call.source, *this,
                                                      configuration.grants(), m_host.handler(),  !turn->call.frame};
            const auto started = std::chrono::steady_clock::now();
            const auto answer = shell::run_page_message(turn->call.text, context);
            m_calls.finished(turn->command, answer ? answer->result : shell::refuse_call(""),
                             std::chrono::steady_clock::now() - started);
            if (answer) post_reply(turn->call, answer->reply);
            break;
        }
    } catch (...) {}
    schedule_turn();
}

void webview_window::post_reply(const waiting_call& call, const std::string& reply) noexcept {
    try {
        const auto text = widen(reply);
        if (!text) return;
        if (call.frame)
            call.frame->PostWebMessageAsJson(text->c_str());
        else if (m_webview)
            m_webview->PostWebMessageAsJson(text->c_str());
    } catch (...) {}
}

void webview_window::let_go(std::vector<waiting_call> calls) noexcept { calls.clear(); }

void webview_window::document_gone(std::uint64_t document) noexcept {
    try {
        let_go(m_calls.document_gone(document));
    } catch (...) {}
}

std::uint64_t webview_window::frame_created(ICoreWebView2Frame* frame) {
    const std::uint64_t document = m_next_document++;
    m_frame_documents.emplace_back(frame, document);
    return document;
}

void webview_window::every_document_gone() noexcept {
    try {
        let_go(m_calls.every_document_gone());
    } catch (...) {}
}

// A frame keeps its object across its own navigations: its new document's calls are its own, and
// the calls of the document before go.
void webview_window::frame_document_replaced(ICoreWebView2Frame* frame) noexcept {
    const auto found = std::find_if(m_frame_documents.begin(), m_frame_documents.end(),
                                    [frame](const auto& known) { return known.first == frame; });
    if (found == m_frame_documents.end()) return;
    const std::uint64_t gone = std::exchange(found->second, m_next_document++);
    document_gone(gone);
}

void webview_window::frame_destroyed(ICoreWebView2Frame* frame) noexcept {
    const auto found = std::find_if(m_frame_documents.begin(), m_frame_documents.end(),
                                    [frame](const auto& known) { return known.first == frame; });
    if (found == m_frame_documents.end()) return;
    const std::uint64_t document = found->second;
    m_frame_documents.erase(found);
    document_gone(document);
}

// A frame the window did not see created (none should be) shares one document number, which no
// frame's removal lets go.
std::uint64_t webview_window::frame_document(ICoreWebView2Frame* frame) const noexcept {
    const auto found = std::find_if(m_frame_documents.begin(), m_frame_documents.end(),
                                    [frame](const auto& known) { return known.first == frame; });
    return found == m_frame_documents.end() ? 0 : found->second;
}

}  // namespace varn::win32
