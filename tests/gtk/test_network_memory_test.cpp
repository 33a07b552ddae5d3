// The test network's toolkit callbacks take the safe answer when memory runs out, instead of
// ending the process: an allocation that fails inside the certificate check trusts nothing. Every
// C++ allocation of this program fails while a test holds a failing_allocations.
#include <gtest/gtest.h>

#include <webkit/webkit.h>

#include <cstdlib>
#include <new>

#include "gobject_ptr.hpp"
#include "test_network.hpp"
#include "test_network_config.hpp"

namespace {

bool g_allocations_fail = false;

}  // namespace

void* operator new(std::size_t size) {
    if (g_allocations_fail) throw std::bad_alloc();
    if (void* memory = std::malloc(size ? size : 1)) return memory;
    throw std::bad_alloc();
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }

namespace varn::gtk::testnet {
namespace {

class failing_allocations {
public:
    failing_allocations() noexcept { g_allocations_fail = true; }
    ~failing_allocations() { g_allocations_fail = false; }
    failing_allocations(const failing_allocations&) = delete;
    failing_allocations& operator=(const failing_allocations&) = delete;
};

TEST(test_network_memory, a_certificate_check_without_memory_trusts_nothing) {
    // The test authority's own certificate, which verifies for none of the hosts: without
    // memory the check never gets that far.
    gerror_ptr error;
    gobj<GTlsCertificate> certificate(
        g_tls_certificate_new_from_pem(k_ca_pem.data(), static_cast<gssize>(k_ca_pem.size()), gerror_out(error)));
    ASSERT_TRUE(certificate) << (error ? error->message : "");
    bool trusted = true;
    {
        const failing_allocations failing;
        trusted = trust_test_certificate(nullptr, nullptr, "https://qelo-dev.varn.example/app/page", certificate.get());
    }
    EXPECT_FALSE(trusted);
}

}  // namespace
}  // namespace varn::gtk::testnet
