// A window's page calls: the invoke calls the web process extension sends for the window's
// documents, each waiting for its turn in the window's queue (call_queue.hpp) and answered with
// the shell's answer (invoke_answer.hpp), and the documents the extension reports gone. The
// window owns this object; the turn's idle source and the calls still waiting go with it.
#pragma once

#include <webkit/webkit.h>

#include "call_queue.hpp"
#include "gobject_ptr.hpp"
#include "shell.hpp"

namespace varn::gtk {

class gtk_application;

class page_calls {
public:
    // window: the window the calls are made in, for the permission layer (its label, the
    // document it shows when a call's turn comes).
    page_calls(gtk_application& app, const shell::invoke_window& window);
    ~page_calls();
    page_calls(const page_calls&) = delete;
    page_calls& operator=(const page_calls&) = delete;

    // A message of the window's web process: true when it is the bridge's (a call, taken in or
    // answered, or a document gone), false when it is none of the bridge's.
    bool take(WebKitUserMessage* message) noexcept;
    // Every document of the window is gone with its web process: their calls go unanswered.
    void every_document_gone() noexcept;
    // The window is closing: no call runs any more, whatever waits; the waiting ones go with it.
    void close() noexcept;

private:
    using queue = shell::call_queue<gobj<WebKitUserMessage>>;

    void take_invoke(WebKitUserMessage* message);
    void take_gone(WebKitUserMessage* message) noexcept;
    shell::command_result answer(WebKitUserMessage* message);
    void schedule_turn() noexcept;
    static gboolean on_turn(gpointer self) noexcept;

    gtk_application& m_app;
    const shell::invoke_window& m_window;
    queue m_queue;
    // The idle source that gives the next call its turn once the window's own events have been
    // handled.
    guint m_turn = 0;
};

}  // namespace varn::gtk
