// Reads the monitoring service's answers straight into wire records as a
// small pull parser goes over the bytes, walking the records' field tables
// (json_fields.h): no document tree is built, and a string without escapes
// goes from the text into the record's own.
//
// It is the fast path of FromJson (json_reader.h) and takes only the plain
// case: well-formed JSON in valid UTF-8 whose numbers are integers of 64
// bits or finite floats, decoding without error, with no key given twice in
// one record and no key matched only with its case folded. Anything else
// gives up, and FromJson reads the text again through the document tree,
// whose rules (bad UTF-8 as U+FFFD, parse errors, which decoding error
// comes first, which of two keys wins) then apply exactly as before.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "api/json_fields.h"

namespace ox::api::json_stream {

// One scalar event of the parser.
struct Scalar {
  enum class Kind { kNull, kBool, kInt, kUint, kFloat, kString };
  Kind kind = Kind::kNull;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  std::string_view s{};  // kString
};

struct Frame;

// Where the next value goes: a typed destination behind a small table of
// functions, so that the event loop (json_reader.cpp) is not a template.
struct SinkOps {
  // False when the value does not fit the destination.
  bool (*scalar)(void* at, const Scalar& v);
  // Prepares `f` to receive the members or items; false as above.
  bool (*object)(void* at, Frame& f);
  bool (*array)(void* at, Frame& f);
};

struct Sink {
  void* at = nullptr;
  const SinkOps* ops = nullptr;
};

// The fields of one record type.
struct RecordOps {
  size_t count;
  const std::string_view* keys;
  Sink (*field)(void* at, size_t index);
};

// One open object or array. A value nobody reads (an unknown key's) is
// skipped: its containers open kSkip frames.
struct Frame {
  enum class Kind { kRecord, kList, kMap, kSkip };
  Kind kind = Kind::kSkip;
  void* at = nullptr;
  const RecordOps* record = nullptr;  // kRecord
  Sink (*item)(void* at) = nullptr;   // kList: appends one
  Sink (*entry)(void* at, std::string_view key) = nullptr;  // kMap
  uint64_t seen = 0;  // kRecord: fields given so far, by index
  size_t next = 0;    // kRecord: the field expected next (wire order)
  Sink pending{};     // kRecord, kMap: the destination of the next value
};

// As deep as Go's decoder lets a document nest; deeper is left to the
// document tree, which refuses it.
inline constexpr size_t kMaxDepth = 10000;

// Reads `text` into the destination; false when it gave up (see above).
// The destination may then hold part of the document.
bool Read(std::string_view text, Sink root);

template <typename T>
const SinkOps* OpsFor();

template <typename T>
Sink SinkFor(T* at) {
  return Sink{at, OpsFor<T>()};
}

namespace detail {

inline bool NoScalar(void*, const Scalar&) { return false; }
inline bool NoContainer(void*, Frame&) { return false; }

template <typename U>
bool ReadUnsigned(void* at, const Scalar& v) {
  U* out = static_cast<U*>(at);
  switch (v.kind) {
    case Scalar::Kind::kNull:
      return true;
    case Scalar::Kind::kUint:
      if (v.u > std::numeric_limits<U>::max()) return false;
      *out = static_cast<U>(v.u);
      return true;
    case Scalar::Kind::kInt:  // "-0"
      if (v.i != 0) return false;
      *out = 0;
      return true;
    default:
      return false;
  }
}

inline bool ReadInt64(void* at, const Scalar& v) {
  int64_t* out = static_cast<int64_t*>(at);
  switch (v.kind) {
    case Scalar::Kind::kNull:
      return true;
    case Scalar::Kind::kUint:
      if (v.u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
        return false;
      }
      *out = static_cast<int64_t>(v.u);
      return true;
    case Scalar::Kind::kInt:
      *out = v.i;
      return true;
    default:
      return false;
  }
}

inline bool ReadDouble(void* at, const Scalar& v) {
  double* out = static_cast<double*>(at);
  switch (v.kind) {
    case Scalar::Kind::kNull:
      return true;
    case Scalar::Kind::kUint:
      *out = static_cast<double>(v.u);
      return true;
    case Scalar::Kind::kInt:
      *out = static_cast<double>(v.i);
      return true;
    case Scalar::Kind::kFloat:
      *out = v.d;
      return true;
    default:
      return false;
  }
}

inline bool ReadBool(void* at, const Scalar& v) {
  if (v.kind == Scalar::Kind::kNull) return true;
  if (v.kind != Scalar::Kind::kBool) return false;
  *static_cast<bool*>(at) = v.b;
  return true;
}

inline bool ReadString(void* at, const Scalar& v) {
  if (v.kind == Scalar::Kind::kNull) return true;
  if (v.kind != Scalar::Kind::kString) return false;
  static_cast<std::string*>(at)->assign(v.s);
  return true;
}

// A number written as a decimal JSON string (FieldRule::kQuotedNumber).
bool ReadQuotedNumber(void* at, const Scalar& v);

// A JSON value kept as it is (a host's tags).
bool ReadTreeScalar(void* at, const Scalar& v);
bool OpenTreeObject(void* at, Frame& f);
bool OpenTreeArray(void* at, Frame& f);

template <typename R>
struct RecordTable {
  static constexpr auto kFields = R::JsonFields();
  static constexpr size_t kCount = std::tuple_size_v<decltype(kFields)>;
  static_assert(kCount <= 64, "a record's fields are tracked in 64 bits");

  template <size_t... kI>
  static constexpr std::array<std::string_view, kCount> Keys(
      std::index_sequence<kI...>) {
    return {std::get<kI>(kFields).key...};
  }
  static constexpr std::array<std::string_view, kCount> kKeys =
      Keys(std::make_index_sequence<kCount>());

  template <size_t kI>
  static Sink FieldSink(void* at) {
    constexpr auto kField = std::get<kI>(kFields);
    auto& member = static_cast<R*>(at)->*kField.member;
    using M = std::remove_reference_t<decltype(member)>;
    if constexpr (std::is_same_v<M, uint64_t>) {
      if constexpr (kField.rule == FieldRule::kQuotedNumber) {
        static constexpr SinkOps kQuoted{ReadQuotedNumber, NoContainer,
                                         NoContainer};
        return Sink{&member, &kQuoted};
      }
    }
    return SinkFor(&member);
  }

  template <size_t... kI>
  static Sink Field(void* at, size_t index, std::index_sequence<kI...>) {
    static constexpr Sink (*kSinks[])(void*) = {&FieldSink<kI>...};
    return kSinks[index](at);
  }
  static Sink Field(void* at, size_t index) {
    return Field(at, index, std::make_index_sequence<kCount>());
  }

  static constexpr RecordOps kOps{kCount, kKeys.data(), &Field};
};

template <typename T>
struct Ops;

template <JsonRecord R>
struct Ops<R> {
  static bool Scalar(void*, const json_stream::Scalar& v) {
    return v.kind == json_stream::Scalar::Kind::kNull;  // leaves it as it was
  }
  static bool Object(void* at, Frame& f) {
    f.kind = Frame::Kind::kRecord;
    f.at = at;
    f.record = &RecordTable<R>::kOps;
    return true;
  }
  static constexpr SinkOps kOps{Scalar, Object, NoContainer};
};

template <typename T>
struct Ops<std::vector<T>> {
  static constexpr size_t kFirstRoom = 16;
  static bool Scalar(void* at, const json_stream::Scalar& v) {
    if (v.kind != json_stream::Scalar::Kind::kNull) return false;
    static_cast<std::vector<T>*>(at)->clear();
    return true;
  }
  static Sink Item(void* at) {
    auto& list = *static_cast<std::vector<T>*>(at);
    // A listing of records (a cluster's hosts: up to 16) starts with room
    // for 16, so the records read so far are not moved again and again as
    // it grows; a record is far dearer to move than to leave room for.
    if constexpr (JsonRecord<T>) {
      if (list.size() == list.capacity()) {
        list.reserve(std::max<size_t>(kFirstRoom, 2 * list.size()));
      }
    }
    return SinkFor(&list.emplace_back());
  }
  static bool Array(void* at, Frame& f) {
    static_cast<std::vector<T>*>(at)->clear();
    f.kind = Frame::Kind::kList;
    f.at = at;
    f.item = Item;
    return true;
  }
  static constexpr SinkOps kOps{Scalar, NoContainer, Array};
};

// Entries are added to what the map holds; a key given twice keeps its
// last value only.
template <typename T>
struct Ops<std::map<std::string, T>> {
  using Map = std::map<std::string, T>;
  static bool Scalar(void* at, const json_stream::Scalar& v) {
    if (v.kind != json_stream::Scalar::Kind::kNull) return false;
    static_cast<Map*>(at)->clear();
    return true;
  }
  static Sink Entry(void* at, std::string_view key) {
    T& slot = (*static_cast<Map*>(at))[std::string(key)];
    slot = T{};
    return SinkFor(&slot);
  }
  static bool Object(void* at, Frame& f) {
    f.kind = Frame::Kind::kMap;
    f.at = at;
    f.entry = Entry;
    return true;
  }
  static constexpr SinkOps kOps{Scalar, Object, NoContainer};
};

// null makes it absent; any other value is read into a fresh T, except
// that a map keeps the entries it had.
template <typename T>
struct Ops<std::optional<T>> {
  static T* Engage(void* at) {
    auto* out = static_cast<std::optional<T>*>(at);
    if (!(IsMap<T>::value && out->has_value())) out->emplace();
    return &**out;
  }
  static bool Scalar(void* at, const json_stream::Scalar& v) {
    if (v.kind == json_stream::Scalar::Kind::kNull) {
      static_cast<std::optional<T>*>(at)->reset();
      return true;
    }
    return OpsFor<T>()->scalar(Engage(at), v);
  }
  static bool Object(void* at, Frame& f) {
    return OpsFor<T>()->object(Engage(at), f);
  }
  static bool Array(void* at, Frame& f) {
    return OpsFor<T>()->array(Engage(at), f);
  }
  static constexpr SinkOps kOps{Scalar, Object, Array};
};

template <>
struct Ops<nlohmann::json> {
  static constexpr SinkOps kOps{ReadTreeScalar, OpenTreeObject,
                                OpenTreeArray};
};

template <typename T>
struct ScalarOps;
template <>
struct ScalarOps<std::string> {
  static constexpr SinkOps kOps{ReadString, NoContainer, NoContainer};
};
template <>
struct ScalarOps<bool> {
  static constexpr SinkOps kOps{ReadBool, NoContainer, NoContainer};
};
template <>
struct ScalarOps<double> {
  static constexpr SinkOps kOps{ReadDouble, NoContainer, NoContainer};
};
template <>
struct ScalarOps<int64_t> {
  static constexpr SinkOps kOps{ReadInt64, NoContainer, NoContainer};
};
template <>
struct ScalarOps<uint64_t> {
  static constexpr SinkOps kOps{ReadUnsigned<uint64_t>, NoContainer,
                                NoContainer};
};
template <>
struct ScalarOps<uint32_t> {
  static constexpr SinkOps kOps{ReadUnsigned<uint32_t>, NoContainer,
                                NoContainer};
};

template <typename T>
concept HasOps = requires { Ops<T>::kOps; };

}  // namespace detail

template <typename T>
const SinkOps* OpsFor() {
  if constexpr (detail::HasOps<T>) {
    return &detail::Ops<T>::kOps;
  } else {
    return &detail::ScalarOps<T>::kOps;
  }
}

}  // namespace ox::api::json_stream
