// What the two transports share: ownership of the connection's handle.
#include "agent_runtime/agent_transport.hpp"

#include <utility>

namespace varn::agent_runtime {

agent_connection::agent_connection(native_handle handle, time_point until) noexcept
    : m_handle(handle), m_until(until) {}

agent_connection::agent_connection(agent_connection&& other) noexcept
    : m_handle(std::exchange(other.m_handle, k_no_handle)), m_until(other.m_until) {}

agent_connection& agent_connection::operator=(agent_connection&& other) noexcept {
    if (this != &other) {
        close();
        m_handle = std::exchange(other.m_handle, k_no_handle);
        m_until = other.m_until;
    }
    return *this;
}

agent_connection::~agent_connection() { close(); }

}  // namespace varn::agent_runtime
