// The plain HTTP connections (the loopback listener).
#include "server/connection_impl.h"

namespace ov::server {

template class Conn<beast::tcp_stream>;

std::shared_ptr<ConnBase> newPlainConnection(HttpServer::Impl* srv, tcp::socket socket, std::string peer) {
  auto conn = std::make_shared<Conn<beast::tcp_stream>>(srv, beast::tcp_stream(std::move(socket)));
  conn->peer = std::move(peer);
  conn->setID(srv->add(conn));
  return conn;
}

}  // namespace ov::server
