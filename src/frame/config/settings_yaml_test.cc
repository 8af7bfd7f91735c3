#include "frame/config/settings_yaml.h"

#include <string>

#include <gtest/gtest.h>

#include "tests/fakes/run_in_child.h"

namespace frame {
namespace {

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Nine levels of nine aliases each: 314 bytes that expand to 9^9 values.
std::string aliasBomb() {
  std::string out = "a: &a [x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'i'; ++c) {
    std::string prev = "*" + std::string(1, static_cast<char>(c - 1));
    out += std::string(1, c) + ": &" + c + " [" + repeat(prev + ",", 8) + prev + "]\n";
  }
  return out;
}

// Each of these hung (a stray ",": reading every document looped for ever, memory growing), crashed
// (an alias inside its own value recursed without end) or grew past a gigabyte (an alias bomb). Each
// runs in a child so that such a fault fails this test instead of stopping the binary.
TEST(YamlReader, HostileInputsAreErrors) {
  struct Case {
    std::string text;
    const char* error;
  };
  const Case kCases[] = {
      {",", "line 1, column 1: did not find the start of a value"},
      {", ", "line 1, column 1: did not find the start of a value"},
      {",\n", "line 1, column 1: did not find the start of a value"},
      {",\nopcua_port: 4841\n", "line 1, column 1: did not find the start of a value"},
      {"[1], x\n", "line 1, column 4: did not find the start of a value"},
      {"--- ,\n", "line 1, column 5: did not find the start of a value"},
      {"a: 1\n---\n,\n", "line 3, column 1: did not find the start of a value"},
      {"a: 1\n,", "end of map not found"},
      {"a: &a [*a]", "line 1, column 8: alias *a refers to the value that contains it"},
      {"a: &a {b: [*a]}\n", "alias *a refers to the value that contains it"},
      {aliasBomb(), "the document's values take more than 4096 KiB (aliases counted in full)"},
      {repeat("[", 101) + repeat("]", 101), "line 1, column 101: values nested deeper than 100 levels"},
      {"a: &a " + repeat("[", 60) + repeat("]", 60) + "\nb: " + repeat("[", 40) + "*a" + repeat("]", 40),
       "values nested deeper than 100 levels"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text.substr(0, 80));
    std::string got = fakes::RunInChild([&] {
      base::Result<Value> doc = ParseYaml(c.text);
      return doc ? std::string("parsed") : doc.error().text;
    });
    EXPECT_NE(got.find(c.error), std::string::npos) << got;
  }
}

TEST(YamlReader, AliasesAreCopiesOfTheirAnchoredValues) {
  auto doc = ParseYaml(
      "user: &u admin\n"
      "password: *u\n"
      "list: &l [1, {k: v}]\n"
      "copy: *l\n"
      "n: &x 1\n"
      "m: &x 2\n"  // an anchor named again names the new value
      "last: *x\n"
      "*u : key from an alias\n");
  ASSERT_TRUE(doc) << doc.error().text;
  ASSERT_EQ(doc->kind, Value::Kind::kMap);
  EXPECT_EQ(doc->Find("password")->s, "admin");
  const Value* copy = doc->Find("copy");
  ASSERT_EQ(copy->kind, Value::Kind::kSeq);
  ASSERT_EQ(copy->items.size(), 2u);
  EXPECT_EQ(copy->items[0].i, 1);
  EXPECT_EQ(copy->items[1].Find("k")->s, "v");
  EXPECT_EQ(doc->Find("last")->i, 2);
  EXPECT_EQ(doc->Find("admin")->s, "key from an alias");
}

TEST(YamlReader, OnlyTheFirstDocumentIsKeptButAllAreChecked) {
  auto doc = ParseYaml("a: 1\n---\nb: 2\n");
  ASSERT_TRUE(doc) << doc.error().text;
  EXPECT_NE(doc->Find("a"), nullptr);
  EXPECT_EQ(doc->Find("b"), nullptr);
  EXPECT_FALSE(ParseYaml("a: 1\n---\nb: [2\n"));
  EXPECT_TRUE(ParseYaml(repeat("[", 100) + repeat("]", 100)));
  EXPECT_EQ(ParseYaml("# only a comment\n", /*empty_is_eof=*/true).error().text, "EOF");
  EXPECT_EQ(ParseYaml("", /*empty_is_eof=*/false)->kind, Value::Kind::kNull);
}

}  // namespace
}  // namespace frame
