// Reads a Query answer straight from its bytes into a record, by the same
// element tables (xml_fields.h) and the same rules as ReadXml over the
// document tree, without building the tree.
//
// It takes only plain XML: an optional declaration, elements with simple
// attributes (which nobody reads), text with the five named entities, no
// comments, CDATA, processing instructions, character references,
// carriage returns or NUL bytes, names of ASCII letters, digits and
// "_:.-", and an element read as a value holding no element. Anything else
// gives up, and the caller reads the answer through the document tree.
//
//   DescribeDBInstancesOutput out;
//   XmlReader rd;
//   if (ReadPlainAnswer(body, "DescribeDBInstancesResult", rd, &out)) ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "cloud/query.h"
#include "cloud/xml_fields.h"

namespace ox::cloud {

namespace xml_stream {

// The bytes of one answer, read forward.
class Cursor {
 public:
  explicit Cursor(std::string_view text)
      : p_(text.data()), end_(text.data() + text.size()) {}

  // What comes next in an element's content.
  enum class Next { kStart, kEnd, kFail };

  // Skips the declaration and white space before the root element.
  bool Prologue();
  // Only white space may follow the root element.
  bool Epilogue();

  // Reads content up to the next tag: text is appended to `text` (when
  // given) decoded; a start tag's name goes to `name`, with its
  // attributes skipped and `empty` telling <x/> from <x>; an end tag is
  // left for EndTag.
  Next Content(std::string* text, std::string_view* name, bool* empty);
  // The start tag of `name` when it is what comes next after white space,
  // "<name>" or "<name/>" without attributes: the element an answer
  // usually holds next, found by one compare instead of reading its name.
  // False, having read no more than white space, for anything else.
  bool StartTag(std::string_view name, bool* empty);
  // The end tag of `name`, "</name>".
  bool EndTag(std::string_view name);
  // A value element `name` whose start tag was just read: its text, ""
  // for <x/>, up to and including its end tag. The text is viewed in the
  // answer's bytes, or, when it held entities, in the cursor's own buffer
  // until the next call. Gives up when it holds an element.
  bool Text(std::string_view name, bool empty, std::string_view* text);
  // Skips the content of an element whose start tag was just read, up to
  // and including its end tag.
  bool SkipElement(std::string_view name);

 private:
  bool Name(std::string_view* name);
  bool StartTagRest(bool* empty);
  void Space();
  bool DecodedText(std::string_view name, std::string_view* text);

  const char* p_;
  const char* end_;
  std::string decoded_;  // a value's text when it held entities
};

inline bool ReadValue(Cursor& c, XmlReader&, std::string_view name,
                      bool empty, const char*, std::optional<std::string>* out) {
  std::string_view text;
  if (!c.Text(name, empty, &text)) return false;
  out->emplace(text);  // copied once, in place
  return true;
}

template <typename T>
bool ReadScalar(Cursor& c, XmlReader& rd, std::string_view name, bool empty,
                const char* field, std::optional<T>* out) {
  std::string_view text;
  if (!c.Text(name, empty, &text)) return false;
  if constexpr (std::is_same_v<T, int64_t>) {
    *out = rd.IntText(text, field);
  } else if constexpr (std::is_same_v<T, bool>) {
    *out = rd.BoolText(text, field);
  } else {
    *out = rd.TimestampText(text, field);
  }
  return true;
}

inline bool ReadValue(Cursor& c, XmlReader& rd, std::string_view name,
                      bool empty, const char* field,
                      std::optional<int64_t>* out) {
  return ReadScalar(c, rd, name, empty, field, out);
}
inline bool ReadValue(Cursor& c, XmlReader& rd, std::string_view name,
                      bool empty, const char* field, std::optional<bool>* out) {
  return ReadScalar(c, rd, name, empty, field, out);
}
inline bool ReadValue(Cursor& c, XmlReader& rd, std::string_view name,
                      bool empty, const char* field, std::optional<Time>* out) {
  return ReadScalar(c, rd, name, empty, field, out);
}

template <typename R>
bool ReadRecord(Cursor& c, XmlReader& rd, std::string_view name, bool empty,
                R* out);

template <typename T>
bool ReadValue(Cursor& c, XmlReader& rd, std::string_view name, bool empty,
               const char* item, std::optional<std::vector<T>>* out) {
  std::vector<T>& list = out->emplace();
  if (empty) return true;
  list.reserve(kXmlListRoom<T>);
  const std::string_view item_name(item);
  std::string_view child;
  bool child_empty = false;
  for (;;) {
    if (c.StartTag(item_name, &child_empty)) {
      child = item_name;
    } else {
      switch (c.Content(nullptr, &child, &child_empty)) {
        case Cursor::Next::kFail:
          return false;
        case Cursor::Next::kEnd:
          return c.EndTag(name);
        case Cursor::Next::kStart:
          break;
      }
      if (!xml_reading::SameName(child, item_name)) {
        if (!child_empty && !c.SkipElement(child)) return false;
        continue;
      }
    }
    bool ok = false;
    if constexpr (std::is_same_v<T, std::string>) {
      std::string_view text;
      ok = c.Text(child, child_empty, &text);
      if (ok) list.emplace_back(text);
    } else {
      ok = ReadRecord(c, rd, child, child_empty, &list.emplace_back());
    }
    if (!ok) return false;
  }
}

template <typename R>
bool ReadValue(Cursor& c, XmlReader& rd, std::string_view name, bool empty,
               const char*, std::optional<R>* out) {
  return ReadRecord(c, rd, name, empty, &out->emplace());
}

template <typename R>
struct StreamTable {
  using T = xml_reading::Table<R>;

  template <size_t kI>
  static bool ReadField(Cursor& c, XmlReader& rd, std::string_view name,
                        bool empty, R* out) {
    constexpr auto kField = std::get<kI>(T::kFields);
    return ReadValue(c, rd, name, empty,
                     kField.item != nullptr ? kField.item : kField.name,
                     &(out->*kField.member));
  }

  template <size_t... kI>
  static bool Read(Cursor& c, XmlReader& rd, std::string_view name, bool empty,
                   R* out, size_t index, std::index_sequence<kI...>) {
    static constexpr bool (*kReaders[])(Cursor&, XmlReader&, std::string_view,
                                        bool, R*) = {&ReadField<kI>...};
    return kReaders[index](c, rd, name, empty, out);
  }
  static bool Read(Cursor& c, XmlReader& rd, std::string_view name, bool empty,
                   R* out, size_t index) {
    return Read(c, rd, name, empty, out, index,
                std::make_index_sequence<T::kCount>());
  }
};

// As ReadXml (xml_fields.h), from the bytes: the element `name`, whose
// start tag was just read.
template <typename R>
bool ReadRecord(Cursor& c, XmlReader& rd, std::string_view name, bool empty,
                R* out) {
  using T = xml_reading::Table<R>;
  if (empty) return true;
  uint64_t seen = 0;
  size_t next = 0;
  const bool fault_before = static_cast<bool>(rd.err);
  Error first;
  size_t first_at = T::kCount;
  std::string_view child;
  bool child_empty = false;
  for (;;) {
    size_t i = next;
    if (next < T::kCount && (seen >> next & 1) == 0 &&
        c.StartTag(T::kNames[next], &child_empty)) {
      child = T::kNames[next];
    } else {
      switch (c.Content(nullptr, &child, &child_empty)) {
        case Cursor::Next::kFail:
          return false;
        case Cursor::Next::kEnd:
          if (first) rd.err = std::move(first);
          return c.EndTag(name);
        case Cursor::Next::kStart:
          break;
      }
      i = T::Find(child, next);
      if (i == T::kCount || (seen >> i & 1) != 0) {
        if (!child_empty && !c.SkipElement(child)) return false;
        continue;
      }
    }
    seen |= uint64_t{1} << i;
    next = i + 1;
    if (!StreamTable<R>::Read(c, rd, child, child_empty, out, i)) return false;
    if (!fault_before && rd.err) {
      if (i < first_at) {
        first = std::move(rd.err);
        first_at = i;
      }
      rd.err = Error();
    }
  }
}

}  // namespace xml_stream

// Reads the answer `body`, <OpResponse><`result`>...</`result`>...: the
// first `result` element of the root into `out`, malformed values into
// rd.err. False when the text is not plain XML or holds no `result`; `out`
// and rd.err may then hold part of it.
template <typename Output>
bool ReadPlainAnswer(std::string_view body, std::string_view result,
                     XmlReader& rd, Output* out) {
  xml_stream::Cursor c(body);
  std::string_view root;
  bool empty = false;
  if (!c.Prologue() ||
      c.Content(nullptr, &root, &empty) != xml_stream::Cursor::Next::kStart ||
      empty) {
    return false;
  }
  bool found = false;
  std::string_view child;
  for (;;) {
    switch (c.Content(nullptr, &child, &empty)) {
      case xml_stream::Cursor::Next::kFail:
        return false;
      case xml_stream::Cursor::Next::kEnd:
        return found && c.EndTag(root) && c.Epilogue();
      case xml_stream::Cursor::Next::kStart:
        break;
    }
    if (child == result && !found) {
      found = true;
      if (!xml_stream::ReadRecord(c, rd, child, empty, out)) return false;
    } else if (!empty && !c.SkipElement(child)) {
      return false;
    }
  }
}

}  // namespace ox::cloud
