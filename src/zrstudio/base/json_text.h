// The JSON text forms this program writes. Nothing else builds JSON text by hand.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace zrstudio::json_text {

using ojson = nlohmann::ordered_json;

// HTTP replies: no blanks after "," and ":", non-ASCII written as raw UTF-8, members in insertion order.
std::string compact(const ojson& v);

// Stored columns and page-helper arguments: ", " between items and ": " after keys.
// With ascii=true every non-ASCII character becomes a \uXXXX escape (surrogate pairs above U+FFFF).
std::string spaced(const ojson& v, bool ascii = true);

// Signatures: members sorted by key (code-point order) at every depth, compact separators.
std::string canonical(const ojson& v, bool ascii = false);

// Reads JSON text keeping member order; throws json::parse_error on bad text, or text too deep or
// with an object of too many members (json_depth.h).
ojson parse(std::string_view text);

// Like parse, but returns a discarded value (is_discarded()) instead of throwing.
ojson try_parse(std::string_view text);

// A JS/JSON string literal for `s`, safe to splice into an expression ("\u2028" and "</" escaped too).
std::string quote(std::string_view s);

// Appends the compact reply form piece by piece, byte for byte what compact() writes for the
// same value, so a large reply (thousands of rows) is written straight from its source without
// building a tree first. Separators are placed by the writer: call key() before each member's
// value inside an object.
class Writer {
 public:
  explicit Writer(std::string& out);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(std::string_view k);
  // A member name written once by key_text() and given again for each of many objects.
  static std::string key_text(std::string_view k);
  void key_from_text(std::string_view text) {
    if (comma_) out_ += ',';
    out_ += text;
    comma_ = false;
  }
  void string(std::string_view s) {
    before_value();
    string_text(s);
  }
  void integer(std::int64_t n);
  void real(double d);  // non-finite values are written as null, as compact() does
  void null() {
    before_value();
    out_ += "null";
  }
  void value(const ojson& v);  // any value, through compact()'s own writer

 private:
  // A comma goes before anything written after a value, and never straight after "{", "[" or a
  // member name: one flag says which was written last, whatever the depth.
  void before_value() {
    if (comma_) out_ += ',';
    comma_ = true;
  }
  void open(char c) {
    before_value();
    out_ += c;
    comma_ = false;
  }
  void close(char c) {
    out_ += c;
    comma_ = true;
  }
  void string_text(std::string_view s);  // the quoted text alone
  struct Impl;
  Impl& impl();
  std::string& out_;
  std::unique_ptr<Impl> impl_;  // made on first use: most replies never need it
  bool comma_ = false;
};

}  // namespace zrstudio::json_text
