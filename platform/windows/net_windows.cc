// Win32 implementation of the network-interface list (GetAdaptersAddresses).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <cstring>

#include "platform/platform.h"

#ifdef _MSC_VER
#pragma comment(lib, "iphlpapi.lib")
#pragma comment(lib, "ws2_32.lib")
#endif

namespace ov::platform {

namespace {
// Length -1 makes the API count the terminator too: "Wi-Fi" gives n = 6, and the final resize
// drops it to 5. So n of 1 or less means failure or no text.
std::string utf8FromWide(const wchar_t* w) {
  if (w == nullptr || *w == 0) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string s(static_cast<size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  s.resize(static_cast<size_t>(n - 1));
  return s;
}
}  // namespace

// Returns one entry per IPv4 or IPv6 unicast address, so an adapter with both appears twice under
// the same name and one without addresses not at all. Adapters that are down are listed with up
// false. A failed query gives an empty list.
std::vector<InterfaceAddress> interfaceAddresses() {
  const ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 15 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // On overflow the call stores the needed size in size, and the next pass allocates that much.
  // Several passes are allowed because the adapter list can grow between calls.
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.assign(size, 0);
    rc = ::GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()),
                                &size);
  }
  if (rc != NO_ERROR) return {};
  std::vector<InterfaceAddress> out;
  // The list's nodes and the strings and addresses they point to lie inside buf, which must stay
  // unchanged during the walk.
  for (auto* aa = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); aa != nullptr; aa = aa->Next) {
    std::string name = utf8FromWide(aa->FriendlyName);
    if (name.empty() && aa->AdapterName != nullptr) name = aa->AdapterName;
    bool up = aa->OperStatus == IfOperStatusUp;
    bool loopback = aa->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    for (auto* ua = aa->FirstUnicastAddress; ua != nullptr; ua = ua->Next) {
      const SOCKADDR* sa = ua->Address.lpSockaddr;
      if (sa == nullptr) continue;
      InterfaceAddress a;
      a.interfaceName = name;
      a.up = up;
      a.loopback = loopback;
      if (sa->sa_family == AF_INET) {
        const auto* sin = reinterpret_cast<const SOCKADDR_IN*>(sa);
        const auto* b = reinterpret_cast<const unsigned char*>(&sin->sin_addr);
        a.ip.assign(b, b + 4);
      } else if (sa->sa_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const SOCKADDR_IN6*>(sa);
        const auto* b = reinterpret_cast<const unsigned char*>(&sin6->sin6_addr);
        a.ip.assign(b, b + 16);
      } else {
        continue;
      }
      out.push_back(std::move(a));
    }
  }
  return out;
}

}  // namespace ov::platform
