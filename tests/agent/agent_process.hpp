// Runs the scripted test agent (varn-test-agent) as a child process at a fresh endpoint, for as
// long as this object lives. Shared by the tests, the benchmark and the agent-check tool's test.
//
// The endpoint is a socket in a fresh temporary folder on Unix and a pipe name unique to this
// process and object on Windows. On Windows the programs named by VARN_TEST_AGENT and the tests'
// other programs are file names, found beside the running test program (every program of the
// build lands in one folder), so that no path of the build machine has to be understood by Wine
// or exist on a Windows machine.
#pragma once

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#if !defined(_WIN32)
extern char** environ;
#endif

namespace varn::test {

#if defined(_WIN32)
namespace detail {

// A handle closed by its destructor; move-only.
class unique_handle {
public:
    unique_handle() = default;
    explicit unique_handle(HANDLE h) : m_handle(h) {}
    unique_handle(unique_handle&& other) noexcept : m_handle(std::exchange(other.m_handle, nullptr)) {}
    unique_handle& operator=(unique_handle&& other) noexcept {
        if (this != &other) {
            reset();
            m_handle = std::exchange(other.m_handle, nullptr);
        }
        return *this;
    }
    unique_handle(const unique_handle&) = delete;
    unique_handle& operator=(const unique_handle&) = delete;
    ~unique_handle() { reset(); }
    [[nodiscard]] HANDLE get() const { return m_handle; }
    void reset() {
        if (m_handle != nullptr && m_handle != INVALID_HANDLE_VALUE) {
            ::CloseHandle(std::exchange(m_handle, nullptr));
        }
    }

private:
    HANDLE m_handle = nullptr;
};

inline std::wstring widen(const std::string& text) {
    const int length = static_cast<int>(text.size());
    const int wide_length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(std::max(wide_length, 0)), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), length, wide.data(), wide_length);
    return wide;
}

// One argument as the C runtime's command-line parser reads it back: in quotation marks, a
// quotation mark escaped with a backslash, and the backslashes before a quotation mark (or before
// the closing one) doubled. An empty argument stays an argument.
inline std::wstring quoted(const std::wstring& argument) {
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        out.push_back(c);
    }
    out.append(2 * backslashes, L'\\');
    out.push_back(L'"');
    return out;
}

// A program of the build: a bare file name is looked for beside the running program.
inline std::wstring program_path(const std::string& program) {
    if (program.find_first_of("\\/") != std::string::npos) {
        return widen(program);
    }
    std::wstring own(32 * 1024, L'\0');
    own.resize(::GetModuleFileNameW(nullptr, own.data(), static_cast<DWORD>(own.size())));
    return (std::filesystem::path(own).parent_path() / widen(program)).wstring();
}

struct child {
    unique_handle process;
    unique_handle output;  // the read end of the child's standard output
};

// Starts arguments[0] with the other arguments, its standard output going into a pipe whose read
// end comes back. The write end is the one handle made inheritable for it; the child's standard
// input and error are this process's.
inline child spawn(const std::vector<std::string>& arguments) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!::CreatePipe(&read_end, &write_end, &inheritable, 0)) {
        throw std::runtime_error("CreatePipe failed");
    }
    child started{unique_handle(), unique_handle(read_end)};
    const unique_handle write_owner(write_end);
    ::SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);

    const std::wstring program = program_path(arguments.at(0));
    std::wstring command_line = quoted(program);
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        command_line += L" " + quoted(widen(arguments[i]));
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = write_end;
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info{};
    if (!::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                          &info)) {
        throw std::runtime_error("cannot start " + arguments[0]);
    }
    ::CloseHandle(info.hThread);
    started.process = unique_handle(info.hProcess);
    return started;
}

}  // namespace detail
#endif

// Open file descriptors (on Windows: handles) of this process. Two counts compare: on Unix the
// directory iterator's own descriptor is counted every time.
//
// Wine answers GetProcessHandleCount with 0 whatever the process holds, so where it does, the
// handles are counted one by one: a handle's value is a multiple of 4 and the system hands out the
// lowest free one, so the handles are the values that GetHandleInformation accepts, and a run of
// 256 refused values means the table has ended.
inline std::size_t open_descriptor_count() {
#if defined(_WIN32)
    DWORD count = 0;
    if (!::GetProcessHandleCount(::GetCurrentProcess(), &count)) {
        throw std::runtime_error("GetProcessHandleCount failed");
    }
    if (count > 0) {
        return count;
    }
    std::size_t found = 0;
    for (std::uintptr_t value = 4, misses = 0; misses < 256; value += 4) {
        DWORD flags = 0;
        if (::GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) {
            ++found;
            misses = 0;
        } else {
            ++misses;
        }
    }
    return found;
#else
    const auto entries = std::filesystem::directory_iterator("/proc/self/fd");
    return static_cast<std::size_t>(std::distance(std::filesystem::begin(entries), std::filesystem::end(entries)));
#endif
}

// A name no other object of this test run uses: the process identifier, a start time and a count.
inline std::string unique_name(const char* what) {
    static std::atomic<unsigned> count{0};
#if defined(_WIN32)
    const auto process = static_cast<unsigned long>(::GetCurrentProcessId());
#else
    const auto process = static_cast<unsigned long>(::getpid());
#endif
    const auto started = std::chrono::steady_clock::now().time_since_epoch().count();
    return std::string("varn-") + what + "-" + std::to_string(process) + "-" + std::to_string(started) + "-" +
           std::to_string(++count);
}

// A fresh folder (on Unix under /tmp, short, so that a socket path inside it fits sockaddr_un),
// removed with its content when this object goes.
class temp_folder {
public:
    temp_folder() {
#if defined(_WIN32)
        const auto path = std::filesystem::temp_directory_path() / unique_name("agent");
        if (!std::filesystem::create_directory(path)) {
            throw std::runtime_error("the temporary folder exists already");
        }
        m_path = path.string();
#else
        std::string pattern = "/tmp/varn-agent-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        m_path = pattern;
#endif
    }
    temp_folder(const temp_folder&) = delete;
    temp_folder& operator=(const temp_folder&) = delete;
    ~temp_folder() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    [[nodiscard]] const std::string& path() const { return m_path; }

private:
    std::string m_path;
};

// An endpoint at which no agent listens, free for this object alone: a socket path in a fresh
// folder on Unix, a fresh pipe name on Windows.
class free_endpoint {
public:
#if defined(_WIN32)
    free_endpoint() : m_path("\\\\.\\pipe\\" + unique_name("agent")) {}
#else
    free_endpoint() : m_path(m_folder.path() + "/agent.sock") {}
#endif
    [[nodiscard]] const std::string& path() const { return m_path; }

private:
#if !defined(_WIN32)
    temp_folder m_folder;
#endif
    std::string m_path;
};

// Runs a program to its end with the given arguments and returns its exit status and standard
// output.
struct run_result {
    int exit_code = -1;
    std::string output;
};

#if defined(_WIN32)
inline run_result run_program(const std::vector<std::string>& arguments) {
    const detail::child started = detail::spawn(arguments);
    run_result result;
    char buffer[4096];
    DWORD got = 0;
    // The read fails with a broken pipe once the program has ended and its end is closed.
    while (::ReadFile(started.output.get(), buffer, sizeof(buffer), &got, nullptr) && got > 0) {
        result.output.append(buffer, got);
    }
    ::WaitForSingleObject(started.process.get(), INFINITE);
    DWORD status = 0;
    if (::GetExitCodeProcess(started.process.get(), &status)) {
        result.exit_code = static_cast<int>(status);
    }
    return result;
}
#else
inline run_result run_program(const std::vector<std::string>& arguments) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe2 failed");
    }
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::vector<char*> argv;
    for (const auto& a : arguments) {
        argv.push_back(const_cast<char*>(a.c_str()));
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    run_result result;
    if (spawned != 0) {
        ::close(out[0]);
        throw std::runtime_error("cannot start " + arguments[0]);
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(out[0], buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        result.output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}
#endif

class agent_process {
public:
    // Starts the agent with a behaviour and returns once clients can connect.
    explicit agent_process(const std::string& behaviour) {
#if defined(_WIN32)
        m_endpoint = free_endpoint().path();
#else
        m_endpoint = m_folder.path() + "/agent.sock";
#endif
        m_log = m_folder.path() + "/log";
        std::filesystem::create_directory(m_log);
        if (read_ready_line(behaviour) != "ready\n") {
            stop();
            throw std::runtime_error("the test agent did not start");
        }
    }
    agent_process(const agent_process&) = delete;
    agent_process& operator=(const agent_process&) = delete;
    ~agent_process() { stop(); }

    [[nodiscard]] const std::string& endpoint() const { return m_endpoint; }

    // Waits, for at most 20 seconds, until the agent can take the next client. A pipe's next
    // instance is made only after the agent has taken the last client, and the shell's client opens
    // the pipe once without waiting for a busy one, so a test that connects twice in a row waits
    // here between the two. A listening socket queues clients: it is always ready.
    [[nodiscard]] bool takes_next_client() const {
#if defined(_WIN32)
        return ::WaitNamedPipeA(m_endpoint.c_str(), 20'000) != 0;
#else
        return true;
#endif
    }

    // The request lines the agent received, one per connection, in order.
    [[nodiscard]] std::vector<std::string> requests() const {
        std::vector<std::string> lines;
        for (int n = 1;; ++n) {
            std::ifstream file(m_log + "/request-" + std::to_string(n), std::ios::binary);
            if (!file) {
                return lines;
            }
            std::ostringstream bytes;
            bytes << file.rdbuf();
            lines.push_back(bytes.str());
        }
    }

private:
    // Starts the agent and reads its first line, for at most 20 seconds.
#if defined(_WIN32)
    std::string read_ready_line(const std::string& behaviour) {
        detail::child started = detail::spawn({VARN_TEST_AGENT, m_endpoint, behaviour, m_log});
        m_process = std::move(started.process);
        std::string line;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (line != "ready\n" && std::chrono::steady_clock::now() < until) {
            DWORD waiting = 0;
            if (!::PeekNamedPipe(started.output.get(), nullptr, 0, nullptr, &waiting, nullptr)) {
                break;  // the agent ended
            }
            char c = 0;
            DWORD got = 0;
            if (waiting == 0) {
                ::Sleep(1);
            } else if (::ReadFile(started.output.get(), &c, 1, &got, nullptr) && got == 1) {
                line.push_back(c);
            }
        }
        return line;
    }

    void stop() {
        if (m_process.get() != nullptr) {
            ::TerminateProcess(m_process.get(), 1);
            ::WaitForSingleObject(m_process.get(), INFINITE);
            m_process.reset();
        }
    }

    detail::unique_handle m_process;
#else
    std::string read_ready_line(const std::string& behaviour) {
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) {
            throw std::runtime_error("pipe2 failed");
        }
        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, ready[1], STDOUT_FILENO);
        std::string program = VARN_TEST_AGENT;
        std::vector<char*> argv = {program.data(), m_endpoint.data(), const_cast<char*>(behaviour.c_str()),
                                   m_log.data(), nullptr};
        const int spawned = ::posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), environ);
        ::posix_spawn_file_actions_destroy(&actions);
        ::close(ready[1]);
        if (spawned != 0) {
            ::close(ready[0]);
            throw std::runtime_error("cannot start the test agent");
        }
        std::string line;
        char c = 0;
        pollfd p{ready[0], POLLIN, 0};
        while (line != "ready\n" && ::poll(&p, 1, 20'000) > 0 && ::read(ready[0], &c, 1) == 1) {
            line.push_back(c);
        }
        ::close(ready[0]);
        return line;
    }

    void stop() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            int status = 0;
            while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {}
            m_pid = 0;
        }
    }

    pid_t m_pid = 0;
#endif

    temp_folder m_folder;
    std::string m_endpoint;
    std::string m_log;
};

}  // namespace varn::test
