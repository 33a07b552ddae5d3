// A scripted device agent for the tests, the benchmark and the agent-check tool's test.
//
//   varn-test-agent ENDPOINT BEHAVIOUR [LOG_DIR]
//
// Listens at ENDPOINT (a Unix domain socket path; on Windows a pipe name, \\.\pipe\...), prints
// "ready" on its standard output once clients can connect, and serves connections one after the
// other, each with BEHAVIOUR (see answers() and serve() below; "pad:N" pads a valid answer with spaces to N
// bytes; "slow:MS" gives a valid answer MS milliseconds after the request; "silent" is a hung agent,
// which reads the request and never answers; "busy" takes the endpoint's one place itself, so that
// every client finds it busy). With
// LOG_DIR, the bytes of each request up to its first line feed are saved as LOG_DIR/request-N
// before anything is answered, N counting connections from 1. It runs until it is killed.
//
// The behaviours live here, once; test_agent_transport.hpp is all they know of the transport.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "test_agent_transport.hpp"

namespace {

struct request {
    std::string origin;
    std::string challenge;
};

std::string json_text(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

// The members of an answer as raw JSON text, so that a behaviour can put anything in any of them.
struct members {
    explicit members(const request& r) : origin(json_text(r.origin)), challenge(json_text(r.challenge)) {}

    std::string schema_version = "1";
    std::string device_id = "4242";
    std::string device_uuid = R"("3f0c2a9e-6b1d-4e57-9a3c-5d2e8f7b1a60")";
    std::string origin;
    std::string challenge;
    std::string timestamp = "1765790000123";
    std::string nonce = "\"nonce-\xC3\xA9/1\"";
    std::string signature = R"("c2lnbmF0dXJlLW92ZXItdGhlLWFzc2VydGlvbg==")";

    [[nodiscard]] std::vector<std::pair<std::string, std::string>> pairs() const {
        return {{"schema_version", schema_version},
                {"device_id", device_id},
                {"device_uuid", device_uuid},
                {"origin", origin},
                {"challenge", challenge},
                {"timestamp", timestamp},
                {"nonce", nonce},
                {"signature", signature}};
    }
    [[nodiscard]] std::string object() const { return object_of(pairs()); }
    [[nodiscard]] std::string array() const {
        std::string out = "[";
        for (const auto& [name, value] : pairs()) {
            out += value + ",";
        }
        out.back() = ']';
        return out;
    }
    static std::string object_of(const std::vector<std::pair<std::string, std::string>>& list) {
        std::string out = "{";
        for (const auto& [name, value] : list) {
            out += json_text(name) + ":" + value + ",";
        }
        if (list.empty()) {
            out += "}";
        } else {
            out.back() = '}';
        }
        return out;
    }
};

using answer_maker = std::function<std::string(const request&)>;

std::string with(const request& r, const std::function<void(members&)>& change) {
    members m(r);
    change(m);
    return m.object();
}

std::string upper_host(std::string origin) {
    const auto start = origin.find("://");
    for (auto i = start == std::string::npos ? 0 : start + 3; i < origin.size(); ++i) {
        origin[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(origin[i])));
    }
    return origin;
}

// Behaviours that answer with fixed bytes made from the request.
const std::map<std::string, answer_maker, std::less<>>& answers() {
    static const std::map<std::string, answer_maker, std::less<>> k_answers = {
        {"valid", [](const request& r) { return members(r).object(); }},
        {"valid_lf", [](const request& r) { return members(r).object() + "\n"; }},
        {"surrounded_ws", [](const request& r) { return " \t\r\n" + members(r).object() + "\r\n\t "; }},
        {"reordered",
         [](const request& r) {
             auto list = members(r).pairs();
             std::reverse(list.begin(), list.end());
             return members::object_of(list);
         }},
        {"extra_members",
         [](const request& r) {
             auto list = members(r).pairs();
             list.insert(list.begin(), {"error", R"("none")"});
             list.insert(list.begin() + 4, {"meta", R"({"a":[1,{"b":null}],"schema_version":7,"x":1.5})"});
             list.emplace_back("list", R"([[],{},"é",-1e5,true,false,null])");
             list.emplace_back("error", R"("repeated extras are dropped too")");
             return members::object_of(list);
         }},
        {"escaped_text",
         [](const request& r) {
             return with(r, [&](members& m) {
                 std::string origin = json_text(r.origin);
                 std::string escaped;
                 for (char c : origin) {
                     escaped += c == '/' ? std::string("\\/") : std::string(1, c);
                 }
                 m.origin = escaped;
                 m.nonce = R"("nonce-\u00e9\/1")";
             });
         }},
        {"array", [](const request& r) { return members(r).array(); }},
        {"array_lf", [](const request& r) { return members(r).array() + "\n"; }},
        {"array_7",
         [](const request& r) {
             std::string a = members(r).array();
             return a.substr(0, a.rfind(',')) + "]";
         }},
        {"array_9",
         [](const request& r) {
             std::string a = members(r).array();
             a.back() = ',';
             return a + R"("extra"])";
         }},
        {"array_swapped",
         [](const request& r) {
             members m(r);
             std::swap(m.device_id, m.device_uuid);
             return m.array();
         }},
        {"array_of_object", [](const request& r) { return "[" + members(r).object() + "]"; }},
        {"trailing_word", [](const request& r) { return members(r).object() + "ok"; }},
        {"second_object", [](const request& r) { return members(r).object() + "\n" + members(r).object(); }},
        {"bom", [](const request& r) { return "\xEF\xBB\xBF" + members(r).object(); }},
        {"refusal", [](const request&) { return std::string(R"({"error":"device not enrolled"})"); }},
        {"empty_object", [](const request&) { return std::string("{}"); }},
        {"top_string", [](const request&) { return std::string(R"("no")"); }},
        {"version_0", [](const request& r) { return with(r, [](members& m) { m.schema_version = "0"; }); }},
        {"version_2", [](const request& r) { return with(r, [](members& m) { m.schema_version = "2"; }); }},
        {"version_255", [](const request& r) { return with(r, [](members& m) { m.schema_version = "255"; }); }},
        {"version_256", [](const request& r) { return with(r, [](members& m) { m.schema_version = "256"; }); }},
        {"version_negative", [](const request& r) { return with(r, [](members& m) { m.schema_version = "-1"; }); }},
        {"version_fraction", [](const request& r) { return with(r, [](members& m) { m.schema_version = "1.0"; }); }},
        {"version_string", [](const request& r) { return with(r, [](members& m) { m.schema_version = R"("1")"; }); }},
        {"origin_slash",
         [](const request& r) { return with(r, [&](members& m) { m.origin = json_text(r.origin + "/"); }); }},
        {"origin_case",
         [](const request& r) { return with(r, [&](members& m) { m.origin = json_text(upper_host(r.origin)); }); }},
        {"challenge_changed",
         [](const request& r) {
             return with(r, [&](members& m) {
                 std::string c = r.challenge;
                 c.back() = c.back() == 'x' ? 'y' : 'x';
                 m.challenge = json_text(c);
             });
         }},
        {"challenge_truncated",
         [](const request& r) {
             return with(r,
                         [&](members& m) { m.challenge = json_text(r.challenge.substr(0, r.challenge.size() - 1)); });
         }},
        {"device_id_string", [](const request& r) { return with(r, [](members& m) { m.device_id = R"("4242")"; }); }},
        {"device_id_negative", [](const request& r) { return with(r, [](members& m) { m.device_id = "-4242"; }); }},
        {"device_id_max",
         [](const request& r) { return with(r, [](members& m) { m.device_id = "18446744073709551615"; }); }},
        {"device_id_overflow",
         [](const request& r) { return with(r, [](members& m) { m.device_id = "18446744073709551616"; }); }},
        {"timestamp_fraction", [](const request& r) { return with(r, [](members& m) { m.timestamp = "1.5"; }); }},
        {"timestamp_exponent", [](const request& r) { return with(r, [](members& m) { m.timestamp = "1e9"; }); }},
        {"timestamp_min",
         [](const request& r) { return with(r, [](members& m) { m.timestamp = "-9223372036854775808"; }); }},
        {"timestamp_overflow",
         [](const request& r) { return with(r, [](members& m) { m.timestamp = "9223372036854775808"; }); }},
        {"repeated_member",
         [](const request& r) {
             auto list = members(r).pairs();
             list.emplace_back("nonce", R"("another")");
             return members::object_of(list);
         }},
        {"repeated_same_value",
         [](const request& r) {
             auto list = members(r).pairs();
             list.push_back(list[3]);
             return members::object_of(list);
         }},
        {"missing_member",
         [](const request& r) {
             auto list = members(r).pairs();
             list.pop_back();
             return members::object_of(list);
         }},
        {"null_text", [](const request& r) { return with(r, [](members& m) { m.nonce = "null"; }); }},
        {"number_text", [](const request& r) { return with(r, [](members& m) { m.signature = "5"; }); }},
        {"object_text", [](const request& r) { return with(r, [](members& m) { m.device_uuid = "{}"; }); }},
        {"lone_surrogate", [](const request& r) { return with(r, [](members& m) { m.nonce = R"("\ud800")"; }); }},
        {"invalid_utf8", [](const request& r) { return with(r, [](members& m) { m.nonce = "\"\xFF\xFE\""; }); }},
        {"utf8_surrogate", [](const request& r) { return with(r, [](members& m) { m.nonce = "\"\xED\xA0\x80\""; }); }},
        {"truncated",
         [](const request& r) {
             std::string a = members(r).object();
             return a.substr(0, a.size() - 1);
         }},
    };
    return k_answers;
}

using varn::test_agent::connection;

// Reads up to and including the first line feed, or to the end of the stream.
std::string read_line(connection& client) {
    std::string line;
    char c = 0;
    while (client.receive({&c, 1}) == 1) {
        line.push_back(c);
        if (c == '\n') {
            break;
        }
    }
    return line;
}

void drain_until_closed(connection& client) {
    char buffer[4096];
    while (client.receive(buffer) > 0) {}
}

request parse_request(const std::string& line) {
    request r;
    const auto value = nlohmann::json::parse(line, nullptr, false);
    if (value.is_object()) {
        if (auto it = value.find("origin"); it != value.end() && it->is_string()) {
            r.origin = it->get<std::string>();
        }
        if (auto it = value.find("challenge"); it != value.end() && it->is_string()) {
            r.challenge = it->get<std::string>();
        }
    }
    if (r.challenge.empty()) {
        r.challenge = "?";
    }
    return r;
}

void save(const char* log_dir, unsigned number, const std::string& bytes) {
    if (log_dir == nullptr) {
        return;
    }
    const std::string path = std::string(log_dir) + "/request-" + std::to_string(number);
    std::ofstream(path + ".tmp", std::ios::binary) << bytes;
    std::rename((path + ".tmp").c_str(), path.c_str());
}

void serve(connection& client, std::string_view behaviour, const char* log_dir, unsigned number) {
    if (behaviour == "no_read") {
        save(log_dir, number, "");
        std::this_thread::sleep_for(std::chrono::hours(1));
        return;
    }
    const std::string line = read_line(client);
    save(log_dir, number, line);
    const request r = parse_request(line);

    if (behaviour == "close_silent") {
        return;
    }
    if (behaviour == "silent") {
        // Waits for the rest of the request, which never ends because the shell keeps its side
        // open.
        drain_until_closed(client);
        return;
    }
    if (behaviour == "endless") {
        const std::string spaces(64 * 1024, ' ');
        while (client.send_all(spaces)) {}
        return;
    }
    if (behaviour == "chunked") {
        const std::string answer = members(r).object() + "\n";
        for (std::size_t at = 0; at < answer.size(); at += 7) {
            if (!client.send_all(std::string_view(answer).substr(at, 7))) {
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return;
    }
    if (behaviour.starts_with("slow:")) {
        const auto delay = std::strtoull(std::string(behaviour.substr(5)).c_str(), nullptr, 10);
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        client.send_all(members(r).object());
        return;
    }
    if (behaviour.starts_with("pad:")) {
        const auto total = std::strtoull(std::string(behaviour.substr(4)).c_str(), nullptr, 10);
        std::string answer = members(r).object();
        if (answer.size() < total) {
            answer.append(total - answer.size(), ' ');
        }
        client.send_all(answer);
        return;
    }
    const auto& table = answers();
    if (const auto it = table.find(behaviour); it != table.end()) {
        client.send_all(it->second(r));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 4) {
        std::fprintf(stderr, "usage: varn-test-agent ENDPOINT BEHAVIOUR [LOG_DIR]\n");
        return 2;
    }
    const std::string_view endpoint = argv[1];
    const std::string_view behaviour = argv[2];
    const char* log_dir = argc == 4 ? argv[3] : nullptr;
    const bool busy = behaviour == "busy";
    const bool known = busy || behaviour == "no_read" || behaviour == "close_silent" || behaviour == "silent" ||
                       behaviour == "endless" || behaviour == "chunked" || behaviour.starts_with("pad:") ||
                       behaviour.starts_with("slow:") || answers().contains(behaviour);
    if (!known) {
        std::fprintf(stderr, "varn-test-agent: unknown behaviour %s\n", argv[2]);
        return 2;
    }
    varn::test_agent::prepare_process();
    auto listener = varn::test_agent::listener::open(endpoint, busy);
    if (!listener) {
        return 1;
    }
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    if (busy) {
        // Nobody is ever served; the test ends the agent.
        for (;;) {
            std::this_thread::sleep_for(std::chrono::hours(1));
        }
    }
    for (unsigned number = 1;; ++number) {
        auto client = listener->accept();
        if (!client) {
            return 1;
        }
        serve(*client, behaviour, log_dir, number);
    }
}
