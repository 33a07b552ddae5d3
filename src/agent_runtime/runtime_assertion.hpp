// The runtime_assertion page command and the device agent client it calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace varn::agent_runtime {

// The device agent's signed assertion, fields in declaration order (also the order in which the
// record is written back to the page).
struct RuntimeAssertion {
    std::uint8_t schema_version = 0;
    std::uint64_t device_id = 0;
    std::string device_uuid;
    std::string origin;
    std::string challenge;
    std::int64_t timestamp = 0;
    std::string nonce;
    std::string signature;
    friend bool operator==(const RuntimeAssertion&, const RuntimeAssertion&) = default;
};

// The ways the command can fail; page_text() is the one place their sentences live.
enum class command_error : std::uint8_t {
    page_address,      // "No se pudo validar el origen de QELO"
    origin,            // "El origen de QELO no está autorizado"
    challenge_length,  // "QELO recibió un desafío local no válido" (also a challenge that is no text)
    unavailable,       // "El agente de dispositivo no está disponible"
    prepare,           // "No se pudo preparar la comprobación local"
    write,             // "No se pudo consultar el agente de dispositivo"
    read,              // "El agente de dispositivo no respondió"
    unreadable,        // "El agente no pudo confirmar este equipo"
    unexpected,        // "El agente devolvió una afirmación local inesperada"
};
[[nodiscard]] std::string_view page_text(command_error e);

// The bounds of one exchange with the agent. The command runs on the window's thread, so an agent
// that never answers must not freeze the window for ever, and one that never stops writing must
// not exhaust memory. Either bound reached is command_error::read.
struct agent_limits {
    // Connect, write and read together. Below the five seconds after which desktops flag a window
    // as not responding, and far above the time a local signature takes.
    std::chrono::milliseconds deadline{4000};
    // The answer's size. A record is a few hundred bytes; this leaves room for the largest
    // standard signatures in text form (SLH-DSA's ~50 KB, hex encoded) and costs nothing.
    std::size_t max_answer_bytes = 256 * 1024;
};

// Asks the device agent at endpoint (a Unix socket path here, a pipe name on Windows) to sign
// challenge for origin.
[[nodiscard]] tl::expected<RuntimeAssertion, command_error> query_device_agent(std::string_view origin,
                                                                               std::string_view challenge,
                                                                               std::string_view endpoint);
[[nodiscard]] tl::expected<RuntimeAssertion, command_error> query_device_agent(std::string_view origin,
                                                                               std::string_view challenge,
                                                                               std::string_view endpoint,
                                                                               const agent_limits& limits);

// The command handler: page_address is the address of the document the calling window shows
// (nullopt when it shows none), challenge the page's argument (a lone surrogate in it
// encoded as generalized UTF-8, which fails like a challenge of the wrong length). endpoint
// defaults to the build's device agent endpoint.
[[nodiscard]] tl::expected<RuntimeAssertion, command_error> runtime_assertion(
    std::optional<std::string_view> page_address, std::string_view challenge, std::string_view endpoint);
[[nodiscard]] tl::expected<RuntimeAssertion, command_error> runtime_assertion(
    std::optional<std::string_view> page_address, std::string_view challenge);

// What the page receives: the record as one compact JSON object with the eight members in
// declaration order, or a failure's sentence as one JSON string.
[[nodiscard]] std::string to_page_json(const RuntimeAssertion& record);
[[nodiscard]] std::string to_page_json(command_error e);

}  // namespace varn::agent_runtime
