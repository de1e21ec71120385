#include "HttpRequest.h"

#include <algorithm>
#include <cstring>

namespace pavrino::monitor {

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool FindHeadEnd(const std::string& in, std::size_t* end, std::size_t* skip) {
  for (std::size_t i = in.find('\n'); i != std::string::npos; i = in.find('\n', i + 1)) {
    if (i + 1 < in.size() && in[i + 1] == '\n') {
      *end = i + 1, *skip = 1;
      return true;
    }
    if (i + 2 < in.size() && in[i + 1] == '\r' && in[i + 2] == '\n') {
      *end = i + 1, *skip = 2;
      return true;
    }
  }
  return false;
}

namespace {

bool IsTokenChar(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

}  // namespace

int ParseHead(const std::string& head, Request* r) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < head.size();) {
    std::size_t end = head.find('\n', at);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    at = end + 1;
  }
  if (lines.empty()) return 400;
  const std::string& first = lines[0];
  const std::size_t s1 = first.find(' '), s2 = s1 == std::string::npos ? s1 : first.find(' ', s1 + 1);
  if (s1 == std::string::npos || s2 == std::string::npos || first.find(' ', s2 + 1) != std::string::npos) return 400;
  r->method = first.substr(0, s1);
  r->target = first.substr(s1 + 1, s2 - s1 - 1);
  r->version = first.substr(s2 + 1);
  if (r->method.empty() || !std::all_of(r->method.begin(), r->method.end(), [](char c) { return IsTokenChar(c); }))
    return 400;
  if (r->target.empty() || r->target[0] != '/') return 400;
  for (unsigned char c : r->target)
    if (c <= ' ' || c >= 0x7F) return 400;
  if (r->version != "HTTP/1.1" && r->version != "HTTP/1.0") return r->version.rfind("HTTP/", 0) == 0 ? 505 : 400;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    const std::size_t colon = l.find(':');
    if (colon == 0 || colon == std::string::npos) return 400;  // also a folded line (it starts with a space)
    for (std::size_t k = 0; k < colon; ++k)
      if (!IsTokenChar(static_cast<unsigned char>(l[k]))) return 400;
    std::size_t a = colon + 1, b = l.size();
    while (a < b && (l[a] == ' ' || l[a] == '\t')) ++a;
    while (b > a && (l[b - 1] == ' ' || l[b - 1] == '\t')) --b;
    for (std::size_t k = a; k < b; ++k) {
      const unsigned char c = static_cast<unsigned char>(l[k]);
      if ((c < ' ' && c != '\t') || c == 0x7F) return 400;
    }
    const std::string name = Lower(l.substr(0, colon)), value = l.substr(a, b - a);
    auto [it, added] = r->headers.emplace(name, value);
    if (!added) {
      if (name == "host" || name == "content-length" || name == "origin" || name == "range") return 400;
      it->second += ", " + value;
    }
  }
  return 0;
}

Range ParseRange(const std::string& value, std::uint64_t size, std::uint64_t* first, std::uint64_t* last) {
  if (value.rfind("bytes=", 0) != 0 || value.find(',') != std::string::npos) return Range::Whole;
  const std::string bounds = value.substr(6);  // "FIRST-LAST", "FIRST-" or "-COUNT"
  const std::size_t dash = bounds.find('-');
  if (dash == std::string::npos) return Range::Whole;
  auto number = [](const std::string& t, std::uint64_t* v) {
    if (t.empty() || t.size() > 18) return false;
    *v = 0;
    for (char c : t) {
      if (c < '0' || c > '9') return false;
      *v = *v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return true;
  };
  const std::string a = bounds.substr(0, dash), b = bounds.substr(dash + 1);
  std::uint64_t x = 0, y = 0;
  if (a.empty()) {  // the last y bytes
    if (!number(b, &y)) return Range::Whole;
    if (y == 0 || size == 0) return Range::Unsatisfiable;
    *first = y >= size ? 0 : size - y;
    *last = size - 1;
    return Range::Part;
  }
  if (!number(a, &x)) return Range::Whole;
  if (b.empty()) {
    y = UINT64_MAX;
  } else if (!number(b, &y) || y < x) {
    return Range::Whole;  // a malformed range is ignored
  }
  if (x >= size) return Range::Unsatisfiable;
  *first = x;
  *last = std::min(y, size - 1);
  return Range::Part;
}

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 303: return "See Other";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Content Too Large";
    case 416: return "Range Not Satisfiable";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
  }
  return "Error";
}

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Decode(const std::string& s, std::string* out) {
  out->clear();
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      *out += ' ';
    } else if (s[i] == '%') {
      const int hi = i + 2 < s.size() ? HexDigit(s[i + 1]) : -1, lo = hi >= 0 ? HexDigit(s[i + 2]) : -1;
      if (lo < 0) return false;
      *out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      *out += s[i];
    }
  }
  return true;
}

}  // namespace

bool ParseQuery(const std::string& target, std::vector<std::pair<std::string, std::string>>* params) {
  params->clear();
  const std::size_t q = target.find('?');
  if (q == std::string::npos) return true;
  const std::string query = target.substr(q + 1);
  for (std::size_t at = 0; at <= query.size();) {
    std::size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    const std::string part = query.substr(at, end - at);
    at = end + 1;
    if (part.empty()) continue;
    const std::size_t eq = part.find('=');
    std::string name, value;
    if (!Decode(part.substr(0, eq), &name) || (eq != std::string::npos && !Decode(part.substr(eq + 1), &value)))
      return false;
    for (const auto& p : *params)
      if (p.first == name) return false;
    params->emplace_back(std::move(name), std::move(value));
  }
  return true;
}

bool CookieValue(const std::string& h, const std::string& name, std::string* value) {
  for (std::size_t at = 0; at <= h.size();) {
    std::size_t end = h.find(';', at);
    if (end == std::string::npos) end = h.size();
    std::size_t from = at;
    while (from < end && (h[from] == ' ' || h[from] == '\t')) ++from;
    const std::size_t eq = h.find('=', from);
    if (eq != std::string::npos && eq < end && eq - from == name.size() && h.compare(from, name.size(), name) == 0) {
      *value = h.substr(eq + 1, end - eq - 1);
      while (!value->empty() && (value->back() == ' ' || value->back() == '\t')) value->pop_back();
      return true;
    }
    at = end + 1;
  }
  return false;
}

}  // namespace pavrino::monitor
