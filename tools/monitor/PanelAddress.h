// Who the panel is on the network: whether an address is the loopback or
// the wildcard, and the names a request may give the panel in Host and
// Origin. Without a login these checks are what keeps another site's page
// (and a name of its own that leads here) away from it.
#ifndef PAVRINO_TOOLS_PANEL_ADDRESS_H
#define PAVRINO_TOOLS_PANEL_ADDRESS_H

#include <sys/socket.h>

#include <string>
#include <vector>

#include "HttpRequest.h"

namespace pavrino::monitor {

bool IsLoopbackAddress(const sockaddr* a);  // 127.0.0.0/8, ::1, ::ffff:127.x.x.x
bool IsWildcardAddress(const sockaddr* a);  // 0.0.0.0, ::
bool IsIpLiteral(const std::string& host);

// Whether every address `host` resolves to is a loopback address (127.0.0.0/8,
// ::1). A name that does not resolve is not: *error (when given) then says why.
bool ResolvesToLoopbackOnly(const std::string& host, std::string* error);

// The names the panel answers to in Host and Origin: the address it is bound
// to, the name it was given, "localhost" when it listens on the loopback, and
// any IP address when it listens on all of them; each with the port.
struct OwnNames {
  int port = 0;
  std::string boundHost, givenHost;  // lower case
  bool loopback = false, wildcard = false;
  bool tls = false;  // pages come from https:// (default port 443)
  std::vector<std::string> certNames;  // the TLS certificate's DNS names, lower case

  // "host[:port]" as a client names this panel.
  bool IsOwnHost(const std::string& hostPort) const;
  // The panel's own page (or a request typed in or made by a program), not a
  // page of another site: the stream, the recordings and the call log go
  // only to such requests.
  bool IsOwnPage(const Request& r) const;
};

}  // namespace pavrino::monitor

#endif  // PAVRINO_TOOLS_PANEL_ADDRESS_H
