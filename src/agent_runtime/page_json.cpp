// What the page receives from runtime_assertion, and the one table of the command's sentences.
#include <nlohmann/json.hpp>

#include "runtime_assertion.hpp"

namespace varn::agent_runtime {

std::string_view page_text(command_error e) {
    switch (e) {
        case command_error::page_address: return "No se pudo validar el origen de QELO";
        case command_error::origin: return "El origen de QELO no está autorizado";
        case command_error::challenge_length: return "QELO recibió un desafío local no válido";
        case command_error::unavailable: return "El agente de dispositivo no está disponible";
        case command_error::prepare: return "No se pudo preparar la comprobación local";
        case command_error::write: return "No se pudo consultar el agente de dispositivo";
        case command_error::read: return "El agente de dispositivo no respondió";
        case command_error::unreadable: return "El agente no pudo confirmar este equipo";
        case command_error::unexpected: return "El agente devolvió una afirmación local inesperada";
    }
    return "El agente no pudo confirmar este equipo";
}

std::string to_page_json(const RuntimeAssertion& record) {
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    object["schema_version"] = record.schema_version;
    object["device_id"] = record.device_id;
    object["device_uuid"] = record.device_uuid;
    object["origin"] = record.origin;
    object["challenge"] = record.challenge;
    object["timestamp"] = record.timestamp;
    object["nonce"] = record.nonce;
    object["signature"] = record.signature;
    // A record read from the agent holds valid UTF-8 only; one built otherwise must still not
    // throw here, so invalid bytes become U+FFFD.
    return object.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string to_page_json(command_error e) { return nlohmann::json(std::string(page_text(e))).dump(); }

}  // namespace varn::agent_runtime
