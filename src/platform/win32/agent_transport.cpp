// The device agent over its named pipe.
//
// The pipe is opened with SECURITY_IDENTIFICATION: the agent may learn which user is calling but
// can never act as that user. The caller is the window's thread, so no step may outlast the
// exchange's deadline: every read and write is overlapped, waited for until the deadline and
// cancelled there (CancelIoEx, then waited for, so that the system never writes into a buffer
// after it has gone). A synchronous handle cannot bound its writes: WriteFile on a pipe returns
// only once the agent's side has room for the bytes, and an agent whose pipe buffer is smaller
// than the request and that never reads would hold the window for ever.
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

// The event one exchange's reads and writes signal; closed by its destructor.
class io_event {
public:
    io_event() : m_event(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    io_event(const io_event&) = delete;
    io_event& operator=(const io_event&) = delete;
    ~io_event() {
        if (m_event != nullptr) {
            ::CloseHandle(m_event);
        }
    }
    [[nodiscard]] HANDLE get() const { return m_event; }

private:
    HANDLE m_event;
};

enum class io_outcome : std::uint8_t { done, closed, timeout, failed };

struct io_result {
    io_outcome outcome;
    DWORD bytes;
};

// Milliseconds until the deadline, rounded up so that the last wait does not spin on zero; zero
// once it has passed. Kept below INFINITE.
DWORD milliseconds_until(time_point until) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) {
        return 0;
    }
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    return static_cast<DWORD>(std::min<long long>(left, INFINITE - 1));
}

// Runs one ReadFile or WriteFile (`start`, given the OVERLAPPED) to its end or to the deadline.
template <class Start>
io_result run_io(HANDLE pipe, const io_event& event, time_point until, Start start) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = event.get();
    if (!start(&overlapped)) {
        const DWORD error = ::GetLastError();
        if (error != ERROR_IO_PENDING) {
            return {agent_closed(error) ? io_outcome::closed : io_outcome::failed, 0};
        }
        if (::WaitForSingleObject(event.get(), milliseconds_until(until)) != WAIT_OBJECT_0) {
            // The operation may still complete before the cancellation reaches it; then its
            // result stands, and the deadline is seen on the next step.
            ::CancelIoEx(pipe, &overlapped);
        }
    }
    DWORD bytes = 0;
    if (::GetOverlappedResult(pipe, &overlapped, &bytes, TRUE)) {
        return {io_outcome::done, bytes};
    }
    const DWORD error = ::GetLastError();
    if (error == ERROR_OPERATION_ABORTED) {
        return {io_outcome::timeout, 0};
    }
    if (agent_closed(error)) {
        return {io_outcome::closed, 0};
    }
    // A message longer than the buffer, should the agent's pipe be in message mode: the bytes
    // read are part of the stream.
    return {error == ERROR_MORE_DATA ? io_outcome::done : io_outcome::failed, bytes};
}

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
    // instance busy, access denied) is "unavailable". Opening a pipe completes at once, so it
    // needs no deadline of its own.
    const HANDLE pipe = ::CreateFileW(name->c_str(), GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
        return tl::unexpected(transport_error::unavailable);
    }
    agent_connection connection(pipe, until);
    // Anything else the name opens (the pipe folder "\\.\pipe\" itself, a file, a device such as
    // NUL) is no agent either.
    DWORD flags = 0;
    if (!::GetNamedPipeInfo(pipe, &flags, nullptr, nullptr, nullptr) || (flags & PIPE_SERVER_END) != 0) {
        return tl::unexpected(transport_error::unavailable);
    }
    return connection;
}

tl::expected<void, transport_error> agent_connection::write_all(std::string_view bytes) {
    const io_event event;
    if (event.get() == nullptr) {
        return tl::unexpected(transport_error::write);
    }
    while (!bytes.empty()) {
        const auto piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), std::numeric_limits<DWORD>::max()));
        const io_result written = run_io(m_handle, event, m_until, [&](OVERLAPPED* overlapped) {
            return ::WriteFile(m_handle, bytes.data(), piece, nullptr, overlapped);
        });
        if (written.outcome == io_outcome::timeout) {
            return tl::unexpected(transport_error::timeout);
        }
        if (written.outcome != io_outcome::done || written.bytes == 0) {
            return tl::unexpected(transport_error::write);
        }
        bytes.remove_prefix(written.bytes);
    }
    return {};
}

tl::expected<std::string, transport_error> agent_connection::read_to_end(std::size_t max_bytes) {
    const io_event event;
    if (event.get() == nullptr) {
        return tl::unexpected(transport_error::read);
    }
    std::string answer;
    std::array<char, 16 * 1024> chunk{};
    for (;;) {
        const io_result read = run_io(m_handle, event, m_until, [&](OVERLAPPED* overlapped) {
            return ::ReadFile(m_handle, chunk.data(), static_cast<DWORD>(chunk.size()), nullptr, overlapped);
        });
        switch (read.outcome) {
            case io_outcome::done: break;
            case io_outcome::closed: return answer;
            case io_outcome::timeout: return tl::unexpected(transport_error::timeout);
            case io_outcome::failed: return tl::unexpected(transport_error::read);
        }
        if (read.bytes > max_bytes - answer.size()) {
            return tl::unexpected(transport_error::too_large);
        }
        answer.append(chunk.data(), read.bytes);
    }
}

}  // namespace varn::os
