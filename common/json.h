// The program's JSON writer. Every persisted file and every reply is written here, because
// the stored forms are exact: compact or indented by two spaces, keys of tables sorted and
// fields of records in their order, "<", ">", "&", U+2028 and U+2029 escaped, invalid UTF-8
// replaced by U+FFFD. Parsing is Boost.JSON's (see parseJSON).
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace ov {

class JsonWriter {
 public:
  // indent 0 writes compact JSON; otherwise every element and key goes on a line of its
  // own, indented by `indent` spaces per level.
  explicit JsonWriter(int indent = 0) : indent_(indent) {}

  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  JsonWriter& key(std::string_view k);
  JsonWriter& string(std::string_view s);
  JsonWriter& number(std::int64_t n);
  JsonWriter& number(std::uint64_t n);
  JsonWriter& number(int n) { return number(static_cast<std::int64_t>(n)); }
  JsonWriter& number(double d);
  JsonWriter& boolean(bool b);
  JsonWriter& null();
  // Writes a parsed value: objects keep their order unless sortKeys is set.
  JsonWriter& value(const boost::json::value& v, bool sortKeys = false);
  // Writes JSON text that is already in final form (a raw value kept from a file).
  JsonWriter& raw(std::string_view json);
  // Convenience: key and string in one call, and a list of strings (null when empty
  // and nullWhenEmpty is set).
  JsonWriter& field(std::string_view k, std::string_view s) { return key(k).string(s); }
  JsonWriter& stringList(const std::vector<std::string>& list, bool nullWhenEmpty);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void beforeValue();
  void newline();
  struct Level {
    bool object;
    bool empty;
  };
  int indent_;
  std::string out_;
  std::vector<Level> stack_;
  bool afterKey_ = false;
};

// Appends `s` as a JSON string literal with the program's escaping rules.
void appendJSONString(std::string& out, std::string_view s);

// Serialises a parsed value, compact (indent 0) or indented.
std::string toJSON(const boost::json::value& v, int indent = 0, bool sortKeys = false);

// Parses JSON text; the error carries the parser's message.
Result<boost::json::value> parseJSON(std::string_view text);

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string validUTF8(std::string_view s);
// True when `s` is valid UTF-8.
bool isValidUTF8(std::string_view s);

}  // namespace ov
