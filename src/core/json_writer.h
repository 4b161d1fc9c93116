// One JSON writer and one string escaper for every document the agent
// writes: the monitoring service's bodies (Go's encoding/json form, HTML-safe
// escapes), the cloud's JSON 1.1 request bodies (the SDKs' json.dumps form,
// ASCII only, ", " and ": " between items) and the option listing (indented
// or compact). The forms differ only in the escapes, the separators and the
// indentation, so one writer takes them as a JsonStyle.
//
//   JsonWriter w;
//   w.BeginObject();
//   w.Key("name");
//   w.String("<x>");  // "\u003cx\u003e"
//   w.EndObject();
//   std::string text = w.Take();  // {"name":"\u003cx\u003e"}
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace ox {

enum class JsonEscape {
  // Go's encoding/json: '"', '\\' and control characters escaped (\b \f \n
  // \r \t short, the rest \u00XX), U+2028/U+2029 escaped, invalid UTF-8 as
  // \ufffd, other text as it is.
  kGo,
  // As kGo, and "<", ">", "&" as \u003c \u003e \u0026 so that the text
  // stays inert inside HTML.
  kGoHtmlSafe,
  // json.dumps(ensure_ascii=True): as kGo for ASCII (DEL too as \u007f),
  // every other rune as \uXXXX (surrogate pairs above U+FFFF), invalid
  // UTF-8 as \ufffd.
  kAscii,
};

// Appends `s` as a quoted JSON string escaped as `how` says.
void AppendJsonString(std::string& out, std::string_view s, JsonEscape how);

struct JsonStyle {
  JsonEscape escape = JsonEscape::kGoHtmlSafe;
  std::string_view item_separator = ",";
  std::string_view key_separator = ":";
  // Spaces per level; above 0 every element starts a line of its own and
  // empty containers stay "[]" and "{}".
  int indent = 0;
  // Floats of a JSON value (Value()) as the JSON library writes them
  // ("1.0", "1e-07") rather than by Float()'s rule.
  bool library_floats = false;
};

// Appends JSON text. Errors (unsupported float values) are sticky: the
// first one is kept and reported by err().
class JsonWriter {
 public:
  JsonWriter() = default;
  explicit JsonWriter(const JsonStyle& style) : style_(style) {}

  void BeginObject() { Open('{'); }
  void EndObject() { Close('}'); }
  void BeginArray() { Open('['); }
  void EndArray() { Close(']'); }
  // The key of the next value inside an object.
  void Key(std::string_view key);

  void String(std::string_view s);
  void Uint(uint64_t v);
  void Int(int64_t v);
  // The shortest form that reads back ("0", "1.5", "1e+21", "1e-7"); NaN
  // and infinities are an encoding error (written as null).
  void Float(double v);
  void Bool(bool v);
  void Null();
  // A byte list: base64 text (standard alphabet, padded) in a string.
  void Bytes(std::string_view bytes);
  // A scalar already in JSON form.
  void Raw(std::string_view token);

  // Any value of the JSON library (nlohmann::json or ordered_json): object
  // members in the value's own order, which for nlohmann::json is
  // ascending byte order.
  template <typename BasicJson>
  void Value(const BasicJson& v);

  const std::string& Text() const { return out_; }
  std::string Take() { return std::move(out_); }
  const Error& Err() const { return err_; }

 private:
  // Positions the writer for a new element of the current container.
  void Separate();
  void Open(char c);
  void Close(char c);
  void NewLine();

  JsonStyle style_;
  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written yet
  bool after_key_ = false;
  Error err_;
};

template <typename BasicJson>
void JsonWriter::Value(const BasicJson& v) {
  using Type = typename BasicJson::value_t;
  switch (v.type()) {
    case Type::boolean:
      return Bool(v.template get<bool>());
    case Type::number_integer:
      return Int(v.template get<int64_t>());
    case Type::number_unsigned:
      return Uint(v.template get<uint64_t>());
    case Type::number_float:
      if (style_.library_floats) return Raw(v.dump());
      return Float(v.template get<double>());
    case Type::string:
      return String(v.template get_ref<const std::string&>());
    case Type::binary:
      return Bytes(
          std::string_view(reinterpret_cast<const char*>(v.get_binary().data()),
                           v.get_binary().size()));
    case Type::array:
      BeginArray();
      for (const auto& e : v) Value(e);
      return EndArray();
    case Type::object:
      BeginObject();
      for (auto it = v.begin(); it != v.end(); ++it) {
        Key(it.key());
        Value(it.value());
      }
      return EndObject();
    default:  // null, discarded
      return Null();
  }
}

}  // namespace ox
