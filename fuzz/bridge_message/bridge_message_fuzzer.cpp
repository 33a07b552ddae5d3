// Fuzzes the messages between the web process extension and the UI process on Linux. A web
// process runs the pages' code, so the UI process treats what it sends as untrusted. The first
// byte picks what the rest is:
//   0-3  the serialized data of a message of one kind (start-up data, call, reply, document
//        gone), as GLib hands it over from another process: every decoder reads it, only the
//        decoder of its kind accepts it, and what that decoder reads encodes to a message that
//        decodes to the same; a call is then read as the UI process reads one (its name, the
//        argument limit and the arguments);
//   4-7  texts to encode as a message of one kind (NUL-separated): the message decodes to the
//        longest valid UTF-8 prefix of each text, up to its first NUL, as the encoding promises.
#include <glib.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge_protocol.hpp"
#include "gobject_ptr.hpp"
#include "page_call.hpp"

namespace {

namespace bridge = varn::gtk::bridge;

void require(bool condition) {
    if (!condition) __builtin_trap();
}

// One reference to a new variant: the floating reference an encoder returns, made ours.
varn::gtk::gvariant_ptr sink(GVariant* floating) { return varn::gtk::gvariant_ptr(g_variant_ref_sink(floating)); }

// The message kinds' types, as the encoders make them.
std::string type_of(GVariant* floating) {
    const auto sample = sink(floating);
    return g_variant_get_type_string(sample.get());
}

const std::array<std::string, 4> k_types = {
    type_of(bridge::encode(bridge::extension_init{})),
    type_of(bridge::encode(bridge::invoke_call{})),
    type_of(bridge::encode(bridge::invoke_reply{})),
    type_of(bridge::encode(bridge::document_gone{})),
};

// What the encoding keeps of a text: its valid UTF-8 prefix, up to the first NUL.
std::string_view kept(std::string_view text) {
    const char* end = nullptr;
    g_utf8_validate_len(text.data(), text.size(), &end);
    return text.substr(0, static_cast<std::size_t>(end - text.data()));
}

bool valid_text(std::string_view text) { return kept(text).size() == text.size(); }

// The UI process's reading of a call (gtk_window.cpp): the name, then the limit, then the
// arguments.
void read_call_as_ui(const bridge::invoke_call& call) {
    const auto name = varn::shell::read_command_name(call.command_json);
    // The limit on a name applies after it is read; what is read is never longer than its JSON
    // text without the quotes.
    if (name) require(call.command_json.size() >= 2 && name->size() <= call.command_json.size() - 2);
    if (name && varn::shell::within_args_limit(call.args_json)) (void)varn::shell::parse_page_arguments(call.args_json);
}

void decode_each(GVariant* variant, std::size_t kind) {
    const auto init = bridge::decode_init(variant);
    const auto call = bridge::decode_call(variant);
    const auto reply = bridge::decode_reply(variant);
    const auto gone = bridge::decode_gone(variant);
    require(init.has_value() == (kind == 0) && call.has_value() == (kind == 1) && reply.has_value() == (kind == 2) &&
            gone.has_value() == (kind == 3));
    if (init) {
        require(valid_text(init->key) && valid_text(init->user_agent));
        const auto again = sink(bridge::encode(*init));
        const auto back = bridge::decode_init(again.get());
        require(back && back->key == init->key && back->user_agent == init->user_agent &&
                back->limits.name == init->limits.name && back->limits.args == init->limits.args &&
                back->limits.in_flight == init->limits.in_flight);
    }
    if (call) {
        require(valid_text(call->key) && valid_text(call->frame_address) && valid_text(call->command_json) &&
                valid_text(call->args_json));
        const auto again = sink(bridge::encode(*call));
        const auto back = bridge::decode_call(again.get());
        require(back && back->key == call->key && back->frame_address == call->frame_address &&
                back->command_json == call->command_json && back->args_json == call->args_json &&
                back->document == call->document);
        read_call_as_ui(*call);
    }
    if (reply) {
        require(valid_text(reply->json));
        const auto again = sink(bridge::encode(*reply));
        const auto back = bridge::decode_reply(again.get());
        require(back && back->resolved == reply->resolved && back->json == reply->json);
    }
    if (gone) {
        require(valid_text(gone->key));
        const auto again = sink(bridge::encode(*gone));
        const auto back = bridge::decode_gone(again.get());
        require(back && back->key == gone->key && back->document == gone->document);
    }
}

// The fields of an encoded message: NUL-separated texts, the last one's bytes also give numbers.
void encode_texts(std::string_view rest, std::size_t kind) {
    std::vector<std::string_view> texts;
    for (std::size_t at = 0; texts.size() < 4;) {
        const std::size_t end = rest.find('\0', at);
        texts.push_back(rest.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    texts.resize(4);
    std::uint64_t number = 0;
    for (const char c : texts[3]) number = number * 131 + static_cast<unsigned char>(c);
    const auto limit = static_cast<std::uint32_t>(number);

    switch (kind) {
        case 0: {
            const auto message = sink(bridge::encode(bridge::extension_init{texts[0], texts[1], {limit, ~limit, 7}}));
            const auto back = bridge::decode_init(message.get());
            require(back && back->key == kept(texts[0]) && back->user_agent == kept(texts[1]) &&
                    back->limits.name == limit && back->limits.args == ~limit && back->limits.in_flight == 7);
            break;
        }
        case 1: {
            const auto message =
                sink(bridge::encode(bridge::invoke_call{texts[0], texts[1], texts[2], texts[3], number}));
            const auto back = bridge::decode_call(message.get());
            require(back && back->key == kept(texts[0]) && back->frame_address == kept(texts[1]) &&
                    back->command_json == kept(texts[2]) && back->args_json == kept(texts[3]) &&
                    back->document == number);
            read_call_as_ui(*back);
            break;
        }
        case 2: {
            const auto message = sink(bridge::encode(bridge::invoke_reply{(number & 1) != 0, texts[0]}));
            const auto back = bridge::decode_reply(message.get());
            require(back && back->resolved == ((number & 1) != 0) && back->json == kept(texts[0]));
            break;
        }
        default: {
            const auto message = sink(bridge::encode(bridge::document_gone{texts[0], number}));
            const auto back = bridge::decode_gone(message.get());
            require(back && back->key == kept(texts[0]) && back->document == number);
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t kind = data[0] % 4;
    if (data[0] % 8 < 4) {
        // As another process's message arrives: its bytes, not trusted to be in normal form.
        GBytes* bytes = g_bytes_new(data + 1, size - 1);
        const auto message = sink(g_variant_new_from_bytes(G_VARIANT_TYPE(k_types[kind].c_str()), bytes, FALSE));
        g_bytes_unref(bytes);
        decode_each(message.get(), kind);
    } else {
        encode_texts(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1), kind);
    }
    return 0;
}
