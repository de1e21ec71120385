#include "JsonReader.h"

#include <cmath>
#include <cstdlib>

#include "ReportText.h"

namespace pavrino::bridges {
namespace {

struct Reader {
  const std::string& s;
  std::size_t at = 0;
  std::string error;

  bool Fail(const char* why) {
    if (error.empty()) error = std::string(why) + " at byte " + std::to_string(at);
    return false;
  }
  void Space() {
    while (at < s.size() && (s[at] == ' ' || s[at] == '\t' || s[at] == '\n' || s[at] == '\r')) ++at;
  }
  bool Literal(const char* word) {
    const std::string w = word;
    if (s.compare(at, w.size(), w) != 0) return Fail("not JSON");
    at += w.size();
    return true;
  }
  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  bool Hex4(unsigned* out) {
    if (at + 4 > s.size()) return Fail("a cut \\u escape");
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
      const int h = Hex(s[at + i]);
      if (h < 0) return Fail("a bad \\u escape");
      v = v * 16 + static_cast<unsigned>(h);
    }
    at += 4;
    *out = v;
    return true;
  }
  static void Utf8(unsigned cp, std::string* out) {
    if (cp < 0x80) {
      *out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      *out += static_cast<char>(0xC0 | (cp >> 6));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      *out += static_cast<char>(0xE0 | (cp >> 12));
      *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      *out += static_cast<char>(0xF0 | (cp >> 18));
      *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      *out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }
  bool String(std::string* out) {
    ++at;  // the opening quote
    const std::size_t begin = at;
    for (;;) {
      if (at >= s.size()) return Fail("an unterminated string");
      const unsigned char c = static_cast<unsigned char>(s[at]);
      if (c == '"') break;
      if (c < 0x20) return Fail("a control character in a string");
      if (c != '\\') {
        *out += static_cast<char>(c);
        ++at;
        continue;
      }
      if (++at >= s.size()) return Fail("an unterminated string");
      const char e = s[at++];
      switch (e) {
        case '"': *out += '"'; break;
        case '\\': *out += '\\'; break;
        case '/': *out += '/'; break;
        case 'b': *out += '\b'; break;
        case 'f': *out += '\f'; break;
        case 'n': *out += '\n'; break;
        case 'r': *out += '\r'; break;
        case 't': *out += '\t'; break;
        case 'u': {
          unsigned cp = 0;
          if (!Hex4(&cp)) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            unsigned low = 0;
            if (s.compare(at, 2, "\\u") != 0) return Fail("a lone surrogate");
            at += 2;
            if (!Hex4(&low)) return false;
            if (low < 0xDC00 || low > 0xDFFF) return Fail("a lone surrogate");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            return Fail("a lone surrogate");
          }
          Utf8(cp, out);
          break;
        }
        default: --at; return Fail("a bad escape");
      }
    }
    ++at;
    if (!tools::IsUtf8(*out)) {
      at = begin;
      return Fail("a string that is not UTF-8");
    }
    return true;
  }
  bool Number(double* out) {
    const std::size_t begin = at;
    if (at < s.size() && s[at] == '-') ++at;
    if (at >= s.size() || s[at] < '0' || s[at] > '9') return Fail("not JSON");
    if (s[at] == '0') ++at;
    else while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    if (at < s.size() && s[at] == '.') {
      ++at;
      if (at >= s.size() || s[at] < '0' || s[at] > '9') return Fail("a bad number");
      while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    }
    if (at < s.size() && (s[at] == 'e' || s[at] == 'E')) {
      ++at;
      if (at < s.size() && (s[at] == '+' || s[at] == '-')) ++at;
      if (at >= s.size() || s[at] < '0' || s[at] > '9') return Fail("a bad number");
      while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    }
    const std::string digits = s.substr(begin, at - begin);
    *out = std::strtod(digits.c_str(), nullptr);
    if (!std::isfinite(*out)) return Fail("a number out of range");
    return true;
  }
  bool Value(JsonValue* v, int depth) {
    Space();
    if (at >= s.size()) return Fail("the text ends early");
    const char c = s[at];
    if (c == '{' || c == '[') {
      if (depth >= kJsonMaxDepth) return Fail("nesting too deep");
      ++at;
      const bool object = c == '{';
      v->type = object ? JsonValue::Type::Object : JsonValue::Type::Array;
      Space();
      if (at < s.size() && s[at] == (object ? '}' : ']')) {
        ++at;
        return true;
      }
      for (;;) {
        Space();
        if (object) {
          if (at >= s.size() || s[at] != '"') return Fail("an object member without a name");
          std::string name;
          if (!String(&name)) return false;
          Space();
          if (at >= s.size() || s[at] != ':') return Fail("a member without ':'");
          ++at;
          JsonValue member;
          if (!Value(&member, depth + 1)) return false;
          if (!v->members.emplace(std::move(name), std::move(member)).second) return Fail("a member named twice");
        } else {
          v->items.emplace_back();
          if (!Value(&v->items.back(), depth + 1)) return false;
        }
        Space();
        if (at < s.size() && s[at] == ',') {
          ++at;
          continue;
        }
        if (at < s.size() && s[at] == (object ? '}' : ']')) {
          ++at;
          return true;
        }
        return Fail(object ? "an object not closed" : "an array not closed");
      }
    }
    if (c == '"') {
      v->type = JsonValue::Type::String;
      return String(&v->text);
    }
    if (c == 't' || c == 'f') {
      v->type = JsonValue::Type::Bool;
      v->boolean = c == 't';
      return Literal(c == 't' ? "true" : "false");
    }
    if (c == 'n') {
      v->type = JsonValue::Type::Null;
      return Literal("null");
    }
    v->type = JsonValue::Type::Number;
    return Number(&v->number);
  }
};

}  // namespace

const JsonValue* JsonValue::Member(const std::string& name) const {
  if (type != Type::Object) return nullptr;
  auto it = members.find(name);
  return it == members.end() ? nullptr : &it->second;
}

bool ReadJson(const std::string& text, JsonValue* value, std::string* error) {
  Reader r{text, 0, {}};
  JsonValue v;
  bool ok = r.Value(&v, 0);
  if (ok) {
    r.Space();
    if (r.at != text.size()) ok = r.Fail("more after the value");
  }
  if (!ok) {
    *error = r.error;
    return false;
  }
  *value = std::move(v);
  return true;
}

}  // namespace pavrino::bridges
