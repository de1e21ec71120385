// A strict reader of JSON text (RFC 8259) for what other hosts send: the
// whole text must be one value, nesting is bounded, strings must be valid
// UTF-8 and numbers finite. A text that is not gets a reason, never a crash.
#ifndef PAVRINO_TOOLS_JSON_READER_H
#define PAVRINO_TOOLS_JSON_READER_H

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace pavrino::bridges {

constexpr int kJsonMaxDepth = 16;

struct JsonValue {
  enum class Type { Null, Bool, Number, String, Array, Object };
  Type type = Type::Null;
  bool boolean = false;
  double number = 0;
  std::string text;                       // String
  std::vector<JsonValue> items;           // Array
  std::map<std::string, JsonValue> members;  // Object; a name given twice is refused

  // The member NAME of an object, or null when there is none.
  const JsonValue* Member(const std::string& name) const;
  bool IsString() const { return type == Type::String; }
  bool IsNumber() const { return type == Type::Number; }
};

// False with *error (a short reason and the byte offset) when TEXT is not one JSON value.
bool ReadJson(const std::string& text, JsonValue* value, std::string* error);

}  // namespace pavrino::bridges

#endif  // PAVRINO_TOOLS_JSON_READER_H
