// The Windows transport against raw pipe instances of the test's own, for the cases that need
// exact control over the agent's end. They are the counterparts of agent_transport_posix_test.cpp:
// a busy pipe for a full queue, an instance that has gone for a stale socket file, a handle that
// no child process inherits for close-on-exec, and a write to an agent that has closed its end for
// the write that must not raise SIGPIPE (a signal Windows does not have).
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "agent_process.hpp"
#include "agent_transport.hpp"
#include "row_name.hpp"

namespace {

using varn::os::agent_connection;
using varn::os::time_point;
using varn::os::transport_error;
using namespace std::chrono_literals;
using varn::test::agent_process;
using varn::test::free_endpoint;
using varn::test::open_descriptor_count;

time_point after(std::chrono::milliseconds wait) { return std::chrono::steady_clock::now() + wait; }

std::wstring wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// One instance of a pipe, served by the test itself. A client's open takes the instance at once,
// so the test needs no ConnectNamedPipe and never blocks in one.
class raw_pipe {
public:
    explicit raw_pipe(const std::string& name, DWORD in_buffer = 64 * 1024, DWORD instances = 1)
        : m_handle(::CreateNamedPipeW(wide(name).c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                      PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                                      instances, 64 * 1024, in_buffer, 0, nullptr)) {
        EXPECT_NE(m_handle, INVALID_HANDLE_VALUE) << "CreateNamedPipeW error " << ::GetLastError();
    }
    raw_pipe(const raw_pipe&) = delete;
    raw_pipe& operator=(const raw_pipe&) = delete;
    ~raw_pipe() { close_now(); }

    [[nodiscard]] HANDLE handle() const { return m_handle; }
    void close_now() {
        if (m_handle != INVALID_HANDLE_VALUE) {
            ::CloseHandle(std::exchange(m_handle, INVALID_HANDLE_VALUE));
        }
    }
    bool write(const std::string& bytes) const {
        DWORD written = 0;
        return ::WriteFile(m_handle, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
               written == bytes.size();
    }
    // The error that PeekNamedPipe reports on the agent's end, 0 while the client is there.
    [[nodiscard]] DWORD peek_error() const {
        DWORD waiting = 0;
        return ::PeekNamedPipe(m_handle, nullptr, 0, nullptr, &waiting, nullptr) ? 0 : ::GetLastError();
    }

private:
    HANDLE m_handle;
};

// The count that every row compares sees one handle more, and the same count again once it is
// closed; a leaked handle could not pass unseen.
TEST(agent_transport, handle_count_sees_one_more_handle) {
    const std::size_t before = open_descriptor_count();
    const HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(open_descriptor_count(), before + 1);
    ::CloseHandle(event);
    EXPECT_EQ(open_descriptor_count(), before);
}

// Names that CreateFileW opens but that are no pipe: the pipe folder itself, a device and a file.
// None is an agent, and the handle is closed at once.
TEST(agent_transport, what_is_not_a_pipe_is_unavailable) {
    const varn::test::temp_folder folder;
    const std::string file = folder.path() + "\\not-a-pipe";
    std::ofstream(file) << "{}";
    for (const std::string& endpoint : {std::string("\\\\.\\pipe\\"), std::string("NUL"), file}) {
        const std::size_t handles = open_descriptor_count();
        const auto connection = agent_connection::open(endpoint, after(1h));
        ASSERT_FALSE(connection.has_value()) << endpoint;
        EXPECT_EQ(connection.error(), transport_error::unavailable) << endpoint;
        EXPECT_EQ(open_descriptor_count(), handles) << endpoint;
    }
}

// A pipe whose one instance is taken: the second client gets ERROR_PIPE_BUSY, which is
// "unavailable" at once, with no WaitNamedPipe for the instance to come free.
TEST(agent_transport, busy_pipe_is_not_waited_for) {
    const free_endpoint endpoint;
    raw_pipe pipe(endpoint.path());
    auto first = agent_connection::open(endpoint.path(), after(1h));
    ASSERT_TRUE(first.has_value());
    const std::size_t handles = open_descriptor_count();
    const auto started = std::chrono::steady_clock::now();
    const auto second = agent_connection::open(endpoint.path(), after(1h));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), transport_error::unavailable);
    EXPECT_EQ(open_descriptor_count(), handles);
}

// The agent's last instance has gone: the name no longer exists, "unavailable".
TEST(agent_transport, pipe_whose_agent_has_gone) {
    const free_endpoint endpoint;
    raw_pipe pipe(endpoint.path());
    pipe.close_now();
    const std::size_t handles = open_descriptor_count();
    const auto connection = agent_connection::open(endpoint.path(), after(1h));
    ASSERT_FALSE(connection.has_value());
    EXPECT_EQ(connection.error(), transport_error::unavailable);
    EXPECT_EQ(open_descriptor_count(), handles);
}

// The handle a connection holds is not inherited by child processes: a child started while the
// connection is open (the test agent, which this harness starts with handle inheritance on) does
// not keep the pipe open once the connection closes.
TEST(agent_transport, handle_is_not_inherited) {
    const free_endpoint endpoint;
    raw_pipe pipe(endpoint.path());
    std::optional<agent_connection> connection;
    {
        auto opened = agent_connection::open(endpoint.path(), after(10s));
        ASSERT_TRUE(opened.has_value());
        connection.emplace(std::move(*opened));
    }
    const agent_process child("silent");
    EXPECT_EQ(pipe.peek_error(), 0u);
    connection.reset();
    EXPECT_EQ(pipe.peek_error(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
}

// Writing to an agent that has closed its end is a write error.
TEST(agent_transport, write_to_a_closed_agent) {
    const free_endpoint endpoint;
    raw_pipe pipe(endpoint.path());
    auto connection = agent_connection::open(endpoint.path(), after(10s));
    ASSERT_TRUE(connection.has_value());
    pipe.close_now();
    const auto written = connection->write_all("{\"challenge\":\"x\"}\n");
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error(), transport_error::write);
}

// An agent that takes no bytes: the write stops at the deadline, both for a flood into a small
// buffer and for a request of the largest size the shell sends (a 512-byte challenge of control
// characters, six bytes each once escaped) into a pipe made without an input buffer. The write
// runs on a second thread so that a write that blocks for ever fails this test by name; closing
// the pipe then releases it.
struct write_case {
    const char* name;
    DWORD agent_buffer;
    std::size_t bytes;
};

constexpr write_case k_write_cases[] = {
    {"flood_into_a_small_buffer", 4096, 64 * 1024 * 1024},
    {"largest_request_into_no_buffer", 0, 3200},
};

class write_deadline : public ::testing::TestWithParam<write_case> {};

TEST_P(write_deadline, stops_at_the_deadline) {
    const auto& row = GetParam();
    const free_endpoint endpoint;
    raw_pipe pipe(endpoint.path(), row.agent_buffer);
    auto connection = agent_connection::open(endpoint.path(), after(300ms));
    ASSERT_TRUE(connection.has_value());
    const std::string bytes(row.bytes, 'x');
    auto written = std::async(std::launch::async, [&] { return connection->write_all(bytes); });
    const bool ended = written.wait_for(10s) == std::future_status::ready;
    pipe.close_now();
    ASSERT_TRUE(ended) << "the write was still blocked 10 s after its 300 ms deadline";
    const auto result = written.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), transport_error::timeout);
}

INSTANTIATE_TEST_SUITE_P(agent_transport, write_deadline, ::testing::ValuesIn(k_write_cases), varn::test::row_name);

// An agent that never answers: the read stops at the deadline, not before it and not long after.
TEST(agent_transport, read_stops_at_the_deadline) {
    const free_endpoint endpoint;
    raw_pipe pipe(endpoint.path());
    const auto started = std::chrono::steady_clock::now();
    auto connection = agent_connection::open(endpoint.path(), after(300ms));
    ASSERT_TRUE(connection.has_value());
    ASSERT_TRUE(connection->write_all("request\n").has_value());
    const auto answer = connection->read_to_end(1024);
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error(), transport_error::timeout);
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 2s);
}

// The agent closes its end without reading the request: whatever it wrote before is the whole
// answer, and the broken pipe after it is the end of the stream.
TEST(agent_transport, close_with_unread_request_ends_the_stream) {
    const free_endpoint endpoint;
    raw_pipe pipe(endpoint.path());
    auto connection = agent_connection::open(endpoint.path(), after(10s));
    ASSERT_TRUE(connection.has_value());
    ASSERT_TRUE(connection->write_all("request\n").has_value());
    ASSERT_TRUE(pipe.write("partial"));
    pipe.close_now();  // "request\n" is still unread on the agent's side
    const auto answer = connection->read_to_end(1024);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, "partial");
}

// An agent that disconnects instead of closing: the pipe reports "not connected", which is the end
// of the stream too. What it wrote before is discarded by the disconnection.
TEST(agent_transport, disconnect_ends_the_stream) {
    const free_endpoint endpoint;
    raw_pipe pipe(endpoint.path());
    auto connection = agent_connection::open(endpoint.path(), after(10s));
    ASSERT_TRUE(connection.has_value());
    ASSERT_TRUE(connection->write_all("request\n").has_value());
    ASSERT_TRUE(::DisconnectNamedPipe(pipe.handle()));
    const auto answer = connection->read_to_end(1024);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(*answer, "");
}

// The size bound on the raw pipe, one byte on either side of it: read after the agent has closed
// its end, and beyond the bound while the agent is still there (which the client notices without
// waiting for the end). An answer that fits while the agent is there is read to its end in the
// exchange rows with the test agent; here it would need a second thread to close the pipe, and
// the thread library's own handles would blur the count.
struct size_case {
    const char* name;
    std::size_t bytes;
    bool agent_closes;
    bool fits;
};

constexpr size_case k_size_cases[] = {
    {"below_closed", 1023, true, true},
    {"at_closed", 1024, true, true},
    {"over_closed", 1025, true, false},
    {"over_open", 1025, false, false},
};

class answer_size : public ::testing::TestWithParam<size_case> {};

TEST_P(answer_size, bound_of_1024) {
    const auto& row = GetParam();
    const free_endpoint endpoint;
    raw_pipe pipe(endpoint.path());
    const std::size_t handles = open_descriptor_count();
    {
        auto connection = agent_connection::open(endpoint.path(), after(10s));
        ASSERT_TRUE(connection.has_value());
        ASSERT_TRUE(pipe.write(std::string(row.bytes, 'a')));
        if (row.agent_closes) {
            pipe.close_now();
        }
        const auto answer = connection->read_to_end(1024);
        if (row.fits) {
            ASSERT_TRUE(answer.has_value());
            EXPECT_EQ(answer->size(), row.bytes);
        } else {
            ASSERT_FALSE(answer.has_value());
            EXPECT_EQ(answer.error(), transport_error::too_large);
        }
    }
    // Only the test's own instance may have gone; the connection left nothing behind.
    EXPECT_EQ(open_descriptor_count(), handles - (row.agent_closes ? 1 : 0));
}

INSTANTIATE_TEST_SUITE_P(agent_transport, answer_size, ::testing::ValuesIn(k_size_cases), varn::test::row_name);

}  // namespace
