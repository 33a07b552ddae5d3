// The WebView2 Runtime step of the Windows installer: a custom action of the MSI (a DLL in its
// Binary table, never installed), run deferred, as LocalSystem, near the end of an install.
//
// When no per-machine WebView2 Runtime is installed, it gets Microsoft's installer of the runtime
// into a folder of its own that only LocalSystem and the Administrators can write: by default it
// downloads the Evergreen bootstrapper over HTTPS; when the administrator names Microsoft's
// standalone installer (WEBVIEW2_INSTALLER, a local or UNC path) it copies that file instead. It
// runs the file silently ("/silent /install") and waits for it, but only when the copy's
// Authenticode signature verifies (WinVerifyTrust), its chain ends in the expected root
// (Microsoft's, in the shipped step) and its signer is the expected one; otherwise the file is
// deleted unrun. WEBVIEW2_INSTALL=0 skips the step. A download that fails does not fail the
// install: the step says in the install log what it did, and a program started without a runtime
// tells its user where to get one. A named installer that cannot be used fails the install, since
// the administrator asked for it. It writes nothing but its folder and file, which it removes.
//
// The download address, the expected signer and root, and the proxy are build settings
// (runtime_step_settings.hpp); the shipped installer has Microsoft's.
#include <windows.h>
// After <windows.h>, whose declarations they use.
#include <msi.h>
#include <msiquery.h>
#include <sddl.h>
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
#include <string_view>
#include <type_traits>

#include "runtime_presence.hpp"
#include "runtime_step_settings.hpp"

namespace varn::installer {
namespace {

// The bootstrapper is a small program; anything much larger is not it.
constexpr std::uint64_t k_largest_download = 64ull * 1024 * 1024;
// Microsoft's standalone installer carries the whole runtime (about 180 MB for x64).
constexpr std::uint64_t k_largest_installer = 1024ull * 1024 * 1024;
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

// The installed per-machine runtime's version, from either view of HKLM; nullopt when there is
// none. A per-user runtime does not count: this product is installed for every user of the
// machine, and another user's account has no runtime of the installing account's.
std::optional<std::wstring> installed_runtime() {
    for (const REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
        if (auto version = runtime_version(HKEY_LOCAL_MACHINE, view); names_installed_runtime(version)) return version;
    }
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

// Who may reach the step's folder: LocalSystem and the Administrators, with full access, inherited
// by the file inside; the access list is protected from the parent folder's, so that nobody else
// can write, replace or delete the file between its check and its run.
constexpr wchar_t k_private_folder_access[] = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

std::wstring unique_suffix() {
    LARGE_INTEGER counter{};
    QueryPerformanceCounter(&counter);
    return hex(static_cast<std::uint32_t>(counter.QuadPart)).substr(2) + hex(GetCurrentProcessId()).substr(2);
}

// The folder that temporary folders go in: GetTempPath2W's where the system has it (Windows 11,
// Server 2022 and updated Windows 10; for LocalSystem it is %windir%\SystemTemp, which only
// LocalSystem can reach), else GetTempPathW's (for LocalSystem %windir%\Temp, where every user may create files).
// It is looked up at run time, so the step still loads on systems without it.
struct temporary_base {
    std::wstring path;
    const wchar_t* source;  // the function that named it, for the log
};

std::optional<temporary_base> temporary_folder_base() {
    using get_temp_path = DWORD(WINAPI*)(DWORD, LPWSTR);
    get_temp_path newer = nullptr;
    if (const HMODULE kernel = GetModuleHandleW(L"kernel32.dll")) {
        newer = reinterpret_cast<get_temp_path>(reinterpret_cast<void*>(GetProcAddress(kernel, "GetTempPath2W")));
    }
    std::array<wchar_t, MAX_PATH + 1> folder{};
    const DWORD length = newer ? newer(static_cast<DWORD>(folder.size()), folder.data())
                               : GetTempPathW(static_cast<DWORD>(folder.size()), folder.data());
    if (length == 0 || length >= folder.size()) return std::nullopt;
    return temporary_base{std::wstring(folder.data(), length), newer ? L"GetTempPath2W" : L"GetTempPathW"};
}

struct local_free {
    void operator()(void* memory) const noexcept { LocalFree(memory); }
};

// A new folder with the private access list, made by this step (never one that was there before,
// which someone else could have prepared), and removed with whatever is left in it.
class private_folder {
public:
    static std::optional<private_folder> create(const std::wstring& base) {
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(k_private_folder_access, SDDL_REVISION_1, &descriptor,
                                                                  nullptr)) {
            return std::nullopt;
        }
        const std::unique_ptr<void, local_free> owned_descriptor(descriptor);
        SECURITY_ATTRIBUTES attributes{};
        attributes.nLength = sizeof attributes;
        attributes.lpSecurityDescriptor = descriptor;
        for (int attempt = 0; attempt < 8; ++attempt) {
            std::wstring path = base + L"varn-webview2-" + unique_suffix();
            if (CreateDirectoryW(path.c_str(), &attributes)) return private_folder(std::move(path));
            if (GetLastError() != ERROR_ALREADY_EXISTS) return std::nullopt;
        }
        return std::nullopt;
    }
    private_folder(private_folder&& other) noexcept : m_path(std::move(other.m_path)) { other.m_path.clear(); }
    private_folder(const private_folder&) = delete;
    private_folder& operator=(const private_folder&) = delete;
    private_folder& operator=(private_folder&&) = delete;
    ~private_folder() {
        if (!m_path.empty() && !RemoveDirectoryW(m_path.c_str()))
            MoveFileExW(m_path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
    }
    [[nodiscard]] const std::wstring& path() const noexcept { return m_path; }

private:
    explicit private_folder(std::wstring path) : m_path(std::move(path)) {}
    std::wstring m_path;
};

// The installer's file in the private folder, which only this step may write while it is open.
struct temporary_file {
    std::wstring path;
    owned_handle handle;
};

std::optional<temporary_file> create_temporary_file(const private_folder& folder) {
    std::wstring path = folder.path() + L"\\MicrosoftEdgeWebView2Setup.exe";
    auto handle =
        owned(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_TEMPORARY, nullptr));
    if (!handle) return std::nullopt;
    return temporary_file{std::move(path), std::move(handle)};
}

// Removes the file on every way out; a file still in use goes at the next restart.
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

// Copies the administrator's installer (a local or UNC path) into the file; an error text when it
// failed. What runs is the copy, which nobody else can change; the share's file could change
// between the check and the run.
std::optional<std::wstring> copy_installer(const std::wstring& source, HANDLE file) {
    const auto input = owned(CreateFileW(source.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!input) return L"the installer " + source + L" cannot be opened (" + hex(GetLastError()) + L")";
    std::array<char, 64 * 1024> buffer{};
    std::uint64_t total = 0;
    for (;;) {
        DWORD read = 0;
        if (!ReadFile(input.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &read, nullptr))
            return L"the installer " + source + L" cannot be read (" + hex(GetLastError()) + L")";
        if (read == 0) break;
        total += read;
        if (total > k_largest_installer)
            return L"the installer " + source + L" is larger than the runtime's installer can be";
        DWORD written = 0;
        if (!WriteFile(file, buffer.data(), read, &written, nullptr) || written != read)
            return L"the installer could not be copied (" + hex(GetLastError()) + L")";
    }
    if (total == 0) return L"the installer " + source + L" is empty";
    return std::nullopt;
}

// A WinHTTP session through the proxy the machine is set up with. WinHTTP's automatic proxy
// (Windows 8.1 and later) follows what an administrator configured machine-wide, including
// automatic configuration scripts; the older default setting reads only `netsh winhttp` and is
// the way left where the automatic one is refused. The tests' variant names its proxy.
internet_handle open_session(const install_log& log) {
    constexpr wchar_t k_agent[] = L"VARN-QELO-Desktop-installer";
    if (settings::k_proxy[0] != L'\0') {
        log.write(std::wstring(L"the download goes through the proxy ") + settings::k_proxy + L".");
        return internet_handle(
            WinHttpOpen(k_agent, WINHTTP_ACCESS_TYPE_NAMED_PROXY, settings::k_proxy, WINHTTP_NO_PROXY_BYPASS, 0));
    }
    if (internet_handle automatic(WinHttpOpen(k_agent, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                              WINHTTP_NO_PROXY_BYPASS, 0));
        automatic) {
        log.write(L"the download goes through the system's proxy (WinHTTP automatic proxy).");
        return automatic;
    }
    log.write(L"the download goes through WinHTTP's default proxy setting (automatic proxy refused: " +
              hex(GetLastError()) + L").");
    return internet_handle(
        WinHttpOpen(k_agent, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
}

// Downloads the address into the file; an error text when it failed.
std::optional<std::wstring> download(const install_log& log, const wchar_t* address, HANDLE file) {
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

    const internet_handle session = open_session(log);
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

// Whether the chain ends in the expected root: Microsoft's (the Microsoft root policy, which also
// accepts Microsoft's application root of 2011 that its code-signing certificates chain to), or,
// in the tests' variant, the root certificate of the name the build gives.
std::optional<std::wstring> root_problem(const CERT_CHAIN_CONTEXT* chain) {
    if (settings::k_expected_root[0] == L'\0') {
        CERT_CHAIN_POLICY_PARA policy{};
        policy.cbSize = sizeof policy;
        policy.dwFlags = MICROSOFT_ROOT_CERT_CHAIN_POLICY_CHECK_APPLICATION_ROOT_FLAG;
        CERT_CHAIN_POLICY_STATUS status{};
        status.cbSize = sizeof status;
        if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_MICROSOFT_ROOT, chain, &policy, &status))
            return L"its signer's chain cannot be checked against Microsoft's root (" + hex(GetLastError()) + L")";
        if (status.dwError != ERROR_SUCCESS)
            return L"its signer's chain does not end in Microsoft's root (" + hex(status.dwError) + L")";
        return std::nullopt;
    }
    const CERT_SIMPLE_CHAIN* simple = chain->cChain > 0 ? chain->rgpChain[0] : nullptr;
    const CERT_CHAIN_ELEMENT* last =
        simple && simple->cElement > 0 ? simple->rgpElement[simple->cElement - 1] : nullptr;
    std::array<wchar_t, 512> name{};
    if (last == nullptr || CertGetNameStringW(last->pCertContext, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr,
                                              name.data(), static_cast<DWORD>(name.size())) <= 1) {
        return std::wstring(L"its signer's chain has no root that can be read");
    }
    if (std::wstring_view(name.data()) != settings::k_expected_root)
        return std::wstring(L"its signer's chain ends in \"") + name.data() + L"\", not in \"" +
               settings::k_expected_root + L"\"";
    return std::nullopt;
}

// Verifies the file's Authenticode signature and the root its chain ends in, and gives its
// signer's name; an error text when the signature does not verify.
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
        } else if (auto root = root_problem(chain)) {
            verdict.problem = *root;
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

// What the administrator gave on the command line, as the installer hands it to this deferred
// step: "WEBVIEW2_INSTALL|WEBVIEW2_INSTALLER".
struct step_properties {
    bool skip = false;
    std::wstring installer;
};

step_properties read_properties(const std::wstring& data) {
    const auto bar = data.find(L'|');
    const std::wstring install = data.substr(0, bar);
    step_properties properties;
    properties.skip = install == L"0";
    if (bar != std::wstring::npos) properties.installer = data.substr(bar + 1);
    return properties;
}

// The step's outcome: whether the install may go on.
enum class outcome { go_on, fail_install };

outcome run_step(MSIHANDLE install) {
    const install_log log(install);
    const step_properties given = read_properties(property(install, L"CustomActionData"));
    if (given.skip) {
        log.write(L"skipped, as WEBVIEW2_INSTALL=0 asks; the runtime is neither looked for nor installed.");
        return outcome::go_on;
    }
    if (const auto installed = installed_runtime()) {
        log.write(L"the WebView2 Runtime " + *installed + L" is installed for the machine; nothing is installed.");
        return outcome::go_on;
    }
    const bool named = !given.installer.empty();
    // A named installer that cannot be used fails the install: the administrator asked for it.
    const outcome failed = named ? outcome::fail_install : outcome::go_on;
    const std::wstring not_installed = named ? L"; the install fails, as WEBVIEW2_INSTALLER names an installer to run."
                                             : L"; the runtime is not installed.";
    if (named) {
        log.write(
            L"no WebView2 Runtime is installed for the machine; running Microsoft's installer named by "
            L"WEBVIEW2_INSTALLER, " +
            given.installer + L".");
    } else {
        log.write(
            std::wstring(L"no WebView2 Runtime is installed for the machine; downloading the bootstrapper from ") +
            settings::k_bootstrapper_url + L".");
    }
    const auto base = temporary_folder_base();
    auto folder = base ? private_folder::create(base->path) : std::nullopt;
    if (!folder) {
        log.write(L"no private folder could be made (" + hex(GetLastError()) + L")" + not_installed);
        return failed;
    }
    log.write(L"working in " + folder->path() + L" (under " + base->source +
              L"'s folder), which only LocalSystem and the Administrators can reach.");
    auto temporary = create_temporary_file(*folder);
    if (!temporary) {
        log.write(L"no file could be made in it (" + hex(GetLastError()) + L")" + not_installed);
        return failed;
    }
    const file_remover remover(temporary->path);
    const auto problem = named ? copy_installer(given.installer, temporary->handle.get())
                               : download(log, settings::k_bootstrapper_url, temporary->handle.get());
    // Closed before anything else, so that the file can be verified, run, or else removed.
    temporary->handle.reset();
    if (problem) {
        log.write(*problem + not_installed);
        return failed;
    }
    const wchar_t* const what = named ? L"the installer" : L"the downloaded bootstrapper";
    // From here on nobody may write the file: what is verified is what runs.
    const auto reading = owned(CreateFileW(temporary->path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!reading) {
        log.write(std::wstring(what) + L" cannot be opened (" + hex(GetLastError()) + L"); it is deleted unrun" +
                  not_installed);
        return failed;
    }
    const trust_verdict verdict = verify_signature(temporary->path, reading.get());
    if (!verdict.verified) {
        log.write(std::wstring(what) + L" is refused: " + verdict.problem + L"; it is deleted unrun" + not_installed);
        return failed;
    }
    if (verdict.signer != settings::k_expected_signer) {
        log.write(std::wstring(what) + L" is refused: it is signed by \"" + verdict.signer + L"\", not by \"" +
                  settings::k_expected_signer + L"\"; it is deleted unrun" + not_installed);
        return failed;
    }
    log.write(std::wstring(L"the signature of ") + what + L" verifies, signed by \"" + verdict.signer +
              L"\"; running it with /silent /install.");

    std::wstring command = L"\"" + temporary->path + L"\" /silent /install";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(temporary->path.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        folder->path().c_str(), &startup, &process)) {
        log.write(std::wstring(what) + L" could not be started (" + hex(GetLastError()) + L")" + not_installed);
        return failed;
    }
    const owned_handle process_handle(process.hProcess);
    const owned_handle thread_handle(process.hThread);
    if (WaitForSingleObject(process.hProcess, k_bootstrapper_wait_ms) != WAIT_OBJECT_0) {
        log.write(std::wstring(what) + L" has not ended after 30 minutes; the install goes on without it.");
        return outcome::go_on;
    }
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    if (code == 0) {
        log.write(std::wstring(what) + L" ended with exit code 0: the WebView2 Runtime is installed.");
        return outcome::go_on;
    }
    log.write(std::wstring(what) + L" ended with exit code " + hex(code) + L"; the runtime may not be installed" +
              (named ? std::wstring(L"; the install fails, as WEBVIEW2_INSTALLER names an installer to run.")
                     : std::wstring(L".")));
    return failed;
}

}  // namespace
}  // namespace varn::installer

// The custom action's entry point. It fails the install only when the administrator's named
// installer could not be used; otherwise a runtime that could not be installed is said in the log,
// and the program itself tells its user at its first start.
extern "C" UINT __stdcall InstallWebView2Runtime(MSIHANDLE install) noexcept {
    try {
        if (varn::installer::run_step(install) == varn::installer::outcome::fail_install) return ERROR_INSTALL_FAILURE;
    } catch (...) {
        varn::installer::install_log(install).write(L"the step failed unexpectedly; the runtime is not installed.");
    }
    return ERROR_SUCCESS;
}
