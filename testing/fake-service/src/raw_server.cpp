#include <cstring>
#include <fcntl.h>
#include <stdexcept>

#include <arpa/inet.h>
#include <fmt/core.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "fake_service/fake_service.hpp"

namespace fake_service {

namespace {

// A socket bound to 127.0.0.1 on a free port.
int bind_loopback(int type, int& port) {
    const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket");
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        throw std::runtime_error("bind");
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    return fd;
}

// Reads the request head and a body of declared length (enough for the clients under test).
void read_request(int fd) {
    std::string data;
    char buf[4096];
    std::size_t need = std::string::npos;
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0)
            return;
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            return;
        data.append(buf, static_cast<std::size_t>(n));
        if (need == std::string::npos) {
            const auto end = data.find("\r\n\r\n");
            if (end == std::string::npos)
                continue;
            std::size_t length = 0;
            std::string head = data.substr(0, end);
            for (auto& c : head)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (auto at = head.find("\r\ncontent-length:"); at != std::string::npos)
                length = std::stoul(head.substr(at + 17));
            need = end + 4 + length;
        }
        if (data.size() >= need)
            return;
    }
}

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0)
            return;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

} // namespace

RawServer::RawServer(std::vector<Reply> replies) : replies_(std::move(replies)) {
    listen_fd_ = bind_loopback(SOCK_STREAM, port_);
    ::listen(listen_fd_, 64);
    if (::pipe2(wake_, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    thread_ = std::thread([this] { run(); });
}

RawServer::~RawServer() {
    ::write(wake_[1], "x", 1);
    thread_.join();
    ::close(listen_fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
    for (int fd : open_fds_)
        ::close(fd);
}

std::string RawServer::url() const {
    return fmt::format("http://127.0.0.1:{}", port_);
}

std::size_t RawServer::connections() const {
    std::lock_guard lock(mutex_);
    return accepted_;
}

void RawServer::run() {
    std::size_t next = 0;
    for (;;) {
        pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0)
            continue;
        if (fds[1].revents)
            return;
        const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        {
            std::lock_guard lock(mutex_);
            ++accepted_;
        }
        read_request(fd);
        const Reply& reply = replies_.empty() ? Reply{} : replies_[std::min(next, replies_.size() - 1)];
        ++next;
        write_all(fd, reply.bytes);
        if (reply.keep_open) {
            std::lock_guard lock(mutex_);
            open_fds_.push_back(fd);
        } else {
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
        }
    }
}

// ---------------------------------------------------------------------------------------------------

FakeDns::FakeDns(std::map<std::string, std::string> a_records, std::uint32_t ttl)
    : records_(std::move(a_records)), ttl_(ttl) {
    fd_ = bind_loopback(SOCK_DGRAM, port_);
    if (::pipe2(wake_, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    thread_ = std::thread([this] { run(); });
}

FakeDns::~FakeDns() {
    ::write(wake_[1], "x", 1);
    thread_.join();
    ::close(fd_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

std::vector<std::string> FakeDns::queries() const {
    std::lock_guard lock(mutex_);
    return queries_;
}

void FakeDns::run() {
    unsigned char buf[1500];
    for (;;) {
        pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0)
            continue;
        if (fds[1].revents)
            return;
        sockaddr_storage from{};
        socklen_t from_len = sizeof from;
        const ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (n < 12)
            continue;
        // The question: labels, then type and class.
        std::size_t pos = 12;
        std::string name;
        while (pos < static_cast<std::size_t>(n) && buf[pos] != 0) {
            const std::size_t len = buf[pos];
            if (pos + 1 + len > static_cast<std::size_t>(n))
                break;
            if (!name.empty())
                name += '.';
            name.append(reinterpret_cast<const char*>(buf + pos + 1), len);
            pos += 1 + len;
        }
        if (pos + 5 > static_cast<std::size_t>(n))
            continue;
        const std::size_t question_end = pos + 5;
        const int qtype = (buf[pos + 1] << 8) | buf[pos + 2];
        {
            std::lock_guard lock(mutex_);
            queries_.push_back(name);
        }
        std::string out(reinterpret_cast<const char*>(buf), question_end);
        out[2] = static_cast<char>(0x84 | (buf[2] & 0x01)); // response, authoritative, keep RD
        auto it = records_.find(name);
        const bool known = it != records_.end();
        out[3] = static_cast<char>(known ? 0x00 : 0x03); // NOERROR or NXDOMAIN
        out[4] = 0;
        out[5] = 1; // one question
        out[6] = 0;
        out[7] = 0;
        out[8] = out[9] = out[10] = out[11] = 0;
        if (known && qtype == 1) {
            in_addr addr{};
            inet_pton(AF_INET, it->second.c_str(), &addr);
            out[7] = 1; // one answer
            const unsigned char rr[] = {0xC0,
                                        0x0C,
                                        0x00,
                                        0x01,
                                        0x00,
                                        0x01,
                                        static_cast<unsigned char>(ttl_ >> 24),
                                        static_cast<unsigned char>(ttl_ >> 16),
                                        static_cast<unsigned char>(ttl_ >> 8),
                                        static_cast<unsigned char>(ttl_),
                                        0x00,
                                        0x04};
            out.append(reinterpret_cast<const char*>(rr), sizeof rr);
            out.append(reinterpret_cast<const char*>(&addr), 4);
        }
        ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
    }
}

} // namespace fake_service
