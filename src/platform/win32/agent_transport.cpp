// The device agent over its named pipe.
//
// The pipe is opened for synchronous, non-overlapped use with SECURITY_IDENTIFICATION: the agent
// may learn which user is calling but can never act as that user. Reads and writes block the
// calling thread; so that an agent that never answers cannot hold the window for ever, the
// answer is only read once PeekNamedPipe reports bytes waiting, and the wait for them stops at
// the exchange's deadline. The request is a few kilobytes at most and goes into the pipe's
// buffer, so the write is not bounded separately.
#include "agent_transport.hpp"

#include "wide_text.hpp"
#include "windows_api.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

namespace varn::os {
namespace {

using win32::widen;

// The agent has closed its end: a broken pipe after CloseHandle, "not connected" after
// DisconnectNamedPipe. Either is the end of the stream, not an error.
bool agent_closed(DWORD error) { return error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED; }

}  // namespace

void agent_connection::close() noexcept {
    if (m_handle != k_no_handle) {
        ::CloseHandle(std::exchange(m_handle, k_no_handle));
    }
}

tl::expected<agent_connection, transport_error> agent_connection::open(std::string_view endpoint, time_point until) {
    const auto name = widen(endpoint);
    if (!name || name->empty() || name->find(L'\0') != std::wstring::npos) {
        return tl::unexpected(transport_error::unavailable);
    }
    // One attempt: no WaitNamedPipe for a busy pipe, no retry. Any failure (no agent, every
    // instance busy, access denied) is "unavailable".
    const HANDLE pipe = ::CreateFileW(name->c_str(), GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
        return tl::unexpected(transport_error::unavailable);
    }
    return agent_connection(pipe, until);
}

tl::expected<void, transport_error> agent_connection::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        const auto piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), std::numeric_limits<DWORD>::max()));
        DWORD written = 0;
        if (!::WriteFile(m_handle, bytes.data(), piece, &written, nullptr) || written == 0) {
            return tl::unexpected(transport_error::write);
        }
        bytes.remove_prefix(written);
    }
    return {};
}

tl::expected<std::string, transport_error> agent_connection::read_to_end(std::size_t max_bytes) {
    std::string answer;
    std::array<char, 16 * 1024> chunk{};
    DWORD idle_rounds = 0;
    for (;;) {
        DWORD waiting = 0;
        if (!::PeekNamedPipe(m_handle, nullptr, 0, nullptr, &waiting, nullptr)) {
            if (!agent_closed(::GetLastError())) {
                return tl::unexpected(transport_error::read);
            }
            // The agent has closed its end, so no more bytes can come and a read cannot block: it
            // returns what is still buffered, then reports the closed pipe.
            return drain(answer, max_bytes);
        }
        if (waiting == 0) {
            if (std::chrono::steady_clock::now() >= m_until) {
                return tl::unexpected(transport_error::timeout);
            }
            // Yield first, then sleep in short steps: a quick agent is picked up at once and a
            // slow one costs no busy loop.
            ::Sleep(idle_rounds < 16 ? 0 : 1);
            ++idle_rounds;
            continue;
        }
        idle_rounds = 0;
        const auto wanted = static_cast<DWORD>(std::min<std::size_t>(waiting, chunk.size()));
        DWORD got = 0;
        if (!::ReadFile(m_handle, chunk.data(), wanted, &got, nullptr)) {
            const DWORD error = ::GetLastError();
            if (agent_closed(error)) {
                return answer;
            }
            if (error != ERROR_MORE_DATA) {
                return tl::unexpected(transport_error::read);
            }
        }
        if (got > max_bytes - answer.size()) {
            return tl::unexpected(transport_error::too_large);
        }
        answer.append(chunk.data(), got);
    }
}

tl::expected<std::string, transport_error> agent_connection::drain(std::string& answer, std::size_t max_bytes) {
    std::array<char, 16 * 1024> chunk{};
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(m_handle, chunk.data(), static_cast<DWORD>(chunk.size()), &got, nullptr)) {
            const DWORD error = ::GetLastError();
            if (agent_closed(error)) {
                return std::move(answer);
            }
            if (error != ERROR_MORE_DATA) {
                return tl::unexpected(transport_error::read);
            }
        }
        if (got > max_bytes - answer.size()) {
            return tl::unexpected(transport_error::too_large);
        }
        answer.append(chunk.data(), got);
    }
}

}  // namespace varn::os
