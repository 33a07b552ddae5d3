// The test agent's transport on Windows: a named pipe, byte mode, served synchronously.
//
// Connections are served one after the other, as on Unix. So that a client arriving between two
// connections is never told that the pipe does not exist, a new instance of the pipe is made as
// soon as a client has connected, before that client is served: there is always one instance
// waiting, as a listening socket always is.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which it needs.
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>

#include "test_agent_transport.hpp"

namespace varn::test_agent {
namespace {

// The sizes of the pipe's buffers in each direction, as large as a Unix socket's.
constexpr DWORD k_buffer_bytes = 64 * 1024;

HANDLE handle_of(native_handle h) { return reinterpret_cast<HANDLE>(h); }
native_handle native_of(HANDLE h) { return reinterpret_cast<native_handle>(h); }
const native_handle k_none = native_of(INVALID_HANDLE_VALUE);

std::wstring widen(std::string_view text) {
    const int length = static_cast<int>(text.size());
    const int wide_length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(std::max(wide_length, 0)), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), length, wide.data(), wide_length);
    return wide;
}

void report(const char* what) {
    std::fprintf(stderr, "varn-test-agent: %s failed, error %lu\n", what, static_cast<unsigned long>(::GetLastError()));
}

// One instance of the pipe. The first one claims the name, so that an agent left over from another
// test cannot be reached by mistake; a busy endpoint has that one instance alone.
HANDLE make_instance(const std::wstring& name, bool first, bool busy) {
    const DWORD open_mode = PIPE_ACCESS_DUPLEX | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    const DWORD instances = busy ? 1 : PIPE_UNLIMITED_INSTANCES;
    return ::CreateNamedPipeW(name.c_str(), open_mode,
                              PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, instances,
                              k_buffer_bytes, k_buffer_bytes, 0, nullptr);
}

}  // namespace

connection::connection(connection&& other) noexcept : m_handle(std::exchange(other.m_handle, k_none)) {}

// Closing without DisconnectNamedPipe: what the agent wrote stays readable for the client, which
// then sees the end of the stream, as after close() on a socket.
connection::~connection() {
    if (m_handle != k_none) {
        ::CloseHandle(handle_of(m_handle));
    }
}

bool connection::send_all(std::string_view bytes) {
    while (!bytes.empty()) {
        const auto piece = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), std::numeric_limits<DWORD>::max()));
        DWORD written = 0;
        if (!::WriteFile(handle_of(m_handle), bytes.data(), piece, &written, nullptr) || written == 0) {
            return false;
        }
        bytes.remove_prefix(written);
    }
    return true;
}

std::size_t connection::receive(std::span<char> buffer) {
    const auto wanted = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), std::numeric_limits<DWORD>::max()));
    DWORD got = 0;
    if (!::ReadFile(handle_of(m_handle), buffer.data(), wanted, &got, nullptr)) {
        return 0;
    }
    return got;
}

void prepare_process() { _setmode(_fileno(stdout), _O_BINARY); }

std::optional<listener> listener::open(std::string_view endpoint, bool busy) {
    listener result(endpoint);
    const HANDLE first = make_instance(widen(endpoint), true, busy);
    if (first == INVALID_HANDLE_VALUE) {
        report("CreateNamedPipeW");
        return std::nullopt;
    }
    result.m_waiting = native_of(first);
    if (busy) {
        // A client's open takes an instance at once, before the server has called
        // ConnectNamedPipe, so the agent's own open leaves no instance for anybody else.
        const HANDLE own =
            ::CreateFileW(widen(endpoint).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (own == INVALID_HANDLE_VALUE) {
            report("taking the only instance");
            return std::nullopt;
        }
        result.m_occupant = native_of(own);
    }
    return result;
}

std::optional<connection> listener::accept() {
    const HANDLE waiting = handle_of(m_waiting);
    if (!::ConnectNamedPipe(waiting, nullptr) && ::GetLastError() != ERROR_PIPE_CONNECTED) {
        report("ConnectNamedPipe");
        return std::nullopt;
    }
    const HANDLE next = make_instance(widen(m_endpoint), false, false);
    if (next == INVALID_HANDLE_VALUE) {
        report("CreateNamedPipeW");
        ::CloseHandle(waiting);
        return std::nullopt;
    }
    m_waiting = native_of(next);
    return connection(native_of(waiting));
}

}  // namespace varn::test_agent
