#include "bridge_protocol.hpp"

#include <string>

namespace varn::gtk::bridge {
namespace {

constexpr const char* k_init_type = "(ssuuu)";
constexpr const char* k_call_type = "(sssst)";
constexpr const char* k_gone_type = "(st)";
constexpr const char* k_reply_type = "(bs)";

// GVariant strings end at their first NUL and must be UTF-8; text that is neither is carried as
// its valid prefix, never as bytes that GLib would refuse.
std::string as_gvariant_text(std::string_view text) {
    const char* end = nullptr;
    g_utf8_validate_len(text.data(), text.size(), &end);
    return std::string(text.data(), static_cast<std::size_t>(end - text.data()));
}

bool is_of_type(GVariant* variant, const char* type) noexcept {
    return variant && g_variant_is_of_type(variant, G_VARIANT_TYPE(type));
}

std::string_view child_text(GVariant* variant, gsize index) noexcept {
    GVariant* child = g_variant_get_child_value(variant, index);
    gsize length = 0;
    const char* text = g_variant_get_string(child, &length);
    // The child shares the parent's serialised data, which outlives this reference.
    g_variant_unref(child);
    return {text, length};
}

}  // namespace

GVariant* encode(const extension_init& message) {
    return g_variant_new(k_init_type, as_gvariant_text(message.key).c_str(),
                         as_gvariant_text(message.user_agent).c_str(), message.limits.name, message.limits.args,
                         message.limits.in_flight);
}

GVariant* encode(const invoke_call& message) {
    return g_variant_new(k_call_type, as_gvariant_text(message.key).c_str(),
                         as_gvariant_text(message.frame_address).c_str(),
                         as_gvariant_text(message.command_json).c_str(), as_gvariant_text(message.args_json).c_str(),
                         static_cast<guint64>(message.document));
}

GVariant* encode(const invoke_reply& message) {
    return g_variant_new(k_reply_type, message.resolved ? TRUE : FALSE, as_gvariant_text(message.json).c_str());
}

GVariant* encode(const document_gone& message) {
    return g_variant_new(k_gone_type, as_gvariant_text(message.key).c_str(), static_cast<guint64>(message.document));
}

std::optional<extension_init> decode_init(GVariant* variant) noexcept {
    if (!is_of_type(variant, k_init_type)) return std::nullopt;
    call_limits limits;
    g_variant_get_child(variant, 2, "u", &limits.name);
    g_variant_get_child(variant, 3, "u", &limits.args);
    g_variant_get_child(variant, 4, "u", &limits.in_flight);
    return extension_init{child_text(variant, 0), child_text(variant, 1), limits};
}

std::optional<invoke_call> decode_call(GVariant* variant) noexcept {
    if (!is_of_type(variant, k_call_type)) return std::nullopt;
    guint64 document = 0;
    g_variant_get_child(variant, 4, "t", &document);
    return invoke_call{child_text(variant, 0), child_text(variant, 1), child_text(variant, 2), child_text(variant, 3),
                       document};
}

std::optional<document_gone> decode_gone(GVariant* variant) noexcept {
    if (!is_of_type(variant, k_gone_type)) return std::nullopt;
    guint64 document = 0;
    g_variant_get_child(variant, 1, "t", &document);
    return document_gone{child_text(variant, 0), document};
}

std::optional<invoke_reply> decode_reply(GVariant* variant) noexcept {
    if (!is_of_type(variant, k_reply_type)) return std::nullopt;
    GVariant* flag = g_variant_get_child_value(variant, 0);
    const bool resolved = g_variant_get_boolean(flag) != FALSE;
    g_variant_unref(flag);
    return invoke_reply{resolved, child_text(variant, 1)};
}

}  // namespace varn::gtk::bridge
