// The two functions of Microsoft's WebView2Loader.dll that the Windows backend calls, as the
// stand-in runtime answers them: a version for "is a runtime installed?", and an environment
// made at once but handed to the backend later, from the calling thread's message queue, as the
// real loader does.
#include <utility>

#include <nlohmann/json.hpp>

#include "com.hpp"
#include "objects.hpp"
#include "session.hpp"

namespace {

using json = nlohmann::json;
using namespace varn::standin;

constexpr wchar_t k_version[] = L"0.0.0.0 stand-in";

json text_or_null(LPCWSTR text) { return text == nullptr ? json(nullptr) : json(narrow(text)); }

// A text property of the options: its value, freed as the caller must.
template <class Getter>
json option_text(Getter getter) {
    LPWSTR value = nullptr;
    const HRESULT result = getter(&value);
    json line = SUCCEEDED(result) ? text_or_null(value) : json("failed");
    CoTaskMemFree(value);
    return line;
}

json scheme_line(ICoreWebView2CustomSchemeRegistration* registration) {
    json line = json::object();
    line["name"] = option_text([&](LPWSTR* out) { return registration->get_SchemeName(out); });
    BOOL flag = FALSE;
    line["treat_as_secure"] = SUCCEEDED(registration->get_TreatAsSecure(&flag)) ? json(flag != FALSE) : json("failed");
    line["has_authority_component"] =
        SUCCEEDED(registration->get_HasAuthorityComponent(&flag)) ? json(flag != FALSE) : json("failed");
    UINT32 count = 0;
    LPWSTR* origins = nullptr;
    if (SUCCEEDED(registration->GetAllowedOrigins(&count, &origins))) {
        json list = json::array();
        for (UINT32 i = 0; i < count; ++i) {
            list.push_back(text_or_null(origins[i]));
            CoTaskMemFree(origins[i]);
        }
        CoTaskMemFree(origins);
        line["allowed_origins"] = std::move(list);
    } else {
        line["allowed_origins"] = "failed";
    }
    return line;
}

// What the backend's options say, read through the interfaces as the real loader reads them.
json options_line(ICoreWebView2EnvironmentOptions* options) {
    if (options == nullptr) return nullptr;
    json line = json::object();
    line["additional_browser_arguments"] =
        option_text([&](LPWSTR* out) { return options->get_AdditionalBrowserArguments(out); });
    line["language"] = option_text([&](LPWSTR* out) { return options->get_Language(out); });
    line["target_compatible_browser_version"] =
        option_text([&](LPWSTR* out) { return options->get_TargetCompatibleBrowserVersion(out); });
    ComPtr<ICoreWebView2EnvironmentOptions4> schemes;
    if (FAILED(options->QueryInterface(IID_PPV_ARGS(&schemes)))) {
        line["schemes"] = nullptr;
        return line;
    }
    UINT32 count = 0;
    ICoreWebView2CustomSchemeRegistration** registrations = nullptr;
    if (FAILED(schemes->GetCustomSchemeRegistrations(&count, &registrations))) {
        line["schemes"] = "failed";
        return line;
    }
    json list = json::array();
    for (UINT32 i = 0; i < count; ++i) {
        list.push_back(registrations[i] != nullptr ? scheme_line(registrations[i]) : json(nullptr));
        if (registrations[i] != nullptr) registrations[i]->Release();
    }
    CoTaskMemFree(registrations);
    line["schemes"] = std::move(list);
    return line;
}

}  // namespace

STDAPI GetAvailableCoreWebView2BrowserVersionString(PCWSTR browser_folder, LPWSTR* version) {
    if (version == nullptr) return E_POINTER;
    return guarded([&] {
        recorder().write({{"event", "version"}, {"browser_folder", text_or_null(browser_folder)}});
        return hand_out(k_version, version);
    });
}

STDAPI CreateCoreWebView2EnvironmentWithOptions(PCWSTR browser_folder, PCWSTR user_data_folder,
                                                ICoreWebView2EnvironmentOptions* options,
                                                ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler) {
    if (handler == nullptr) return E_POINTER;
    return guarded([&] {
        auto shared = session::open();
        if (!shared) {
            const DWORD error = GetLastError();
            return error != 0 ? HRESULT_FROM_WIN32(error) : E_FAIL;
        }
        shared->record({{"event", "environment"},
                        {"browser_folder", text_or_null(browser_folder)},
                        {"user_data_folder", text_or_null(user_data_folder)},
                        {"options", options_line(options)}});
        auto made = make_com<environment>(shared);
        ComPtr<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler> completed(handler);
        shared->complete("environment", [made, completed] { completed->Invoke(S_OK, made.Get()); });
        return S_OK;
    });
}
