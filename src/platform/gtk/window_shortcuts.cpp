#include "window_shortcuts.hpp"

#include <webkit/webkit.h>

#include <algorithm>
#include <cstdint>

#include "dialog_rule.hpp"
#include "gtk_window.hpp"
#include "window_session.hpp"

namespace varn::gtk {

window_shortcuts::window_shortcuts(gtk_window& window) noexcept : m_window(window) {}

// Each shortcut carries its action as its argument, so that one callback serves them all.
void window_shortcuts::add_to(GtkWidget* window) {
    GtkEventController* controller = gtk_shortcut_controller_new();
    gtk_event_controller_set_propagation_phase(controller, GTK_PHASE_CAPTURE);
    for (const auto& key : k_window_keys) {
        GtkShortcutTrigger* trigger = gtk_shortcut_trigger_parse_string(key.trigger);
        GtkShortcutAction* action = gtk_callback_action_new(on_shortcut, this, nullptr);
        // The shortcut takes both and its argument, and the controller the shortcut.
        GtkShortcut* shortcut = gtk_shortcut_new(trigger, action);
        gtk_shortcut_set_arguments(shortcut, g_variant_new_byte(static_cast<std::uint8_t>(key.action)));
        gtk_shortcut_controller_add_shortcut(GTK_SHORTCUT_CONTROLLER(controller), shortcut);
    }
    gtk_widget_add_controller(window, controller);  // the window takes the controller

    GtkGesture* buttons = gtk_gesture_click_new();
    gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(buttons), 0);  // every button; the handler picks
    gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(buttons), GTK_PHASE_CAPTURE);
    g_signal_connect(buttons, "pressed", G_CALLBACK(on_mouse_button), this);
    gtk_widget_add_controller(window, GTK_EVENT_CONTROLLER(buttons));

    GtkEventController* wheel = gtk_event_controller_scroll_new(static_cast<GtkEventControllerScrollFlags>(
        GTK_EVENT_CONTROLLER_SCROLL_VERTICAL | GTK_EVENT_CONTROLLER_SCROLL_DISCRETE));
    gtk_event_controller_set_propagation_phase(wheel, GTK_PHASE_CAPTURE);
    g_signal_connect(wheel, "scroll", G_CALLBACK(on_scroll), this);
    gtk_widget_add_controller(window, wheel);
}

gboolean window_shortcuts::on_shortcut(GtkWidget*, GVariant* action, gpointer self) noexcept {
    if (!action || !g_variant_is_of_type(action, G_VARIANT_TYPE_BYTE)) return FALSE;
    const auto what = static_cast<window_action>(g_variant_get_byte(action));
    return static_cast<window_shortcuts*>(self)->act(what) ? TRUE : FALSE;
}

// The back and forward buttons move in the window's history; every other button is the page's.
void window_shortcuts::on_mouse_button(GtkGestureClick* gesture, int, double, double, gpointer self) noexcept {
    const guint button = gtk_gesture_single_get_current_button(GTK_GESTURE_SINGLE(gesture));
    if (button != k_back_button && button != k_forward_button) {
        gtk_gesture_set_state(GTK_GESTURE(gesture), GTK_EVENT_SEQUENCE_DENIED);
        return;
    }
    gtk_gesture_set_state(GTK_GESTURE(gesture), GTK_EVENT_SEQUENCE_CLAIMED);
    static_cast<window_shortcuts*>(self)->act(button == k_back_button ? window_action::back : window_action::forward);
}

// Ctrl+wheel zooms a step per notch (GTK adds smooth scrolling up into notches); a wheel without
// Ctrl scrolls the page as usual.
gboolean window_shortcuts::on_scroll(GtkEventControllerScroll* scroll, double, double dy, gpointer self) noexcept {
    const GdkModifierType modifiers = gtk_event_controller_get_current_event_state(GTK_EVENT_CONTROLLER(scroll));
    if ((modifiers & GDK_CONTROL_MASK) == 0 || dy == 0) return FALSE;
    static_cast<window_shortcuts*>(self)->act(dy < 0 ? window_action::zoom_in : window_action::zoom_out);
    return TRUE;
}

// The zoom of the page, for the life of the window (WebKit keeps it across the window's
// documents); nothing of it outlives the window.
void window_shortcuts::zoom(double level) noexcept {
    webkit_web_view_set_zoom_level(m_window.view(), std::clamp(level, k_zoom_min, k_zoom_max));
}

// What a key or button does; false when it does nothing here, and the page gets it as usual.
bool window_shortcuts::act(window_action action) noexcept {
    WebKitWebView* view = m_window.view();
    // Every key or button of the window's own is the user's act; the reload keys tell the session
    // so themselves.
    if (action != window_action::reload && action != window_action::reload_bypassing_cache) m_window.user_acted();
    switch (action) {
        case window_action::reload: m_window.reload_key(shell::window_key::reload); return true;
        case window_action::reload_bypassing_cache:
            m_window.reload_key(shell::window_key::reload_bypassing_cache);
            return true;
        case window_action::zoom_in: zoom(next_zoom_step(webkit_web_view_get_zoom_level(view), true)); return true;
        case window_action::zoom_out: zoom(next_zoom_step(webkit_web_view_get_zoom_level(view), false)); return true;
        case window_action::zoom_reset: zoom(k_zoom_reset); return true;
        // History moves pass the navigation rule like every other navigation.
        case window_action::back:
            if (webkit_web_view_can_go_back(view)) webkit_web_view_go_back(view);
            return true;
        case window_action::forward:
            if (webkit_web_view_can_go_forward(view)) webkit_web_view_go_forward(view);
            return true;
        case window_action::print:
            // As if the page called print() itself, in a world of the shell's own where the page
            // cannot have replaced it: the window's print rule decides, and only the QELO page's
            // own document prints. Another page gets nothing, as it would for its call.
            if (m_window.dialog_rule_answer() == shell::dialog_answer::show)
                webkit_web_view_evaluate_javascript(view, "print()", -1, "varn-window-keys", nullptr, nullptr, nullptr,
                                                    nullptr);
            return true;
        case window_action::developer_tools:
            if (!m_window.config().developer_tools()) return false;
            if (WebKitWebInspector* inspector = webkit_web_view_get_inspector(view))
                webkit_web_inspector_show(inspector);
            return true;
    }
    return false;
}

}  // namespace varn::gtk
