// The stand-in's WebView2 objects: environment, controller, webview with its settings and frames,
// and the event arguments and web resource objects they hand to the backend. Each implements only
// what the Windows backend uses; every other method answers E_NOTIMPL (standin_defaults.h).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "com.hpp"
#include "session.hpp"

namespace varn::standin {

// Imitates a browser control well enough to drive a backend through the WebView2 COM interfaces.
// Calls come from two sides: the backend uses the COM overrides to configure and subscribe, and
// test steps use the plain methods of webview and frame, which raise events to the subscribed
// handlers and give back what was answered. The controller holds the webview and passes placement
// and visibility to it, and the webview owns the drawn window, the settings and the frames by
// name. Environment, controller, settings, frame and webview each hold the session by shared_ptr,
// so it lives until the last of them is gone. A navigation can span two steps, which is why the
// webview tracks the reported address and the shown address separately.
class webview;

// A COM object: its lifetime follows its references, so holders keep it in a ComPtr rather than on
// the stack.
class environment final : public com_object<ICoreWebView2Environment> {
public:
    explicit environment(std::shared_ptr<session> shared) noexcept : m_session(std::move(shared)) {}
    ~environment() override;

    // The controller is delivered through the handler, not through the return value. The HRESULT
    // tells only whether the request was accepted, so a caller has to wait for the handler before
    // it can use a controller.
    HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
        HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) override;
    // The headers come as one string with a line for each header, and the body as a stream. The
    // response is handed back with a reference that the caller must release.
    HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                                                        ICoreWebView2WebResourceResponse** response) override;

private:
    std::shared_ptr<session> m_session;
};

// The page's place in the parent window: a child window painted in one colour with the address
// it shows, as the real webview is a child window of its parent.
class view_window {
public:
    view_window() = default;
    // The object owns its window handle, which is why copying is deleted below: two copies would
    // each hold the same handle and try to destroy it.
    ~view_window();
    // Declaring these also keeps the compiler from adding move operations, so a view_window stays
    // at one address for its whole life. A window that refers back to its object relies on that.
    view_window(const view_window&) = delete;
    view_window& operator=(const view_window&) = delete;

    void create(HWND parent) noexcept;
    void place(const RECT& bounds) noexcept;
    void show(bool visible) noexcept;
    void show_address(const std::wstring& address) noexcept;
    void destroy() noexcept;

private:
    // Static because Win32 calls a window procedure as a plain function with no object. It is
    // noexcept because an exception must not unwind through the system code that called it.
    static LRESULT CALLBACK window_procedure(HWND window, UINT message, WPARAM w, LPARAM l) noexcept;
    // Null while there is no window: before create, and again once the window is gone.
    HWND m_window = nullptr;
    // Kept because painting happens later, whenever Windows asks for it, and not at the moment
    // show_address is called.
    std::wstring m_address;
};

class controller final : public com_object<ICoreWebView2Controller2> {
public:
    // Defined out of line, as is the destructor: both need the full webview type for the ComPtr
    // member, and here only its forward declaration has been seen.
    controller(std::shared_ptr<session> shared, HWND parent);
    ~controller() override;

    HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** result) override;
    HRESULT STDMETHODCALLTYPE get_Bounds(RECT* bounds) override;
    HRESULT STDMETHODCALLTYPE put_Bounds(RECT bounds) override;
    HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL* visible) override;
    HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL visible) override;
    HRESULT STDMETHODCALLTYPE MoveFocus(COREWEBVIEW2_MOVE_FOCUS_REASON reason) override;
    HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() override;
    HRESULT STDMETHODCALLTYPE Close() override;
    HRESULT STDMETHODCALLTYPE get_DefaultBackgroundColor(COREWEBVIEW2_COLOR* color) override;
    HRESULT STDMETHODCALLTYPE put_DefaultBackgroundColor(COREWEBVIEW2_COLOR color) override;
    HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(ICoreWebView2AcceleratorKeyPressedEventHandler* handler,
                                                        EventRegistrationToken* token) override;
    HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(EventRegistrationToken token) override;

    // For the steps: a key pressed in the page (AcceleratorKeyPressed), and the record of what the
    // backend answered and what the browser then did.
    nlohmann::json key(const key_press& press);
    // The browser process ended: the controller and its webview are closed, as WebView2 closes
    // them; the result is how many of the backend's handlers were still referenced elsewhere.
    std::size_t browser_exited() noexcept;

private:
    std::shared_ptr<session> m_session;
    ComPtr<webview> m_webview;
    RECT m_bounds{};
    BOOL m_visible = TRUE;
    COREWEBVIEW2_COLOR m_background{255, 255, 255, 255};
    bool m_closed = false;
    event_list<ICoreWebView2AcceleratorKeyPressedEventHandler> m_accelerator_key_pressed;
};

class settings final : public com_object<ICoreWebView2Settings2> {
public:
    explicit settings(std::shared_ptr<session> shared) noexcept : m_session(std::move(shared)) {}

    // The text is the key of the stored switch, so a getter and its setter must pass the same
    // spelling. With a misspelt name the getter would find no entry and report the switch as on,
    // even after it was put off.
    HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL* value) override { return get("IsScriptEnabled", value); }
    HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL value) override { return put("IsScriptEnabled", value); }
    HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL* value) override {
        return get("IsWebMessageEnabled", value);
    }
    HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL value) override { return put("IsWebMessageEnabled", value); }
    HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL* value) override {
        return get("AreDefaultScriptDialogsEnabled", value);
    }
    HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL value) override {
        return put("AreDefaultScriptDialogsEnabled", value);
    }
    HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL* value) override { return get("IsStatusBarEnabled", value); }
    HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL value) override { return put("IsStatusBarEnabled", value); }
    HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL* value) override { return get("AreDevToolsEnabled", value); }
    HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL value) override { return put("AreDevToolsEnabled", value); }
    HRESULT STDMETHODCALLTYPE get_AreDefaultContextMenusEnabled(BOOL* value) override {
        return get("AreDefaultContextMenusEnabled", value);
    }
    HRESULT STDMETHODCALLTYPE put_AreDefaultContextMenusEnabled(BOOL value) override {
        return put("AreDefaultContextMenusEnabled", value);
    }
    HRESULT STDMETHODCALLTYPE get_AreHostObjectsAllowed(BOOL* value) override {
        return get("AreHostObjectsAllowed", value);
    }
    HRESULT STDMETHODCALLTYPE put_AreHostObjectsAllowed(BOOL value) override {
        return put("AreHostObjectsAllowed", value);
    }
    HRESULT STDMETHODCALLTYPE get_IsZoomControlEnabled(BOOL* value) override {
        return get("IsZoomControlEnabled", value);
    }
    HRESULT STDMETHODCALLTYPE put_IsZoomControlEnabled(BOOL value) override {
        return put("IsZoomControlEnabled", value);
    }
    HRESULT STDMETHODCALLTYPE get_IsBuiltInErrorPageEnabled(BOOL* value) override {
        return get("IsBuiltInErrorPageEnabled", value);
    }
    HRESULT STDMETHODCALLTYPE put_IsBuiltInErrorPageEnabled(BOOL value) override {
        return put("IsBuiltInErrorPageEnabled", value);
    }
    // Not routed through the switch helpers, since it is text and not a BOOL. The caller owns the
    // returned string and frees it with CoTaskMemFree.
    HRESULT STDMETHODCALLTYPE get_UserAgent(LPWSTR* value) override;
    HRESULT STDMETHODCALLTYPE put_UserAgent(LPCWSTR value) override;

    // A switch's value as the webview reads it (every switch starts on).
    [[nodiscard]] bool is_on(std::string_view name) const noexcept;

private:
    // A name with no entry reads as on. After put("IsStatusBarEnabled", FALSE) that switch reads
    // FALSE, while "AreDevToolsEnabled", never put, still reads TRUE.
    HRESULT get(const char* name, BOOL* value) noexcept;
    HRESULT put(const char* name, BOOL value) noexcept;

    std::shared_ptr<session> m_session;
    // The transparent comparator std::less<> lets a lookup by const char* run without building a
    // std::string.
    std::map<std::string, BOOL, std::less<>> m_switches;  // those put so far; every switch starts on
    std::wstring m_user_agent = L"Mozilla/5.0 (Windows NT 10.0; Win64; x64) WebView2-stand-in/0.0.0.0";
};

class frame final : public com_object<ICoreWebView2Frame5> {
public:
    frame(std::shared_ptr<session> shared, std::wstring name, std::string parent, UINT32 id) noexcept
        : m_session(std::move(shared)), m_name(std::move(name)), m_parent(std::move(parent)), m_id(id) {}

    HRESULT STDMETHODCALLTYPE get_Name(LPWSTR* name) override { return hand_out(m_name, name); }
    HRESULT STDMETHODCALLTYPE get_FrameId(UINT32* id) override;
    HRESULT STDMETHODCALLTYPE add_Destroyed(ICoreWebView2FrameDestroyedEventHandler* handler,
                                            EventRegistrationToken* token) override;
    HRESULT STDMETHODCALLTYPE remove_Destroyed(EventRegistrationToken token) override;
    HRESULT STDMETHODCALLTYPE IsDestroyed(BOOL* destroyed) override;
    HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2FrameNavigationStartingEventHandler* handler,
                                                     EventRegistrationToken* token) override;
    HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventRegistrationToken token) override;
    HRESULT STDMETHODCALLTYPE add_ContentLoading(ICoreWebView2FrameContentLoadingEventHandler* handler,
                                                 EventRegistrationToken* token) override;
    HRESULT STDMETHODCALLTYPE remove_ContentLoading(EventRegistrationToken token) override;
    HRESULT STDMETHODCALLTYPE add_NavigationCompleted(ICoreWebView2FrameNavigationCompletedEventHandler* handler,
                                                      EventRegistrationToken* token) override;
    HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventRegistrationToken token) override;
    HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR text) override;
    HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) override;
    HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2FrameWebMessageReceivedEventHandler* handler,
                                                     EventRegistrationToken* token) override;
    HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken token) override;

    // For the steps.
    [[nodiscard]] std::string name() const { return narrow(m_name); }
    // The frame this one is inside; empty for a frame of the top-level document.
    [[nodiscard]] const std::string& parent() const noexcept { return m_parent; }
    [[nodiscard]] UINT32 id() const noexcept { return m_id; }
    [[nodiscard]] const std::wstring& address() const noexcept { return m_address; }
    void set_address(std::wstring address) { m_address = std::move(address); }
    // The navigation of the frame's own document that raised its last events.
    [[nodiscard]] std::uint64_t navigation_id() const noexcept { return m_navigation_id; }
    void set_navigation_id(std::uint64_t id) noexcept { m_navigation_id = id; }
    [[nodiscard]] nlohmann::json subscriptions() const;
    std::size_t raise_navigation(ICoreWebView2NavigationStartingEventArgs* args);
    std::size_t raise_content_loading(ICoreWebView2ContentLoadingEventArgs* args);
    std::size_t raise_navigation_completed(ICoreWebView2NavigationCompletedEventArgs* args);
    std::size_t raise_message(ICoreWebView2WebMessageReceivedEventArgs* args);
    std::size_t destroy();

private:
    template <class Handler>
    HRESULT subscribe(event_list<Handler>& list, const char* event, Handler* handler, EventRegistrationToken* token);
    template <class Handler>
    HRESULT unsubscribe(event_list<Handler>& list, const char* event, EventRegistrationToken token);
    nlohmann::json event_line(const char* what, const char* event, std::int64_t token) const;

    std::shared_ptr<session> m_session;
    std::wstring m_name;
    std::string m_parent;
    UINT32 m_id;
    std::wstring m_address = L"about:blank";
    std::uint64_t m_navigation_id = 0;
    bool m_destroyed = false;
    event_list<ICoreWebView2FrameDestroyedEventHandler> m_destroyed_handlers;
    event_list<ICoreWebView2FrameNavigationStartingEventHandler> m_navigation_starting;
    event_list<ICoreWebView2FrameContentLoadingEventHandler> m_content_loading;
    event_list<ICoreWebView2FrameNavigationCompletedEventHandler> m_navigation_completed;
    event_list<ICoreWebView2FrameWebMessageReceivedEventHandler> m_web_message_received;
};

// A web message as the page posted it: a string, or any other JSON value.
struct web_message {
    // Set for both kinds of message. If the page posts the string hi, this is "hi" with its quotes
    // and the field below is hi without them; if it posts {"a":1}, this is that text and the field
    // below has no value.
    std::wstring json;                   // the message as JSON text
    // No value means the message is not a string, the case in which TryGetWebMessageAsString fails
    // for a backend.
    std::optional<std::wstring> string;  // the message itself when it is a string
};

// How a top-level navigation ended, for its NavigationCompleted and the record.
struct navigation_end {
    std::uint64_t id = 0;
    bool success = true;
    int status = COREWEBVIEW2_WEB_ERROR_STATUS_UNKNOWN;  // COREWEBVIEW2_WEB_ERROR_STATUS
    int http_status = 0;                                 // 0: no HTTP response
    bool error_page = false;                             // the runtime's own error page was shown
};

// A top-level navigation that started and was let through, while its content has not arrived.
struct pending_navigation {
    std::uint64_t id = 0;
    std::wstring uri;
    navigation_plan plan;
};

class webview final : public com_object<ICoreWebView2_10> {
public:
    webview(std::shared_ptr<session> shared, HWND parent);
    ~webview() override;

    HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** result) override;
    HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) override;
    HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) override;
    HRESULT STDMETHODCALLTYPE NavigateToString(LPCWSTR html) override;
    HRESULT STDMETHODCALLTYPE Reload() override;
    HRESULT STDMETHODCALLTYPE AddScriptToExecuteOnDocumentCreated(
        LPCWSTR script, ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler* handler) override;
    HRESULT STDMETHODCALLTYPE PostWebMessageAsJson(LPCWSTR text) override;
    HRESULT STDMETHODCALLTYPE PostWebMessageAsString(LPCWSTR text) override;
    HRESULT STDMETHODCALLTYPE AddWebResourceRequestedFilter(LPCWSTR uri,
                                                            COREWEBVIEW2_WEB_RESOURCE_CONTEXT context) override;

    HRESULT STDMETHODCALLTYPE add_NavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                                     EventRegistrationToken* token) override;
    HRESULT STDMETHODCALLTYPE remove_NavigationStarting(EventRegistrationToken token) override;
    HRESULT STDMETHODCALLTYPE add_NavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* handler,
                                                      EventRegistrationToken* token) override;
    HRESULT STDMETHODCALLTYPE remove_NavigationCompleted(EventRegistrationToken token) override;
    HRESULT STDMETHODCALLTYPE add_FrameNavigationStarting(ICoreWebView2NavigationStartingEventHandler* handler,
                                                          EventRegistrationToken* token) override;
    HRESULT STDMETHODCALLTYPE remove_FrameNavigationStarting(EventRegistrationToken token) override;
    HRESULT STDMETHODCALLTYPE add_FrameNavigationCompleted(ICoreWebView2NavigationCompletedEventHandler* handler,
                                                           EventRegistrationToken* token) override;
    HRESULT STDMETHODCALLTYPE remove_FrameNavigationCompleted(EventRegistrationToken token) override;
    HRESULT STDMETHODCALLTYPE add_NewWindowRequested(ICoreWebView2NewWindowRequestedEventHandler* handler,
                                                     EventRegistrationToken* token) override;
    HRESULT STDMETHODCALLTYPE remove_NewWindowRequested(EventRegistrationToken token) override;
    HRESULT STDMETHODCALLTYPE add_WebMessageReceived(ICoreWebView2WebMessageReceivedEventHandler* handler,
                                                     EventRegistrationToken* token) override;
    HRESULT STDMETHODCALLTYPE remove_WebMessageReceived(EventRegistrationToken token) override;
    HRESULT STDMETHODCALLTYPE add_WebResourceRequested(ICoreWebView2WebResourceRequestedEventHandler* handler,
                                                       EventRegistrationToken* token) override;
    HRESULT STDMETHODCALLTYPE remove_WebResourceRequested(EventRegistrationToken token) override;
    HRESULT STDMETHODCALLTYPE add_ScriptDialogOpening(ICoreWebView2ScriptDialogOpeningEventHandler* handler,
                                                      EventRegistrationToken* token) override;
    HRESULT STDMETHODCALLTYPE remove_ScriptDialogOpening(EventRegistrationToken token) override;
    HRESULT STDMETHODCALLTYPE add_PermissionRequested(ICoreWebView2PermissionRequestedEventHandler* handler,
                                                      EventRegistrationToken* token) override;
    HRESULT STDMETHODCALLTYPE remove_PermissionRequested(EventRegistrationToken token) override;
    HRESULT STDMETHODCALLTYPE add_ProcessFailed(ICoreWebView2ProcessFailedEventHandler* handler,
                                                EventRegistrationToken* token) override;
    HRESULT STDMETHODCALLTYPE remove_ProcessFailed(EventRegistrationToken token) override;
    HRESULT STDMETHODCALLTYPE add_FrameCreated(ICoreWebView2FrameCreatedEventHandler* handler,
                                               EventRegistrationToken* token) override;
    HRESULT STDMETHODCALLTYPE remove_FrameCreated(EventRegistrationToken token) override;
    HRESULT STDMETHODCALLTYPE add_DownloadStarting(ICoreWebView2DownloadStartingEventHandler* handler,
                                                   EventRegistrationToken* token) override;
    HRESULT STDMETHODCALLTYPE remove_DownloadStarting(EventRegistrationToken token) override;
    HRESULT STDMETHODCALLTYPE add_SourceChanged(ICoreWebView2SourceChangedEventHandler* handler,
                                                EventRegistrationToken* token) override;
    HRESULT STDMETHODCALLTYPE remove_SourceChanged(EventRegistrationToken token) override;
    HRESULT STDMETHODCALLTYPE add_ContentLoading(ICoreWebView2ContentLoadingEventHandler* handler,
                                                 EventRegistrationToken* token) override;
    HRESULT STDMETHODCALLTYPE remove_ContentLoading(EventRegistrationToken token) override;
    HRESULT STDMETHODCALLTYPE add_BasicAuthenticationRequested(
        ICoreWebView2BasicAuthenticationRequestedEventHandler* handler, EventRegistrationToken* token) override;
    HRESULT STDMETHODCALLTYPE remove_BasicAuthenticationRequested(EventRegistrationToken token) override;

    // For the controller.
    void place(const RECT& bounds) noexcept { m_view.place(bounds); }
    void show(bool visible) noexcept { m_view.show(visible); }
    // Closes the webview; the result is how many of the backend's handlers of its events were still
    // referenced elsewhere once the webview let go of them.
    std::size_t close() noexcept;
    // How many times the backend called Navigate or Reload so far.
    [[nodiscard]] std::size_t navigation_calls() const noexcept { return m_navigation_calls; }
    // The browser's own reload (as for an F5 that the backend left to it), raised later.
    void reload_by_browser();

    // For the steps: each raises its event and gives the record of what the backend answered.
    nlohmann::json navigation(const std::wstring& uri, bool redirected, bool user, const std::string* frame_name,
                              const navigation_plan& plan = {});
    nlohmann::json same_document(const std::wstring& uri);
    nlohmann::json content(std::optional<int> fail);
    nlohmann::json new_window(const std::wstring& uri, bool user);
    nlohmann::json message(const std::string* frame_name, const std::optional<std::wstring>& source,
                           const web_message& body, bool stale = false);
    nlohmann::json resource(const std::wstring& uri, const std::wstring& method, int context);
    nlohmann::json download(const std::wstring& uri);
    nlohmann::json create_frame(const std::string& name, const std::string* parent);
    nlohmann::json destroy_frame(const std::string& name);
    // Raises ProcessFailed; the result also tells whether the webview is closed now.
    nlohmann::json process_failed(const std::string& name, int kind);
    nlohmann::json load_failed(const std::string& name, int status);

private:
    template <class Handler>
    HRESULT subscribe(event_list<Handler>& list, const char* event, Handler* handler, EventRegistrationToken* token);
    template <class Handler>
    HRESULT unsubscribe(event_list<Handler>& list, const char* event, EventRegistrationToken token);
    // The backend's own navigation (Navigate, NavigateToString, Reload), raised later from the
    // message queue as WebView2 raises it.
    void navigate_later(std::wstring uri, navigation_plan plan, const char* cause);
    void destroy_frames();
    // Destroys the frame and every frame inside it; the handlers of its Destroyed.
    std::size_t destroy_frame_tree(const std::string& name);
    nlohmann::json frame_navigation(const std::wstring& uri, bool redirected, bool user, const std::string& name);
    // Source names uri (SourceChanged); the handlers that answered.
    std::size_t change_source(const std::wstring& uri, bool new_document);
    // A new document replaces the one shown (ContentLoading unless it is the blank page of a
    // failure without the built-in error page); the handlers that answered, if it was raised.
    std::optional<std::size_t> load_content(const std::wstring& address, std::uint64_t id, bool error_page,
                                            bool keep_frames);
    // The navigation's content arrives and it ends: the document shown, the authentication a 401
    // or 407 asks for, NavigationCompleted. Fills the record's line.
    void finish(std::uint64_t id, const std::wstring& uri, const navigation_plan& plan, nlohmann::json& line);
    nlohmann::json complete_navigation(const navigation_end& end);
    nlohmann::json authenticate(const std::wstring& uri, int http_status);

    struct filter {
        // For example, a*d matches abcd but not abc.
        std::wstring uri;  // '*' stands for any run of characters
        int context;
    };

    std::shared_ptr<session> m_session;
    ComPtr<settings> m_settings;
    view_window m_view;
    std::wstring m_source = L"about:blank";       // what Source reports
    std::wstring m_shown = L"about:blank";        // the address of the document shown
    std::optional<pending_navigation> m_pending;  // a top-level navigation waits for its content
    std::uint64_t m_last_navigation = 0;          // the last top-level navigation that started
    std::uint64_t m_next_navigation = 1;          // navigation ids, top level and frames alike
    UINT32 m_next_frame_id = 1;
    std::size_t m_navigation_calls = 0;
    std::vector<filter> m_filters;
    std::map<std::string, ComPtr<frame>, std::less<>> m_frames;
    std::size_t m_scripts = 0;
    bool m_closed = false;
    event_list<ICoreWebView2NavigationStartingEventHandler> m_navigation_starting;
    event_list<ICoreWebView2NavigationStartingEventHandler> m_frame_navigation_starting;
    event_list<ICoreWebView2NavigationCompletedEventHandler> m_frame_navigation_completed;
    event_list<ICoreWebView2NavigationCompletedEventHandler> m_navigation_completed;
    event_list<ICoreWebView2NewWindowRequestedEventHandler> m_new_window_requested;
    event_list<ICoreWebView2WebMessageReceivedEventHandler> m_web_message_received;
    event_list<ICoreWebView2WebResourceRequestedEventHandler> m_web_resource_requested;
    event_list<ICoreWebView2ScriptDialogOpeningEventHandler> m_script_dialog_opening;
    event_list<ICoreWebView2PermissionRequestedEventHandler> m_permission_requested;
    event_list<ICoreWebView2ProcessFailedEventHandler> m_process_failed;
    event_list<ICoreWebView2FrameCreatedEventHandler> m_frame_created;
    event_list<ICoreWebView2DownloadStartingEventHandler> m_download_starting;
    event_list<ICoreWebView2SourceChangedEventHandler> m_source_changed;
    event_list<ICoreWebView2ContentLoadingEventHandler> m_content_loading;
    event_list<ICoreWebView2BasicAuthenticationRequestedEventHandler> m_basic_authentication_requested;
};

}  // namespace varn::standin
