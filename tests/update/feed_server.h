// A small HTTP server on a loopback port for the update tests: each path answers with the
// raw bytes a test scripts (status line, headers and body as they go on the wire), so that
// a test can announce one length and send another, redirect, or send a large body. One
// request per connection; the connection closes after the answer.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace ov::test {

class FeedServer {
 public:
  // Writes the answer to a request for a path (the path and query as requested).
  using Answer = std::function<void(int fd)>;

  FeedServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~FeedServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    // Answers still being written end with their connections.
    std::unique_lock l(mu_);
    idle_.wait(l, [&] { return active_ == 0; });
  }
  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  void on(const std::string& path, Answer a) {
    std::lock_guard l(mu_);
    answers_[path] = std::move(a);
  }
  // A complete reply with a status, a body and a declared length (-1: none, the end of
  // the body is the end of the connection).
  void reply(const std::string& path, int status, std::string body, long long declared = -2,
             const std::string& extraHeaders = "") {
    on(path, [status, body = std::move(body), declared, extraHeaders](int fd) {
      std::string head = "HTTP/1.1 " + std::to_string(status) + " X\r\nConnection: close\r\n" + extraHeaders;
      long long len = declared == -2 ? static_cast<long long>(body.size()) : declared;
      if (len >= 0) head += "Content-Length: " + std::to_string(len) + "\r\n";
      head += "\r\n";
      sendAll(fd, head);
      sendAll(fd, body);
    });
  }
  void redirect(const std::string& path, const std::string& to, int status = 302) {
    reply(path, status, "", -2, "Location: " + to + "\r\n");
  }
  int requests(const std::string& path) {
    std::lock_guard l(mu_);
    return counts_[path];
  }

  static bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

 private:
  void loop() {
    while (!stop_) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      {
        std::lock_guard l(mu_);
        ++active_;
      }
      std::thread([this, c] {
        serve(c);
        std::lock_guard l(mu_);
        if (--active_ == 0) idle_.notify_all();
      }).detach();
    }
  }
  void serve(int c) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      req.append(buf, static_cast<size_t>(n));
    }
    std::string path;
    auto sp = req.find(' ');
    if (sp != std::string::npos) path = req.substr(sp + 1, req.find(' ', sp + 1) - sp - 1);
    Answer a;
    {
      std::lock_guard l(mu_);
      ++counts_[path];
      if (auto it = answers_.find(path); it != answers_.end()) a = it->second;
    }
    if (a) {
      a(c);
    } else {
      sendAll(c, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
    ::shutdown(c, SHUT_WR);
    while (::recv(c, buf, sizeof buf, 0) > 0) {
    }
    ::close(c);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable idle_;
  int active_ = 0;  // connections being served; guarded by mu_
  std::map<std::string, Answer> answers_;
  std::map<std::string, int> counts_;
};

}  // namespace ov::test
