// Helpers of the platform tests: a scratch folder and a probe child process.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// A fresh folder, removed with everything in it at the end of the test.
class TempDir {
public:
    TempDir() {
        // mkdtemp writes its unique suffix over the six X's in place, so the pattern has to be a
        // writable string that ends in them.
        std::string pattern = (std::filesystem::temp_directory_path() / "quillon-platform-XXXXXX").string();
        path_ = ::mkdtemp(pattern.data());
    }
    ~TempDir() {
        std::error_code ignored;
        // Owner rights come back first: a test may have taken them from the folder, and remove_all
        // could then neither list nor empty it. The error_code overloads report through `ignored`
        // instead of throwing out of a destructor.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(path_, ignored);
    }
    // A copy would hold the same path, and whichever object died first would remove the folder
    // under the other.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    std::filesystem::path path_;
};

inline void writeFile(const std::string& path, const std::string& content) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    (void)!::write(fd, content.data(), content.size());
    ::close(fd);
}

inline std::string readFile(const std::string& path) {
    std::string out;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // The marker keeps a file that cannot be opened apart from an empty one, which gives "".
    if (fd < 0) return "<missing>";
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    return out;
}

// The probe program run with a chosen environment (only the variables given,
// plus PATH), its standard output and error read through pipes.
class Probe {
public:
    struct Options {
        std::vector<std::string> environment;
        int standardInput = -1;   // /dev/null when -1
        bool newSession = false;  // makes the given terminal the controlling one
        int standardError = -1;   // a pipe of the probe's own when -1
        int standardOutput = -1;  // a pipe of the probe's own when -1
    };

    Probe(const std::string& mode, const Options& options) {
        int out[2], err[2] = {-1, -1};
        if (::pipe2(out, O_CLOEXEC) != 0) return;
        if (options.standardError < 0 && ::pipe2(err, O_CLOEXEC) != 0) return;
        std::vector<std::string> env = options.environment;
        env.push_back("PATH=/usr/bin:/bin");
        std::vector<char*> envp;
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string program = PLATFORM_PROBE;
        std::vector<char*> argv{program.data(), const_cast<char*>(mode.c_str()), nullptr};
        int input =
            options.standardInput >= 0 ? options.standardInput : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        int errorTarget = options.standardError >= 0 ? options.standardError : err[1];
        pid_ = ::fork();
        if (pid_ == 0) {
            if (options.newSession) ::setsid();
            ::dup2(input, 0);
            ::dup2(options.standardOutput >= 0 ? options.standardOutput : out[1], 1);
            ::dup2(errorTarget, 2);
            if (options.newSession) ::ioctl(0, TIOCSCTTY, 0);
            ::execve(program.c_str(), argv.data(), envp.data());
            ::_exit(127);
        }
        if (options.standardInput < 0) ::close(input);
        ::close(out[1]);
        if (err[1] >= 0) ::close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
    ~Probe() {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (out_ >= 0) ::close(out_);
        if (err_ >= 0) ::close(err_);
    }
    Probe(const Probe&) = delete;
    Probe& operator=(const Probe&) = delete;

    pid_t pid() const { return pid_; }

    // Reads standard output until it holds `text` or 30 s pass; true if seen.
    // The limit only bounds a probe that hangs: a loaded machine may be slow.
    bool waitForOutput(const std::string& text) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (output_.find(text) == std::string::npos) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{out_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            char buffer[512];
            ssize_t n = ::read(out_, buffer, sizeof buffer);
            if (n <= 0) return output_.find(text) != std::string::npos;
            output_.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }

    // Reads both streams to their end and gives the exit status (-1 if it
    // did not exit by itself within 60 s).
    int finish() {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (out_ >= 0 || err_ >= 0) {
            pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0 || ::poll(p, 2, static_cast<int>(left.count())) <= 0) break;
            for (int i = 0; i < 2; ++i) {
                int& fd = i == 0 ? out_ : err_;
                if (fd < 0 || !(p[i].revents & (POLLIN | POLLHUP))) continue;
                char buffer[4096];
                ssize_t n = ::read(fd, buffer, sizeof buffer);
                if (n <= 0) {
                    ::close(fd);
                    fd = -1;
                } else {
                    (i == 0 ? output_ : error_).append(buffer, static_cast<std::size_t>(n));
                }
            }
        }
        int status = 0;
        if (::waitpid(pid_, &status, 0) != pid_) return -1;
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    const std::string& output() const { return output_; }
    const std::string& error() const { return error_; }

private:
    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    std::string output_, error_;
};

}  // namespace testsupport
