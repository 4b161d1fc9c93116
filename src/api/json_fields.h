// How a wire record names its fields: one table per record, a tuple of
// Field entries in wire order, walked by the JSON writer (json_writer.h)
// and the reader (json_reader.h) alike, so a key is spelt once for both
// directions. A reader fed by parser events finds the field of a key with
// FindField, no document tree needed.
//
//   struct Tag {
//     std::string Key{};
//     static constexpr std::string_view kJsonName = "Tag";
//     static constexpr auto JsonFields() {
//       return std::tuple{Field{"key", &Tag::Key}};
//     }
//   };
#pragma once

#include <concepts>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace ox::api {

using StringMap = std::map<std::string, std::string>;

enum class FieldRule {
  kAlways,         // written even when zero; absent lists as null
  kOmitWhenEmpty,  // left out when zero, empty or absent
  kQuotedNumber,   // an unsigned number written as a decimal JSON string
};

template <typename Record, typename Member>
struct Field {
  std::string_view key;
  Member Record::*member;
  FieldRule rule = FieldRule::kAlways;
};

template <typename Record, typename Member>
Field(std::string_view, Member Record::*, FieldRule = FieldRule::kAlways)
    -> Field<Record, Member>;

// Whether a key from the wire equals a record's (ASCII) key ignoring case
// as Go's decoder folds it.
bool FoldEqual(std::string_view wire, std::string_view name);

// A record with a field table and the name its decoding errors use
// ("json: cannot unmarshal string into Host.id ...").
template <typename T>
concept JsonRecord = requires {
  T::JsonFields();
  { T::kJsonName } -> std::convertible_to<std::string_view>;
};

// Calls `fn(field)` for the first field of R whose key satisfies
// `match(key)`; returns whether there was one.
template <JsonRecord R, typename Match, typename Fn>
bool FindField(Match match, Fn fn) {
  return std::apply(
      [&](const auto&... field) {
        return ((match(field.key) && (fn(field), true)) || ...);
      },
      R::JsonFields());
}

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};
template <typename T>
struct IsMap : std::false_type {};
template <typename T>
struct IsMap<std::map<std::string, T>> : std::true_type {};

}  // namespace ox::api
