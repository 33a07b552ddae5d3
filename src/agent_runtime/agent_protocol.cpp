#include "agent_protocol.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

namespace varn::agent_runtime {
namespace {

// The record's fields in declaration order, which is also the order of the array form.
enum class field : std::uint8_t {
    schema_version,
    device_id,
    device_uuid,
    origin,
    challenge,
    timestamp,
    nonce,
    signature,
};
constexpr std::size_t k_field_count = 8;
constexpr std::array<std::string_view, k_field_count> k_field_names = {
    "schema_version", "device_id", "device_uuid", "origin", "challenge", "timestamp", "nonce", "signature",
};
constexpr std::uint8_t k_all_fields = 0xFF;

std::optional<field> field_named(std::string_view name) {
    for (std::size_t i = 0; i < k_field_count; ++i) {
        if (k_field_names[i] == name) {
            return static_cast<field>(i);
        }
    }
    return std::nullopt;
}

std::uint8_t bit(field f) { return static_cast<std::uint8_t>(1U << static_cast<unsigned>(f)); }

// Receives nlohmann-json's SAX events for the answer and fills a RuntimeAssertion, refusing
// (returning false, which stops the parser) at the first event that breaks a reading rule.
// Working on events rather than on a parsed DOM is what lets it see a repeated member, which a
// DOM would silently collapse, and the kind of each number as written: the lexer reports a
// number with a fraction or an exponent as a float, an integer beyond 64 bits as a float too.
// Invalid UTF-8 and lone surrogate escapes are already refused by the lexer.
class answer_reader {
public:
    using json = nlohmann::json;

    bool null() { return scalar_value(); }
    bool boolean(bool /*value*/) { return scalar_value(); }
    bool number_float(json::number_float_t /*value*/, const json::string_t& /*text*/) { return scalar_value(); }
    bool binary(json::binary_t& /*value*/) { return scalar_value(); }

    bool number_unsigned(json::number_unsigned_t value) {
        const auto target = scalar_target();
        if (!target) {
            return m_result;
        }
        switch (*target) {
            case field::schema_version:
                if (value > std::numeric_limits<std::uint8_t>::max()) {
                    return false;
                }
                m_record.schema_version = static_cast<std::uint8_t>(value);
                return true;
            case field::device_id: m_record.device_id = value; return true;
            case field::timestamp:
                if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                    return false;
                }
                m_record.timestamp = static_cast<std::int64_t>(value);
                return true;
            default: return false;
        }
    }

    // The lexer hands every integer written with a minus sign here, "-0" included (as 0, which
    // is not negative and so is accepted everywhere).
    bool number_integer(json::number_integer_t value) {
        const auto target = scalar_target();
        if (!target) {
            return m_result;
        }
        switch (*target) {
            case field::schema_version:
            case field::device_id:
                if (value != 0) {
                    return false;
                }
                if (*target == field::schema_version) {
                    m_record.schema_version = 0;
                } else {
                    m_record.device_id = 0;
                }
                return true;
            case field::timestamp: m_record.timestamp = value; return true;
            default: return false;
        }
    }

    bool string(json::string_t& value) {
        const auto target = scalar_target();
        if (!target) {
            return m_result;
        }
        switch (*target) {
            case field::device_uuid: m_record.device_uuid = std::move(value); return true;
            case field::origin: m_record.origin = std::move(value); return true;
            case field::challenge: m_record.challenge = std::move(value); return true;
            case field::nonce: m_record.nonce = std::move(value); return true;
            case field::signature: m_record.signature = std::move(value); return true;
            default: return false;
        }
    }

    bool start_object(std::size_t /*elements*/) { return open_container(shape::object); }
    bool start_array(std::size_t /*elements*/) { return open_container(shape::array); }
    bool end_object() { return close_container(); }
    bool end_array() { return close_container(); }

    bool key(json::string_t& name) {
        if (m_depth != 1) {
            return true;  // a key inside an extra member's value
        }
        const auto f = field_named(name);
        if (!f) {
            m_pending = std::nullopt;  // an extra member: its value is dropped
            return true;
        }
        if ((m_seen & bit(*f)) != 0) {
            return false;  // a repeated member
        }
        m_seen = static_cast<std::uint8_t>(m_seen | bit(*f));
        m_pending = f;
        return true;
    }

    bool parse_error(std::size_t /*position*/, const std::string& /*token*/,
                     const nlohmann::detail::exception& /*error*/) {
        return false;
    }

    [[nodiscard]] bool complete() const { return m_complete; }
    [[nodiscard]] RuntimeAssertion take() { return std::move(m_record); }

private:
    enum class shape : std::uint8_t { none, object, array };

    // Where a scalar at the current position goes: a field, or nowhere (nullopt) with m_result
    // telling whether that is allowed (an extra member's value) or not.
    std::optional<field> scalar_target() {
        m_result = false;
        if (m_depth == 0) {
            return std::nullopt;  // the answer itself must be an object or an array
        }
        if (m_depth > 1) {
            m_result = true;  // inside an extra member's value
            return std::nullopt;
        }
        if (m_shape == shape::array) {
            if (m_next >= k_field_count) {
                return std::nullopt;  // a ninth value
            }
            return static_cast<field>(m_next++);
        }
        if (!m_pending) {
            m_result = true;  // an extra member's value
            return std::nullopt;
        }
        return std::exchange(m_pending, std::nullopt);
    }

    // null, booleans, floats and binaries are never a field's value.
    bool scalar_value() {
        scalar_target();
        return m_result;
    }

    bool open_container(shape kind) {
        if (m_depth == 0) {
            m_shape = kind;
            m_depth = 1;
            return true;
        }
        // A field's value is never a container; only an extra member's may be.
        if (m_depth == 1 && (m_shape == shape::array || m_pending)) {
            return false;
        }
        ++m_depth;
        return true;
    }

    bool close_container() {
        if (m_depth > 1) {
            --m_depth;
            return true;
        }
        m_depth = 0;
        m_complete = m_shape == shape::object ? m_seen == k_all_fields : m_next == k_field_count;
        return m_complete;
    }

    RuntimeAssertion m_record;
    shape m_shape = shape::none;
    std::size_t m_depth = 0;
    std::uint8_t m_seen = 0;         // object form: members seen so far, one bit per field
    std::size_t m_next = 0;          // array form: index of the next value
    std::optional<field> m_pending;  // object form: the field whose value comes next
    bool m_result = false;
    bool m_complete = false;
};

}  // namespace

tl::expected<std::string, command_error> make_request_line(std::string_view origin, std::string_view challenge) {
    // An ordered object keeps the members in the order they are set; they are also in ascending
    // order of their keys, as the agent expects.
    nlohmann::ordered_json request = nlohmann::ordered_json::object();
    request["challenge"] = std::string(challenge);
    request["origin"] = std::string(origin);
    request["schema_version"] = 1;
    std::string line;
    try {
        // Compact; control characters, quotation marks and backslashes escaped and nothing else
        // (ensure_ascii off), and text that is not UTF-8 refused rather than altered.
        line = request.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
    } catch (const nlohmann::ordered_json::type_error&) {
        return tl::unexpected(command_error::prepare);
    }
    line.push_back('\n');
    return line;
}

tl::expected<RuntimeAssertion, command_error> read_answer(std::string_view answer) {
    // Two bytes the lexer would let through where the rules do not: it skips a leading byte
    // order mark, and it takes a NUL byte for the end of the input, so that anything after one
    // would go unseen. A NUL byte has no place anywhere in JSON text (inside a string it must be
    // escaped), and only white space may surround the value.
    if (answer.starts_with("\xEF\xBB\xBF") || answer.find('\0') != std::string_view::npos) {
        return tl::unexpected(command_error::unreadable);
    }
    answer_reader reader;
    // strict: after the value only white space may follow, up to the end of the answer.
    const bool parsed =
        nlohmann::json::sax_parse(answer.begin(), answer.end(), &reader, nlohmann::json::input_format_t::json,
                                  /*strict=*/true, /*ignore_comments=*/false);
    if (!parsed || !reader.complete()) {
        return tl::unexpected(command_error::unreadable);
    }
    return reader.take();
}

tl::expected<RuntimeAssertion, command_error> check_answer(RuntimeAssertion record, std::string_view origin,
                                                           std::string_view challenge) {
    if (record.schema_version != 1 || record.origin != origin || record.challenge != challenge) {
        return tl::unexpected(command_error::unexpected);
    }
    return record;
}

}  // namespace varn::agent_runtime
