/*
 * Writes JSON in one fixed form and parses it with Boost.JSON. JsonWriter appends to a single
 * string, and its stack of open containers tells beforeValue, which runs ahead of each key and
 * value, whether a comma or a line break is due. Keys and strings go through appendJSONString,
 * which shares one UTF-8 decoder with the validation functions. Callers must pair each begin with
 * its end and call key() before each member of an object; the writer does not check this.
 */
#include "common/json.h"

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>

namespace ov {

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when it is invalid.
size_t utf8SequenceLength(std::string_view s, size_t i, char32_t* cp) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    *cp = b;
    return 1;
  }
  size_t n;
  char32_t c;
  char32_t min;
  // The lead byte gives the length, the first payload bits and the smallest code point that needs
  // this length. E2 82 AC starts with c = 2, then becomes 0x82 and finally 0x20AC.
  if ((b & 0xE0) == 0xC0) {
    n = 2;
    c = b & 0x1F;
    min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    n = 3;
    c = b & 0x0F;
    min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    n = 4;
    c = b & 0x07;
    min = 0x10000;
  } else {
    // A continuation byte (80 to BF) or a byte from F8 up cannot start a sequence.
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) return 0;
    c = (c << 6) | (cb & 0x3F);
  }
  // Refuses overlong forms (C0 AF would decode to 0x2F, below the minimum 0x80), values past the
  // Unicode range and surrogates.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  *cp = c;
  return n;
}

constexpr char kHex[] = "0123456789abcdef";

void appendU(std::string& out, unsigned v) {
  out += "\\u";
  out += kHex[(v >> 12) & 0xF];
  out += kHex[(v >> 8) & 0xF];
  out += kHex[(v >> 4) & 0xF];
  out += kHex[v & 0xF];
}

}  // namespace

void appendJSONString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    // Plain printable ASCII that needs no escape is copied in one piece.
    size_t run = i;
    while (run < s.size()) {
      auto b = static_cast<unsigned char>(s[run]);
      if (b < 0x20 || b >= 0x80 || b == '"' || b == '\\' || b == '<' || b == '>' || b == '&') break;
      ++run;
    }
    if (run > i) {
      out.append(s.substr(i, run - i));
      i = run;
      continue;
    }
    char32_t cp = 0;
    size_t n = utf8SequenceLength(s, i, &cp);
    if (n == 0) {
      // Skips one byte, not the whole broken sequence, so a valid character right after it
      // survives: E2 82 41 gives two replacements and then "A".
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (n == 1) {
      char c = s[i];
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
        case '>':
        case '&': appendU(out, static_cast<unsigned char>(c)); break;
        default:
          if (static_cast<unsigned char>(c) < 0x20) {
            appendU(out, static_cast<unsigned char>(c));
          } else {
            out += c;
          }
      }
    } else if (cp == 0x2028 || cp == 0x2029) {
      appendU(out, cp);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

bool isValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = utf8SequenceLength(s, i, &cp);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string validUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    size_t n = utf8SequenceLength(s, i, &cp);
    if (n == 0) {
      // The UTF-8 bytes of U+FFFD. They can stand for a single bad byte, so the result may outgrow
      // the reserved size.
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

void JsonWriter::newline() {
  out_ += '\n';
  // The indent follows the current stack depth, so the begin methods push after writing their
  // bracket and the end methods pop before calling this; the closing bracket then lines up with
  // its parent.
  out_.append(stack_.size() * static_cast<size_t>(indent_), ' ');
}

void JsonWriter::beforeValue() {
  // key() has already written the comma and the line break for this member, so its value must
  // follow the colon directly.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& top = stack_.back();
  // The flag belongs to the enclosing container, which is why the begin methods call this before
  // pushing their own level.
  if (!top.empty) out_ += ',';
  top.empty = false;
  if (indent_ > 0) newline();
}

JsonWriter& JsonWriter::beginObject() {
  beforeValue();
  out_ += '{';
  stack_.push_back({true, true});
  return *this;
}

JsonWriter& JsonWriter::endObject() {
  // Read before the pop discards it. An empty container closes on the same line, as {} even when
  // indenting. A container must be open here.
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty && indent_ > 0) newline();
  out_ += '}';
  return *this;
}

JsonWriter& JsonWriter::beginArray() {
  beforeValue();
  out_ += '[';
  stack_.push_back({false, true});
  return *this;
}

JsonWriter& JsonWriter::endArray() {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty && indent_ > 0) newline();
  out_ += ']';
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view k) {
  beforeValue();
  appendJSONString(out_, k);
  out_ += indent_ > 0 ? ": " : ":";
  // Makes the next beforeValue() a no-op, so the value gets no comma of its own.
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view s) {
  beforeValue();
  appendJSONString(out_, s);
  return *this;
}

JsonWriter& JsonWriter::number(std::int64_t n) {
  beforeValue();
  out_ += std::to_string(n);
  return *this;
}

JsonWriter& JsonWriter::number(std::uint64_t n) {
  beforeValue();
  out_ += std::to_string(n);
  return *this;
}

JsonWriter& JsonWriter::number(double d) {
  beforeValue();
  if (!std::isfinite(d)) {
    // JSON has no form for NaN or infinity.
    out_ += "null";
    return *this;
  }
  // Shortest text that reads back as the same number: plain decimals for ordinary
  // magnitudes, exponent form (without a leading zero in the exponent) otherwise.
  char buf[64];
  double a = std::fabs(d);
  std::to_chars_result r;
  // Zero is kept out of the exponent form. Below 1e21 the integer part has at most 21 digits, so
  // the fixed form fits in buf.
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  r = std::to_chars(buf, buf + sizeof buf, d, sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (sci) {
    auto e = s.find('e');
    // to_chars writes at least two exponent digits. In "1e-07" the part from "e" is four
    // characters long with a zero after the sign, so it becomes "1e-7"; "1e+21" is left as it is.
    if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0' && s.size() - e == 4) s.erase(e + 2, 1);
  }
  out_ += s;
  return *this;
}

JsonWriter& JsonWriter::boolean(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::null() {
  beforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::raw(std::string_view json) {
  // Only the separator is handled here: the text must be one complete JSON value, and it is
  // neither checked nor re-indented.
  beforeValue();
  out_.append(json);
  return *this;
}

JsonWriter& JsonWriter::stringList(const std::vector<std::string>& list, bool nullWhenEmpty) {
  if (list.empty() && nullWhenEmpty) return null();
  beginArray();
  for (const auto& s : list) string(s);
  return endArray();
}

JsonWriter& JsonWriter::value(const boost::json::value& v, bool sortKeys) {
  switch (v.kind()) {
    case boost::json::kind::null: return null();
    case boost::json::kind::bool_: return boolean(v.get_bool());
    case boost::json::kind::int64: return number(v.get_int64());
    case boost::json::kind::uint64: return number(v.get_uint64());
    case boost::json::kind::double_: return number(v.get_double());
    case boost::json::kind::string: return string(std::string_view(v.get_string()));
    case boost::json::kind::array:
      beginArray();
      for (const auto& e : v.get_array()) value(e, sortKeys);
      return endArray();
    case boost::json::kind::object: {
      beginObject();
      const auto& obj = v.get_object();
      // Sorting pointers leaves the parsed object in its own order and copies no values. They stay
      // valid because nothing changes the object meanwhile.
      std::vector<const boost::json::key_value_pair*> items;
      items.reserve(obj.size());
      for (const auto& kv : obj) items.push_back(&kv);
      if (sortKeys) {
        std::sort(items.begin(), items.end(), [](auto* a, auto* b) { return a->key() < b->key(); });
      }
      for (auto* kv : items) {
        key(std::string_view(kv->key()));
        value(kv->value(), sortKeys);
      }
      return endObject();
    }
  }
  return *this;
}

std::string toJSON(const boost::json::value& v, int indent, bool sortKeys) {
  JsonWriter w(indent);
  w.value(v, sortKeys);
  return w.take();
}

Result<boost::json::value> parseJSON(std::string_view text) {
  boost::system::error_code ec;
  boost::json::parse_options opt;
  // Stored text with broken UTF-8 still parses; the bad bytes become U+FFFD when the value is
  // written again.
  opt.allow_invalid_utf8 = true;
  // One arena for the whole document: parsing a large archive allocates once per block
  // instead of once per string, and everything goes when the value goes.
  boost::json::value v =
      boost::json::parse(text, ec, boost::json::make_shared_resource<boost::json::monotonic_resource>(), opt);
  if (ec) return fail(cat("JSON non valido: ", ec.message()));
  return v;
}

}  // namespace ov
