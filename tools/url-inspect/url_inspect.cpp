// url-inspect: shows how the shell reads addresses. One URL per line on standard input, an
// optional base URL as the only argument; one compact JSON line per input on standard output with
// the URL API's members, the page-address test ("allowed") and its QELO narrowing ("qelo"), or
// {"failure":true} when the line does not parse.
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "page_policy.hpp"
#include "url.hpp"

namespace {

std::string describe(const std::optional<varn::url::url_record>& url) {
    nlohmann::ordered_json out;
    if (!url) {
        out["failure"] = true;
    } else {
        out["href"] = url->href();
        out["protocol"] = url->protocol();
        out["username"] = url->username;
        out["password"] = url->password;
        out["host"] = url->host_text();
        out["hostname"] = url->hostname();
        out["port"] = url->port_text();
        out["pathname"] = url->pathname();
        out["search"] = url->search();
        out["hash"] = url->hash();
        out["origin"] = url->origin();
        out["allowed"] = varn::is_allowed_page_address(*url);
        out["qelo"] = varn::is_qelo_page_address(*url);
    }
    // The serializations are ASCII; replacement only guards against a fault, never throws.
    return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2) {
        std::cerr << "usage: url-inspect [base-url] < urls\n";
        return 2;
    }
    std::optional<varn::url::url_record> base;
    if (argc == 2) {
        base = varn::url::parse(argv[1]);
        if (!base) {
            std::cerr << "url-inspect: the base URL does not parse\n";
            return 2;
        }
    }
    std::string line;
    while (std::getline(std::cin, line)) {
        std::cout << describe(varn::url::parse(line, base ? &*base : nullptr)) << '\n';
    }
    std::cout.flush();
    return std::cout ? 0 : 1;
}
