#include "session.hpp"

#include <utility>

#include "com.hpp"
#include "objects.hpp"

namespace varn::standin {
namespace {

using json = nlohmann::json;

constexpr wchar_t k_class_name[] = L"varn-standin-runtime";
// A task waits in the queue; one message per task.
constexpr UINT k_run_task = WM_APP + 0x51;
// How often a wait for a file looks again.
constexpr unsigned k_file_poll_ms = 50;

// An object of this DLL, whose address names the module.
constexpr int k_module_anchor = 0;
// How long the steps wait for the backend's next webview after the browser process ended.
constexpr unsigned k_webview_wait_ms = 15000;

// The steps that raise an event of the webview or its controller, and so need one.
bool needs_webview(step_kind kind) noexcept {
    switch (kind) {
        case step_kind::wait:
        case step_kind::wait_for_file:
        case step_kind::close:
        case step_kind::answer: return false;
        default: return true;
    }
}

std::string read_file(const std::wstring& path, bool& ok) {
    ok = false;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return {};
    std::string text;
    char buffer[16 * 1024];
    DWORD read = 0;
    while (ReadFile(file, buffer, sizeof buffer, &read, nullptr) && read > 0) text.append(buffer, read);
    CloseHandle(file);
    ok = true;
    return text;
}

bool flag(const json& fields, const char* name, bool otherwise) {
    return fields.contains(name) ? fields[name].get<bool>() : otherwise;
}

}  // namespace

std::wstring environment_variable(const wchar_t* name) {
    std::wstring value(256, L'\0');
    for (;;) {
        const DWORD length = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
        if (length == 0) return {};
        if (length < value.size()) {
            value.resize(length);
            return value;
        }
        value.resize(length);
    }
}

HMODULE this_module() noexcept {
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&k_module_anchor), &module);
    return module;
}

recorder::recorder() noexcept {
    try {
        const std::wstring path = environment_variable(L"VARN_STANDIN_RECORD");
        if (path.empty()) return;
        // Appending: each line is one write at the file's end, whoever else has it open.
        m_file = CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    } catch (...) {
        m_file = INVALID_HANDLE_VALUE;
    }
}

recorder::~recorder() {
    if (m_file != INVALID_HANDLE_VALUE) CloseHandle(m_file);
}

void recorder::write(const json& line) noexcept {
    if (m_file == INVALID_HANDLE_VALUE) return;
    try {
        std::string text = line.dump(-1, ' ', false, json::error_handler_t::replace);
        text += '\n';
        DWORD written = 0;
        WriteFile(m_file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    } catch (...) {
        // A line that cannot be made is left out; the test then misses it.
    }
}

std::shared_ptr<session> session::open() {
    // Kept for the process's life and never destroyed: the steps, the record and the message
    // window outlive every object of the runtime, and a DLL's static destructors run too late to
    // destroy a window.
    static auto* const kept = new std::shared_ptr<session>();
    if (*kept) return *kept;
    const HMODULE module = this_module();
    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof window_class;
    window_class.lpfnWndProc = &session::window_procedure;
    window_class.hInstance = module;
    window_class.lpszClassName = k_class_name;
    if (RegisterClassExW(&window_class) == 0 && GetLastError() != ERROR_CLASS_ALREADY_EXISTS) return nullptr;
    HWND window = CreateWindowExW(0, k_class_name, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, module, nullptr);
    if (window == nullptr) return nullptr;
    std::shared_ptr<session> made(new session(window));
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(made.get()));

    const std::wstring script_path = environment_variable(L"VARN_STANDIN_SCRIPT");
    if (!script_path.empty()) {
        bool ok = false;
        const std::string text = read_file(script_path, ok);
        if (!ok) {
            made->record({{"event", "error"}, {"text", "the script " + narrow(script_path) + " cannot be read"}});
        }
        made->m_script = parse_script(text);
        for (const auto& error : made->m_script.errors) made->record({{"event", "error"}, {"text", error}});
    }
    made->take_head_answers();
    *kept = made;
    return made;
}

// An `answer` step says how the backend's own navigations end; at the head of the script it
// governs the first one too (the steps themselves start only once that one has been raised), so
// that a test can have the network down from the start.
void session::take_head_answers() {
    while (m_next_step < m_script.steps.size() && m_script.steps[m_next_step].kind == step_kind::answer) {
        const std::size_t index = m_next_step++;
        record(take_answer(m_script.steps[index], index));
    }
}

json session::take_answer(const step& current, std::size_t index) {
    m_answer = navigation_plan_of(current.fields);
    return {{"event", "answer"}, {"outcome", plan_line(m_answer)}, {"step", index}, {"posts", json::array()}};
}

session::~session() {
    SetWindowLongPtrW(m_window, GWLP_USERDATA, 0);
    DestroyWindow(m_window);
}

void session::record(const json& line) noexcept { m_record.write(line); }

void session::post(std::function<void()> task) {
    m_tasks.push_back(std::move(task));
    PostMessageW(m_window, k_run_task, 0, 0);
}

void session::complete(std::string_view completion, std::function<void()> task) {
    if (narrow(environment_variable(L"VARN_STANDIN_CLOSE_BEFORE")) == completion) {
        struct closing {
            HWND own;
            int sent = 0;
        } closing_state{m_window};
        EnumThreadWindows(
            GetCurrentThreadId(),
            [](HWND window, LPARAM data) -> BOOL {
                auto* state = reinterpret_cast<closing*>(data);
                if (window != state->own && PostMessageW(window, WM_CLOSE, 0, 0) != 0) ++state->sent;
                return TRUE;
            },
            reinterpret_cast<LPARAM>(&closing_state));
        record({{"event", "close_before"}, {"completion", completion}, {"windows", closing_state.sent}});
    }
    post(std::move(task));
}

UINT_PTR session::after(unsigned milliseconds, std::function<void()> task) {
    const UINT_PTR id = m_next_timer++;
    m_timers.emplace(id, std::move(task));
    SetTimer(m_window, id, milliseconds, nullptr);
    return id;
}

void session::cancel(UINT_PTR timer) noexcept {
    KillTimer(m_window, timer);
    m_timers.erase(timer);
}

LRESULT CALLBACK session::window_procedure(HWND window, UINT message, WPARAM w, LPARAM l) noexcept {
    auto* self = reinterpret_cast<session*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    if (self != nullptr && message == k_run_task) {
        self->run_task();
        return 0;
    }
    if (self != nullptr && message == WM_TIMER) {
        self->run_timer(w);
        return 0;
    }
    return DefWindowProcW(window, message, w, l);
}

void session::run_task() noexcept {
    // The task may release the last object of the session; the session lasts until it returns.
    const auto keep = shared_from_this();
    if (m_running || m_tasks.empty()) {
        // A handler that runs a message loop of its own: the task waits for the one running now.
        if (!m_tasks.empty()) PostMessageW(m_window, k_run_task, 0, 0);
        return;
    }
    auto task = std::move(m_tasks.front());
    m_tasks.pop_front();
    m_running = true;
    try {
        task();
    } catch (...) {
        record({{"event", "error"}, {"text", "a task failed"}});
    }
    m_running = false;
}

void session::run_timer(UINT_PTR id) noexcept {
    const auto keep = shared_from_this();
    KillTimer(m_window, id);
    auto found = m_timers.find(id);
    if (found == m_timers.end()) return;
    auto task = std::move(found->second);
    m_timers.erase(found);
    try {
        task();
    } catch (...) {
        record({{"event", "error"}, {"text", "a timer's task failed"}});
    }
}

void session::attach(webview* view, HWND parent) noexcept {
    m_webview = view;
    m_parent = parent;
}

void session::detach(const webview* view) noexcept {
    if (m_webview == view) m_webview = nullptr;
}

void session::attach(controller* owner) noexcept { m_controller = owner; }

void session::detach(const controller* owner) noexcept {
    if (m_controller == owner) m_controller = nullptr;
}

void session::add_script(std::string text) { m_scripts.push_back(std::move(text)); }

void session::navigated() {
    // The backend's new webview, after the browser process ended, has navigated: the steps go on
    // with it.
    if (m_webview_gone && m_webview != nullptr) {
        m_webview_gone = false;
        if (m_waiting_for_webview) end_webview_wait(true);
    }
    if (m_started) return;
    m_started = true;
    post([this] { run_next_step(); });
}

void session::end_webview_wait(bool found) {
    if (!m_waiting_for_webview) return;
    m_waiting_for_webview = false;
    if (found) cancel(m_webview_timer);
    m_webview_gone = false;
    record({{"event", "webview_wait_ended"}, {"webview", found}});
    post([this] { run_next_step(); });
}

void session::posted(std::string_view target, std::string_view kind, std::string text) {
    json line = {{"event", "post"}, {"to", target}, {"kind", kind}, {"text", text}};
    line["step"] = m_current_step ? json(*m_current_step) : json(nullptr);
    record(line);
    if (m_current_step) m_posts.push_back({{"to", target}, {"kind", kind}, {"text", std::move(text)}});
}

void session::run_next_step() {
    if (m_next_step >= m_script.steps.size()) {
        if (!m_finished) record({{"event", "steps_done"}});
        m_finished = true;
        return;
    }
    if (m_webview_gone && m_webview == nullptr && needs_webview(m_script.steps[m_next_step].kind)) {
        if (!m_waiting_for_webview) {
            m_waiting_for_webview = true;
            record({{"event", "waiting_for_webview"}, {"step", m_next_step}});
            m_webview_timer = after(k_webview_wait_ms, [this] { end_webview_wait(false); });
        }
        return;
    }
    const std::size_t index = m_next_step++;
    const step& current = m_script.steps[index];
    const auto next = [this] { run_next_step(); };
    switch (current.kind) {
        case step_kind::answer:
            record(take_answer(current, index));
            post(next);
            return;
        case step_kind::wait: after(current.fields["ms"].get<unsigned>(), next); return;
        case step_kind::wait_for_file: {
            const std::string path = current.fields["path"].get<std::string>();
            record({{"event", "waiting"}, {"step", index}, {"path", path}});
            wait_for_file(index, widen(path));
            return;
        }
        case step_kind::close: {
            const bool sent = m_parent != nullptr && PostMessageW(m_parent, WM_CLOSE, 0, 0) != 0;
            record({{"event", "close_window"}, {"step", index}, {"sent", sent}});
            post(next);
            return;
        }
        default: break;
    }
    m_current_step = index;
    m_posts = json::array();
    json line;
    try {
        line = raise(current);
    } catch (...) {
        line = {{"event", current.name}, {"error", "the step failed"}};
    }
    line["step"] = index;
    line["posts"] = std::move(m_posts);
    m_posts = json::array();
    m_current_step.reset();
    record(line);
    post(next);
}

void session::wait_for_file(std::size_t index, std::wstring path) {
    if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) {
        record({{"event", "waited"}, {"step", index}});
        post([this] { run_next_step(); });
        return;
    }
    after(k_file_poll_ms, [this, index, path = std::move(path)]() mutable { wait_for_file(index, std::move(path)); });
}

json session::raise(const step& current) {
    const json& fields = current.fields;
    if (m_webview == nullptr) return {{"event", current.name}, {"error", "no webview"}};
    // The backend may let go of its objects while a handler runs; they last until the step ends.
    const ComPtr<webview> view(m_webview);
    const ComPtr<controller> owner(m_controller);
    const auto text = [&](const char* name) { return fields[name].get<std::string>(); };
    const auto optional_text = [&](const char* name) -> std::optional<std::string> {
        if (!fields.contains(name)) return std::nullopt;
        return fields[name].get<std::string>();
    };
    switch (current.kind) {
        case step_kind::navigate: {
            if (flag(fields, "same_document", false)) return view->same_document(widen(text("uri")));
            const auto frame_name = optional_text("frame");
            return view->navigation(widen(text("uri")), flag(fields, "redirected", false), flag(fields, "user", false),
                                    frame_name ? &*frame_name : nullptr, navigation_plan_of(fields));
        }
        case step_kind::content: {
            // An error page's content: the navigation failed, its status unknown.
            std::optional<int> fail;
            if (flag(fields, "error_page", false)) fail = web_error_status("unknown");
            if (fields.contains("fail")) fail = web_error_status(text("fail"));
            return view->content(fail);
        }
        case step_kind::key: {
            if (!owner) return {{"event", "key"}, {"error", "no controller"}};
            return owner->key(key_press_of(fields));
        }
        case step_kind::new_window: return view->new_window(widen(text("uri")), flag(fields, "user", true));
        case step_kind::message: {
            std::string body = fields.contains("text") ? text("text") : text("json");
            if (body.find("{{key}}") != std::string::npos) {
                const auto key = m_scripts.empty() ? std::nullopt : bridge_key(m_scripts.front());
                if (!key) return {{"event", "message"}, {"error", "no key in the first script"}};
                body = with_key(body, *key);
            }
            web_message message;
            if (fields.contains("text")) {
                message.json = widen(json(body).dump(-1, ' ', false, json::error_handler_t::replace));
                message.string = widen(body);
            } else {
                const json value = json::parse(body, nullptr, false);
                if (value.is_discarded()) return {{"event", "message"}, {"error", "\"json\" is not JSON text"}};
                message.json = widen(body);
                if (value.is_string()) message.string = widen(value.get<std::string>());
            }
            const auto frame_name = optional_text("frame");
            const auto source = optional_text("source");
            return view->message(frame_name ? &*frame_name : nullptr,
                                 source ? std::optional<std::wstring>(widen(*source)) : std::nullopt, message,
                                 flag(fields, "stale", false));
        }
        case step_kind::resource: {
            const int context = fields.contains("context") ? *resource_context(fields["context"])
                                                           : COREWEBVIEW2_WEB_RESOURCE_CONTEXT_DOCUMENT;
            return view->resource(widen(text("uri")), widen(optional_text("method").value_or("GET")), context);
        }
        case step_kind::download: return view->download(widen(text("uri")));
        case step_kind::frame: {
            const auto parent = optional_text("parent");
            return view->create_frame(text("name"), parent ? &*parent : nullptr);
        }
        case step_kind::frame_destroyed: return view->destroy_frame(text("name"));
        case step_kind::process_failed: {
            const int kind = *process_failed_kind(text("kind"));
            if (kind != COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED)
                return view->process_failed(text("kind"), kind);
            // The controller is closed with its webview, already while the handlers run; the
            // steps after this one wait for the backend's next webview.
            std::size_t held = 0;
            if (owner) held = owner->browser_exited();
            json line = view->process_failed(text("kind"), kind);
            line["handlers_held"] = line.value("handlers_held", std::size_t{0}) + held;
            m_webview_gone = true;
            return line;
        }
        case step_kind::load_failed: return view->load_failed(text("status"), *web_error_status(text("status")));
        default: return {{"event", current.name}, {"error", "not an event"}};
    }
}

}  // namespace varn::standin
