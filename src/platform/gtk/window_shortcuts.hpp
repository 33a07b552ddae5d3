// The keys and buttons a window answers itself, before its page sees them (the table in
// window_keys.hpp), the mouse's back and forward buttons and Ctrl+wheel, as a browser's own keys
// act: reload, zoom, history, print and the inspector. The window owns this object; the
// controllers belong to the window's widget.
#pragma once

#include <gtk/gtk.h>

#include "window_keys.hpp"

namespace varn::gtk {

class gtk_window;

class window_shortcuts {
public:
    explicit window_shortcuts(gtk_window& window) noexcept;
    window_shortcuts(const window_shortcuts&) = delete;
    window_shortcuts& operator=(const window_shortcuts&) = delete;

    // Gives the window's widget the controllers of its keys, buttons and wheel; the widget owns
    // them, and they call this object for as long as the window lives.
    void add_to(GtkWidget* window);

private:
    static gboolean on_shortcut(GtkWidget*, GVariant* action, gpointer self) noexcept;
    static void on_mouse_button(GtkGestureClick* gesture, int, double, double, gpointer self) noexcept;
    static gboolean on_scroll(GtkEventControllerScroll* scroll, double, double dy, gpointer self) noexcept;
    bool act(window_action action) noexcept;
    void zoom(double level) noexcept;

    gtk_window& m_window;
};

}  // namespace varn::gtk
