// One connection to the device agent: open, write the request, read the answer to its end.
// The Windows build speaks to the agent's named pipe (platform/win32), every other build to a
// Unix domain stream socket at the endpoint path (platform/posix); the build links exactly one
// of them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

namespace varn::os {

enum class transport_error : std::uint8_t {
    unavailable,  // nothing accepted the connection
    write,        // the request could not be written
    read,         // reading failed for another reason than the end of the stream
    timeout,      // the exchange's deadline passed
    too_large,    // the answer grew beyond its bound
};

using time_point = std::chrono::steady_clock::time_point;

#if defined(_WIN32)
using native_handle = void*;  // HANDLE
// INVALID_HANDLE_VALUE, which CreateFileW returns on failure.
inline const native_handle k_no_handle = reinterpret_cast<native_handle>(static_cast<std::intptr_t>(-1));
#else
using native_handle = int;  // file descriptor
inline constexpr native_handle k_no_handle = -1;
#endif

// Owns the connection's handle alone and closes it in its destructor, so every path out of an
// exchange releases it. Move-only.
class agent_connection {
public:
    // One attempt, no retry and no wait for a busy agent. Everything this connection does later
    // must finish before `until`.
    [[nodiscard]] static tl::expected<agent_connection, transport_error> open(std::string_view endpoint,
                                                                              time_point until);

    // Writes every byte, continuing short writes and repeating interrupted ones.
    [[nodiscard]] tl::expected<void, transport_error> write_all(std::string_view bytes);

    // Reads until the agent closes its end. More than max_bytes is too_large.
    [[nodiscard]] tl::expected<std::string, transport_error> read_to_end(std::size_t max_bytes);

    agent_connection(agent_connection&& other) noexcept
        : m_handle(std::exchange(other.m_handle, k_no_handle)), m_until(other.m_until) {}
    agent_connection& operator=(agent_connection&& other) noexcept {
        if (this != &other) {
            close();
            m_handle = std::exchange(other.m_handle, k_no_handle);
            m_until = other.m_until;
        }
        return *this;
    }
    agent_connection(const agent_connection&) = delete;
    agent_connection& operator=(const agent_connection&) = delete;
    ~agent_connection() { close(); }

private:
    agent_connection(native_handle handle, time_point until) noexcept : m_handle(handle), m_until(until) {}
    // Releases the handle; defined by the platform's transport.
    void close() noexcept;

    native_handle m_handle;
    time_point m_until;
};

}  // namespace varn::os
