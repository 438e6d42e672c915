// quorvel: the MongoDB companion process of the desktop client. Requests arrive one JSON
// object per line on standard input; responses leave one compact JSON line each on standard output.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "host/request_loop.hpp"

namespace {

// A standard descriptor that is not open would be taken by the next file the process opens.
void open_missing_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1) continue;
        int opened = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (opened != fd) {
            std::fputs("cannot open the null device on a standard descriptor\n", stderr);
            std::abort();
        }
    }
}

// The request stream moves to a descriptor of its own, and the null device takes its place on
// descriptor 0: a library that reads standard input (OpenSSL asking for a passphrase, say)
// then meets its end at once instead of eating request lines. Close-on-exec, so that no child
// inherits the requests either. Returns the request stream's descriptor.
int move_requests_off_standard_input() {
    constexpr int kLowestRequestDescriptor = 10;
    const int requests = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, kLowestRequestDescriptor);
    const int null_device = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (requests < 0 || null_device < 0 || dup2(null_device, STDIN_FILENO) != STDIN_FILENO) {
        std::fputs("cannot move the request stream off standard input\n", stderr);
        std::abort();
    }
    close(null_device);
    return requests;
}

}  // namespace

int main() {
    open_missing_standard_descriptors();
    const int requests = move_requests_off_standard_input();
    // A closed standard output makes writes fail instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    // A large result is one long line: a roomier pipe takes it in a few writes instead of
    // one wake-up of the reader per 64 KiB. Where stdout is no pipe this fails harmlessly.
    fcntl(STDOUT_FILENO, F_SETPIPE_SZ, 1 << 20);
    return quorvel::run_request_loop(requests);
}
