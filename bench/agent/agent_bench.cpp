// One whole runtime_assertion exchange against the local test agent, next to a bare socket round
// trip that carries the same request and answer bytes to the same agent. The difference is what
// the command adds: the page address test, the request line, the deadline's polls, the answer
// reader and the checks. The pure parts are measured alone too.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "agent_process.hpp"
#include "agent_protocol.hpp"
#include "build_config.hpp"
#include "runtime_assertion.hpp"

namespace {

using namespace varn::agent_runtime;

const std::string k_address = "https://" + std::string(varn::build::k_qelo_host) + "/app/inicio?x=1";
const std::string k_origin = "https://" + std::string(varn::build::k_qelo_host);
// A 48-byte random value in base64url: 64 characters, a typical server challenge.
const std::string k_challenge = "q1Zb7YwR0tN3kXa9LpVcE2sHjU4mGd8fKoIe6rTy5uWzAx1Bn7Cv0Dl2Fh3Gi4Jk";

const varn::test::agent_process& agent() {
    static const varn::test::agent_process k_agent("valid");
    return k_agent;
}

void runtime_assertion_exchange(benchmark::State& state) {
    const std::string& endpoint = agent().endpoint();
    for (auto _ : state) {
        auto result = runtime_assertion(k_address, k_challenge, endpoint);
        if (!result) {
            state.SkipWithError(std::string(page_text(result.error())).c_str());
            break;
        }
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(runtime_assertion_exchange)->UseRealTime();

// Blocking socket, no deadline, no parsing: connect, write the same request line, read to the
// end of the same answer, close.
void bare_socket_round_trip(benchmark::State& state) {
    const std::string& endpoint = agent().endpoint();
    const std::string request = *make_request_line(k_origin, k_challenge);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, endpoint.data(), endpoint.size());
    std::string answer;
    answer.reserve(4096);
    char buffer[16 * 1024];
    for (auto _ : state) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
            ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
            state.SkipWithError("connect or send failed");
            if (fd >= 0) {
                ::close(fd);
            }
            break;
        }
        answer.clear();
        for (ssize_t n; (n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0;) {
            answer.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
        benchmark::DoNotOptimize(answer);
    }
    state.counters["request_bytes"] = static_cast<double>(request.size());
    state.counters["answer_bytes"] = static_cast<double>(answer.size());
}
BENCHMARK(bare_socket_round_trip)->UseRealTime();

void request_line(benchmark::State& state) {
    for (auto _ : state) {
        auto line = make_request_line(k_origin, k_challenge);
        benchmark::DoNotOptimize(line);
    }
}
BENCHMARK(request_line);

void answer_reading_and_check(benchmark::State& state) {
    RuntimeAssertion record{1,
                            4242,
                            "3f0c2a9e-6b1d-4e57-9a3c-5d2e8f7b1a60",
                            k_origin,
                            k_challenge,
                            1765790000123,
                            "nonce-1",
                            "c2lnbmF0dXJlLW92ZXItdGhlLWFzc2VydGlvbg=="};
    const std::string answer = to_page_json(record);
    for (auto _ : state) {
        auto read = read_answer(answer);
        auto checked = check_answer(std::move(*read), k_origin, k_challenge);
        benchmark::DoNotOptimize(checked);
    }
}
BENCHMARK(answer_reading_and_check);

}  // namespace

BENCHMARK_MAIN();
