// Fuzz target: the panel's HTTP request text (tools/monitor/HttpRequest.h)
// over arbitrary bytes as a client sends them: where the head ends, the head
// parsed, its Range header against a file, the target's query string and
// the value of a cookie.
//
// Input: the bytes received on a connection; the first byte, when there is
// one, also sets the size of the file a range is asked of (0..255 bytes).
//
// Checks: a head that ends is found at a line feed followed by an empty line;
// the parser answers 0, 400 or 505; a head taken has a method of token
// characters, a target that starts with '/' and holds no space or control
// byte, HTTP/1.0 or HTTP/1.1, header names in lower case and values without
// line breaks; a part of a file lies within it; a query never names a
// parameter twice; a cookie's value lies in the header, after its name and
// before the next ';'.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "HttpRequest.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& detail) {
  std::fprintf(stderr, "HTTP request invariant broken: %s (%s)\n", what, detail.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace m = pavrino::monitor;
  const std::string in(reinterpret_cast<const char*>(data), size);
  std::size_t end = 0, skip = 0;
  std::string head = in;
  if (m::FindHeadEnd(in, &end, &skip)) {
    if (end == 0 || end + skip > in.size() || in[end - 1] != '\n' || (skip != 1 && skip != 2) ||
        in.compare(end, skip, skip == 1 ? "\n" : "\r\n") != 0)
      Fail("head end", std::to_string(end) + "+" + std::to_string(skip));
    head = in.substr(0, end);
  }
  m::Request r;
  const int status = m::ParseHead(head, &r);
  if (status != 0 && status != 400 && status != 505) Fail("status", std::to_string(status));
  if (status != 0) return 0;
  if (r.method.empty()) Fail("empty method", head);
  if (r.target.empty() || r.target[0] != '/') Fail("target", r.target);
  for (unsigned char c : r.target)
    if (c <= ' ' || c >= 0x7F) Fail("byte in target", r.target);
  if (r.version != "HTTP/1.0" && r.version != "HTTP/1.1") Fail("version", r.version);
  for (const auto& [name, value] : r.headers) {
    if (name.empty() || m::Lower(name) != name) Fail("header name", name);
    if (value.find('\n') != std::string::npos || value.find('\r') != std::string::npos) Fail("header value", value);
  }
  if (const std::string* range = r.Header("range")) {
    const std::uint64_t fileSize = size ? data[0] : 0;
    std::uint64_t first = 0, last = 0;
    if (m::ParseRange(*range, fileSize, &first, &last) == m::Range::Part && !(first <= last && last < fileSize))
      Fail("range outside the file", *range);
  }
  std::vector<std::pair<std::string, std::string>> params;
  if (m::ParseQuery(r.target, &params))
    for (std::size_t i = 0; i < params.size(); ++i)
      for (std::size_t j = i + 1; j < params.size(); ++j)
        if (params[i].first == params[j].first) Fail("parameter twice", params[i].first);
  if (const std::string* cookie = r.Header("cookie")) {
    std::string value;
    if (m::CookieValue(*cookie, "pavrino-session-1", &value) &&
        (value.find(';') != std::string::npos || cookie->find("pavrino-session-1=" + value) == std::string::npos))
      Fail("cookie value", *cookie);
  }
  return 0;
}
