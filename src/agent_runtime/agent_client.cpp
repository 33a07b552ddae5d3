// The device agent client: one connection, one request line, one answer read to its end.
#include <utility>

#include "agent_protocol.hpp"
#include "agent_transport.hpp"
#include "runtime_assertion.hpp"

namespace varn::agent_runtime {
namespace {

using os::agent_connection;
using os::time_point;
using os::transport_error;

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

tl::expected<RuntimeAssertion, command_error> query_device_agent(std::string_view origin, std::string_view challenge,
                                                                 std::string_view endpoint) {
    return query_device_agent(origin, challenge, endpoint, agent_limits{});
}

// The connection, the request line and the answer all live in this call; the connection is
// closed as soon as the answer is in, and on every earlier way out by its owner's destructor.
tl::expected<RuntimeAssertion, command_error> query_device_agent(std::string_view origin, std::string_view challenge,
                                                                 std::string_view endpoint,
                                                                 const agent_limits& limits) {
    const time_point until = std::chrono::steady_clock::now() + limits.deadline;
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

}  // namespace varn::agent_runtime
