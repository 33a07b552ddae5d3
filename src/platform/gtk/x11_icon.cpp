#include "x11_icon.hpp"

#if defined(VARN_HAVE_X11) && defined(GDK_WINDOWING_X11)
#include <X11/Xatom.h>
#include <gdk/x11/gdkx.h>
#endif

#include <cstddef>
#include <vector>

namespace varn::gtk {

// GTK 4 names window icons only through the icon theme; on X11 the configuration's 16 x 16 RGBA
// icon goes straight into the window's _NET_WM_ICON (width, height, then one ARGB value per
// pixel). Other display servers keep their default icon.
void set_window_icon(GtkWidget* window, const config::icon_image& icon) noexcept {
#if defined(VARN_HAVE_X11) && defined(GDK_WINDOWING_X11)
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
    if (!surface || !GDK_IS_X11_SURFACE(surface) || icon.rgba.size() != std::size_t{icon.width} * icon.height * 4)
        return;
    try {
        std::vector<unsigned long> data{icon.width, icon.height};
        data.reserve(2 + std::size_t{icon.width} * icon.height);
        for (std::size_t i = 0; i + 3 < icon.rgba.size(); i += 4) {
            const unsigned long r = icon.rgba[i], g = icon.rgba[i + 1], b = icon.rgba[i + 2], a = icon.rgba[i + 3];
            data.push_back(a << 24 | r << 16 | g << 8 | b);
        }
        GdkDisplay* display = gdk_surface_get_display(surface);
        XChangeProperty(gdk_x11_display_get_xdisplay(display), gdk_x11_surface_get_xid(surface),
                        gdk_x11_get_xatom_by_name_for_display(display, "_NET_WM_ICON"), XA_CARDINAL, 32,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(data.data()),
                        static_cast<int>(data.size()));
    } catch (...) {}
#else
    (void)window;
    (void)icon;
#endif
}

}  // namespace varn::gtk
