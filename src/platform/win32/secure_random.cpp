#include "secure_random.hpp"

#include "windows_api.hpp"

#include <bcrypt.h>

namespace varn::os {

tl::expected<std::uint64_t, random_error> secure_random_u64() noexcept {
    std::uint64_t value = 0;
    if (BCryptGenRandom(nullptr, reinterpret_cast<PUCHAR>(&value), sizeof value, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
        return tl::unexpected(random_error::unavailable);
    return value;
}

}  // namespace varn::os
