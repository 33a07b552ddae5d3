/*
 * Fills a 64-bit number byte by byte from getrandom, which may deliver fewer bytes than asked.
 */
#include "secure_random.hpp"

#include <sys/random.h>

#include <cerrno>

namespace varn::os {

tl::expected<std::uint64_t, random_error> secure_random_u64() noexcept {
    std::uint64_t value = 0;
    auto* out = reinterpret_cast<unsigned char*>(&value);
    std::size_t filled = 0;
    while (filled < sizeof value) {
        const ssize_t n = getrandom(out + filled, sizeof value - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return tl::unexpected(random_error::unavailable);
        }
        // After a read of 3 bytes, the next asks for the remaining 5.
        filled += static_cast<std::size_t>(n);
    }
    return value;
}

}  // namespace varn::os
