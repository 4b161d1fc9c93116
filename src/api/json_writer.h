// Writes wire records by their field tables (json_fields.h) with the core
// JSON writer in its default form (Go's encoding/json, HTML-safe escapes).
//
// Rules: fields in table order under their exact keys; kOmitWhenEmpty
// fields are left out when zero, empty or absent; any other absent list,
// map or optional text is written as null; map keys in ascending byte
// order; floats by JsonWriter::Float (NaN and infinities are an error).
//
//   Result<std::string> text = api::ToJson(api::Event{.Type = "x"});
#pragma once

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>
#include <type_traits>

#include "api/json_fields.h"
#include "core/error.h"
#include "core/json_writer.h"

namespace ox::api {

using ox::JsonWriter;

template <JsonRecord R>
void WriteJson(JsonWriter& w, const R& v);

// Any field value: scalars, texts, JSON values, optionals, lists, maps of
// text keys and records.
template <typename T>
void Put(JsonWriter& w, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    w.String(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.Bool(v);
  } else if constexpr (std::is_same_v<T, double>) {
    w.Float(v);
  } else if constexpr (std::is_same_v<T, uint64_t> ||
                       std::is_same_v<T, uint32_t>) {
    w.Uint(v);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    w.Int(v);
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    w.Value(v);
  } else if constexpr (IsOptional<T>::value) {
    if (!v) return w.Null();
    Put(w, *v);
  } else if constexpr (IsVector<T>::value) {
    w.BeginArray();
    for (const auto& e : v) Put(w, e);
    w.EndArray();
  } else if constexpr (IsMap<T>::value) {
    w.BeginObject();
    for (const auto& [k, e] : v) {
      w.Key(k);
      Put(w, e);
    }
    w.EndObject();
  } else {
    WriteJson(w, v);
  }
}

template <typename T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value ||
                IsMap<T>::value) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value) {
    return !v || IsEmpty(*v);
  } else {
    return v == T{};
  }
}

template <typename R, typename M>
void WriteField(JsonWriter& w, const R& record, const Field<R, M>& field) {
  const M& v = record.*field.member;
  if (field.rule == FieldRule::kOmitWhenEmpty && IsEmpty(v)) return;
  w.Key(field.key);
  if constexpr (std::is_unsigned_v<M>) {
    if (field.rule == FieldRule::kQuotedNumber) {
      return w.String(fmt::format("{}", v));
    }
  }
  Put(w, v);
}

template <JsonRecord R>
void WriteJson(JsonWriter& w, const R& v) {
  w.BeginObject();
  std::apply([&](const auto&... field) { (WriteField(w, v, field), ...); },
             R::JsonFields());
  w.EndObject();
}

// A map text -> text is a JSON object of strings.
inline void WriteJson(JsonWriter& w, const StringMap& v) { Put(w, v); }

// The JSON text of a record.
template <typename T>
ox::Result<std::string> ToJson(const T& v) {
  JsonWriter w;
  WriteJson(w, v);
  if (w.Err()) return Unexpected(w.Err());
  return w.Take();
}

}  // namespace ox::api
