// agent-check: runs the runtime_assertion command exactly as the shell does for a page, and prints
// what the page would receive.
//
//   agent-check PAGE_ADDRESS CHALLENGE [ENDPOINT]
//
// PAGE_ADDRESS stands for the calling webview's current address, CHALLENGE for the page's
// argument, ENDPOINT for the device agent's socket path (pipe name on Windows; the build's
// endpoint when left out). Prints the record as the page's JSON object and exits with 0, or the
// failure's sentence as a JSON string and exits with 1. Wrong usage exits with 2.
#include <cstdio>
#include <string>
#include <string_view>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

#include "build_config.hpp"
#include "runtime_assertion.hpp"

int main(int argc, char** argv) {
#if defined(_WIN32)
    // The output is the page's bytes and one line feed on every system; the C runtime's text mode
    // would turn the line feed into a carriage return and a line feed.
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr,
                     "usage: agent-check PAGE_ADDRESS CHALLENGE [ENDPOINT]\n"
                     "  Runs runtime_assertion as the shell would and prints what the page receives.\n"
                     "  ENDPOINT defaults to %.*s\n",
                     static_cast<int>(varn::build::k_agent_endpoint.size()), varn::build::k_agent_endpoint.data());
        return 2;
    }
    const std::string_view endpoint = argc == 4 ? std::string_view(argv[3]) : varn::build::k_agent_endpoint;
    const auto result = varn::agent_runtime::runtime_assertion(std::string_view(argv[1]), argv[2], endpoint);
    const std::string answer =
        result ? varn::agent_runtime::to_page_json(*result) : varn::agent_runtime::to_page_json(result.error());
    std::fwrite(answer.data(), 1, answer.size(), stdout);
    std::fputc('\n', stdout);
    return result ? 0 : 1;
}
