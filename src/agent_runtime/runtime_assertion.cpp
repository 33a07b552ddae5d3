#include "agent_runtime/runtime_assertion.hpp"

#include "agent_runtime/agent_protocol.hpp"
#include "agent_runtime/agent_transport.hpp"
#include "build_config.hpp"
#include "lib/page_policy.hpp"
#include "url/url.hpp"

namespace varn::agent_runtime {
namespace {

constexpr std::size_t k_min_challenge_bytes = 48;
constexpr std::size_t k_max_challenge_bytes = 512;

command_error from_transport(transport_error e) {
    switch (e) {
    case transport_error::unavailable: return command_error::unavailable;
    case transport_error::write: return command_error::write;
    case transport_error::read:
    case transport_error::timeout:
    case transport_error::too_large: return command_error::read;
    }
    return command_error::read;
}

}  // namespace

tl::expected<RuntimeAssertion, command_error> query_device_agent(std::string_view origin,
                                                                 std::string_view challenge,
                                                                 std::string_view endpoint) {
    return query_device_agent(origin, challenge, endpoint, agent_limits{});
}

// The connection, the request line and the answer all live in this call; the connection is
// closed as soon as the answer is in, and on every earlier way out by its owner's destructor.
tl::expected<RuntimeAssertion, command_error> query_device_agent(std::string_view origin,
                                                                 std::string_view challenge,
                                                                 std::string_view endpoint,
                                                                 const agent_limits& limits) {
    const deadline until = std::chrono::steady_clock::now() + limits.deadline;
    std::string answer;
    {
        auto connection = agent_connection::open(endpoint, until);
        if (!connection) {
            return tl::unexpected(from_transport(connection.error()));
        }
        const auto request = make_request_line(origin, challenge);
        if (!request) {
            return tl::unexpected(request.error());
        }
        if (auto written = connection->write_all(*request); !written) {
            return tl::unexpected(from_transport(written.error()));
        }
        auto read = connection->read_to_end(limits.max_answer_bytes);
        if (!read) {
            return tl::unexpected(from_transport(read.error()));
        }
        answer = std::move(*read);
    }
    auto record = read_answer(answer);
    if (!record) {
        return tl::unexpected(record.error());
    }
    return check_answer(std::move(*record), origin, challenge);
}

// Who is calling is decided from the address the webview reports for its top-level document,
// never from anything the page says: only https pages of the two QELO hosts, without user
// information or an explicit port, may have the device sign for them, and the agent is not
// contacted at all unless the page and the challenge pass.
tl::expected<RuntimeAssertion, command_error> runtime_assertion(
    std::optional<std::string_view> page_address, std::string_view challenge,
    std::string_view endpoint) {
    if (!page_address) {
        return tl::unexpected(command_error::page_address);
    }
    const auto address = url::parse(*page_address);
    if (!address) {
        return tl::unexpected(command_error::page_address);
    }
    if (!is_qelo_page_address(*address)) {
        return tl::unexpected(command_error::origin);
    }
    // After the test above this is "https://" and the host: no port, path or trailing slash.
    const std::string origin = address->origin();
    if (challenge.size() < k_min_challenge_bytes || challenge.size() > k_max_challenge_bytes) {
        return tl::unexpected(command_error::challenge_length);
    }
    return query_device_agent(origin, challenge, endpoint);
}

tl::expected<RuntimeAssertion, command_error> runtime_assertion(
    std::optional<std::string_view> page_address, std::string_view challenge) {
    return runtime_assertion(page_address, challenge, build::k_agent_endpoint);
}

}  // namespace varn::agent_runtime
