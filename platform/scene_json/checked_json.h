// Reading JSON scene files that come from outside. Before a document is built, one pass
// over the text refuses what the hosts cannot take safely or would read wrongly: nesting
// deeper than kMaxJsonDepth levels (the document is freed recursively), a key given twice
// in one object (one value would silently win), and numbers beyond double range. Every
// refusal names its place in the document ("nodes.ball.ports.Radius") or its byte.
// Header-only: the host and the renderer stand-ins parse with nlohmann-json each.
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

namespace vlxjson {

// Objects and arrays nested deeper than this are refused.
constexpr size_t kMaxJsonDepth = 256;

namespace detail {

// The checking pass: a SAX handler that keeps the path to the current value.
template <class JsonT>
class CCheckingHandler {
 public:
  using number_integer_t = typename JsonT::number_integer_t;
  using number_unsigned_t = typename JsonT::number_unsigned_t;
  using number_float_t = typename JsonT::number_float_t;
  using string_t = typename JsonT::string_t;
  using binary_t = typename JsonT::binary_t;

  bool null() { return value(); }
  bool boolean(bool) { return value(); }
  bool number_integer(number_integer_t) { return value(); }
  bool number_unsigned(number_unsigned_t) { return value(); }
  bool number_float(number_float_t, const string_t&) { return value(); }
  bool string(string_t&) { return value(); }
  bool binary(binary_t&) { return value(); }
  bool start_object(std::size_t) { return open(false); }
  bool start_array(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(string_t& k) {
    level_t& top = levels_.back();
    top.key = k;
    if (!top.keys.insert(k).second) return refuse("the key \"" + k + "\" is given twice in one object");
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error = e.what();
    return false;
  }

  std::string error;

 private:
  struct level_t {
    bool array = false;
    size_t count = 0;  // elements begun (arrays)
    std::string key;   // current key (objects)
    std::set<std::string> keys;
  };

  // A value begins: in an array it takes the next index.
  bool value() {
    if (!levels_.empty() && levels_.back().array) ++levels_.back().count;
    return true;
  }
  bool open(bool array) {
    value();
    if (levels_.size() >= kMaxJsonDepth)
      return refuse("objects and arrays nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    levels_.push_back(level_t{});
    levels_.back().array = array;
    return true;
  }
  bool close() {
    levels_.pop_back();
    return true;
  }
  std::string place() const {
    std::string p;
    for (size_t i = 0; i < levels_.size(); ++i) {
      const level_t& l = levels_[i];
      if (l.array) {
        if (l.count > 0) p += "[" + std::to_string(l.count - 1) + "]";
      } else if (!l.key.empty() || i + 1 < levels_.size()) {
        p += (p.empty() ? "" : ".") + l.key;
      }
    }
    return p.empty() ? "top level" : p;
  }
  bool refuse(const std::string& what) {
    error = place() + ": " + what;
    return false;
  }

  std::vector<level_t> levels_;
};

}  // namespace detail

// Parses `text` into `doc`; false with `error` (place and reason) when the text is not
// JSON or is refused by the checks above. `doc` is changed only on success.
template <class JsonT>
bool parseChecked(const std::string& text, JsonT& doc, std::string& error) {
  detail::CCheckingHandler<JsonT> check;
  try {
    if (!JsonT::sax_parse(text, &check)) {
      error = check.error.empty() ? "not valid JSON" : check.error;
      return false;
    }
    doc = JsonT::parse(text);
  } catch (const typename JsonT::exception& e) {
    error = e.what();
    return false;
  }
  return true;
}

// Reads a whole file that must be a regular file (not a folder, a device or a pipe, which
// would read as nothing or without end); false with `error` saying why not.
inline bool readRegularFile(const std::string& path, std::string& text, std::string& error) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) {
    error = "cannot be opened (no such file)";
    return false;
  }
  if (!std::filesystem::is_regular_file(path, ec)) {
    error = "is not a regular file";
    return false;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = "cannot be opened";
    return false;
  }
  text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) {
    error = "cannot be read";
    return false;
  }
  return true;
}

}  // namespace vlxjson
