// Owning pointers for GLib and GObject values.
#pragma once

#include <glib-object.h>

#include <memory>

namespace varn::gtk {

struct g_object_unref_deleter {
    void operator()(gpointer p) const noexcept { g_object_unref(p); }
};
template <class T>
using gobj = std::unique_ptr<T, g_object_unref_deleter>;

struct g_free_deleter {
    void operator()(gpointer p) const noexcept { g_free(p); }
};
using gchar_ptr = std::unique_ptr<gchar, g_free_deleter>;

struct g_error_deleter {
    void operator()(GError* e) const noexcept { g_error_free(e); }
};
using gerror_ptr = std::unique_ptr<GError, g_error_deleter>;

// Hands a call's GError** to the owner of the error it may set:
//   gerror_ptr error;
//   gobj<GTlsCertificate> certificate(g_tls_certificate_new_from_pem(pem, size, gerror_out(error)));
// The owner takes the error when the call's full expression ends (so it is read after that
// statement, not inside it); an owner that held an error already frees it then.
class gerror_out {
public:
    explicit gerror_out(gerror_ptr& owner) noexcept : m_owner(owner) {}
    ~gerror_out() { m_owner.reset(m_error); }
    gerror_out(const gerror_out&) = delete;
    gerror_out& operator=(const gerror_out&) = delete;
    operator GError**() noexcept { return &m_error; }

private:
    gerror_ptr& m_owner;
    GError* m_error = nullptr;
};

struct g_variant_deleter {
    void operator()(GVariant* v) const noexcept { g_variant_unref(v); }
};
using gvariant_ptr = std::unique_ptr<GVariant, g_variant_deleter>;

struct g_bytes_deleter {
    void operator()(GBytes* b) const noexcept { g_bytes_unref(b); }
};
using gbytes_ptr = std::unique_ptr<GBytes, g_bytes_deleter>;

}  // namespace varn::gtk
