#include "page_call.hpp"

#include <cstdint>
#include <vector>

namespace varn::shell {
namespace {

using json = nlohmann::json;

int hex_digit(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of the escape \uXXXX that starts at text[at], or -1 when there is none there.
long escaped_unit(std::string_view text, std::size_t at) noexcept {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
    long unit = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
        const int digit = hex_digit(text[i]);
        if (digit < 0) return -1;
        unit = unit * 16 + digit;
    }
    return unit;
}

constexpr bool is_high_surrogate(long unit) noexcept { return unit >= 0xD800 && unit <= 0xDBFF; }
constexpr bool is_low_surrogate(long unit) noexcept { return unit >= 0xDC00 && unit <= 0xDFFF; }

// UTF-8, generalized to surrogates: a lone surrogate takes the three bytes its code point would.
void append_code_point(std::string& out, std::uint32_t code_point) {
    if (code_point < 0x80) {
        out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
        out += static_cast<char>(0xC0 | (code_point >> 6));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        out += static_cast<char>(0xE0 | (code_point >> 12));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code_point >> 18));
        out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
}

// A string token of a JSON text: from its opening to one past its closing quotation mark.
struct string_token {
    std::size_t begin = 0;
    std::size_t end = 0;
    bool lone_surrogate = false;
};

// The text's string tokens in order. Outside a string only a quotation mark matters here; the
// parser judges everything else. A string that is not closed ends the walk (the parser refuses
// the text anyway).
std::vector<string_token> string_tokens(std::string_view text) {
    std::vector<string_token> tokens;
    std::size_t at = 0;
    while ((at = text.find('"', at)) != std::string_view::npos) {
        string_token token{at, 0, false};
        std::size_t i = at + 1;
        while (i < text.size() && text[i] != '"') {
            if (text[i] != '\\') {
                ++i;
                continue;
            }
            const long unit = escaped_unit(text, i);
            if (unit < 0) {
                i += 2;  // any other escape is two characters
            } else if (is_high_surrogate(unit) && is_low_surrogate(escaped_unit(text, i + 6))) {
                i += 12;
            } else {
                token.lone_surrogate = token.lone_surrogate || is_high_surrogate(unit) || is_low_surrogate(unit);
                i += 6;
            }
        }
        if (i >= text.size()) break;
        token.end = i + 1;
        tokens.push_back(token);
        at = token.end;
    }
    return tokens;
}

// The value of a string token that the parser has accepted (apart from its lone surrogates).
std::string decode_string_token(std::string_view token) {
    std::string out;
    const std::string_view body = token.substr(1, token.size() - 2);
    for (std::size_t i = 0; i < body.size();) {
        if (body[i] != '\\') {
            out += body[i++];
            continue;
        }
        const long unit = escaped_unit(body, i);
        if (unit < 0) {
            const char escaped = i + 1 < body.size() ? body[i + 1] : '\\';
            switch (escaped) {
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                default: out += escaped; break;  // '"', '\\' and '/'
            }
            i += 2;
            continue;
        }
        const long low = escaped_unit(body, i + 6);
        if (is_high_surrogate(unit) && is_low_surrogate(low)) {
            append_code_point(out, static_cast<std::uint32_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)));
            i += 12;
        } else {
            append_code_point(out, static_cast<std::uint32_t>(unit));
            i += 6;
        }
    }
    return out;
}

// The text with each lone surrogate escape of the given tokens written as U+FFFD, which the
// parser accepts.
std::string without_lone_surrogates(std::string_view text, const std::vector<string_token>& tokens) {
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    for (const auto& token : tokens) {
        if (!token.lone_surrogate) continue;
        for (std::size_t i = token.begin + 1; i + 1 < token.end;) {
            if (text[i] != '\\') {
                ++i;
                continue;
            }
            const long unit = escaped_unit(text, i);
            if (unit < 0) {
                i += 2;
            } else if (is_high_surrogate(unit) && is_low_surrogate(escaped_unit(text, i + 6))) {
                i += 12;
            } else if (is_high_surrogate(unit) || is_low_surrogate(unit)) {
                out.append(text.substr(copied, i - copied)).append("\\ufffd");
                i += 6;
                copied = i;
            } else {
                i += 6;
            }
        }
    }
    out.append(text.substr(copied));
    return out;
}

}  // namespace

std::optional<std::string> read_command_name(std::string_view name_json) {
    if (name_json.size() > k_max_command_name_json) return std::nullopt;
    // The parser refuses a lone surrogate escape and bytes that are not UTF-8.
    json name = json::parse(name_json, nullptr, false);
    if (name.is_discarded() || !name.is_string()) return std::nullopt;
    return std::move(name.get_ref<std::string&>());
}

nlohmann::json parse_page_arguments(std::string_view args_json) {
    const auto tokens = string_tokens(args_json);
    std::vector<bool> ill_formed;
    ill_formed.reserve(tokens.size());
    bool any = false;
    for (const auto& token : tokens) {
        ill_formed.push_back(token.lone_surrogate);
        any = any || token.lone_surrogate;
    }
    if (!any) return json::parse(args_json, nullptr, false);

    // The parser reports keys and string values in the order of their tokens; each value whose
    // token held a lone surrogate is replaced by its generalized UTF-8. (A key keeps U+FFFD: no
    // command looks for such a key.)
    std::size_t next = 0;
    const auto restore = [&](int, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::key) {
            ++next;
        } else if (event == json::parse_event_t::value && parsed.is_string()) {
            if (next < tokens.size() && ill_formed[next]) {
                const auto& token = tokens[next];
                parsed = decode_string_token(args_json.substr(token.begin, token.end - token.begin));
            }
            ++next;
        }
        return true;
    };
    return json::parse(without_lone_surrogates(args_json, tokens), restore, false);
}

}  // namespace varn::shell
