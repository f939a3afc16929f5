/*
 * Implements both the plain validity check and the state scan with one hand-written scanner that
 * walks the text by position and never builds a tree. Both share the same string, number, literal
 * and container readers. skip_value steps over any value with an explicit stack, while scan_object
 * and scan_record_array descend only into the top-level object and its notes and tags arrays to
 * collect records. Only the first error is reported, with its line and column, and each reader
 * returns false once it has recorded it, so callers simply stop. A scanner serves one text, once.
 */
#include "storage/sqlite_state_scan.h"

#include <cstring>

#include "common/utf8.h"

namespace vm {

namespace {

class JsonScanner {
 public:
  explicit JsonScanner(std::string_view text) : s_(text) {}

  Status validate() {
    if (!skip_value()) return failure();
    skip_ws();
    if (pos_ != s_.size()) return fail_at("unexpected text after the JSON value");
    return ok_status();
  }

  Result<ScannedLocalState> scan() {
    ScannedLocalState state;
    skip_ws();
    std::string key;
    // A top-level value that is not an object is still checked but yields no records. The member
    // handler reads `key`, which scan_object has just filled with the decoded member name.
    bool scanned = peek() != '{' ? skip_value() : scan_object(key, [&] {
      std::vector<MirrorRecord>* target = key == "notes"  ? &state.notes
                                          : key == "tags" ? &state.tags
                                                          : nullptr;
      // A repeated member replaces the earlier one, as a document parse would.
      if (target) target->clear();
      // A notes or tags member that is not an array has already been cleared, so it is skipped and
      // yields no records.
      if (target && peek() == '[') return scan_record_array(*target);
      return skip_value();
    });
    if (!scanned) return failure();
    skip_ws();
    if (pos_ != s_.size()) return fail_at("unexpected text after the JSON value");
    return state;
  }

 private:
  // Returns -1 at the end of input so no character comparison matches there. Bytes are read
  // unsigned so non-ASCII bytes never compare as negative.
  int peek() const { return pos_ < s_.size() ? static_cast<unsigned char>(s_[pos_]) : -1; }

  void skip_ws() {
    size_t start = pos_;
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') break;
      ++pos_;
    }
    // scan_record clears this flag at a record's start, so afterwards it tells whether that record
    // needs compacting.
    if (pos_ != start) saw_whitespace_ = true;
  }

  bool set_error(const char* what) {
    // Only the first error is kept, because callers unwind through readers that may fail again at
    // other positions. Lines and columns count from 1, and each byte is one column.
    if (error_.empty()) {
      size_t line = 1, column = 1;
      for (size_t i = 0; i < pos_ && i < s_.size(); ++i) {
        if (s_[i] == '\n') {
          ++line;
          column = 1;
        } else {
          ++column;
        }
      }
      // At or past the end of the input, the end-of-input message replaces `what`.
      error_ = std::string(pos_ >= s_.size() ? "unexpected end of input" : what) + " at line " +
               std::to_string(line) + " column " + std::to_string(column);
    }
    return false;
  }
  Failure failure() const { return fail(error_); }
  Failure fail_at(const char* what) {
    set_error(what);
    return failure();
  }

  static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool read_hex4(uint32_t& out) {
    if (pos_ + 4 > s_.size()) {
      // Moving to the end makes set_error report the fault as unexpected end of input.
      pos_ = s_.size();
      return set_error("truncated \\u escape");
    }
    out = 0;
    for (int k = 0; k < 4; ++k) {
      int h = hex_value(s_[pos_ + k]);
      if (h < 0) return set_error("invalid \\u escape");
      out = (out << 4) | static_cast<uint32_t>(h);
    }
    pos_ += 4;
    return true;
  }

  // Validates one UTF-8 sequence starting at pos_ (a byte >= 0x80) and steps over it.
  bool skip_utf8_sequence() {
    utf8::Decoded d = utf8::decode(s_, pos_);
    if (!d.valid) return set_error("invalid UTF-8 in string");
    pos_ += d.length;
    return true;
  }

  // At an opening quote. Steps past the closing quote; `decoded` (when given)
  // receives the string's value.
  bool scan_string(std::string* decoded) {
    ++pos_;
    if (decoded) decoded->clear();
    size_t run = pos_;  // start of the bytes not yet copied into `decoded`
    const size_t n = s_.size();
    const char* data = s_.data();
    while (true) {
      // Plain printable ASCII is the bulk of every note; step over it eight bytes at a time.
      while (pos_ + 8 <= n) {
        uint64_t w;
        std::memcpy(&w, data + pos_, 8);
        constexpr uint64_t kOnes = 0x0101010101010101ULL, kHigh = 0x8080808080808080ULL;
        uint64_t quote = w ^ (kOnes * '"'), backslash = w ^ (kOnes * '\\');
        uint64_t special =
            ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | (w - kOnes * 0x20) | w;
        if (special & kHigh) break;
        pos_ += 8;
      }
      if (pos_ >= n) return set_error("unterminated string");
      unsigned char c = static_cast<unsigned char>(data[pos_]);
      if (c == '"') {
        if (decoded) decoded->append(data + run, pos_ - run);
        ++pos_;
        return true;
      }
      if (c == '\\') {
        // The pending run is flushed before the escape is decoded, so the escaped character lands
        // after it.
        if (decoded) decoded->append(data + run, pos_ - run);
        ++pos_;
        if (pos_ >= n) return set_error("unterminated string");
        char e = data[pos_++];
        switch (e) {
          case '"':
          case '\\':
          case '/':
            if (decoded) decoded->push_back(e);
            break;
          case 'b':
            if (decoded) decoded->push_back('\b');
            break;
          case 'f':
            if (decoded) decoded->push_back('\f');
            break;
          case 'n':
            if (decoded) decoded->push_back('\n');
            break;
          case 'r':
            if (decoded) decoded->push_back('\r');
            break;
          case 't':
            if (decoded) decoded->push_back('\t');
            break;
          case 'u': {
            uint32_t cp = 0;
            if (!read_hex4(cp)) return false;
            if (cp >= 0xDC00 && cp <= 0xDFFF) return set_error("lone low surrogate in \\u escape");
            if (cp >= 0xD800 && cp <= 0xDBFF) {
              uint32_t low = 0;
              if (pos_ + 2 > n || data[pos_] != '\\' || data[pos_ + 1] != 'u')
                return set_error("high surrogate without its low half");
              pos_ += 2;
              if (!read_hex4(low)) return false;
              if (low < 0xDC00 || low > 0xDFFF) return set_error("high surrogate without its low half");
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            }
            if (decoded) utf8::append(*decoded, cp);
            break;
          }
          default:
            // Steps back so the reported column points at the bad escape letter, not past it.
            --pos_;
            return set_error("invalid escape in string");
        }
        run = pos_;
        continue;
      }
      // Raw control bytes must be escaped in JSON, and bytes from 0x80 up must form a valid UTF-8
      // sequence.
      if (c < 0x20) return set_error("control character in string");
      if (c < 0x80) {
        ++pos_;
      } else if (!skip_utf8_sequence()) {
        return false;
      }
    }
  }

  bool scan_digits() {
    size_t start = pos_;
    while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    return pos_ > start;
  }

  bool scan_number() {
    if (peek() == '-') ++pos_;
    // A leading zero stands alone. In 012 only the 0 is read, and the 1 then fails where a comma,
    // a closing bracket or the end was expected.
    if (peek() == '0') {
      ++pos_;
    } else if (!(peek() >= '1' && peek() <= '9') || !scan_digits()) {
      return set_error("invalid number");
    }
    if (peek() == '.') {
      ++pos_;
      if (!scan_digits()) return set_error("invalid number");
    }
    if (peek() == 'e' || peek() == 'E') {
      ++pos_;
      if (peek() == '+' || peek() == '-') ++pos_;
      if (!scan_digits()) return set_error("invalid number");
    }
    return true;
  }

  bool scan_literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return set_error("invalid literal");
    pos_ += word.size();
    return true;
  }

  // Steps over one value of any depth without recursion, so no input nests deep
  // enough to exhaust the stack.
  bool skip_value() {
    // Each open container pushes its bracket, and the call returns once the stack is back to the
    // size it had on entry.
    size_t base = stack_.size();
    while (true) {
      // Expecting a value.
      skip_ws();
      bool value_done = true;
      switch (peek()) {
        case '{':
          ++pos_;
          skip_ws();
          if (peek() == '}') {
            ++pos_;
          } else {
            // For an object, the first member name and colon are read at once, so the loop goes
            // straight on to that member's value.
            stack_.push_back('{');
            if (!scan_member_name()) return false;
            value_done = false;
          }
          break;
        case '[':
          ++pos_;
          skip_ws();
          if (peek() == ']') {
            ++pos_;
          } else {
            stack_.push_back('[');
            value_done = false;
          }
          break;
        case '"':
          if (!scan_string(nullptr)) return false;
          break;
        case 't':
          if (!scan_literal("true")) return false;
          break;
        case 'f':
          if (!scan_literal("false")) return false;
          break;
        case 'n':
          if (!scan_literal("null")) return false;
          break;
        default:
          if (peek() == '-' || (peek() >= '0' && peek() <= '9')) {
            if (!scan_number()) return false;
          } else {
            return set_error("expected a JSON value");
          }
      }
      if (!value_done) continue;
      // After a value: close containers until one expects another element.
      while (true) {
        if (stack_.size() == base) return true;
        skip_ws();
        char open = stack_.back();
        // After a comma in an object the next member name is read, so the loop resumes at a value
        // in either kind of container. A trailing comma then fails as a missing name or value.
        if (peek() == ',') {
          ++pos_;
          if (open == '{' && !scan_member_name()) return false;
          break;
        }
        if ((open == '{' && peek() == '}') || (open == '[' && peek() == ']')) {
          ++pos_;
          stack_.pop_back();
          continue;
        }
        return set_error(open == '{' ? "expected ',' or '}'" : "expected ',' or ']'");
      }
    }
  }

  bool scan_member_name() {
    skip_ws();
    if (peek() != '"') return set_error("expected a member name");
    if (!scan_string(nullptr)) return false;
    skip_ws();
    if (peek() != ':') return set_error("expected ':'");
    ++pos_;
    return true;
  }

  // At an opening brace: steps over the object, reading each member's name into
  // `key` and leaving `on_member` to step over (or scan) the member's value.
  template <typename OnMember>
  bool scan_object(std::string& key, OnMember&& on_member) {
    ++pos_;
    skip_ws();
    if (peek() == '}') {
      ++pos_;
      return true;
    }
    while (true) {
      skip_ws();
      if (peek() != '"') return set_error("expected a member name");
      if (!scan_string(&key)) return false;
      skip_ws();
      if (peek() != ':') return set_error("expected ':'");
      ++pos_;
      skip_ws();
      if (!on_member()) return false;
      skip_ws();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == '}') {
        ++pos_;
        return true;
      }
      return set_error("expected ',' or '}'");
    }
  }

  // One element of `notes` or `tags`: an object's "id" member is looked for.
  bool scan_record(std::vector<MirrorRecord>& out) {
    size_t start = pos_;
    saw_whitespace_ = false;
    bool has_id = false;
    std::string id;
    // Member names go into `key_`, apart from scan's own `key`. If `id` appears more than once,
    // the last occurrence decides: a string there gives the id, and anything else drops the
    // record.
    bool scanned = peek() != '{' ? skip_value() : scan_object(key_, [&] {
      if (key_ != "id") return skip_value();
      has_id = peek() == '"';
      return has_id ? scan_string(&id) : skip_value();
    });
    if (!scanned) return false;
    if (has_id) {
      MirrorRecord record;
      record.id = std::move(id);
      record.source = s_.substr(start, pos_ - start);
      // White space between the record's tokens means the raw slice is not compact, so a compacted
      // copy is made. Spaces inside strings do not count, because string bytes never pass through
      // skip_ws.
      if (saw_whitespace_) {
        record.needs_compaction = true;
        record.compacted = compact_json_text(record.source);
      }
      out.push_back(std::move(record));
    }
    return true;
  }

  bool scan_record_array(std::vector<MirrorRecord>& out) {
    ++pos_;
    skip_ws();
    if (peek() == ']') {
      ++pos_;
      return true;
    }
    while (true) {
      skip_ws();
      if (!scan_record(out)) return false;
      skip_ws();
      if (peek() == ',') {
        ++pos_;
        continue;
      }
      if (peek() == ']') {
        ++pos_;
        return true;
      }
      return set_error("expected ',' or ']'");
    }
  }

  std::string_view s_;
  size_t pos_ = 0;
  bool saw_whitespace_ = false;
  std::string error_;
  std::string key_;
  std::vector<char> stack_;
};

}  // namespace

// Each call builds a fresh scanner, since its position, error and stack serve one text only.
Status validate_json(std::string_view text) { return JsonScanner(text).validate(); }

Result<ScannedLocalState> scan_local_state(std::string_view text) { return JsonScanner(text).scan(); }

std::string compact_json_text(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  bool in_string = false;
  // Assumes valid JSON. Outside strings white space is dropped, and inside them every byte is
  // kept; a backslash copies the next byte too, so an escaped quote does not end the string. For
  // example {"a": "x y"} becomes {"a":"x y"}.
  for (size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (in_string) {
      out.push_back(c);
      if (c == '\\' && i + 1 < json.size()) {
        out.push_back(json[++i]);
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
      out.push_back(c);
    } else if (c != ' ' && c != '\n' && c != '\r' && c != '\t') {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace vm
