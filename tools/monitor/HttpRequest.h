// The panel's HTTP/1.1 requests as text: where a request head ends, the head
// parsed into method, target, version and headers, a byte range, a query
// string, a cookie, and the reason phrase of a status. Pure functions over strings,
// with no sockets, so that any byte sequence can be fed to them.
#ifndef PAVRINO_TOOLS_HTTP_REQUEST_H
#define PAVRINO_TOOLS_HTTP_REQUEST_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace pavrino::monitor {

// ASCII letters lower-cased; other bytes as they are.
std::string Lower(std::string s);

// A request head, parsed: the method, the target, the version and the
// headers by lower-case name.
struct Request {
  std::string method, target, version;
  std::map<std::string, std::string> headers;
  const std::string* Header(const char* name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? nullptr : &it->second;
  }
};

// Where the head at the start of `in` ends: true with *end at its last line's
// line feed and *skip the bytes of the empty line after it (1 for LF, 2 for
// CR LF); false while no empty line has come.
bool FindHeadEnd(const std::string& in, std::size_t* end, std::size_t* skip);

// 0, or the status of a malformed head (400, 505).
int ParseHead(const std::string& head, Request* r);

// A Range header against a file of `size` bytes. One range is answered as
// asked; a list of several is answered with the whole file once, which a
// server may always do, so that no request multiplies the bytes sent.
enum class Range { Whole, Part, Unsatisfiable };
Range ParseRange(const std::string& value, std::uint64_t size, std::uint64_t* first, std::uint64_t* last);

// The parameters after the '?' of a target, percent-decoded ('+' is a space),
// in order. False for a malformed escape or a name given twice.
bool ParseQuery(const std::string& target, std::vector<std::pair<std::string, std::string>>* params);

// The value of cookie `name` in a Cookie header ("a=1; NAME=VALUE; b=2"),
// the first when it comes twice; false when it is not there.
bool CookieValue(const std::string& header, const std::string& name, std::string* value);

const char* Reason(int status);

}  // namespace pavrino::monitor

#endif  // PAVRINO_TOOLS_HTTP_REQUEST_H
