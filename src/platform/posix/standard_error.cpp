/*
 * Loops over write(2) until the bytes are gone, repeating interrupted calls and giving up on any
 * other failure.
 */
#include "standard_error.hpp"

#include <unistd.h>

#include <cerrno>

namespace varn::os {

void write_standard_error(std::string_view bytes) noexcept {
    while (!bytes.empty()) {
        const ssize_t written = ::write(STDERR_FILENO, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
}

}  // namespace varn::os
