// The download rule: which responses become downloads, and which downloads may ask where to save.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "build_config.hpp"
#include "download_rule.hpp"
#include "grants.hpp"
#include "row_name.hpp"

namespace varn::shell {
namespace {

struct attachment_case {
    const char* name;
    const char* disposition;
    bool attachment;
};

const attachment_case k_attachment_cases[] = {
    {"bare", "attachment", true},
    {"with_file_name", "attachment; filename=\"report.pdf\"", true},
    {"upper_case", "ATTACHMENT; filename=a", true},
    {"leading_space", "  attachment", true},
    {"space_before_parameter", "attachment ; filename=a", true},
    {"inline", "inline", false},
    {"inline_with_file_name", "inline; filename=attachment", false},
    {"longer_token", "attachments", false},
    {"empty", "", false},
    {"only_space", "   ", false},
};

class attachment : public ::testing::TestWithParam<attachment_case> {};

TEST_P(attachment, is_the_disposition_type) { EXPECT_EQ(is_attachment(GetParam().disposition), GetParam().attachment); }

INSTANTIATE_TEST_SUITE_P(table, attachment, ::testing::ValuesIn(k_attachment_cases), varn::test::row_name);

struct response_case {
    const char* name;
    response_facts facts;
    response_handling expected;
};

const response_case k_response_cases[] = {
    {"showable_page",
     {.attachment = false, .showable = true, .top_level = true, .shows_trusted = true},
     response_handling::show},
    {"showable_in_a_frame_of_any_page",
     {.attachment = false, .showable = true, .top_level = false},
     response_handling::show},
    {"attachment_of_the_trusted_page",
     {.attachment = true, .showable = true, .top_level = true, .shows_trusted = true},
     response_handling::download},
    {"unshowable_type_of_the_trusted_page",
     {.attachment = false, .showable = false, .top_level = true, .shows_trusted = true},
     response_handling::download},
    {"attachment_in_a_frame",
     {.attachment = true, .showable = true, .top_level = false, .shows_trusted = true},
     response_handling::drop},
    {"attachment_of_another_page",
     {.attachment = true, .showable = true, .top_level = true, .shows_trusted = false},
     response_handling::drop},
    {"unshowable_type_of_another_page",
     {.attachment = false, .showable = false, .top_level = true},
     response_handling::drop},
};

class response_rule : public ::testing::TestWithParam<response_case> {};

TEST_P(response_rule, shows_saves_or_drops) { EXPECT_EQ(handle_response(GetParam().facts), GetParam().expected); }

INSTANTIATE_TEST_SUITE_P(table, response_rule, ::testing::ValuesIn(k_response_cases), varn::test::row_name);

const std::string k_qelo = "https://" + std::string(build::k_qelo_dev_host);
const std::string k_qelo_prod = "https://" + std::string(build::k_qelo_host);
const std::string k_signin = "https://" + std::string(build::k_signin_host_main);

struct download_case {
    const char* name;
    const char* window;
    std::optional<std::string> shown;
    std::string file;
    bool allowed;
};

const download_case k_download_cases[] = {
    {"file_of_the_shown_page", "main", k_qelo + "/app", k_qelo + "/files/report.pdf", true},
    {"file_of_the_other_qelo_host", "main", k_qelo + "/app", k_qelo_prod + "/files/report.pdf", true},
    {"blob_of_the_shown_page", "main", k_qelo + "/app", "blob:" + k_qelo + "/4c5e0bd2-90e3-4a0e-8f0a-2b1d", true},
    {"blob_of_a_signin_frame", "main", k_qelo + "/app", "blob:" + k_signin + "/4c5e0bd2", false},
    {"file_of_a_signin_frame", "main", k_qelo + "/app", k_signin + "/file.txt", false},
    {"data_address", "main", k_qelo + "/app", "data:text/plain,hello", false},
    {"blob_without_inner_address", "main", k_qelo + "/app", "blob:", false},
    {"blob_of_a_data_address", "main", k_qelo + "/app", "blob:data:text/plain,x", false},
    {"http_file", "main", k_qelo + "/app", "http://" + std::string(build::k_qelo_dev_host) + "/f", false},
    {"not_an_address", "main", k_qelo + "/app", "report.pdf", false},
    {"other_page_shown", "main", std::string("https://other.example/"), k_qelo + "/files/report.pdf", false},
    {"signin_page_shown", "main", k_signin + "/login", k_qelo + "/files/report.pdf", false},
    {"local_page_shown", "main", std::string("varn://localhost/"), "varn://localhost/file", false},
    {"no_document_shown", "main", std::nullopt, k_qelo + "/files/report.pdf", false},
    {"another_window", "second", k_qelo + "/app", k_qelo + "/files/report.pdf", false},
};

class download_rule : public ::testing::TestWithParam<download_case> {};

TEST_P(download_rule, only_a_trusted_pages_files_while_it_is_shown) {
    const auto& row = GetParam();
    EXPECT_EQ(allows_download(row.window, row.shown, row.file, config::grant_table()), row.allowed);
}

INSTANTIATE_TEST_SUITE_P(table, download_rule, ::testing::ValuesIn(k_download_cases), varn::test::row_name);

}  // namespace
}  // namespace varn::shell
