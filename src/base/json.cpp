/*
 * Turns JSON values into text, and builds text or trees from a run of calls. AppendQuoted escapes
 * strings and Write walks trees; WriteJson, JsonQuote and JsonWriter all go through these two,
 * which keeps their output the same. JsonWriter decides on commas from two flags, while
 * JsonTreeWriter keeps a stack of pointers to the open containers and puts new values into the top
 * one. Both sinks rely on the caller to pair begin and end calls and to give a key before a
 * member's value.
 */
#include "base/json.h"

#include <charconv>

#include "base/encoding.h"
#include "base/strings.h"

namespace ferrix::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Printable ASCII that goes out as it is.
bool IsPlain(unsigned char c) {
  // What fails here needs an escape or a UTF-8 check in AppendQuoted: control bytes, the quote,
  // the backslash, the three HTML characters and the bytes from 0x80 up.
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// Appends to out without clearing it, so callers can build a whole document in one buffer. The
// index moves on in every branch: by the length of a plain run, by one for an escaped or invalid
// byte, by n for a valid sequence.
void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (IsPlain(c)) {
      // Runs of plain bytes in one append: most text is nothing else.
      size_t end = i + 1;
      while (end < s.size() && IsPlain(static_cast<unsigned char>(s[end]))) ++end;
      out.append(s.substr(i, end - i));
      i = end;
      continue;
    }
    if (c < 0x80) {
      // True means the escape is already in out, so just the index has to move.
      if (AppendBackslashEscape(out, static_cast<char>(c))) {
        ++i;
        continue;
      }
      switch (c) {
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '<':
        case '>':
        case '&':
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const size_t n = Utf8SequenceLength(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 is E2 80 A8 and U+2029 is E2 80 A9; clearing the low bit of the third byte matches
    // both. The test n == 3 comes first because it makes the two bytes after c readable.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out += (static_cast<unsigned char>(s[i + 2]) == 0xA8) ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

// A template because json and ordered_json are separate types. It calls itself once per nested
// value; depth is the number of containers around v, so members are indented by depth + 1 and the
// closing bracket by depth.
template <typename J>
void Write(std::string& out, const J& v, int indent, int depth) {
  const auto newline = [&](int d) {
    if (indent < 0) return;
    out.push_back('\n');
    out.append(static_cast<size_t>(indent) * static_cast<size_t>(d), ' ');
  };
  switch (v.type()) {
    case nlohmann::json::value_t::object: {
      // Returning before the first newline keeps an empty object as "{}" in indented output too.
      if (v.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        AppendQuoted(out, it.key());
        out += indent < 0 ? ":" : ": ";
        Write(out, it.value(), indent, depth + 1);
      }
      newline(depth);
      out.push_back('}');
      return;
    }
    case nlohmann::json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        newline(depth + 1);
        Write(out, e, indent, depth + 1);
      }
      newline(depth);
      out.push_back(']');
      return;
    }
    case nlohmann::json::value_t::string:
      AppendQuoted(out, v.template get_ref<const std::string&>());
      return;
    default:
      // Numbers, booleans and null contain no text to escape, so the library's own form is used.
      out += v.dump();
  }
}

}  // namespace

std::string WriteJson(const nlohmann::json& value, int indent) {
  std::string out;
  Write(out, value, indent, 0);
  return out;
}

std::string WriteJson(const nlohmann::ordered_json& value, int indent) {
  std::string out;
  Write(out, value, indent, 0);
  return out;
}

std::string FoldKey(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (size_t i = 0; i < key.size();) {
    const auto c = static_cast<unsigned char>(key[i]);
    // substr is clipped at the end of key, so a sequence cut short there fails the comparison and
    // its bytes are copied. Both replacements are shorter than what they replace, so the space
    // reserved above is enough.
    if (key.substr(i, 2) == "\xC5\xBF") {
      out.push_back('s');
      i += 2;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA") {
      out.push_back('k');
      i += 3;
    } else {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));
      ++i;
    }
  }
  return out;
}

std::string_view JsonKindName(nlohmann::json::value_t type) {
  using T = nlohmann::json::value_t;
  switch (type) {
    case T::object:
      return "an object";
    case T::array:
      return "an array";
    case T::string:
      return "a string";
    case T::boolean:
      return "a boolean";
    case T::number_integer:
    case T::number_unsigned:
    case T::number_float:
      return "a number";
    default:
      return "null";
  }
}

// Writes the comma owed before a key or a value. In {"a":1,"b":2} the key "a" finds first_ set and
// writes none, the 1 finds keyed_ set and writes none, and the key "b" finds both clear and writes
// one.
void JsonWriter::BeforeValue() {
  if (keyed_) {
    keyed_ = false;
    return;
  }
  if (!first_) out_.push_back(',');
  first_ = false;
}

JsonWriter& JsonWriter::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  first_ = true;
  return *this;
}

// The closed object is itself an entry of whatever encloses it, so first_ must be false here even
// if the object was empty; otherwise [{},1] would lose its comma.
JsonWriter& JsonWriter::EndObject() {
  out_.push_back('}');
  first_ = false;
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  first_ = true;
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_.push_back(']');
  first_ = false;
  return *this;
}

// BeforeValue has to run before keyed_ is set, or the comma ahead of this key would be skipped.
JsonWriter& JsonWriter::Key(std::string_view key) {
  BeforeValue();
  AppendQuoted(out_, key);
  out_.push_back(':');
  keyed_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view value) {
  BeforeValue();
  AppendQuoted(out_, value);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t value) {
  BeforeValue();
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room and ec needs no check. It writes no terminator, hence the append by range.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, end);
  return *this;
}

JsonWriter& JsonWriter::Uint(uint64_t value) {
  BeforeValue();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, end);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::Tree(const nlohmann::ordered_json& value) {
  BeforeValue();
  Write(out_, value, -1, 0);
  return *this;
}

// Stores value as the root when nothing is open, under key_ in an object, or at the end of an
// array, and returns the stored element so that a Begin call can push its address. Those addresses
// hold because a container gains entries just while it is on top of open_, when no pointer to one
// of its children is left. A repeated key replaces the earlier value.
nlohmann::ordered_json& JsonTreeWriter::Place(nlohmann::ordered_json value) {
  if (open_.empty()) {
    root_ = std::move(value);
    return root_;
  }
  nlohmann::ordered_json& parent = *open_.back();
  if (parent.is_object()) return parent[key_] = std::move(value);
  parent.push_back(std::move(value));
  return parent.back();
}

JsonTreeWriter& JsonTreeWriter::BeginObject() {
  open_.push_back(&Place(nlohmann::ordered_json::object()));
  return *this;
}

// Needs an open container: pop_back on an empty vector is undefined.
JsonTreeWriter& JsonTreeWriter::EndObject() {
  open_.pop_back();
  return *this;
}

JsonTreeWriter& JsonTreeWriter::BeginArray() {
  open_.push_back(&Place(nlohmann::ordered_json::array()));
  return *this;
}

JsonTreeWriter& JsonTreeWriter::EndArray() {
  open_.pop_back();
  return *this;
}

// Copied, because the caller's view may be gone by the time Place reads the key.
JsonTreeWriter& JsonTreeWriter::Key(std::string_view key) {
  key_.assign(key);
  return *this;
}

JsonTreeWriter& JsonTreeWriter::String(std::string_view value) {
  Place(std::string(value));
  return *this;
}

JsonTreeWriter& JsonTreeWriter::Int(int64_t value) {
  Place(value);
  return *this;
}

JsonTreeWriter& JsonTreeWriter::Uint(uint64_t value) {
  Place(value);
  return *this;
}

JsonTreeWriter& JsonTreeWriter::Bool(bool value) {
  Place(value);
  return *this;
}

JsonTreeWriter& JsonTreeWriter::Null() {
  Place(nullptr);
  return *this;
}

JsonTreeWriter& JsonTreeWriter::Tree(const nlohmann::ordered_json& value) {
  Place(value);
  return *this;
}

std::string JsonQuote(std::string_view text) {
  std::string out;
  AppendQuoted(out, text);
  return out;
}

}  // namespace ferrix::base
