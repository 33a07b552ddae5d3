// The test's script of steps (README.md beside this file): one JSON object per line, read once
// when the environment is created.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace varn::standin {

enum class step_kind : std::uint8_t {
    navigate,         // a navigation starting, top level or in a frame
    content,          // the content of a pending top-level navigation arriving (ContentLoading)
    new_window,       // a request to open a new window
    message,          // a web message, from the top-level document or a frame
    resource,         // a web resource request
    download,         // a download starting
    frame,            // a frame created (FrameCreated)
    frame_destroyed,  // a frame's Destroyed
    process_failed,   // a process of the webview ended (ProcessFailed)
    load_failed,      // the top-level document's navigation failed (NavigationCompleted)
    answer,           // how the backend's own navigations end from now on
    key,              // a key pressed in the page (the controller's AcceleratorKeyPressed)
    wait,             // a pause of some milliseconds
    wait_for_file,    // a pause until a file exists
    close,            // WM_CLOSE to the controller's parent window
};

struct step {
    step_kind kind = step_kind::wait;
    nlohmann::json fields;  // the step's line as written
    std::string name;       // the value of "do"
};

// What becomes of a top-level navigation once the backend has let it through: its content
// arrives at once or with a later `content` step; or the server answers with a file, or with a
// page of an HTTP status; or the navigation fails before any answer (the network, TLS).
struct navigation_plan {
    bool pending = false;
    bool download = false;
    std::optional<int> fail;  // COREWEBVIEW2_WEB_ERROR_STATUS
    int http_status = 200;    // the server's status, for an address of http or https
};

// A key as the `key` step presses it.
struct key_press {
    unsigned virtual_key = 0;
    int kind = 0;  // COREWEBVIEW2_KEY_EVENT_KIND
    bool ctrl = false;
    bool shift = false;
    bool alt = false;
    bool repeat = false;  // an auto-repeat of a key held down
};

struct script {
    std::vector<step> steps;
    std::vector<std::string> errors;  // lines that are not steps, with their numbers
};

[[nodiscard]] script parse_script(std::string_view text);

// The key in a bridge script: the first argument, a JSON string, of the call that ends the script
// (the script is a function expression called with the key).
[[nodiscard]] std::optional<std::string> bridge_key(std::string_view bridge_script);

// Replaces each "{{key}}" with the key as it is written between the quotes of a JSON string.
[[nodiscard]] std::string with_key(std::string_view text, std::string_view key);

// COREWEBVIEW2_WEB_RESOURCE_CONTEXT from a step's name for it ("document", "fetch"...) or
// number; nullopt for anything else.
[[nodiscard]] std::optional<int> resource_context(const nlohmann::json& value);
[[nodiscard]] std::string_view resource_context_name(int context) noexcept;

// COREWEBVIEW2_PROCESS_FAILED_KIND from a step's name for it ("render_process_exited"...).
[[nodiscard]] std::optional<int> process_failed_kind(std::string_view name) noexcept;

// COREWEBVIEW2_WEB_ERROR_STATUS from a step's name for it ("connection_reset"...), and back.
[[nodiscard]] std::optional<int> web_error_status(std::string_view name) noexcept;
[[nodiscard]] std::string_view web_error_status_name(int status) noexcept;

// The plan of a `navigate` step's top-level navigation, or the outcome an `answer` step sets.
[[nodiscard]] navigation_plan navigation_plan_of(const nlohmann::json& step);
[[nodiscard]] nlohmann::json plan_line(const navigation_plan& plan);

// The key of a `key` step.
[[nodiscard]] key_press key_press_of(const nlohmann::json& step);
// A virtual-key code from a step's number or name for it ("F5", "R", "Left"...).
[[nodiscard]] std::optional<unsigned> virtual_key(const nlohmann::json& value);

}  // namespace varn::standin
