// The device agent over a Unix domain stream socket at the endpoint path.
//
// The socket is non-blocking and every wait goes through poll() against the exchange's deadline,
// because the caller is the window's thread: an agent that never answers must not hold the
// window for longer than the deadline. It is created with SOCK_CLOEXEC so that no child process
// inherits the connection, and every send uses MSG_NOSIGNAL so that an agent that has gone away
// turns into a write error instead of a SIGPIPE that would end the whole program.
#include "agent_transport.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace varn::os {
namespace {

enum class wait_result : std::uint8_t { ready, timeout, failed };

// Waits until fd reports one of events or the deadline passes; interrupted waits are repeated
// with the time that is left.
wait_result wait_for(int fd, short events, time_point until) {
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= until) {
            return wait_result::timeout;
        }
        // Round up so that the last wait does not spin on a zero timeout.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 60'000)));
        if (n > 0) {
            return wait_result::ready;
        }
        if (n < 0 && errno != EINTR) {
            return wait_result::failed;
        }
    }
}

// wait_for as a step of the exchange: a passed deadline is a timeout, a failed wait is `failure`.
tl::expected<void, transport_error> await_ready(int fd, short events, time_point until, transport_error failure) {
    switch (wait_for(fd, events, until)) {
        case wait_result::ready: return {};
        case wait_result::timeout: return tl::unexpected(transport_error::timeout);
        case wait_result::failed: return tl::unexpected(failure);
    }
    return tl::unexpected(failure);
}

}  // namespace

void agent_connection::close() noexcept {
    if (m_handle != k_no_handle) {
        // close() releases the descriptor even when it reports EINTR on Linux; never retry it.
        ::close(std::exchange(m_handle, k_no_handle));
    }
}

tl::expected<agent_connection, transport_error> agent_connection::open(std::string_view endpoint, time_point until) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A path that does not fit, or that holds a NUL byte, names no socket we could reach.
    if (endpoint.empty() || endpoint.size() >= sizeof(address.sun_path) ||
        endpoint.find('\0') != std::string_view::npos) {
        return tl::unexpected(transport_error::unavailable);
    }
    std::memcpy(address.sun_path, endpoint.data(), endpoint.size());

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        return tl::unexpected(transport_error::unavailable);
    }
    agent_connection connection(fd, until);

    // One attempt. A listener whose queue is full answers EAGAIN at once, the counterpart of a
    // pipe whose instances are all busy: that is "unavailable", not a reason to wait.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
        return connection;
    }
    if (errno != EINPROGRESS && errno != EINTR) {
        return tl::unexpected(transport_error::unavailable);
    }
    // The connection completes asynchronously (or was interrupted and carries on so).
    if (auto ready = await_ready(fd, POLLOUT, until, transport_error::unavailable); !ready) {
        return tl::unexpected(ready.error());
    }
    int error = 0;
    socklen_t length = sizeof(error);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        return tl::unexpected(transport_error::unavailable);
    }
    return connection;
}

tl::expected<void, transport_error> agent_connection::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(m_handle, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) {
            return tl::unexpected(transport_error::write);
        }
        if (errno == EINTR) {
            continue;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return tl::unexpected(transport_error::write);
        }
        if (auto ready = await_ready(m_handle, POLLOUT, m_until, transport_error::write); !ready) {
            return tl::unexpected(ready.error());
        }
    }
    return {};
}

tl::expected<std::string, transport_error> agent_connection::read_to_end(std::size_t max_bytes) {
    std::string answer;
    std::array<char, 16 * 1024> chunk{};
    for (;;) {
        const ssize_t n = ::recv(m_handle, chunk.data(), chunk.size(), 0);
        if (n > 0) {
            const auto got = static_cast<std::size_t>(n);
            if (got > max_bytes - answer.size()) {
                return tl::unexpected(transport_error::too_large);
            }
            answer.append(chunk.data(), got);
            continue;
        }
        if (n == 0) {
            return answer;
        }
        if (errno == EINTR) {
            continue;
        }
        // The agent closed its end while our request still sat unread on its side. Linux reports
        // that once as ECONNRESET after the data that did arrive; like the broken pipe of a named
        // pipe, it is the end of the stream.
        if (errno == ECONNRESET) {
            return answer;
        }
        if (errno != EAGAIN && errno != EWOULDBLOCK) {
            return tl::unexpected(transport_error::read);
        }
        if (auto ready = await_ready(m_handle, POLLIN, m_until, transport_error::read); !ready) {
            return tl::unexpected(ready.error());
        }
    }
}

}  // namespace varn::os
