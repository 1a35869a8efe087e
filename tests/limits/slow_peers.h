// Peers that hold connections open without a request ever completing: each connects (from
// one of the given source addresses, over TLS or plain TCP), sends the start of a request,
// then one more piece at every interval, and connects again as soon as it is closed. One
// I/O thread drives them all, inside the LAN namespace when one is given.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace ov::test {

// Raises this process's open-file limit as far as it goes (root may raise the hard one),
// for tests that open thousands of connections themselves.
inline void raiseOwnFileLimit(rlim_t want) {
  struct rlimit rl {};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  if (rl.rlim_max < want) rl.rlim_max = want;
  rl.rlim_cur = rl.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &rl);
}

class SlowPeers {
 public:
  struct Options {
    std::string lanNamespace;          // empty: the test's own namespace
    std::vector<std::string> sources;  // source addresses, taken in turn (empty: any)
    std::string target;
    int port = 0;
    bool tls = false;
    int count = 0;
    std::string head;   // sent once connected
    std::string piece;  // sent at every interval after it
    std::chrono::milliseconds interval{2000};
    std::chrono::milliseconds reconnectDelay{20};
  };

  explicit SlowPeers(Options o) : o_(std::move(o)), ctx_(boost::asio::ssl::context::tls_client) {
    thread_ = std::thread([this] { run(); });
  }
  ~SlowPeers() {
    boost::asio::post(ioc_, [this] {
      stopped_ = true;
      for (auto& p : peers_) p->close();
      ioc_.stop();
    });
    thread_.join();
  }
  // Peers connected now (past the TLS handshake), and connections made so far.
  int connected() const { return connected_.load(); }
  int connections() const { return connections_.load(); }

 private:
  using tcp = boost::asio::ip::tcp;
  struct Peer {
    explicit Peer(boost::asio::io_context& ioc) : timer(ioc) {}
    std::unique_ptr<boost::asio::ssl::stream<tcp::socket>> stream;
    boost::asio::steady_timer timer;
    std::array<char, 4096> buf{};
    std::string source;
    unsigned generation = 0;
    bool up = false;
    void close() {
      boost::system::error_code ec;
      timer.cancel();
      if (stream) stream->next_layer().close(ec);
    }
  };

  void run() {
    if (!o_.lanNamespace.empty()) {
      int ns = ::open(o_.lanNamespace.c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) return;
      ::close(ns);
    }
    for (int i = 0; i < o_.count; ++i) {
      peers_.push_back(std::make_unique<Peer>(ioc_));
      if (!o_.sources.empty()) peers_.back()->source = o_.sources[static_cast<size_t>(i) % o_.sources.size()];
      start(*peers_.back());
    }
    auto guard = boost::asio::make_work_guard(ioc_);
    ioc_.run();
  }

  void start(Peer& p) {
    if (stopped_) return;
    unsigned gen = ++p.generation;
    p.stream = std::make_unique<boost::asio::ssl::stream<tcp::socket>>(ioc_, ctx_);
    auto& sock = p.stream->next_layer();
    boost::system::error_code ec;
    sock.open(tcp::v4(), ec);
    if (!ec && !p.source.empty()) sock.bind({boost::asio::ip::make_address(p.source), 0}, ec);
    if (ec) return restart(p, gen);
    sock.async_connect({boost::asio::ip::make_address(o_.target), static_cast<unsigned short>(o_.port)},
                       [this, &p, gen](boost::system::error_code e) {
                         if (e || gen != p.generation) return restart(p, gen);
                         ++connections_;
                         if (!o_.tls) return begin(p, gen);
                         p.stream->async_handshake(boost::asio::ssl::stream_base::client,
                                                   [this, &p, gen](boost::system::error_code h) {
                                                     if (h || gen != p.generation) return restart(p, gen);
                                                     begin(p, gen);
                                                   });
                       });
  }

  template <class Done>
  void write(Peer& p, const std::string& data, Done done) {
    if (o_.tls) {
      boost::asio::async_write(*p.stream, boost::asio::buffer(data), done);
    } else {
      boost::asio::async_write(p.stream->next_layer(), boost::asio::buffer(data), done);
    }
  }

  void begin(Peer& p, unsigned gen) {
    p.up = true;
    ++connected_;
    write(p, o_.head, [this, &p, gen](boost::system::error_code e, std::size_t) {
      if (e || gen != p.generation) return restart(p, gen);
      tick(p, gen);
    });
    read(p, gen);
  }

  // Reads whatever the server sends (a refusal, its close) until the connection ends.
  void read(Peer& p, unsigned gen) {
    auto done = [this, &p, gen](boost::system::error_code e, std::size_t) {
      if (gen != p.generation) return;
      if (e) return restart(p, gen);
      read(p, gen);
    };
    if (o_.tls) {
      p.stream->async_read_some(boost::asio::buffer(p.buf), done);
    } else {
      p.stream->next_layer().async_read_some(boost::asio::buffer(p.buf), done);
    }
  }

  void tick(Peer& p, unsigned gen) {
    p.timer.expires_after(o_.interval);
    p.timer.async_wait([this, &p, gen](boost::system::error_code e) {
      if (e || gen != p.generation) return;
      write(p, o_.piece, [this, &p, gen](boost::system::error_code w, std::size_t) {
        if (w || gen != p.generation) return restart(p, gen);
        tick(p, gen);
      });
    });
  }

  // The connection ended (or never began): a new one shortly, once per generation.
  void restart(Peer& p, unsigned gen) {
    if (gen != p.generation || stopped_) return;
    ++p.generation;
    if (p.up) --connected_;
    p.up = false;
    p.close();
    auto t = std::make_shared<boost::asio::steady_timer>(ioc_, o_.reconnectDelay);
    t->async_wait([this, &p, t](boost::system::error_code) { start(p); });
  }

  Options o_;
  boost::asio::io_context ioc_;
  boost::asio::ssl::context ctx_;
  std::vector<std::unique_ptr<Peer>> peers_;
  bool stopped_ = false;  // on the I/O thread
  std::atomic<int> connected_{0};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

}  // namespace ov::test
