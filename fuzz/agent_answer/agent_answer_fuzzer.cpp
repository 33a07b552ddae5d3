// Fuzzes the reader of the device agent's answer, the only parser in the program that reads
// bytes from another process. Besides crashes and sanitizer findings it checks three properties
// of every answer the reader accepts: a general JSON reader accepts it too and finds the same
// eight values; what the page receives reads back as the same record; and the echo check passes
// exactly when the schema version is 1.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent_protocol.hpp"
#include "runtime_assertion.hpp"

namespace {

using varn::agent_runtime::RuntimeAssertion;

void require(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

void same_values(const nlohmann::json& document, const RuntimeAssertion& record) {
    const auto value = [&](std::size_t index, const char* name) -> const nlohmann::json& {
        return document.is_array() ? document.at(index) : document.at(name);
    };
    require(value(0, "schema_version") == record.schema_version);
    require(value(1, "device_id") == record.device_id);
    require(value(2, "device_uuid") == record.device_uuid);
    require(value(3, "origin") == record.origin);
    require(value(4, "challenge") == record.challenge);
    require(value(5, "timestamp") == record.timestamp);
    require(value(6, "nonce") == record.nonce);
    require(value(7, "signature") == record.signature);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view answer(reinterpret_cast<const char*>(data), size);
    const auto record = varn::agent_runtime::read_answer(answer);
    if (!record) {
        require(record.error() == varn::agent_runtime::command_error::unreadable);
        return 0;
    }
    const auto document = nlohmann::json::parse(answer, nullptr, /*allow_exceptions=*/false);
    require(!document.is_discarded());
    same_values(document, *record);

    const std::string page = varn::agent_runtime::to_page_json(*record);
    const auto again = varn::agent_runtime::read_answer(page);
    require(again.has_value() && *again == *record);

    const auto checked = varn::agent_runtime::check_answer(*record, record->origin, record->challenge);
    require(checked.has_value() == (record->schema_version == 1));
    return 0;
}
