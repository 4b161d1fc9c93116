// Reads the cloud's XML records by a table of their elements: one pass over
// a record's children, each dispatched on its name to its field, instead of
// a search of the children for every field.
//
//   template <>
//   struct XmlRecord<Endpoint> {
//     static constexpr auto kFields = std::tuple{
//         XmlField{"Address", &Endpoint::Address},
//         XmlField{"Port", &Endpoint::Port}};
//   };
//   Endpoint e;
//   ReadXml(rd, node, &e);  // a malformed value ends up in rd.err
//
// Rules, those of the field-by-field reading they replace: the first
// element of a name is the one read, later ones and unknown ones are
// skipped; a list is <Name><Item/>...</Name>, read from the children named
// Item; a record nested in a field is read when its element is there. When
// several values are malformed, rd.err holds the one of the field listed
// first in the table (then the one of the earlier list item), whatever the
// order of the elements on the wire.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "cloud/query.h"

namespace ox::cloud {

template <typename Record, typename Member>
struct XmlField {
  const char* name;              // the element
  Member Record::*member;
  const char* item = nullptr;    // a list's item element
};

template <typename R, typename M>
XmlField(const char*, M R::*, const char* = nullptr) -> XmlField<R, M>;

// Specialised for each record read this way, with a `kFields` tuple.
template <typename R>
struct XmlRecord;

// The room a list of R read straight from an answer's bytes (xml_stream.h)
// is given at first, before its length is known: most lists are short.
// Specialised for a list known to run longer, so that the records read
// so far are not moved each time it grows.
template <typename R>
inline constexpr size_t kXmlListRoom = 4;

template <typename R>
void ReadXml(XmlReader& rd, pugi::xml_node n, R* out);

namespace xml_reading {

// Whether the `n` bytes at `a` and `b` are the same, for element names:
// compared a word at a time in line, where a call to memcmp would cost
// more than the compare for names of a few dozen bytes.
inline bool SameBytes(const char* a, const char* b, size_t n) {
  const auto word = [](const char* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  };
  const auto half = [](const char* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
  };
  if (n >= 8) {
    // Whole words, then the last eight bytes (which may overlap the last
    // word compared).
    for (size_t i = 0; i + 8 < n; i += 8) {
      if (word(a + i) != word(b + i)) return false;
    }
    return word(a + n - 8) == word(b + n - 8);
  }
  if (n >= 4) {
    return half(a) == half(b) && half(a + n - 4) == half(b + n - 4);
  }
  for (size_t i = 0; i < n; ++i) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

inline bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && SameBytes(a.data(), b.data(), a.size());
}

inline void ReadValue(XmlReader&, pugi::xml_node e, const char*, const char*,
                      std::optional<std::string>* out) {
  *out = e.text().get();
}
inline void ReadValue(XmlReader& rd, pugi::xml_node e, const char* name,
                      const char*, std::optional<int64_t>* out) {
  *out = rd.IntOf(e, name);
}
inline void ReadValue(XmlReader& rd, pugi::xml_node e, const char* name,
                      const char*, std::optional<bool>* out) {
  *out = rd.BoolOf(e, name);
}
inline void ReadValue(XmlReader& rd, pugi::xml_node e, const char* name,
                      const char*, std::optional<Time>* out) {
  *out = rd.TimestampOf(e, name);
}

template <typename T>
void ReadValue(XmlReader& rd, pugi::xml_node e, const char*, const char* item,
               std::optional<std::vector<T>>* out) {
  std::vector<T>& list = out->emplace();
  size_t n = 0;
  for (pugi::xml_node i = e.child(item); i; i = i.next_sibling(item)) ++n;
  list.reserve(n);
  for (pugi::xml_node i : e.children(item)) {
    if constexpr (std::is_same_v<T, std::string>) {
      list.emplace_back(i.text().get());
    } else {
      ReadXml(rd, i, &list.emplace_back());
    }
  }
}

template <typename R>
void ReadValue(XmlReader& rd, pugi::xml_node e, const char*, const char*,
               std::optional<R>* out) {
  ReadXml(rd, e, &out->emplace());
}

template <typename R>
struct Table {
  static constexpr auto kFields = XmlRecord<R>::kFields;
  static constexpr size_t kCount = std::tuple_size_v<decltype(kFields)>;
  static_assert(kCount <= 64, "a record's fields are tracked in 64 bits");

  template <size_t... kI>
  static constexpr std::array<std::string_view, kCount> Names(
      std::index_sequence<kI...>) {
    return {std::string_view(std::get<kI>(kFields).name)...};
  }
  static constexpr std::array<std::string_view, kCount> kNames =
      Names(std::make_index_sequence<kCount>());

  static constexpr bool NamesUnique() {
    for (size_t i = 0; i < kCount; ++i) {
      for (size_t j = i + 1; j < kCount; ++j) {
        if (kNames[i] == kNames[j]) return false;
      }
    }
    return true;
  }
  // Find may then start anywhere.
  static_assert(NamesUnique(), "a record names each element once");

  // The field named `name`, looked for from `next` on first: elements come
  // in the table's order, and an answer leaves out the fields it has no
  // value for, so the one after a gap is found a few compares on.
  // kCount for none.
  static size_t Find(std::string_view name, size_t next) {
    for (size_t i = next; i < kCount; ++i) {
      if (SameName(kNames[i], name)) return i;
    }
    for (size_t i = 0; i < next && i < kCount; ++i) {
      if (SameName(kNames[i], name)) return i;
    }
    return kCount;
  }

  template <size_t kI>
  static void ReadField(XmlReader& rd, pugi::xml_node e, R* out) {
    constexpr auto kField = std::get<kI>(kFields);
    ReadValue(rd, e, kField.name, kField.item, &(out->*kField.member));
  }

  template <size_t... kI>
  static void Read(XmlReader& rd, pugi::xml_node e, R* out, size_t index,
                   std::index_sequence<kI...>) {
    static constexpr void (*kReaders[])(XmlReader&, pugi::xml_node,
                                        R*) = {&ReadField<kI>...};
    kReaders[index](rd, e, out);
  }
  static void Read(XmlReader& rd, pugi::xml_node e, R* out, size_t index) {
    Read(rd, e, out, index, std::make_index_sequence<kCount>());
  }
};

}  // namespace xml_reading

template <typename R>
void ReadXml(XmlReader& rd, pugi::xml_node n, R* out) {
  using T = xml_reading::Table<R>;
  uint64_t seen = 0;
  size_t next = 0;
  // The fault to report is the one of the lowest field, not the first on
  // the wire; a fault from before this record stays first, and then those
  // of this record are not looked at.
  const bool fault_before = static_cast<bool>(rd.err);
  Error first;
  size_t first_at = T::kCount;
  for (pugi::xml_node e = n.first_child(); e; e = e.next_sibling()) {
    const size_t i = T::Find(e.name(), next);
    if (i == T::kCount || (seen >> i & 1) != 0) continue;
    seen |= uint64_t{1} << i;
    next = i + 1;
    T::Read(rd, e, out, i);
    if (!fault_before && rd.err) {
      if (i < first_at) {
        first = std::move(rd.err);
        first_at = i;
      }
      rd.err = Error();
    }
  }
  if (first) rd.err = std::move(first);
}

}  // namespace ox::cloud
