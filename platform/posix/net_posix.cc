// POSIX implementation of the network-interface list (getifaddrs).
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include "platform/platform.h"

namespace ov::platform {

std::vector<InterfaceAddress> interfaceAddresses() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  // getifaddrs returns one entry per address, links first and then the addresses family
  // by family; group them by interface in the order the interfaces first appear.
  std::vector<std::string> order;
  std::vector<std::vector<InterfaceAddress>> groups;
  for (struct ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (it->ifa_name == nullptr) continue;
    std::string name = it->ifa_name;
    size_t g = 0;
    while (g < order.size() && order[g] != name) ++g;
    if (g == order.size()) {
      order.push_back(name);
      groups.emplace_back();
    }
    if (it->ifa_addr == nullptr) continue;
    InterfaceAddress a;
    a.interfaceName = name;
    a.up = (it->ifa_flags & IFF_UP) != 0;
    a.loopback = (it->ifa_flags & IFF_LOOPBACK) != 0;
    if (it->ifa_addr->sa_family == AF_INET) {
      const auto* sin = reinterpret_cast<const struct sockaddr_in*>(it->ifa_addr);
      const auto* b = reinterpret_cast<const unsigned char*>(&sin->sin_addr);
      a.ip.assign(b, b + 4);
    } else if (it->ifa_addr->sa_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const struct sockaddr_in6*>(it->ifa_addr);
      const auto* b = reinterpret_cast<const unsigned char*>(&sin6->sin6_addr);
      a.ip.assign(b, b + 16);
    } else {
      continue;
    }
    groups[g].push_back(std::move(a));
  }
  ::freeifaddrs(list);
  std::vector<InterfaceAddress> out;
  for (auto& g : groups)
    for (auto& a : g) out.push_back(std::move(a));
  return out;
}

}  // namespace ov::platform
