#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A loopback relay in front of a real server that keeps every byte the
// client sent, so a test can read the exact request off the wire. Serves
// connections one after another.
class TcpTap {
public:
    explicit TcpTap(int upstream_port);
    ~TcpTap();
    TcpTap(const TcpTap &) = delete;
    TcpTap &operator=(const TcpTap &) = delete;

    int port() const { return port_; }
    // The bytes each connection sent so far, in order.
    std::vector<std::string> requests() const;

private:
    void serve();

    int upstream_port_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
    std::thread thread_;
};
