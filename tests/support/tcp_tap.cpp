/*
 * Relays loopback connections to an upstream port and keeps the bytes each client sends. One
 * background thread runs serve(): it accepts a connection, connects onward and copies data both
 * ways until either side closes. The constructor has the port ready before that thread starts, and
 * the destructor sets the stop flag, then joins. The thread and callers of requests() share
 * requests_ under mutex_.
 */
#include "support/tcp_tap.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace {

sockaddr_in loopback(int port)
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
}

bool send_all(int fd, const char *data, std::size_t size)
{
    while (size > 0) {
        // send() may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return instead of a SIGPIPE that would end the test process.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

TcpTap::TcpTap(int upstream_port) : upstream_port_(upstream_port)
{
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 lets the kernel pick a free port; getsockname() then writes the chosen one back into
    // addr.
    sockaddr_in addr = loopback(0);
    socklen_t length = sizeof addr;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 8) != 0
        || ::getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &length) != 0)
        throw std::runtime_error("tap: cannot listen");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
}

TcpTap::~TcpTap()
{
    stop_ = true;
    // serve() polls for at most 100 ms at a time, so it soon sees the flag. Joining before the
    // close keeps it off a closed descriptor.
    thread_.join();
    ::close(listen_fd_);
}

std::vector<std::string> TcpTap::requests() const
{
    std::lock_guard lock(mutex_);
    return requests_;
}

void TcpTap::serve()
{
    while (!stop_) {
        pollfd waiting{listen_fd_, POLLIN, 0};
        if (::poll(&waiting, 1, 100) <= 0)
            continue;
        const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        std::size_t index;
        {
            std::lock_guard lock(mutex_);
            // Added before connecting upstream, so a connection whose upstream is down still
            // shows, as an empty string.
            requests_.emplace_back();
            index = requests_.size() - 1;
        }
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in up = loopback(upstream_port_);
        if (::connect(server, reinterpret_cast<sockaddr *>(&up), sizeof up) == 0) {
            pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            char buffer[65536];
            bool open = true;
            while (open && !stop_) {
                if (::poll(fds, 2, 100) <= 0)
                    continue;
                for (int i = 0; i < 2 && open; ++i) {
                    if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                        continue;
                    const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
                    if (n <= 0) {
                        open = false;
                        break;
                    }
                    if (i == 0) {
                        std::lock_guard lock(mutex_);
                        requests_[index].append(buffer, static_cast<std::size_t>(n));
                    }
                    open = send_all(fds[1 - i].fd, buffer, static_cast<std::size_t>(n));
                }
            }
        }
        ::close(server);
        ::close(client);
    }
}
