/*
 * Pins the exact text the JSON writer produces (string escapes, compact and indented layouts,
 * member order, number forms) and which inputs the parser accepts. Each case starts from a fresh
 * string or writer, so the expected text is the whole output.
 */
#include <gtest/gtest.h>

#include "common/json.h"

namespace ov {
namespace {

TEST(JsonWriter, EscapesAsStored) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"<a>&b", "\"\\u003ca\\u003e\\u0026b\""},
      {"\xE2\x80\xA8|\xE2\x80\xA9", "\"\\u2028|\\u2029\""},
      {"bad\xFFutf8", "\"bad\\ufffdutf8\""},
      {"\xC3\xA8 ok", "\"\xC3\xA8 ok\""},
      {"q\"b\\\n\r\t\x01", "\"q\\\"b\\\\\\n\\r\\t\\u0001\""},
      {"\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // an encoded surrogate is not UTF-8
  };
  for (const auto& c : cases) {
    std::string s;
    appendJSONString(s, c.in);
    EXPECT_EQ(s, c.out) << c.in;
  }
}

TEST(JsonWriter, IndentedAndCompactForms) {
  JsonWriter compact;
  compact.beginObject().field("a", "x").key("b").beginArray().number(1).boolean(true).null().endArray();
  compact.key("e").beginArray().endArray().key("o").beginObject().endObject().endObject();
  EXPECT_EQ(compact.text(), R"({"a":"x","b":[1,true,null],"e":[],"o":{}})");

  JsonWriter ind(2);
  // An empty object stays {} on one line even when indenting.
  ind.beginArray().beginObject().field("a", "x").key("n").number(2).endObject().beginObject().endObject().endArray();
  EXPECT_EQ(ind.text(), "[\n  {\n    \"a\": \"x\",\n    \"n\": 2\n  },\n  {}\n]");
}

TEST(JsonWriter, SortsTablesOnRequest) {
  auto v = parseJSON(R"({"b":1,"a":{"d":2,"c":3}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(toJSON(*v), R"({"b":1,"a":{"d":2,"c":3}})");
  // Sorting reaches nested objects too, so the inner d, c comes out as c, d; the 0 keeps the
  // compact form.
  EXPECT_EQ(toJSON(*v, 0, true), R"({"a":{"c":3,"d":2},"b":1})");
}

TEST(JsonWriter, Numbers) {
  struct Case {
    double d;
    // Exponents carry no zero padding: 1e-7, where printf would give 1e-07.
    const char* out;
  } cases[] = {{0.5, "0.5"}, {1e21, "1e+21"}, {1e-7, "1e-7"}, {123456.0, "123456"}, {-2.25, "-2.25"}};
  for (const auto& c : cases) {
    JsonWriter w;
    w.number(c.d);
    EXPECT_EQ(w.text(), c.out);
  }
}

TEST(ParseJSON, ReportsErrors) {
  EXPECT_FALSE(parseJSON("{"));
  EXPECT_FALSE(parseJSON(""));
  // A parsed null still counts as success, because the result tests true for holding a value.
  EXPECT_TRUE(parseJSON("null"));
}

}  // namespace
}  // namespace ov
