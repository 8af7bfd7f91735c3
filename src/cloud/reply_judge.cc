#include "cloud/reply_judge.h"

#include <cstddef>
#include <string>
#include <vector>

namespace cloud {
namespace {

// Deeper nesting than this is treated as malformed, as the API's reference decoder does.
constexpr std::size_t kMaxDepth = 10000;

// A strict JSON syntax scanner over one text. It validates and, for keys, decodes strings.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  std::size_t pos() const { return i_; }
  void seek(std::size_t i) { i_ = i; }
  bool atEnd() const { return i_ >= s_.size(); }
  char peek() const { return atEnd() ? '\0' : s_[i_]; }

  void skipSpace() {
    while (!atEnd() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  bool consume(char c) {
    if (peek() != c || atEnd()) return false;
    ++i_;
    return true;
  }

  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  // A string starting at '"'. When `out` is given, the decoded bytes go there (escapes of code points beyond
  // ASCII are kept as a placeholder: only ASCII keys are ever compared).
  bool string(std::string* out) {
    if (!consume('"')) return false;
    while (!atEnd()) {
      unsigned char c = static_cast<unsigned char>(s_[i_++]);
      if (c == '"') return true;
      if (c < 0x20) return false;
      if (c != '\\') {
        if (out) out->push_back(static_cast<char>(c));
        continue;
      }
      if (atEnd()) return false;
      char e = s_[i_++];
      switch (e) {
        case '"': case '\\': case '/':
          if (out) out->push_back(e);
          break;
        case 'b': case 'f': case 'n': case 'r': case 't':
          if (out) out->push_back(' ');  // a control character never matches a key we look for
          break;
        case 'u': {
          unsigned value = 0;
          for (int k = 0; k < 4; ++k) {
            if (atEnd()) return false;
            char h = s_[i_++];
            value <<= 4;
            if (h >= '0' && h <= '9') value |= static_cast<unsigned>(h - '0');
            else if (h >= 'a' && h <= 'f') value |= static_cast<unsigned>(h - 'a' + 10);
            else if (h >= 'A' && h <= 'F') value |= static_cast<unsigned>(h - 'A' + 10);
            else return false;
          }
          if (out) out->push_back(value < 0x80 ? static_cast<char>(value) : '\x7f');
          break;
        }
        default:
          return false;
      }
    }
    return false;
  }

  bool number() {
    consume('-');
    if (consume('0')) {
    } else if (digit()) {
      while (digit()) {
      }
    } else {
      return false;
    }
    if (consume('.')) {
      if (!digit()) return false;
      while (digit()) {
      }
    }
    if (peek() == 'e' || peek() == 'E') {
      ++i_;
      if (!consume('+')) consume('-');
      if (!digit()) return false;
      while (digit()) {
      }
    }
    return true;
  }

  // One whole value of any kind, nested containers included, without recursion.
  bool value() {
    std::vector<char> open;  // '[' or '{' for each container not yet closed
    for (;;) {
      skipSpace();
      switch (peek()) {
        case '{':
        case '[': {
          char kind = s_[i_++];
          if (open.size() >= kMaxDepth) return false;
          skipSpace();
          if (consume(kind == '{' ? '}' : ']')) {
            break;
          }
          open.push_back(kind);
          if (kind == '{' && !memberKey()) return false;
          continue;
        }
        case '"':
          if (!string(nullptr)) return false;
          break;
        case 't':
          if (!literal("true")) return false;
          break;
        case 'f':
          if (!literal("false")) return false;
          break;
        case 'n':
          if (!literal("null")) return false;
          break;
        default:
          if (!number()) return false;
          break;
      }
      // A value ended: close containers and find where the next value starts.
      for (;;) {
        if (open.empty()) return true;
        skipSpace();
        char kind = open.back();
        if (consume(',')) {
          if (kind == '{' && !memberKey()) return false;
          break;
        }
        if (consume(kind == '{' ? '}' : ']')) {
          open.pop_back();
          continue;
        }
        return false;
      }
    }
  }

 private:
  bool digit() {
    if (atEnd() || s_[i_] < '0' || s_[i_] > '9') return false;
    ++i_;
    return true;
  }

  // `"key" :` inside an object.
  bool memberKey() {
    skipSpace();
    if (!string(nullptr)) return false;
    skipSpace();
    return consume(':');
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

bool equalsSuccessIgnoringCase(const std::string& key) {
  static constexpr std::string_view kKey = "success";
  if (key.size() != kKey.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    char c = key[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kKey[i]) return false;
  }
  return true;
}

}  // namespace

bool ReplyAccepts(std::string_view body) {
  // The whole body must be exactly one well-formed value; otherwise nothing of it counts.
  Scanner whole(body);
  if (!whole.value()) return true;
  whole.skipSpace();
  if (!whole.atEnd()) return true;

  Scanner s(body);
  s.skipSpace();
  if (!s.consume('[')) return true;  // an object, text, number, true, false or null
  s.skipSpace();
  if (s.peek() == ']') return true;  // an empty array
  if (!s.consume('{')) return false;  // the first element is not an object

  bool success = false;  // ApiResponse.Success of the first element
  s.skipSpace();
  if (s.consume('}')) return false;
  for (;;) {
    s.skipSpace();
    std::string key;
    s.string(&key);
    s.skipSpace();
    s.consume(':');
    s.skipSpace();
    bool ours = equalsSuccessIgnoringCase(key);
    if (s.literal("true")) {
      if (ours) success = true;
    } else if (s.literal("false")) {
      if (ours) success = false;
    } else {
      s.value();  // null or another type leaves the field as it was
    }
    s.skipSpace();
    if (s.consume(',')) continue;
    return success;  // '}' (the syntax was checked above)
  }
}

}  // namespace cloud
