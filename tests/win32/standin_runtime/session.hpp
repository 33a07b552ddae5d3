// What the stand-in's objects share for one environment: the record, the test's script of steps
// and its progress, and the UI thread's queue of tasks. Every object of the environment holds the
// session; the session holds none of them (it knows the webview whose events the steps raise,
// which tells it when it goes).
#pragma once

#include <windows.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "steps.hpp"

namespace varn::standin {

class controller;
class webview;

// The record file that the test names (VARN_STANDIN_RECORD), appended to one whole line at a
// time and never buffered, so that the test can read it while the program runs.
class recorder {
public:
    recorder() noexcept;
    ~recorder();
    recorder(const recorder&) = delete;
    recorder& operator=(const recorder&) = delete;
    void write(const nlohmann::json& line) noexcept;

private:
    HANDLE m_file = INVALID_HANDLE_VALUE;
};

// The value of an environment variable of the process; empty when it is not set.
[[nodiscard]] std::wstring environment_variable(const wchar_t* name);
// This DLL, whose window classes the stand-in registers.
[[nodiscard]] HMODULE this_module() noexcept;

class session : public std::enable_shared_from_this<session> {
public:
    // The process's one session: the first call reads the script and opens the record named by
    // the environment, and makes the message window of the calling thread; nullptr when that
    // window cannot be made. Every later environment (a backend that makes a new one after the
    // browser process ended) gets the same session, whose script goes on where it stood.
    [[nodiscard]] static std::shared_ptr<session> open();
    ~session();
    session(const session&) = delete;
    session& operator=(const session&) = delete;

    // Appends one line to the record (nothing when the test names no record).
    void record(const nlohmann::json& line) noexcept;

    // Runs a task later on this thread, from its message queue, never inside the caller.
    void post(std::function<void()> task);
    // Runs the completion of a pending operation later, as post() does. When the test names this
    // completion in VARN_STANDIN_CLOSE_BEFORE ("environment", "controller", "script N"), WM_CLOSE
    // is first posted to every top-level window of this thread, as Windows' Restart Manager
    // closes a program, so that the close arrives while the backend waits for the completion.
    void complete(std::string_view completion, std::function<void()> task);

    // The webview whose events the steps raise, and the window that hosts it; the controller of
    // the webview, whose events the key steps raise.
    void attach(webview* view, HWND parent) noexcept;
    void detach(const webview* view) noexcept;
    void attach(controller* owner) noexcept;
    void detach(const controller* owner) noexcept;

    // How the backend's own navigations end, as the last `answer` step set it.
    [[nodiscard]] const navigation_plan& answer() const noexcept { return m_answer; }

    // A document-created script that the backend added; the first one carries the bridge's key.
    void add_script(std::string text);
    // The backend navigated; the first time, the steps start.
    void navigated();
    // A message that the backend posted to the page ("top" or a frame's name).
    void posted(std::string_view target, std::string_view kind, std::string text);

private:
    explicit session(HWND window) noexcept : m_window(window) {}
    static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM w, LPARAM l) noexcept;
    void run_task() noexcept;
    void run_timer(UINT_PTR id) noexcept;
    UINT_PTR after(unsigned milliseconds, std::function<void()> task);
    void cancel(UINT_PTR timer) noexcept;

    // The `answer` steps at the head of the script, taken before the backend's first navigation.
    void take_head_answers();
    [[nodiscard]] nlohmann::json take_answer(const step& current, std::size_t index);
    void run_next_step();
    void wait_for_file(std::size_t index, std::wstring path);
    void end_webview_wait(bool found);
    [[nodiscard]] nlohmann::json raise(const step& current);

    HWND m_window;
    recorder m_record;
    std::deque<std::function<void()>> m_tasks;
    std::map<UINT_PTR, std::function<void()>> m_timers;
    UINT_PTR m_next_timer = 1;
    bool m_running = false;

    script m_script;
    std::size_t m_next_step = 0;
    bool m_started = false;
    bool m_finished = false;
    std::optional<std::size_t> m_current_step;
    nlohmann::json m_posts = nlohmann::json::array();  // posted during the current step

    std::vector<std::string> m_scripts;
    webview* m_webview = nullptr;
    controller* m_controller = nullptr;
    HWND m_parent = nullptr;
    navigation_plan m_answer;
    // The browser process ended and took the webview: the steps that need one wait for the
    // backend's next webview to navigate, for a while (m_webview_timer), then go on without.
    bool m_webview_gone = false;
    bool m_waiting_for_webview = false;
    UINT_PTR m_webview_timer = 0;
};

}  // namespace varn::standin
