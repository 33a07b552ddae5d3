// What the Windows backend relies on, checked in the Wine the tests run under: version resources,
// the per-user local application data folder, named pipes between two processes (opened the way
// the device agent transport opens them), and the system's ICU (icu.dll, Windows 10 1903 and
// later), which the URL host parser would use on Windows. When this Wine lacks icu.dll that
// case is reported as skipped, not passed.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// After windows.h, which these two need.
#include <knownfolders.h>
#include <shellapi.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::wstring own_path() {
    std::wstring path(MAX_PATH, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    path.resize(n);
    return path;
}

// Waits until PeekNamedPipe reports at least `want` bytes, as the agent transport does; false
// when the time runs out or the peek fails (then `error` holds the reason).
bool wait_for_bytes(HANDLE pipe, DWORD want, DWORD timeout_ms, DWORD& error) {
    const ULONGLONG end = GetTickCount64() + timeout_ms;
    error = 0;
    while (GetTickCount64() < end) {
        DWORD waiting = 0;
        if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &waiting, nullptr)) {
            error = GetLastError();
            return false;
        }
        if (waiting >= want) {
            return true;
        }
        Sleep(1);
    }
    return false;
}

// The client half, run in a second process started by the tests below. Its exit status says
// which step failed, so the test can name it.
enum client_status : int {
    client_ok = 0,
    client_open_failed = 10,
    client_write_failed = 11,
    client_no_answer = 12,
    client_wrong_answer = 13,
    client_end_not_seen = 14,
    client_bad_arguments = 15,
};

int pipe_client(const std::wstring& name, const std::wstring& scenario) {
    // The flags of the device agent transport: synchronous, identification-level impersonation.
    HANDLE pipe =
        CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
        return client_open_failed;
    }
    DWORD n = 0;
    if (!WriteFile(pipe, "ping", 4, &n, nullptr) || n != 4) {
        return client_write_failed;
    }
    DWORD error = 0;
    if (scenario == L"read-after-close") {
        // The server answers and closes its end at once. Bytes written before the close stay
        // readable; only then does the pipe report its end.
        Sleep(300);
    }
    if (!wait_for_bytes(pipe, 4, 10000, error)) {
        return client_no_answer;
    }
    char answer[4] = {};
    if (!ReadFile(pipe, answer, 4, &n, nullptr) || n != 4 || std::memcmp(answer, "pong", 4) != 0) {
        return client_wrong_answer;
    }
    // After the server's end is gone the peek fails: with ERROR_BROKEN_PIPE when the server closed
    // its handle, with ERROR_PIPE_NOT_CONNECTED when it disconnected. The transport takes either
    // as the end of the stream.
    const DWORD end_error = scenario == L"read-after-close" ? ERROR_BROKEN_PIPE : ERROR_PIPE_NOT_CONNECTED;
    if (wait_for_bytes(pipe, 1, 10000, error) || error != end_error) {
        return client_end_not_seen;
    }
    CloseHandle(pipe);
    return client_ok;
}

// Serves one client in a second process: reads "ping", answers "pong", then ends the connection
// with DisconnectNamedPipe (after flushing) or with CloseHandle alone. Returns the client's exit
// status.
DWORD serve_one_client(const std::wstring& scenario, bool disconnect) {
    const std::wstring name =
        L"\\\\.\\pipe\\varn-wine-features-" + std::to_wstring(GetCurrentProcessId()) + L"-" + scenario;
    HANDLE server = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                     PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                     4096, 4096, 0, nullptr);
    EXPECT_NE(server, INVALID_HANDLE_VALUE) << "CreateNamedPipeW error " << GetLastError();
    if (server == INVALID_HANDLE_VALUE) {
        return 1000;
    }
    std::wstring command = L"\"" + own_path() + L"\" --pipe-client " + name + L" " + scenario;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION child{};
    const BOOL started =
        CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child);
    EXPECT_TRUE(started) << "CreateProcessW error " << GetLastError();
    if (!started) {
        CloseHandle(server);
        return 1001;
    }
    const BOOL connected = ConnectNamedPipe(server, nullptr) || GetLastError() == ERROR_PIPE_CONNECTED;
    EXPECT_TRUE(connected);
    ULONG client_pid = 0;
    EXPECT_TRUE(GetNamedPipeClientProcessId(server, &client_pid));
    EXPECT_EQ(client_pid, child.dwProcessId);
    DWORD error = 0;
    EXPECT_TRUE(wait_for_bytes(server, 4, 10000, error)) << "error " << error;
    char request[4] = {};
    DWORD n = 0;
    EXPECT_TRUE(ReadFile(server, request, 4, &n, nullptr));
    EXPECT_EQ(std::string(request, n), "ping");
    EXPECT_TRUE(WriteFile(server, "pong", 4, &n, nullptr));
    if (disconnect) {
        // Unread bytes are lost at DisconnectNamedPipe; flushing first waits until the client has
        // read them.
        FlushFileBuffers(server);
        DisconnectNamedPipe(server);
    }
    CloseHandle(server);
    EXPECT_EQ(WaitForSingleObject(child.hProcess, 20000), WAIT_OBJECT_0);
    DWORD status = 1002;
    GetExitCodeProcess(child.hProcess, &status);
    CloseHandle(child.hThread);
    CloseHandle(child.hProcess);
    return status;
}

TEST(WineFeatures, VersionResourceOfOwnProgram) {
    const std::wstring path = own_path();
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    ASSERT_GT(size, 0u) << "error " << GetLastError();
    std::vector<std::uint8_t> data(size);
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, data.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    ASSERT_TRUE(VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
    ASSERT_NE(fixed, nullptr);
    EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    EXPECT_EQ(fixed->dwFileVersionMS, (1u << 16) | 2u);
    EXPECT_EQ(fixed->dwFileVersionLS, (3u << 16) | 4u);
    wchar_t* product = nullptr;
    ASSERT_TRUE(VerQueryValueW(data.data(), L"\\StringFileInfo\\040904b0\\ProductVersion",
                               reinterpret_cast<void**>(&product), &length));
    EXPECT_EQ(std::wstring(product), L"1.2.3-probe");
}

TEST(WineFeatures, LocalAppDataIsAWritableFolder) {
    PWSTR path = nullptr;
    const HRESULT result = SHGetKnownFolderPath(FOLDERID_LocalAppData, KF_FLAG_DEFAULT, nullptr, &path);
    ASSERT_TRUE(SUCCEEDED(result)) << std::hex << result;
    const std::wstring folder = path;
    CoTaskMemFree(path);
    const DWORD attributes = GetFileAttributesW(folder.c_str());
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(attributes & FILE_ATTRIBUTE_DIRECTORY);
    const std::wstring mine = folder + L"\\VarnWineFeatures-" + std::to_wstring(GetCurrentProcessId());
    ASSERT_TRUE(CreateDirectoryW(mine.c_str(), nullptr)) << "error " << GetLastError();
    EXPECT_TRUE(RemoveDirectoryW(mine.c_str()));
}

TEST(WineFeatures, PipeWithoutServerIsNotFound) {
    const HANDLE pipe = CreateFileW(L"\\\\.\\pipe\\varn-wine-features-nobody", GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    ASSERT_EQ(pipe, INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(WineFeatures, PipeExchangeWithAnotherProcessEndingInDisconnect) {
    EXPECT_EQ(serve_one_client(L"disconnect", true), static_cast<DWORD>(client_ok));
}

TEST(WineFeatures, PipeAnswerWrittenBeforeCloseIsStillRead) {
    EXPECT_EQ(serve_one_client(L"read-after-close", false), static_cast<DWORD>(client_ok));
}

TEST(WineFeatures, SystemIcuConvertsInternationalNames) {
    HMODULE icu = LoadLibraryExW(L"icu.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (icu == nullptr) {
        GTEST_SKIP() << "no icu.dll in this system (error " << GetLastError() << ")";
    }
    // The C API of the system ICU, by name; the types are ICU's, spelled out.
    using open_fn = void* (*)(std::uint32_t, int*);
    using to_ascii_fn = std::int32_t (*)(const void*, const char*, std::int32_t, char*, std::int32_t, void*, int*);
    using close_fn = void (*)(void*);
    const auto idna_open = reinterpret_cast<open_fn>(reinterpret_cast<void*>(GetProcAddress(icu, "uidna_openUTS46")));
    const auto idna_to_ascii =
        reinterpret_cast<to_ascii_fn>(reinterpret_cast<void*>(GetProcAddress(icu, "uidna_nameToASCII_UTF8")));
    const auto idna_close = reinterpret_cast<close_fn>(reinterpret_cast<void*>(GetProcAddress(icu, "uidna_close")));
    ASSERT_NE(idna_open, nullptr);
    ASSERT_NE(idna_to_ascii, nullptr);
    ASSERT_NE(idna_close, nullptr);
    int status = 0;
    void* idna = idna_open(0x30 /* UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE */, &status);
    ASSERT_LE(status, 0);
    ASSERT_NE(idna, nullptr);
    // UIDNAInfo: its size, then fields the call fills in.
    struct {
        std::int16_t size;
        std::int8_t is_transitional_different;
        std::int8_t reserved_b3;
        std::uint32_t errors;
        std::int32_t reserved_i2;
        std::int32_t reserved_i3;
    } info{static_cast<std::int16_t>(16), 0, 0, 0, 0, 0};
    char out[64] = {};
    const char name[] =
        "b\xc3\xbc"
        "cher.example";
    const std::int32_t length =
        idna_to_ascii(idna, name, static_cast<std::int32_t>(std::strlen(name)), out, sizeof out, &info, &status);
    idna_close(idna);
    ASSERT_LE(status, 0);
    EXPECT_EQ(info.errors, 0u);
    EXPECT_EQ(std::string(out, static_cast<std::size_t>(length)), "xn--bcher-kva.example");
}

}  // namespace

int main(int argc, char** argv) {
    // The second process of the pipe tests: wmain-style arguments from the wide command line.
    int wide_argc = 0;
    LPWSTR* wide_argv = CommandLineToArgvW(GetCommandLineW(), &wide_argc);
    if (wide_argv != nullptr && wide_argc >= 2 && std::wstring(wide_argv[1]) == L"--pipe-client") {
        const int status = wide_argc == 4 ? pipe_client(wide_argv[2], wide_argv[3]) : client_bad_arguments;
        LocalFree(wide_argv);
        return status;
    }
    LocalFree(wide_argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
