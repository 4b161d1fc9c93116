// Parses the monitoring service's answers and reads wire records from them
// by their field tables (json_fields.h).
//
// Rules: unknown keys are ignored; a key that matches no field exactly is
// matched again ignoring case (as Go's decoder folds it), unless the object
// also holds the exact key, which wins whatever the order; a null leaves a
// scalar alone and clears a list, map or optional text; a value of the
// wrong type is a decoding error (the rest of the record is still filled,
// the first error is reported).
//
//   api::HostAgentsResponse resp;
//   Error err = api::FromJson(body, &resp);
#pragma once

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/json_fields.h"
#include "api/json_stream.h"
#include "core/error.h"

namespace ox::api {

// Reading state: the first decoding error wins, later ones are dropped.
class JsonReader {
 public:
  // Records a type mismatch of `v` at `where` ("Host.id") for `type`.
  void Mismatch(const nlohmann::json& v, std::string_view where,
                std::string_view type);
  void Fail(Error e);
  const Error& Err() const { return err_; }

 private:
  Error err_;
};

// True for the "EOF" error of ParseJson: the text held no value at all.
bool IsEndOfInput(const Error& e);

// Parses the first JSON value of `text` (trailing bytes are ignored, as a
// streaming decoder leaves them unread). Invalid UTF-8 and escaped
// surrogates that are not half of a pair read as U+FFFD. Errors: "EOF"
// when the text is empty or only white space, "unexpected EOF" when it
// ends inside a value, "exceeded max depth" when it nests deeper than
// 10000, else "invalid JSON: ...".
ox::Result<nlohmann::json> ParseJson(std::string_view text);

// Reads a number written as a decimal JSON string (kQuotedNumber).
void ReadQuotedNumber(const nlohmann::json& j, uint64_t* out, JsonReader& r);

// A JSON object of strings; null clears the map. Entries are added to what
// the map holds already.
void ReadJson(const nlohmann::json& j, StringMap* out, JsonReader& r);
// As above; null makes the map absent.
void ReadJson(const nlohmann::json& j, std::optional<StringMap>* out,
              JsonReader& r);

namespace json_reading {

// Where a value sits, for error texts: "Host.id", or "value" at the top.
struct Where {
  std::string_view record;
  std::string_view key;
  std::string Text() const;
};

void GetScalar(const nlohmann::json& j, std::string* out, JsonReader& r,
               const Where& where);
void GetScalar(const nlohmann::json& j, bool* out, JsonReader& r,
               const Where& where);
void GetScalar(const nlohmann::json& j, double* out, JsonReader& r,
               const Where& where);
void GetScalar(const nlohmann::json& j, uint64_t* out, JsonReader& r,
               const Where& where);
void GetScalar(const nlohmann::json& j, uint32_t* out, JsonReader& r,
               const Where& where);
void GetScalar(const nlohmann::json& j, int64_t* out, JsonReader& r,
               const Where& where);

// False (and nothing to do) for null, false with an error for anything but
// an object.
bool OpenRecord(const nlohmann::json& j, JsonReader& r,
                std::string_view record);

template <typename T>
void Get(const nlohmann::json& j, T* out, JsonReader& r, const Where& where);

template <typename T>
void GetOptional(const nlohmann::json& j, std::optional<T>* out, JsonReader& r,
                 const Where& where) {
  if (j.is_null()) return out->reset();
  T v{};
  if constexpr (IsMap<T>::value) {
    if (*out) v = std::move(**out);
  }
  Get(j, &v, r, where);
  *out = std::move(v);
}

template <typename T>
void GetList(const nlohmann::json& j, std::vector<T>* out, JsonReader& r,
             const Where& where) {
  if (j.is_null()) return out->clear();
  if (!j.is_array()) return r.Mismatch(j, where.Text(), "list");
  std::vector<T> list;
  list.reserve(j.size());
  for (const auto& e : j) Get(e, &list.emplace_back(), r, where);
  *out = std::move(list);
}

template <typename T>
void GetMap(const nlohmann::json& j, std::map<std::string, T>* out,
            JsonReader& r, const Where& where) {
  if (j.is_null()) return out->clear();
  if (!j.is_object()) return r.Mismatch(j, where.Text(), "map");
  for (auto it = j.begin(); it != j.end(); ++it) {
    T v{};
    Get(it.value(), &v, r, where);
    (*out)[it.key()] = std::move(v);
  }
}

template <typename T>
void Get(const nlohmann::json& j, T* out, JsonReader& r, const Where& where) {
  if constexpr (IsOptional<T>::value) {
    GetOptional(j, out, r, where);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    *out = j;
  } else if constexpr (IsVector<T>::value) {
    GetList(j, out, r, where);
  } else if constexpr (IsMap<T>::value) {
    GetMap(j, out, r, where);
  } else if (j.is_null()) {
    // null leaves a scalar or record as it was.
  } else if constexpr (JsonRecord<T>) {
    ReadJson(j, out, r);
  } else {
    GetScalar(j, out, r, where);
  }
}

template <typename R, typename M>
void ReadField(const nlohmann::json& v, R* out, const Field<R, M>& field,
               JsonReader& r) {
  if constexpr (std::is_same_v<M, uint64_t>) {
    if (field.rule == FieldRule::kQuotedNumber) {
      return ReadQuotedNumber(v, &(out->*field.member), r);
    }
  }
  Get(v, &(out->*field.member), r, Where{R::kJsonName, field.key});
}

}  // namespace json_reading

template <JsonRecord R>
void ReadJson(const nlohmann::json& j, R* out, JsonReader& r) {
  using json_reading::ReadField;
  if (!json_reading::OpenRecord(j, r, R::kJsonName)) return;
  // Keys come as views, so matching one against the record's keys is a
  // length check before any byte compare; only keys that matched nothing
  // exactly are compared again with their case folded.
  std::vector<std::pair<std::string_view, const nlohmann::json*>> unmatched;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string_view k(it.key());
    const nlohmann::json& v = it.value();
    if (!FindField<R>(
            [&](std::string_view key) { return key == k; },
            [&](const auto& field) { ReadField(v, out, field, r); })) {
      unmatched.emplace_back(k, &v);
    }
  }
  for (const auto& [k, v] : unmatched) {
    FindField<R>([&](std::string_view key) { return FoldEqual(k, key); },
                 [&](const auto& field) {
                   if (j.contains(std::string(field.key))) return;
                   ReadField(*v, out, field, r);
                 });
  }
}

// Decodes JSON text into a record. Straight from the parser's events when
// the text is plain (json_stream.h), else through the document tree; the
// result is the same either way, and `out` is left as it was when the text
// does not parse.
template <typename T>
Error FromJson(std::string_view text, T* out) {
  {
    T read(*out);
    if (json_stream::Read(text, json_stream::SinkFor(&read))) {
      *out = std::move(read);
      return Error();
    }
  }
  auto j = ParseJson(text);
  if (!j) return j.error();
  JsonReader r;
  ReadJson(*j, out, r);
  return r.Err();
}

}  // namespace ox::api
