// How soon a window reloads after its page's process ended (crashed, killed, out of memory): at
// once the first time, then doubling from a quarter of a second up to half a minute, so that a
// page that keeps ending its process never turns into a tight loop. A process that lived for a
// minute starts a new row.
#pragma once

#include <chrono>

#include "backoff.hpp"

namespace varn::shell {

inline constexpr backoff_schedule k_recovery_schedule{
    .first_at_once = true,
    .first = std::chrono::milliseconds(250),
    .longest = std::chrono::seconds(30),
    .row_ends = std::chrono::minutes(1),
};
using recovery_backoff = backoff<k_recovery_schedule>;

}  // namespace varn::shell
