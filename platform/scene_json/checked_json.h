// Reading JSON scene files that come from outside. One pass over the text builds the
// document and refuses what the hosts cannot take safely or would read wrongly: nesting
// deeper than kMaxJsonDepth levels (the document is freed recursively), a key given twice
// in one object (one value would silently win), and numbers beyond double range. Every
// refusal names its place in the document ("nodes.ball.ports.Radius") or its byte.
// A string or key holding a NUL byte is refused too, though JSON allows it: every string a scene
// gives may name a file or a folder, and the system would take such a name cut at its first NUL,
// reading or writing a file the scene did not name.
// Keys are appended in document order without a search through the object (a linear
// search per key makes an object of n keys cost n^2); a key given twice is found by a hash
// set once an object holds more than a few keys.
// Header-only: the host and the renderer stand-ins parse with nlohmann-json each.
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace vlxjson {

// Objects and arrays nested deeper than this are refused.
constexpr size_t kMaxJsonDepth = 256;

namespace detail {

// Objects kept in document order are a sequence of (key, value) (nlohmann::ordered_map
// names it Container); sorted objects are a map that refuses a key it holds.
template <class ObjectT, class = void>
struct isKeySequence : std::false_type {};
template <class ObjectT>
struct isKeySequence<ObjectT, std::void_t<typename ObjectT::Container>> : std::true_type {};

// Up to this many keys an object is searched for a repeated key; past it a hash set is kept.
constexpr size_t kKeysScanned = 16;

// The one pass: a SAX handler that builds the document and keeps the path to the current
// value for its refusals.
template <class JsonT>
class CCheckingBuilder {
 public:
  using number_integer_t = typename JsonT::number_integer_t;
  using number_unsigned_t = typename JsonT::number_unsigned_t;
  using number_float_t = typename JsonT::number_float_t;
  using string_t = typename JsonT::string_t;
  using binary_t = typename JsonT::binary_t;
  using array_t = typename JsonT::array_t;
  using object_t = typename JsonT::object_t;

  bool null() { return put(JsonT(nullptr)) != nullptr; }
  bool boolean(bool b) { return put(JsonT(b)) != nullptr; }
  bool number_integer(number_integer_t v) { return put(JsonT(v)) != nullptr; }
  bool number_unsigned(number_unsigned_t v) { return put(JsonT(v)) != nullptr; }
  bool number_float(number_float_t v, const string_t&) { return put(JsonT(v)) != nullptr; }
  bool string(string_t& s) {
    const bool nul = holdsNul(s);
    const std::string what = nul ? "the text \"" + s + "\"" : std::string();
    put(JsonT(std::move(s)));
    return !nul || refuseNul(what);
  }
  bool binary(binary_t& b) { return put(JsonT(std::move(b))) != nullptr; }
  bool start_object(std::size_t) { return open(false); }
  bool start_array(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(string_t& k) {
    level_t& top = levels_.back();
    top.key = k;
    if (holdsNul(k)) return refuseNul("the key \"" + k + "\"");
    if (!addKey(top, k)) return refuse("the key \"" + k + "\" is given twice in one object");
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error = e.what();
    return false;
  }

  JsonT document;
  std::string error;
  bool nulByte = false;  // the refusal is of a string or key holding a NUL byte

 private:
  struct level_t {
    bool array = false;
    size_t count = 0;                                       // elements begun (arrays)
    std::string key;                                        // current key (objects)
    JsonT* node = nullptr;                                  // the object or array
    JsonT* slot = nullptr;                                  // the value under the current key (objects)
    std::unique_ptr<std::unordered_set<std::string>> keys;  // past kKeysScanned keys
  };

  // A value begins: the document, the next element of an array, or the value of the key
  // before it. Returns where it now lives.
  JsonT* put(JsonT&& v) {
    if (levels_.empty()) {
      document = std::move(v);
      return &document;
    }
    level_t& top = levels_.back();
    if (!top.array) {
      *top.slot = std::move(v);
      return top.slot;
    }
    ++top.count;
    array_t& a = *top.node->template get_ptr<array_t*>();
    a.push_back(std::move(v));
    return &a.back();
  }
  bool open(bool array) {
    JsonT* node = put(JsonT(array ? JsonT::value_t::array : JsonT::value_t::object));
    if (levels_.size() >= kMaxJsonDepth)
      return refuse("objects and arrays nested deeper than " + std::to_string(kMaxJsonDepth) + " levels");
    levels_.push_back(level_t{});
    levels_.back().array = array;
    levels_.back().node = node;
    return true;
  }
  bool close() {
    levels_.pop_back();
    return true;
  }
  // Adds key `k` with a null value to the object of `top`; false when it holds `k` already.
  bool addKey(level_t& top, const string_t& k) {
    object_t& object = *top.node->template get_ptr<object_t*>();
    if constexpr (isKeySequence<object_t>::value) {
      auto& items = static_cast<typename object_t::Container&>(object);
      if (top.keys) {
        if (!top.keys->insert(k).second) return false;
      } else {
        for (const auto& item : items)
          if (item.first == k) return false;
        if (items.size() + 1 > kKeysScanned) {
          top.keys = std::make_unique<std::unordered_set<std::string>>();
          top.keys->reserve(2 * kKeysScanned);
          for (const auto& item : items) top.keys->insert(item.first);
          top.keys->insert(k);
        }
      }
      items.emplace_back(k, JsonT());
      top.slot = &items.back().second;
    } else {
      auto added = object.emplace(k, JsonT());
      if (!added.second) return false;
      top.slot = &added.first->second;
    }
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
  static bool holdsNul(const string_t& s) { return s.find('\0') != string_t::npos; }
  // `what` ("the text ..." or "the key ...") holds a NUL byte; the line that says so shows it
  // whole, by the rule of every line that shows outside text (a NUL as '?').
  bool refuseNul(const std::string& what) {
    nulByte = true;
    return refuse(what + " holds a NUL byte: no file or folder is named so");
  }

  std::vector<level_t> levels_;
};

}  // namespace detail

// Why parseChecked refused a text: not JSON or beyond the checks on its shape and numbers, or
// valid JSON with a string or key holding a NUL byte (its line must not call the text invalid).
enum class Refusal { kInvalid, kNulByte };

// Parses `text` into `doc`; false with `error` (place and reason) when the text is not
// JSON or is refused by the checks above, and with `refusal` (when given) saying which.
// `doc` is changed only on success.
template <class JsonT>
bool parseChecked(const std::string& text, JsonT& doc, std::string& error, Refusal* refusal = nullptr) {
  detail::CCheckingBuilder<JsonT> builder;
  if (refusal) *refusal = Refusal::kInvalid;
  try {
    if (!JsonT::sax_parse(text, &builder)) {
      error = builder.error.empty() ? "not valid JSON" : builder.error;
      if (refusal && builder.nulByte) *refusal = Refusal::kNulByte;
      return false;
    }
  } catch (const typename JsonT::exception& e) {
    error = e.what();
    return false;
  }
  doc = std::move(builder.document);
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
