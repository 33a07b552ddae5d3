/*
 * Stateless yes-or-no tests on text, where the download test first requires the window's page to
 * pass the grants and then puts the file's origin to the same grants.
 */
#include "download_rule.hpp"

#include "permissions.hpp"
#include "url.hpp"

namespace varn::shell {

bool is_attachment(std::string_view content_disposition) noexcept {
    constexpr std::string_view whitespace = " \t";
    const auto start = content_disposition.find_first_not_of(whitespace);
    if (start == std::string_view::npos) return false;
    std::string_view type = content_disposition.substr(start);
    // Without a parameter find_first_of gives npos and the whole rest is kept; " Attachment;
    // filename=a" leaves "Attachment".
    type = type.substr(0, type.find_first_of("; \t"));
    constexpr std::string_view attachment = "attachment";
    // Equal lengths keep attachment[i] in range below and stop longer words: "attachments" has 11
    // characters against 10.
    if (type.size() != attachment.size()) return false;
    for (std::size_t i = 0; i < type.size(); ++i) {
        const char c = type[i] >= 'A' && type[i] <= 'Z' ? static_cast<char>(type[i] - 'A' + 'a') : type[i];
        if (c != attachment[i]) return false;
    }
    return true;
}

bool shows_trusted_page(std::string_view window_label, const std::optional<std::string>& shown_address,
                        std::span<const config::grant> grants) {
    return shown_address && is_granted_page(window_label, *shown_address, grants);
}

bool allows_download(std::string_view window_label, const std::optional<std::string>& shown_address,
                     std::string_view file_address, std::span<const config::grant> grants) {
    if (!shows_trusted_page(window_label, shown_address, grants)) return false;
    auto file = url::parse(file_address);
    // A blob's origin is that of the address in its path (URL Standard).
    if (file && file->scheme == "blob") {
        if (!file->opaque_path || file->path.empty()) return false;
        file = url::parse(file->path.front());
    }
    return file && is_granted_page(window_label, file->origin() + "/", grants);
}

}  // namespace varn::shell
