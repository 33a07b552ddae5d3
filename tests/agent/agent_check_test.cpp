// The agent-check tool, run as a process against the test agent.
#include <gtest/gtest.h>

#include <string>

#include "agent_process.hpp"
#include "build_config.hpp"
#include "row_name.hpp"

namespace {

using varn::test::agent_process;
using varn::test::run_program;

// Long enough to be accepted, so tests that pass it fail or succeed for some other reason; the
// "challenge" row passes "short" instead and is refused.
const std::string k_challenge(48, 'k');

TEST(agent_check, prints_the_record_and_exits_0) {
    agent_process agent("extra_members");
    // Kept without a path because the record must echo exactly this: the program is given origin +
    // "/app/inicio" and has to cut the path off.
    const std::string origin = "https://" + std::string(varn::build::k_qelo_dev_host);
    const auto run = run_program({VARN_AGENT_CHECK, origin + "/app/inicio", k_challenge, agent.endpoint()});
    EXPECT_EQ(run.exit_code, 0);
    // The whole output is compared, so member order, the unescaped "/" and raw UTF-8 bytes in the
    // nonce, and the final line feed all count.
    EXPECT_EQ(run.output,
              "{\"schema_version\":1,\"device_id\":4242,\"device_uuid\":\"3f0c2a9e-6b1d-4e57-9a3c-5d2e8f7b1a60\","
              "\"origin\":\"" +
                  origin + "\",\"challenge\":\"" + k_challenge +
                  "\",\"timestamp\":1765790000123,\"nonce\":\"nonce-\xC3\xA9/1\","
                  "\"signature\":\"c2lnbmF0dXJlLW92ZXItdGhlLWFzc2VydGlvbg==\"}\n");
}

struct failure_case {
    const char* name;
    const char* behaviour;
    std::string address;
    std::string challenge;
    // The entire expected output: a JSON string with its quotation marks, then a line feed.
    const char* output;
};

// The first three rows run against an agent that answers correctly, so the refusal comes from the
// address or challenge given. The last two give good arguments and fail on the agent's answer.
std::vector<failure_case> failure_cases() {
    const std::string qelo = "https://" + std::string(varn::build::k_qelo_host) + "/";
    return {
        {"origin", "valid", "https://" + std::string(varn::build::k_signin_host_online) + "/", k_challenge,
         "\"El origen de QELO no est\xC3\xA1 autorizado\"\n"},
        {"page_address", "valid", "", k_challenge, "\"No se pudo validar el origen de QELO\"\n"},
        {"challenge", "valid", qelo, "short", "\"QELO recibi\xC3\xB3 un desaf\xC3\xADo local no v\xC3\xA1lido\"\n"},
        {"unexpected", "version_2", qelo, k_challenge,
         "\"El agente devolvi\xC3\xB3 una afirmaci\xC3\xB3n local inesperada\"\n"},
        {"unreadable", "second_object", qelo, k_challenge, "\"El agente no pudo confirmar este equipo\"\n"},
    };
}

class agent_check_failure : public ::testing::TestWithParam<failure_case> {};

TEST_P(agent_check_failure, prints_the_sentence_and_exits_1) {
    const auto& row = GetParam();
    agent_process agent(row.behaviour);
    const auto run = run_program({VARN_AGENT_CHECK, row.address, row.challenge, agent.endpoint()});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.output, row.output);
}

INSTANTIATE_TEST_SUITE_P(agent_check, agent_check_failure, ::testing::ValuesIn(failure_cases()), varn::test::row_name);

TEST(agent_check, no_agent_at_the_endpoint) {
    varn::test::temp_folder folder;
    // Both arguments before the endpoint are valid, so only the connection can fail.
    const auto run = run_program({VARN_AGENT_CHECK, "https://" + std::string(varn::build::k_qelo_host) + "/",
                                  k_challenge, folder.path() + "/none.sock"});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.output, "\"El agente de dispositivo no est\xC3\xA1 disponible\"\n");
}

// Status 2 keeps misuse apart from the 1 of a failed check. The calls pass zero, one and four
// arguments, where the tests above pass three.
TEST(agent_check, wrong_usage_exits_2) {
    EXPECT_EQ(run_program({VARN_AGENT_CHECK}).exit_code, 2);
    EXPECT_EQ(run_program({VARN_AGENT_CHECK, "https://x/"}).exit_code, 2);
    EXPECT_EQ(run_program({VARN_AGENT_CHECK, "a", "b", "c", "d"}).exit_code, 2);
}

}  // namespace
