// The operating system's cryptographic random source.
#pragma once

#include <cstdint>

#include <tl/expected.hpp>

namespace varn::os {

enum class random_error : std::uint8_t { unavailable };

// A random unsigned 64-bit number from the operating system's cryptographic source.
[[nodiscard]] tl::expected<std::uint64_t, random_error> secure_random_u64() noexcept;

}  // namespace varn::os
