// The standard error stream as the process received it.
#pragma once

#include <string_view>

namespace varn::os {

// Writes the bytes as they are, unbuffered, to the process's standard error: file descriptor 2,
// or on Windows the standard error handle, which a GUI program has only when whoever started it
// redirected it (otherwise the bytes go nowhere). Failures are ignored: there is nowhere else to
// report them.
void write_standard_error(std::string_view bytes) noexcept;

}  // namespace varn::os
