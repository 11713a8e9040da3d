// A server on the loopback interface, for the tests that read URLs: it
// listens on an ephemeral port of 127.0.0.1 and hands each connection to its
// handler on a thread of its own. Everything waits in short polls, so stop()
// (and the destructor) always ends the thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace vt {

class LoopbackServer {
public:
    // `on_client` gets each accepted connection and decides when to close it.
    explicit LoopbackServer(std::function<void(int fd)> on_client) : on_client_(std::move(on_client)) {
        listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        socklen_t len = sizeof addr;
        if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            listen(listen_fd_, 8) != 0 || getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            return;
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~LoopbackServer() {
        stop();
        if (listen_fd_ >= 0) close(listen_fd_);
    }
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    // Ends the thread; the owner calls it before it releases what the
    // handler uses.
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    bool is_stopping() const { return stop_; }
    int port() const { return port_; }
    std::string url(const char* name) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + name; }

    // Sends the bytes while the client reads them; gives up when the server
    // stops or the client goes away.
    void send_all(int fd, const std::string& bytes) const {
        size_t sent = 0;
        while (sent < bytes.size() && !stop_) {
            pollfd p{fd, POLLOUT, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            const ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return;
            if (n > 0) sent += static_cast<size_t>(n);
        }
    }

private:
    void serve() {
        while (!stop_) {
            pollfd p{listen_fd_, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            const int fd = accept(listen_fd_, nullptr, nullptr);
            if (fd >= 0) on_client_(fd);
        }
    }

    std::function<void(int fd)> on_client_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// Serves the files of one directory over the loopback server: one request
// per connection, HTTP/1.0 with a length; plain names only. Every wait is a
// short poll, so the destructor always ends the thread.
class FileServer {
public:
    explicit FileServer(std::string dir) : dir_(std::move(dir)) {}
    ~FileServer() { server_.stop(); }

    int port() const { return server_.port(); }
    std::string url(const char* name) const { return server_.url(name); }
    int requests() const { return requests_.load(); }

private:
    // The request line and headers, up to the empty line.
    std::string request(int fd) {
        std::string text;
        for (int waits = 0; waits < 250 && !server_.is_stopping() && text.find("\r\n\r\n") == std::string::npos;) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) {
                ++waits;
                continue;
            }
            char buf[2048];
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            text.append(buf, static_cast<size_t>(n));
        }
        return text;
    }
    void answer(int fd) {
        const std::string req = request(fd);
        ++requests_;
        std::istringstream line(req);
        std::string method, target;
        line >> method >> target;
        target = target.substr(0, target.find('?'));
        const std::string name = target.empty() ? "" : target.substr(1);
        const bool plain = !name.empty() && name.find('/') == std::string::npos && name.find("..") == std::string::npos;
        const auto body = plain ? read_file(dir_ + "/" + name) : std::vector<uint8_t>{};
        if (body.empty()) {
            server_.send_all(fd, "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n");
            return;
        }
        const bool playlist = name.size() > 5 && name.compare(name.size() - 5, 5, ".m3u8") == 0;
        std::string reply = std::string("HTTP/1.0 200 OK\r\nContent-Type: ") +
                            (playlist ? "application/vnd.apple.mpegurl" : "video/mp2t") +
                            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
        if (method != "HEAD") reply.append(body.begin(), body.end());
        server_.send_all(fd, reply);
    }
    std::string dir_;
    std::atomic<int> requests_{0};
    LoopbackServer server_{[this](int fd) {  // last: starts once the rest is there
        answer(fd);
        close(fd);
    }};
};

}  // namespace vt
