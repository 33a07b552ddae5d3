// Where the two backends differ on purpose, row by row for both, and the dialog rule that reads
// one of those rows.
#include <gtest/gtest.h>

#include "backend_traits.hpp"
#include "dialog_rule.hpp"
#include "row_name.hpp"

namespace varn::shell {
namespace {

struct traits_case {
    const char* name;
    backend_kind backend;
    bool opens_new_windows;
    bool answers_untrusted_dialogs;
    bool bounds_unprompted_navigations;
};

const traits_case k_traits_cases[] = {
    {"gtk", backend_kind::gtk, true, true, true},
    {"webview2", backend_kind::webview2, false, false, false},
};

class backend_traits_table : public ::testing::TestWithParam<traits_case> {};

TEST_P(backend_traits_table, says_where_the_backends_differ) {
    const auto& row = GetParam();
    const backend_traits traits = traits_of(row.backend);
    EXPECT_EQ(traits.opens_new_windows, row.opens_new_windows);
    EXPECT_EQ(traits.answers_untrusted_dialogs, row.answers_untrusted_dialogs);
    EXPECT_EQ(traits.bounds_unprompted_navigations, row.bounds_unprompted_navigations);
}

INSTANTIATE_TEST_SUITE_P(table, backend_traits_table, ::testing::ValuesIn(k_traits_cases), varn::test::row_name);

TEST(backend_traits, this_build_runs_on_its_systems_backend) {
#if defined(_WIN32)
    EXPECT_EQ(k_backend, backend_kind::webview2);
#else
    EXPECT_EQ(k_backend, backend_kind::gtk);
#endif
}

struct dialog_case {
    const char* name;
    backend_kind backend;
    dialog_source source;
    dialog_answer expected;
};

const dialog_case k_dialog_cases[] = {
    {"gtk_trusted_page", backend_kind::gtk, dialog_source::trusted_top_level, dialog_answer::show},
    {"gtk_other_page", backend_kind::gtk, dialog_source::other_top_level, dialog_answer::answer_unshown},
    {"gtk_frame", backend_kind::gtk, dialog_source::frame, dialog_answer::inert_in_page},
    {"webview2_trusted_page", backend_kind::webview2, dialog_source::trusted_top_level, dialog_answer::show},
    {"webview2_other_page", backend_kind::webview2, dialog_source::other_top_level, dialog_answer::leave_to_webview},
    {"webview2_frame", backend_kind::webview2, dialog_source::frame, dialog_answer::inert_in_page},
};

class dialog_rule : public ::testing::TestWithParam<dialog_case> {};

TEST_P(dialog_rule, shows_only_the_trusted_pages_dialogs) {
    const auto& row = GetParam();
    EXPECT_EQ(answer_dialog(row.source, row.backend), row.expected);
}

INSTANTIATE_TEST_SUITE_P(table, dialog_rule, ::testing::ValuesIn(k_dialog_cases), varn::test::row_name);

}  // namespace
}  // namespace varn::shell
