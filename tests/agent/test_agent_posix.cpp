// The test agent's transport on Unix: a listening Unix domain stream socket.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <utility>

#include "test_agent_transport.hpp"

namespace varn::test_agent {

connection::connection(connection&& other) noexcept : m_handle(std::exchange(other.m_handle, -1)) {}

connection::~connection() {
    if (m_handle >= 0) {
        ::close(static_cast<int>(m_handle));
    }
}

bool connection::send_all(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(static_cast<int>(m_handle), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::size_t connection::receive(std::span<char> buffer) {
    for (;;) {
        const ssize_t n = ::recv(static_cast<int>(m_handle), buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        return n > 0 ? static_cast<std::size_t>(n) : 0;
    }
}

void prepare_process() { std::signal(SIGPIPE, SIG_IGN); }

std::optional<listener> listener::open(std::string_view endpoint, bool busy) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (endpoint.size() >= sizeof(address.sun_path)) {
        std::fprintf(stderr, "varn-test-agent: socket path too long\n");
        return std::nullopt;
    }
    std::memcpy(address.sun_path, endpoint.data(), endpoint.size());
    listener result(endpoint);
    result.m_waiting = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ::unlink(result.m_endpoint.c_str());
    // A busy agent's queue holds one pending connection, and the agent's own takes it.
    const int places = busy ? 0 : 16;
    const auto* name = reinterpret_cast<const sockaddr*>(&address);
    if (result.m_waiting < 0 || ::bind(static_cast<int>(result.m_waiting), name, sizeof(address)) != 0 ||
        ::listen(static_cast<int>(result.m_waiting), places) != 0) {
        std::perror("varn-test-agent");
        return std::nullopt;
    }
    if (busy) {
        result.m_occupant = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (result.m_occupant < 0 || ::connect(static_cast<int>(result.m_occupant), name, sizeof(address)) != 0) {
            std::perror("varn-test-agent: taking the only place");
            return std::nullopt;
        }
    }
    return result;
}

std::optional<connection> listener::accept() {
    for (;;) {
        const int fd = ::accept4(static_cast<int>(m_waiting), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            return connection(fd);
        }
        if (errno != EINTR) {
            std::perror("varn-test-agent: accept");
            return std::nullopt;
        }
    }
}

}  // namespace varn::test_agent
