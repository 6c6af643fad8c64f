// ZARVUpdater stand-in for the tests: records how it was started and behaves as the environment
// says. It appends one line per start to the file named by ZARV_UPDATER_RECORD:
//
//   <pid> <uid> <argument> <argument> ...
//
// Its behaviour, for the check run ("/justcheck") from the ZARV_UPDATER_CHECK_* variables and for
// any other run from the ZARV_UPDATER_INSTALL_* ones:
//   _EXIT      exit code (check: 1, install: 0 by default)
//   _SLEEP_MS  milliseconds to sleep before exiting
//   _HANG      "1": never end by itself
//   _OUTPUT    bytes of output to write to standard output first ("x" repeated)
// ZARV_UPDATER_IGNORE_TERM "1": SIGTERM is ignored.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

std::string Env(const std::string& name, const char* fallback = "")
{
    const char* v = std::getenv(name.c_str());
    return v ? v : fallback;
}

void WriteAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        data += n;
        size -= static_cast<size_t>(n);
    }
}

} // namespace

int main(int argc, char** argv)
{
    const bool check = argc > 1 && std::strcmp(argv[1], "/justcheck") == 0;
    const std::string prefix = check ? "ZARV_UPDATER_CHECK_" : "ZARV_UPDATER_INSTALL_";
    if (Env("ZARV_UPDATER_IGNORE_TERM") == "1")
        std::signal(SIGTERM, SIG_IGN);

    const std::string record = Env("ZARV_UPDATER_RECORD");
    if (!record.empty()) {
        std::string line = std::to_string(::getpid()) + " " + std::to_string(::getuid());
        for (int i = 1; i < argc; ++i)
            line += std::string(" ") + argv[i];
        line += "\n";
        const int fd = ::open(record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (fd >= 0) {
            WriteAll(fd, line.data(), line.size());
            ::close(fd);
        }
    }

    const long output = std::atol(Env(prefix + "OUTPUT", "0").c_str());
    if (output > 0) {
        const std::string chunk(65536, 'x');
        for (long left = output; left > 0; left -= static_cast<long>(chunk.size()))
            WriteAll(1, chunk.data(), std::min<size_t>(chunk.size(), static_cast<size_t>(left)));
    }
    if (Env(prefix + "HANG") == "1") {
        for (;;)
            ::pause();
    }
    const long sleepMs = std::atol(Env(prefix + "SLEEP_MS", "0").c_str());
    if (sleepMs > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(sleepMs));
    return std::atoi(Env(prefix + "EXIT", check ? "1" : "0").c_str());
}
