// The owners of GLib values: an error a GLib call sets through gerror_out belongs to its
// gerror_ptr, which takes it when the call's statement ends and frees any error it held before.
#include <gtest/gtest.h>

#include <glib.h>

#include "gobject_ptr.hpp"

namespace varn::gtk {
namespace {

TEST(gerror_out, hands_the_calls_error_to_its_owner) {
    gerror_ptr error;
    gchar* raw = nullptr;
    EXPECT_FALSE(g_file_get_contents("/nonexistent/varn-test/none", &raw, nullptr, gerror_out(error)));
    const gchar_ptr contents(raw);
    ASSERT_TRUE(error);
    EXPECT_TRUE(g_error_matches(error.get(), G_FILE_ERROR, G_FILE_ERROR_NOENT));
}

TEST(gerror_out, leaves_the_owner_empty_when_the_call_succeeds) {
    gerror_ptr error;
    gvariant_ptr value(g_variant_ref_sink(g_variant_parse(nullptr, "'text'", nullptr, nullptr, gerror_out(error))));
    EXPECT_TRUE(value);
    EXPECT_FALSE(error);
}

TEST(gerror_out, replaces_and_frees_an_error_the_owner_held) {
    gerror_ptr error(g_error_new_literal(G_FILE_ERROR, G_FILE_ERROR_FAILED, "earlier"));
    gvariant_ptr value(g_variant_parse(nullptr, "'unterminated", nullptr, nullptr, gerror_out(error)));
    EXPECT_FALSE(value);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, G_VARIANT_PARSE_ERROR);
}

}  // namespace
}  // namespace varn::gtk
