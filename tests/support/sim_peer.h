// Other processes for the tests of the shared simulator store: nxsim runs, started with the
// test's configuration file, waited for with a bound.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace sim_peer {

// A configuration file of the test's own, so that its store is apart from every other.
class ConfigFile {
public:
    explicit ConfigFile(const std::string& text)
    {
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        path = ::testing::TempDir() + "nxkd_shared_" + info->test_suite_name() + "_" + info->name() + "_" +
               std::to_string(getpid()) + ".sim";
        Write(text);
    }
    ~ConfigFile() { std::remove(path.c_str()); }
    void Write(const std::string& text)
    {
        std::ofstream file(path, std::ios::binary | std::ios::trunc);
        file << text;
    }
    std::string path;
};

// A process of nxsim with its standard input, output and error on pipes.
class Peer {
public:
    Peer(const std::string& config, const std::vector<std::string>& arguments)
    {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe";
            return;
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, out[1], 2);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::vector<std::string> words = {NX_NXSIM_PATH, "--config", config};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& word : words)
            argv.push_back(&word[0]);
        argv.push_back(nullptr);
        if (posix_spawn(&pid, NX_NXSIM_PATH, &actions, nullptr, argv.data(), environ) != 0) {
            ADD_FAILURE() << "cannot start " << NX_NXSIM_PATH;
            pid = -1;
        }
        posix_spawn_file_actions_destroy(&actions);
        close(in[0]);
        close(out[1]);
        input = in[1];
        output = out[0];
    }
    ~Peer()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            Wait();
        }
        if (input >= 0)
            close(input);
        close(output);
    }

    // Reads output until `text` appeared or the process ended (bounded by a deadline).
    bool WaitForText(const std::string& text, int timeoutMs = 10000)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (seen.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            struct pollfd p = {output, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0)
                continue;
            char chunk[512];
            const ssize_t got = read(output, chunk, sizeof(chunk));
            if (got <= 0)
                return seen.find(text) != std::string::npos;
            seen.append(chunk, static_cast<size_t>(got));
        }
        return true;
    }

    // Closes standard input (a held handle or store is let go), reads the rest, and
    // returns the exit status (-1 when killed).
    int Finish()
    {
        if (input >= 0) {
            close(input);
            input = -1;
        }
        WaitForText("\x01never", 20000);
        return Wait();
    }

    void Kill()
    {
        kill(pid, SIGKILL);
    }

    int Wait()
    {
        if (pid <= 0)
            return status;
        int raw = 0;
        while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
        }
        pid = -1;
        status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        return status;
    }

    const std::string& Output() const { return seen; }
    pid_t Pid() const { return pid; }

private:
    pid_t pid = -1;
    int input = -1;
    int output = -1;
    int status = -1;
    std::string seen;
};

// Runs nxsim to its end; its output in *output.
inline int RunNxsim(const std::string& config, const std::vector<std::string>& arguments, std::string* output = nullptr)
{
    Peer peer(config, arguments);
    const int status = peer.Finish();
    if (output != nullptr)
        *output = peer.Output();
    return status;
}

// Record bytes as nxsim reads and prints them.
template <typename Record> std::string HexOf(const Record& record)
{
    static const char digits[] = "0123456789abcdef";
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&record);
    std::string text;
    for (size_t i = 0; i < sizeof(Record); ++i) {
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 15]);
    }
    return text;
}

}  // namespace sim_peer
