// The TLS connections (the LAN listener).
#include "server/connection_impl.h"

namespace ov::server {

template class Conn<beast::ssl_stream<beast::tcp_stream>>;

std::shared_ptr<ConnBase> newTLSConnection(HttpServer::Impl* srv, tcp::socket socket, std::string peer, asio::ssl::context& ctx) {
  auto conn = std::make_shared<Conn<beast::ssl_stream<beast::tcp_stream>>>(
      srv, beast::ssl_stream<beast::tcp_stream>(beast::tcp_stream(std::move(socket)), ctx));
  conn->peer = std::move(peer);
  // add takes the shared pointer and returns the number that setID stores, so the connection is
  // fully built and knows its peer before it is registered.
  conn->setID(srv->add(conn));
  return conn;
}

}  // namespace ov::server
