// Runs the scripted test agent (varn-test-agent) as a child process on a socket in a fresh
// temporary folder, for as long as this object lives. Shared by the tests, the benchmark and the
// agent-check tool's test.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace varn::test {

// Open file descriptors of this process; the directory iterator's own descriptor is counted
// every time, so two counts compare.
inline std::size_t open_descriptor_count() {
    const auto entries = std::filesystem::directory_iterator("/proc/self/fd");
    return static_cast<std::size_t>(std::distance(std::filesystem::begin(entries), std::filesystem::end(entries)));
}

// A fresh folder under /tmp (short, so that a socket path inside it fits sockaddr_un), removed
// with its content when this object goes.
class temp_folder {
public:
    temp_folder() {
        std::string pattern = "/tmp/varn-agent-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            throw std::runtime_error("mkdtemp failed");
        }
        m_path = pattern;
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

// Runs a program to its end with the given arguments and returns its exit status and standard
// output.
struct run_result {
    int exit_code = -1;
    std::string output;
};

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

class agent_process {
public:
    // Starts the agent with a behaviour and returns once it accepts connections.
    explicit agent_process(const std::string& behaviour) {
        m_endpoint = m_folder.path() + "/agent.sock";
        m_log = m_folder.path() + "/log";
        std::filesystem::create_directory(m_log);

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
        if (line != "ready\n") {
            stop();
            throw std::runtime_error("the test agent did not start");
        }
    }
    agent_process(const agent_process&) = delete;
    agent_process& operator=(const agent_process&) = delete;
    ~agent_process() { stop(); }

    [[nodiscard]] const std::string& endpoint() const { return m_endpoint; }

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
    void stop() {
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            int status = 0;
            while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {}
            m_pid = 0;
        }
    }

    temp_folder m_folder;
    std::string m_endpoint;
    std::string m_log;
    pid_t m_pid = 0;
};

}  // namespace varn::test
