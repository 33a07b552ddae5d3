// The window's icon on X11. GTK 4 names window icons only through the icon theme, which holds no
// icon of a program that is not installed; on X11 the configuration's icon goes to the window
// itself.
#pragma once

#include <gtk/gtk.h>

#include "window_icon.hpp"

namespace varn::gtk {

// Sets the realized window's icon; nothing on other display servers, or in a build without X11.
void set_window_icon(GtkWidget* window, const config::icon_image& icon) noexcept;

}  // namespace varn::gtk
