/*
 * Draws a 64-bit number from the operating system's random generator, or reports unavailable
 * rather than returning a partly filled value.
 */
#include "config/content_security_policy.hpp"

#include <cerrno>

#ifdef _WIN32
#include <windows.h>
#include <bcrypt.h>
#else
#include <sys/random.h>
#endif

namespace varn::config {

tl::expected<std::uint64_t, random_error> secure_random_u64() noexcept {
    std::uint64_t value = 0;
#ifdef _WIN32
    // The null algorithm handle is allowed here because of the system-preferred flag.
    if (BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&value), sizeof value,
                        BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
        return tl::unexpected(random_error::unavailable);
#else
    auto* out = reinterpret_cast<unsigned char*>(&value);
    std::size_t filled = 0;
    while (filled < sizeof value) {
        // May return fewer bytes than asked: after 3, the next call requests 5 at offset 3.
        const ssize_t n = getrandom(out + filled, sizeof value - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return tl::unexpected(random_error::unavailable);
        }
        filled += static_cast<std::size_t>(n);
    }
#endif
    return value;
}

}  // namespace varn::config
