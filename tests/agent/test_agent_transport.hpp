// The test agent's transport: what its behaviours (test_agent.cpp) need from a connection, and the
// listener that hands connections out one after the other. test_agent_posix.cpp implements it over
// a Unix domain socket, test_agent_win32.cpp over a named pipe; the build links one of them, so
// both transports serve the one table of behaviours.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace varn::test_agent {

// A descriptor on Unix, a HANDLE on Windows, carried in an integer wide enough for either.
using native_handle = std::intptr_t;

// One client's connection, closed by its destructor. Move-only.
class connection {
public:
    explicit connection(native_handle handle) noexcept : m_handle(handle) {}
    connection(connection&& other) noexcept;
    connection& operator=(connection&&) = delete;
    connection(const connection&) = delete;
    connection& operator=(const connection&) = delete;
    ~connection();

    // Writes every byte; false once the client has gone.
    bool send_all(std::string_view bytes);
    // Reads what is there, at least one byte; 0 at the end of the stream or on an error.
    std::size_t receive(std::span<char> buffer);

private:
    native_handle m_handle;
};

// Prepares the process: on Unix, a write to a client that has gone must not end the agent with
// SIGPIPE; on Windows, "ready" must reach the test as written, without a carriage return.
void prepare_process();

// Listens at the endpoint. The listener lives until the process ends, so nothing closes it.
class listener {
public:
    // With busy, the endpoint exists but its one place for a client is taken by the agent itself
    // and never served: every client finds the agent busy. nullopt when the endpoint cannot be
    // made (the reason is on standard error).
    static std::optional<listener> open(std::string_view endpoint, bool busy);

    // The next client, in the order they came; nullopt when accepting failed.
    std::optional<connection> accept();

private:
    explicit listener(std::string_view endpoint) : m_endpoint(endpoint) {}

    // Unix: the listening socket. Windows: the pipe instance that waits for the next client.
    native_handle m_waiting = -1;
    // The agent's own client end that keeps a busy endpoint's one place taken.
    native_handle m_occupant = -1;
    // Windows names every new instance of the pipe after it.
    std::string m_endpoint;
};

}  // namespace varn::test_agent
