/*
 * Builds the options object from which the webview learns about the program's own URL scheme.
 * make_environment_options creates one scheme registration, sets its flags and hands it to the
 * options object, which keeps a reference for its lifetime. The webview then reads everything back
 * through COM getters: strings and arrays come out as CoTaskMemAlloc copies, registrations as
 * added references. Nothing here may throw across the COM boundary, so failures become HRESULTs or
 * an empty pointer.
 */
#include "environment_options.hpp"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "shell.hpp"

namespace varn::win32 {
namespace {

// A copy of the text that the caller frees with CoTaskMemFree, as the webview's interfaces hand
// out every string.
HRESULT co_task_copy(std::wstring_view text, LPWSTR* out) noexcept {
    // The extra element holds the terminating NUL: a text of 3 characters takes 4 wchar_t. An
    // empty text still yields an allocated, empty string, not null.
    if (out == nullptr) return E_POINTER;
    *out = static_cast<LPWSTR>(CoTaskMemAlloc((text.size() + 1) * sizeof(wchar_t)));
    if (*out == nullptr) return E_OUTOFMEMORY;
    std::memcpy(*out, text.data(), text.size() * sizeof(wchar_t));
    (*out)[text.size()] = L'\0';
    return S_OK;
}

// Setter half of the string properties. Null is stored as the empty string, and an exception from
// the assignment is turned into an HRESULT because the COM methods calling this are noexcept.
HRESULT store(LPCWSTR value, std::wstring& field) noexcept {
    try {
        field = value != nullptr ? value : L"";
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

// Describes one custom scheme. The name is fixed at construction; both flags start as FALSE and
// are set through the interface's own setters.
class scheme_registration final : public com_object<ICoreWebView2CustomSchemeRegistration> {
public:
    explicit scheme_registration(std::wstring name) : m_name(std::move(name)) {}

    HRESULT STDMETHODCALLTYPE get_SchemeName(LPWSTR* name) noexcept override { return co_task_copy(m_name, name); }
    HRESULT STDMETHODCALLTYPE get_TreatAsSecure(BOOL* value) noexcept override {
        if (value == nullptr) return E_POINTER;
        *value = m_secure;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_TreatAsSecure(BOOL value) noexcept override {
        m_secure = value;
        return S_OK;
    }
    // No other origin may fetch from the scheme: the list stays empty.
    HRESULT STDMETHODCALLTYPE GetAllowedOrigins(UINT32* count, LPWSTR** origins) noexcept override {
        if (count == nullptr || origins == nullptr) return E_POINTER;
        *count = 0;
        *origins = nullptr;
        return S_OK;
    }
    // Refusing the call keeps the list that GetAllowedOrigins reports empty.
    HRESULT STDMETHODCALLTYPE SetAllowedOrigins(UINT32, LPCWSTR*) noexcept override { return E_NOTIMPL; }
    HRESULT STDMETHODCALLTYPE get_HasAuthorityComponent(BOOL* value) noexcept override {
        if (value == nullptr) return E_POINTER;
        *value = m_authority;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_HasAuthorityComponent(BOOL value) noexcept override {
        m_authority = value;
        return S_OK;
    }

private:
    std::wstring m_name;
    BOOL m_secure = FALSE;
    BOOL m_authority = FALSE;
};

// ICoreWebView2EnvironmentOptions comes first, so QueryInterface also answers for IUnknown with
// it. The scheme list belongs to ICoreWebView2EnvironmentOptions4, which must stay in the base
// list for QueryInterface to find it.
class environment_options final : public com_object<ICoreWebView2EnvironmentOptions, ICoreWebView2EnvironmentOptions4> {
public:
    explicit environment_options(com_ptr<ICoreWebView2CustomSchemeRegistration> local_scheme)
        : m_schemes{std::move(local_scheme)} {}

    HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) noexcept override {
        return co_task_copy(m_arguments, value);
    }
    HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) noexcept override {
        return store(value, m_arguments);
    }
    HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) noexcept override { return co_task_copy(m_language, value); }
    HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) noexcept override { return store(value, m_language); }
    HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) noexcept override {
        return co_task_copy(m_target, value);
    }
    HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR value) noexcept override {
        return store(value, m_target);
    }
    HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* value) noexcept override {
        if (value == nullptr) return E_POINTER;
        *value = m_single_sign_on;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL value) noexcept override {
        m_single_sign_on = value;
        return S_OK;
    }

    // The caller gets an array it frees with CoTaskMemFree and a reference to each registration.
    HRESULT STDMETHODCALLTYPE GetCustomSchemeRegistrations(
        UINT32* count, ICoreWebView2CustomSchemeRegistration*** registrations) noexcept override {
        if (count == nullptr || registrations == nullptr) return E_POINTER;
        *count = 0;
        *registrations = static_cast<ICoreWebView2CustomSchemeRegistration**>(
            CoTaskMemAlloc(m_schemes.size() * sizeof(ICoreWebView2CustomSchemeRegistration*)));
        // The count is already 0 here and no reference has been taken, so a failed call leaves the
        // caller nothing to release.
        if (*registrations == nullptr) return E_OUTOFMEMORY;
        for (const auto& scheme : m_schemes) {
            // This reference passes to the caller; the one in m_schemes stays with this object.
            scheme->AddRef();
            (*registrations)[(*count)++] = scheme.get();
        }
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE SetCustomSchemeRegistrations(UINT32,
                                                           ICoreWebView2CustomSchemeRegistration**) noexcept override {
        // The registrations are fixed by the constructor and cannot be replaced afterwards.
        return E_NOTIMPL;
    }

private:
    std::wstring m_arguments;
    std::wstring m_language;
    // Starts with the version set by the build; put_TargetCompatibleBrowserVersion overwrites it,
    // and a null argument empties it.
    std::wstring m_target = VARN_WEBVIEW2_TARGET_VERSION;
    BOOL m_single_sign_on = FALSE;
    std::vector<com_ptr<ICoreWebView2CustomSchemeRegistration>> m_schemes;
};

}  // namespace

com_ptr<ICoreWebView2EnvironmentOptions> make_environment_options() noexcept {
    try {
        const std::wstring scheme(shell::k_local_scheme.begin(), shell::k_local_scheme.end());
        auto local = make_com<scheme_registration>(scheme);
        if (!local) return nullptr;
        // Both flags are set before the registration is handed over, so the options object never
        // holds it half configured.
        local->put_TreatAsSecure(TRUE);
        local->put_HasAuthorityComponent(TRUE);
        // The explicit com_ptr takes a second reference beside the one in local. When local goes
        // out of scope, the registration lives on through the reference in m_schemes alone.
        auto options = make_com<environment_options>(com_ptr<ICoreWebView2CustomSchemeRegistration>(local.get()));
        // Takes its own reference before options drops the first one, leaving a count of 1 for the
        // caller. If the allocation failed, get() is null and the result is an empty pointer.
        return com_ptr<ICoreWebView2EnvironmentOptions>(options.get());
    } catch (...) {
        return nullptr;
    }
}

}  // namespace varn::win32
