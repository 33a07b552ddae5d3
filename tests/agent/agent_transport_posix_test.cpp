// The Unix transport against raw sockets of the test's own, for the cases that need exact control
// over the agent's end: a stale socket file, a full queue, close-on-exec, SIGPIPE, and the write
// bounded by the deadline. Their Windows counterparts are in agent_transport_win32_test.cpp.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "agent_process.hpp"
#include "agent_transport.hpp"
#include "runtime_assertion.hpp"

namespace {

using namespace varn::agent_runtime;
using varn::os::agent_connection;
using varn::os::time_point;
using varn::os::transport_error;
using namespace std::chrono_literals;
using varn::test::open_descriptor_count;
using varn::test::temp_folder;

const std::string k_origin = "https://qelo-dev.varn.example";
const std::string k_challenge(48, 'c');

// A raw listening socket of the test's own, for the cases that need exact control over the
// other end.
class raw_listener {
public:
    raw_listener(const std::string& path, int backlog) : m_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, path.data(), path.size());
        EXPECT_EQ(::bind(m_fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
        EXPECT_EQ(::listen(m_fd, backlog), 0);
    }
    raw_listener(const raw_listener&) = delete;
    raw_listener& operator=(const raw_listener&) = delete;
    ~raw_listener() { ::close(m_fd); }
    [[nodiscard]] int accept_one() const { return ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC); }
    void close_now() { ::close(std::exchange(m_fd, -1)); }

private:
    int m_fd;
};

// The count that the client's rows compare sees one descriptor more, and the same count again once
// it is closed; a leaked descriptor could not pass unseen.
TEST(agent_transport, descriptor_count_sees_one_more_descriptor) {
    const std::size_t before = open_descriptor_count();
    const int extra = ::dup(STDERR_FILENO);
    ASSERT_GE(extra, 0);
    EXPECT_EQ(open_descriptor_count(), before + 1);
    ::close(extra);
    EXPECT_EQ(open_descriptor_count(), before);
}

// A socket file whose listener has gone: connection refused, "unavailable".
TEST(agent_transport, socket_without_listener) {
    temp_folder folder;
    const std::string path = folder.path() + "/stale.sock";
    raw_listener listener(path, 1);
    listener.close_now();
    const auto result =
        query_device_agent(k_origin, k_challenge, path, agent_limits{.deadline = std::chrono::hours(1)});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), command_error::unavailable);
}

// An agent whose queue of pending connections is full, the counterpart of a pipe whose instances
// are all busy: "unavailable" at once, no waiting for a free place.
TEST(agent_transport, full_queue_is_not_waited_for) {
    temp_folder folder;
    const std::string path = folder.path() + "/busy.sock";
    raw_listener listener(path, 0);
    const time_point later = std::chrono::steady_clock::now() + std::chrono::hours(1);
    auto first = agent_connection::open(path, later);  // takes the only place in the queue
    ASSERT_TRUE(first.has_value());
    const std::size_t descriptors = open_descriptor_count();
    const auto result =
        query_device_agent(k_origin, k_challenge, path, agent_limits{.deadline = std::chrono::hours(1)});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), command_error::unavailable);
    EXPECT_EQ(open_descriptor_count(), descriptors);
}

// The descriptor a connection holds is not inherited by child processes.
TEST(agent_transport, descriptor_is_close_on_exec) {
    temp_folder folder;
    const std::string path = folder.path() + "/agent.sock";
    raw_listener listener(path, 4);
    const auto listed = [] {
        std::set<int> fds;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            fds.insert(std::stoi(entry.path().filename().string()));
        }
        return fds;
    };
    const auto before = listed();
    auto connection = agent_connection::open(path, std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(connection.has_value());
    const auto after = listed();
    std::vector<int> added;
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
    ASSERT_EQ(added.size(), 1u);
    const int flags = ::fcntl(added.front(), F_GETFD);
    EXPECT_NE(flags & FD_CLOEXEC, 0);
}

// Writing to an agent that has gone is a write error, not a SIGPIPE: this test process would be
// killed otherwise.
TEST(agent_transport, write_to_a_closed_agent) {
    temp_folder folder;
    const std::string path = folder.path() + "/agent.sock";
    raw_listener listener(path, 4);
    auto connection = agent_connection::open(path, std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(connection.has_value());
    const int peer = listener.accept_one();
    ASSERT_GE(peer, 0);
    ::close(peer);
    const auto written = connection->write_all("{\"challenge\":\"x\"}\n");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), transport_error::write);
}

// An agent that takes no bytes: the write stops at the deadline.
TEST(agent_transport, write_stops_at_the_deadline) {
    temp_folder folder;
    const std::string path = folder.path() + "/agent.sock";
    raw_listener listener(path, 4);
    auto connection = agent_connection::open(path, std::chrono::steady_clock::now() + 300ms);
    ASSERT_TRUE(connection.has_value());
    const int peer = listener.accept_one();
    ASSERT_GE(peer, 0);
    const std::string flood(64 * 1024 * 1024, 'x');
    const auto written = connection->write_all(flood);
    ::close(peer);
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), transport_error::timeout);
}

// The agent closes its end without reading the request: whatever it wrote before is the whole
// answer (Linux reports the close as a reset, which is the end of the stream here).
TEST(agent_transport, close_with_unread_request_ends_the_stream) {
    temp_folder folder;
    const std::string path = folder.path() + "/agent.sock";
    raw_listener listener(path, 4);
    auto connection = agent_connection::open(path, std::chrono::steady_clock::now() + 10s);
    ASSERT_TRUE(connection.has_value());
    const int peer = listener.accept_one();
    ASSERT_GE(peer, 0);
    ASSERT_TRUE(connection->write_all("request\n").has_value());
    ASSERT_EQ(::send(peer, "partial", 7, MSG_NOSIGNAL), 7);
    ::close(peer);  // "request\n" is still unread on the agent's side
    const auto answer = connection->read_to_end(1024);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, "partial");
}

}  // namespace
