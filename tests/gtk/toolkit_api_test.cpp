// The GLib and GTK interface the Linux backend is written against is Debian 12's, pinned by the
// build (the toolkits' version macros on their imported targets): a newer call would not build on
// that release, and a newer release's deprecations must not fail a build with warnings as errors.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

static_assert(GLIB_VERSION_MIN_REQUIRED == GLIB_VERSION_2_74 && GLIB_VERSION_MAX_ALLOWED == GLIB_VERSION_2_74,
              "the build pins GLib's interface at 2.74");
static_assert(GDK_VERSION_MIN_REQUIRED == GDK_VERSION_4_8 && GDK_VERSION_MAX_ALLOWED == GDK_VERSION_4_8,
              "the build pins GTK's interface at 4.8");

namespace varn::gtk {
namespace {

// The libraries the program runs with have at least the pinned interface.
TEST(toolkit_api, the_libraries_at_run_time_are_at_least_the_pinned_versions) {
    EXPECT_EQ(glib_check_version(2, 74, 0), nullptr);
    EXPECT_EQ(gtk_check_version(4, 8, 0), nullptr);
}

}  // namespace
}  // namespace varn::gtk
