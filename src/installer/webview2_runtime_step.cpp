// The WebView2 Runtime step of the Windows installer: a custom action of the MSI (a DLL in its
// Binary table, never installed), run deferred, as LocalSystem, near the end of an install.
//
// When the registry shows no WebView2 Runtime, it downloads Microsoft's Evergreen bootstrapper over
// HTTPS into a temporary file, runs it silently ("/silent /install") and waits for it, but only
// when the file's Authenticode signature verifies (WinVerifyTrust) and its signer is the expected
// one; otherwise the file is deleted unrun. Whatever happens, the install goes on: the step says
// in the install log what it did, and a program started without a runtime tells its user where to
// get one. It writes nothing but its temporary file, which it removes.
//
// The download address, the expected signer and the proxy are build settings
// (runtime_step_settings.hpp); the shipped installer has Microsoft's.
#include <windows.h>
// After <windows.h>, whose declarations they use.
#include <msi.h>
#include <msiquery.h>
#include <softpub.h>
#include <wincrypt.h>
#include <winhttp.h>
#include <wintrust.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "runtime_presence.hpp"
#include "runtime_step_settings.hpp"

namespace varn::installer {
namespace {

// The bootstrapper is a small program; anything much larger is not it.
constexpr std::uint64_t k_largest_download = 64ull * 1024 * 1024;
// How long each step of the download (name lookup, connection, request, each read) may take.
constexpr int k_network_timeout_ms = 30 * 1000;
// How long the bootstrapper may take before the install goes on without waiting further.
constexpr DWORD k_bootstrapper_wait_ms = 30 * 60 * 1000;

// Lines of the install log, each prefixed so that a person reading the log finds them.
class install_log {
public:
    explicit install_log(MSIHANDLE install) noexcept : m_install(install) {}
    void write(const std::wstring& text) const noexcept {
        try {
            const std::wstring line = L"WebView2 Runtime step: " + text;
            // Field 0 is a template that Windows Installer formats; the text goes in field 1, so
            // that brackets in it stay as they are.
            const MSIHANDLE record = MsiCreateRecord(1);
            if (record == 0) return;
            MsiRecordSetStringW(record, 0, L"[1]");
            MsiRecordSetStringW(record, 1, line.c_str());
            MsiProcessMessage(m_install, INSTALLMESSAGE_INFO, record);
            MsiCloseHandle(record);
        } catch (...) {
            // A line that cannot be made is left out of the log.
        }
    }

private:
    MSIHANDLE m_install;
};

std::wstring hex(std::uint32_t value) {
    std::array<wchar_t, 16> text{};
    std::swprintf(text.data(), text.size(), L"0x%08X", value);
    return text.data();
}

struct internet_close {
    void operator()(void* handle) const noexcept { WinHttpCloseHandle(handle); }
};
using internet_handle = std::unique_ptr<void, internet_close>;

struct handle_close {
    void operator()(HANDLE handle) const noexcept { CloseHandle(handle); }
};
using owned_handle = std::unique_ptr<std::remove_pointer_t<HANDLE>, handle_close>;

owned_handle owned(HANDLE handle) noexcept { return owned_handle(handle == INVALID_HANDLE_VALUE ? nullptr : handle); }

// The `pv` value under one view of a registry root; empty when the key or value is missing.
std::wstring runtime_version(HKEY root, REGSAM view) {
    HKEY key = nullptr;
    if (RegOpenKeyExW(root, k_runtime_client_key, 0, KEY_QUERY_VALUE | view, &key) != ERROR_SUCCESS) return {};
    std::array<wchar_t, 128> value{};
    DWORD size = static_cast<DWORD>((value.size() - 1) * sizeof(wchar_t));
    DWORD type = 0;
    const LSTATUS status = RegQueryValueExW(key, L"pv", nullptr, &type, reinterpret_cast<BYTE*>(value.data()), &size);
    RegCloseKey(key);
    if (status != ERROR_SUCCESS || type != REG_SZ) return {};
    return std::wstring(value.data(), wcsnlen(value.data(), size / sizeof(wchar_t)));
}

// The installed runtime's version, from the per-machine key (both views of HKLM) or the per-user
// value that the installer read in the user's own context (this step runs as LocalSystem, whose
// HKCU is not the user's); nullopt when there is none.
std::optional<std::wstring> installed_runtime(const std::wstring& user_version) {
    for (const REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
        if (auto version = runtime_version(HKEY_LOCAL_MACHINE, view); names_installed_runtime(version)) return version;
    }
    if (names_installed_runtime(user_version)) return user_version;
    return std::nullopt;
}

std::wstring property(MSIHANDLE install, const wchar_t* name) {
    DWORD length = 0;
    wchar_t empty[1] = {L'\0'};
    if (MsiGetPropertyW(install, name, empty, &length) != ERROR_MORE_DATA) return {};
    std::wstring value(length + 1, L'\0');
    length = static_cast<DWORD>(value.size());
    if (MsiGetPropertyW(install, name, value.data(), &length) != ERROR_SUCCESS) return {};
    value.resize(length);
    return value;
}

// A new temporary file for the download, which only this step may write while it is open.
struct temporary_file {
    std::wstring path;
    owned_handle handle;
};

std::optional<temporary_file> create_temporary_file() {
    std::array<wchar_t, MAX_PATH + 1> folder{};
    const DWORD length = GetTempPathW(static_cast<DWORD>(folder.size()), folder.data());
    if (length == 0 || length >= folder.size()) return std::nullopt;
    for (int attempt = 0; attempt < 8; ++attempt) {
        LARGE_INTEGER counter{};
        QueryPerformanceCounter(&counter);
        const std::wstring path = std::wstring(folder.data()) + L"varn-webview2-setup-" +
                                  hex(static_cast<std::uint32_t>(counter.QuadPart)).substr(2) +
                                  hex(GetCurrentProcessId()).substr(2) + L".exe";
        auto handle =
            owned(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY, nullptr));
        if (handle) return temporary_file{path, std::move(handle)};
        if (GetLastError() != ERROR_FILE_EXISTS) return std::nullopt;
    }
    return std::nullopt;
}

// Removes the temporary file on every way out; a file still in use goes at the next restart.
class file_remover {
public:
    explicit file_remover(std::wstring path) : m_path(std::move(path)) {}
    ~file_remover() {
        if (!DeleteFileW(m_path.c_str())) MoveFileExW(m_path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
    }
    file_remover(const file_remover&) = delete;
    file_remover& operator=(const file_remover&) = delete;

private:
    std::wstring m_path;
};

// Downloads the address into the file; an error text when it failed.
std::optional<std::wstring> download(const wchar_t* address, HANDLE file) {
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    std::array<wchar_t, 256> host{};
    std::array<wchar_t, 2048> path{};
    parts.lpszHostName = host.data();
    parts.dwHostNameLength = static_cast<DWORD>(host.size());
    parts.lpszUrlPath = path.data();
    parts.dwUrlPathLength = static_cast<DWORD>(path.size());
    std::array<wchar_t, 2048> extra{};
    parts.lpszExtraInfo = extra.data();
    parts.dwExtraInfoLength = static_cast<DWORD>(extra.size());
    if (!WinHttpCrackUrl(address, 0, 0, &parts)) return L"the download address does not parse";
    // Only HTTPS: the signature is checked anyway, but nothing should be fetched in the clear.
    if (parts.nScheme != INTERNET_SCHEME_HTTPS) return L"the download address is not an https address";

    const bool named_proxy = settings::k_proxy[0] != L'\0';
    const internet_handle session(
        WinHttpOpen(L"VARN-QELO-Desktop-installer",
                    named_proxy ? WINHTTP_ACCESS_TYPE_NAMED_PROXY : WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                    named_proxy ? settings::k_proxy : WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) return L"WinHTTP could not be opened (" + hex(GetLastError()) + L")";
    // A network that does not answer must not hold up the install for long.
    WinHttpSetTimeouts(session.get(), k_network_timeout_ms, k_network_timeout_ms, k_network_timeout_ms,
                       k_network_timeout_ms);
    const internet_handle connection(WinHttpConnect(session.get(), host.data(), parts.nPort, 0));
    if (!connection) return L"no connection to the download host (" + hex(GetLastError()) + L")";
    const std::wstring target = std::wstring(path.data()) + extra.data();
    const internet_handle request(WinHttpOpenRequest(connection.get(), L"GET", target.c_str(), nullptr,
                                                     WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                                     WINHTTP_FLAG_SECURE));
    if (!request) return L"the request could not be made (" + hex(GetLastError()) + L")";
    if (!WinHttpSendRequest(request.get(), WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) ||
        !WinHttpReceiveResponse(request.get(), nullptr)) {
        return L"the download failed (" + hex(GetLastError()) + L")";
    }
    DWORD status = 0;
    DWORD size = sizeof status;
    if (!WinHttpQueryHeaders(request.get(), WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
        return L"the answer has no status (" + hex(GetLastError()) + L")";
    }
    if (status != 200) return L"the server answered with status " + std::to_wstring(status);

    std::uint64_t total = 0;
    std::array<char, 64 * 1024> buffer{};
    for (;;) {
        DWORD read = 0;
        if (!WinHttpReadData(request.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &read))
            return L"the download broke off (" + hex(GetLastError()) + L")";
        if (read == 0) break;
        total += read;
        if (total > k_largest_download) return L"the download is larger than a bootstrapper can be";
        DWORD written = 0;
        if (!WriteFile(file, buffer.data(), read, &written, nullptr) || written != read)
            return L"the download could not be written (" + hex(GetLastError()) + L")";
    }
    if (total == 0) return L"the download is empty";
    return std::nullopt;
}

// Verifies the file's Authenticode signature and gives its signer's name; an error text when the
// signature does not verify.
struct trust_verdict {
    bool verified = false;
    std::wstring signer;  // the subject's name of the signing certificate, when verified
    std::wstring problem;
};

trust_verdict verify_signature(const std::wstring& path, HANDLE file) {
    WINTRUST_FILE_INFO file_info{};
    file_info.cbStruct = sizeof file_info;
    file_info.pcwszFilePath = path.c_str();
    file_info.hFile = file;
    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file_info;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const LONG status = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);

    trust_verdict verdict;
    if (status != ERROR_SUCCESS) {
        verdict.problem = L"its Authenticode signature does not verify (WinVerifyTrust " +
                          hex(static_cast<std::uint32_t>(status)) + L")";
    } else {
        CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(data.hWVTStateData);
        CRYPT_PROVIDER_SGNR* signer = provider ? WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
        CRYPT_PROVIDER_CERT* certificate = signer ? WTHelperGetProvCertFromChain(signer, 0) : nullptr;
        // WinVerifyTrust already refuses a chain with any of these faults on Windows; the chain is
        // checked again here, so that the rule holds where WinVerifyTrust is weaker (Wine's
        // accepts a signature whose root no one trusts).
        constexpr DWORD k_chain_faults = CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN |
                                         CERT_TRUST_IS_NOT_SIGNATURE_VALID | CERT_TRUST_IS_REVOKED |
                                         CERT_TRUST_IS_NOT_VALID_FOR_USAGE | CERT_TRUST_IS_CYCLIC |
                                         CERT_TRUST_IS_EXPLICIT_DISTRUST;
        const CERT_CHAIN_CONTEXT* chain = signer ? signer->pChainContext : nullptr;
        std::array<wchar_t, 512> name{};
        if (chain == nullptr || (chain->TrustStatus.dwErrorStatus & k_chain_faults) != 0) {
            verdict.problem = L"its signer's certificate chain is not trusted (" +
                              hex(chain ? chain->TrustStatus.dwErrorStatus : 0) + L")";
        } else if (certificate && certificate->pCert &&
                   CertGetNameStringW(certificate->pCert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name.data(),
                                      static_cast<DWORD>(name.size())) > 1) {
            verdict.verified = true;
            verdict.signer = name.data();
        } else {
            verdict.problem = L"its signer's certificate cannot be read";
        }
    }
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    return verdict;
}

void run_step(MSIHANDLE install) {
    const install_log log(install);
    // The per-user runtime's version, read by the installer in the user's context.
    const std::wstring user_version = property(install, L"CustomActionData");
    if (const auto installed = installed_runtime(user_version)) {
        log.write(L"the WebView2 Runtime " + *installed + L" is installed; nothing is downloaded.");
        return;
    }
    log.write(std::wstring(L"no WebView2 Runtime is installed; downloading the bootstrapper from ") +
              settings::k_bootstrapper_url + L".");
    auto temporary = create_temporary_file();
    if (!temporary) {
        log.write(L"no temporary file could be made (" + hex(GetLastError()) + L"); the runtime is not installed.");
        return;
    }
    const file_remover remover(temporary->path);
    const auto problem = download(settings::k_bootstrapper_url, temporary->handle.get());
    // Closed before anything else, so that the file can be verified, run, or else removed.
    temporary->handle.reset();
    if (problem) {
        log.write(*problem + L"; the runtime is not installed.");
        return;
    }
    // From here on nobody may write the file: what is verified is what runs.
    const auto reading = owned(CreateFileW(temporary->path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!reading) {
        log.write(L"the downloaded file cannot be opened (" + hex(GetLastError()) + L"); it is deleted unrun.");
        return;
    }
    const trust_verdict verdict = verify_signature(temporary->path, reading.get());
    if (!verdict.verified) {
        log.write(L"the downloaded bootstrapper is refused: " + verdict.problem + L"; it is deleted unrun.");
        return;
    }
    if (verdict.signer != settings::k_expected_signer) {
        log.write(L"the downloaded bootstrapper is refused: it is signed by \"" + verdict.signer + L"\", not by \"" +
                  settings::k_expected_signer + L"\"; it is deleted unrun.");
        return;
    }
    log.write(L"the bootstrapper's signature verifies, signed by \"" + verdict.signer +
              L"\"; running it with /silent /install.");

    std::wstring command = L"\"" + temporary->path + L"\" /silent /install";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(temporary->path.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &startup, &process)) {
        log.write(L"the bootstrapper could not be started (" + hex(GetLastError()) + L").");
        return;
    }
    const owned_handle process_handle(process.hProcess);
    const owned_handle thread_handle(process.hThread);
    if (WaitForSingleObject(process.hProcess, k_bootstrapper_wait_ms) != WAIT_OBJECT_0) {
        log.write(L"the bootstrapper has not ended after 30 minutes; the install goes on without it.");
        return;
    }
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    if (code == 0) {
        log.write(L"the bootstrapper ended with exit code 0: the WebView2 Runtime is installed.");
    } else {
        log.write(L"the bootstrapper ended with exit code " + hex(code) + L"; the runtime may not be installed.");
    }
}

}  // namespace
}  // namespace varn::installer

// The custom action's entry point. It always succeeds: a runtime that could not be installed is
// said in the log, and the program itself tells its user at its first start.
extern "C" UINT __stdcall InstallWebView2Runtime(MSIHANDLE install) noexcept {
    try {
        varn::installer::run_step(install);
    } catch (...) {
        varn::installer::install_log(install).write(L"the step failed unexpectedly; the runtime is not installed.");
    }
    return ERROR_SUCCESS;
}
