#include "PanelAddress.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

namespace pavrino::monitor {

bool IsLoopbackAddress(const sockaddr* a) {
  if (a->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(a);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (a->sa_family == AF_INET6) {
    const in6_addr& in = reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&in)) return true;
    return IN6_IS_ADDR_V4MAPPED(&in) && in.s6_addr[12] == 127;
  }
  return false;
}

bool IsWildcardAddress(const sockaddr* a) {
  if (a->sa_family == AF_INET) return reinterpret_cast<const sockaddr_in*>(a)->sin_addr.s_addr == htonl(INADDR_ANY);
  if (a->sa_family == AF_INET6) {
    const in6_addr& in = reinterpret_cast<const sockaddr_in6*>(a)->sin6_addr;
    return IN6_IS_ADDR_UNSPECIFIED(&in);
  }
  return false;
}

bool IsIpLiteral(const std::string& host) {
  in6_addr six{};
  in_addr four{};
  return inet_pton(AF_INET, host.c_str(), &four) == 1 || inet_pton(AF_INET6, host.c_str(), &six) == 1;
}

bool ResolvesToLoopbackOnly(const std::string& host, std::string* error) {
  addrinfo hints{}, *found = nullptr;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    if (error) *error = std::string("unknown address: ") + gai_strerror(rc);
    return false;
  }
  bool loopback = found != nullptr;
  for (const addrinfo* a = found; a; a = a->ai_next) loopback = loopback && IsLoopbackAddress(a->ai_addr);
  freeaddrinfo(found);
  if (!loopback && error) *error = host + " is not a loopback address";
  return loopback;
}

bool OwnNames::IsOwnHost(const std::string& hostPort) const {
  std::string host = Lower(hostPort), portText;
  if (!host.empty() && host[0] == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string::npos) return false;
    portText = host.substr(close + 1);
    host = host.substr(1, close - 1);
    if (host.find(':') == std::string::npos) return false;  // brackets hold an IPv6 address only
  } else {
    const std::size_t colon = host.find(':');
    if (colon != std::string::npos) {
      portText = host.substr(colon);
      host = host.substr(0, colon);
    }
    if (host.find(':') != std::string::npos) return false;
  }
  if (portText.empty()) {
    if (port != (tls ? 443 : 80)) return false;
  } else if (portText != ":" + std::to_string(port)) {
    return false;
  }
  if (host.empty()) return false;
  if (host == boundHost || host == givenHost) return true;
  for (const std::string& name : certNames)
    if (host == name) return true;
  if (host == "localhost") return loopback || wildcard;
  return wildcard && IsIpLiteral(host);
}

bool OwnNames::IsOwnPage(const Request& r) const {
  if (const std::string* origin = r.Header("origin")) {
    const std::string scheme = tls ? "https://" : "http://";
    if (Lower(*origin).rfind(scheme, 0) != 0 || !IsOwnHost(origin->substr(scheme.size()))) return false;
  }
  if (const std::string* site = r.Header("sec-fetch-site")) {
    const std::string s = Lower(*site);
    if (s != "same-origin" && s != "none") return false;
  }
  return true;
}

}  // namespace pavrino::monitor
