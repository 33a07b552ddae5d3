// The messages between the Linux backend's two processes: each one read back as it was written,
// this run's key under the one name it has everywhere (the web messages of WebView2 call it
// "key" too), and a message of another shape refused.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "bridge_protocol.hpp"
#include "gobject_ptr.hpp"

namespace varn::gtk::bridge {
namespace {

constexpr std::string_view k_key = "0123456789abcdef0123456789abcdef";

gvariant_ptr owned(GVariant* floating) { return gvariant_ptr(g_variant_ref_sink(floating)); }

TEST(bridge_protocol, init_carries_the_key_and_the_limits) {
    const auto message = owned(encode(extension_init{.key = k_key, .user_agent = "", .limits = {256, 65536, 32}}));
    const auto read = decode_init(message.get());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->key, k_key);
    EXPECT_EQ(read->user_agent, "");
    EXPECT_EQ(read->limits.name, 256U);
    EXPECT_EQ(read->limits.args, 65536U);
    EXPECT_EQ(read->limits.in_flight, 32U);
}

TEST(bridge_protocol, call_carries_the_key_the_frame_and_the_document) {
    // A NUL inside the name's JSON text survives: it is a JSON escape, not a byte of the text.
    const auto message = owned(encode(invoke_call{.key = k_key,
                                                  .frame_address = "https://qelo-dev.varn.example/app",
                                                  .command_json = R"("runtime\u0000_assertion")",
                                                  .args_json = R"({"challenge":"abc"})",
                                                  .document = 7}));
    const auto read = decode_call(message.get());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->key, k_key);
    EXPECT_EQ(read->frame_address, "https://qelo-dev.varn.example/app");
    EXPECT_EQ(read->command_json, R"("runtime\u0000_assertion")");
    EXPECT_EQ(read->args_json, R"({"challenge":"abc"})");
    EXPECT_EQ(read->document, 7U);
}

TEST(bridge_protocol, gone_carries_the_key_and_the_document) {
    const auto message = owned(encode(document_gone{.key = k_key, .document = 12}));
    const auto read = decode_gone(message.get());
    ASSERT_TRUE(read);
    EXPECT_EQ(read->key, k_key);
    EXPECT_EQ(read->document, 12U);
}

TEST(bridge_protocol, reply_carries_its_outcome) {
    const auto message = owned(encode(invoke_reply{.resolved = true, .json = R"({"ok":1})"}));
    const auto read = decode_reply(message.get());
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->resolved);
    EXPECT_EQ(read->json, R"({"ok":1})");
}

TEST(bridge_protocol, a_message_of_another_shape_is_refused) {
    const auto gone = owned(encode(document_gone{.key = k_key, .document = 1}));
    EXPECT_FALSE(decode_call(gone.get()));
    EXPECT_FALSE(decode_init(gone.get()));
    EXPECT_FALSE(decode_reply(gone.get()));
    EXPECT_FALSE(decode_call(nullptr));
    const auto text = owned(g_variant_new_string(std::string(k_key).c_str()));
    EXPECT_FALSE(decode_gone(text.get()));
}

}  // namespace
}  // namespace varn::gtk::bridge
