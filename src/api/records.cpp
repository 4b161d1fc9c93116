/*
 * Turns the API records into JSON text and back. On the way out, a WriteJson overload hands its
 * fields to Put, which picks a JsonWriter call by the field's type and recurses into lists, maps
 * and nested records. On the way in, ParseJson builds a json tree, and a ReadJson overload walks
 * it through Fields, MatchKey and Get, using the same key names. Neither direction stops at a bad
 * value: the writer and the reader keep the first error in err_ and carry on, so a caller has to
 * look at that error before relying on the result.
 */
#include "api/records.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/gotext.h"
#include "core/strings.h"

namespace ox::api {

using nlohmann::json;

// ---------------------------------------------------------------- writing

void JsonWriter::Separate() {
  // A value right after its key takes no comma. For {"a":1,"b":2}, Key("a") finds first_.back()
  // true and clears it, the 1 uses up after_key_, and Key("b") then finds false and writes the
  // comma.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // The stack is empty at the top level, where values get no separator.
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

void JsonWriter::BeginObject() {
  // Separate has to run before the push: the comma belongs to the enclosing container, whose flag
  // is on top of first_ until then.
  Separate();
  out_ += '{';
  first_.push_back(true);
}

void JsonWriter::EndObject() {
  out_ += '}';
  // Needs a matching BeginObject, since the pop takes for granted that an entry is there. The
  // enclosing container's flag comes back on top, already cleared by the Separate in BeginObject.
  first_.pop_back();
}

void JsonWriter::BeginArray() {
  Separate();
  out_ += '[';
  first_.push_back(true);
}

void JsonWriter::EndArray() {
  out_ += ']';
  first_.pop_back();
}

void JsonWriter::Key(std::string_view key) {
  // A key goes through String, so it gets the comma and the escaping of any other text. after_key_
  // may be set only afterwards, or the Separate inside String would use it up.
  String(key);
  out_ += ':';
  after_key_ = true;
}

void JsonWriter::String(std::string_view s) {
  Separate();
  // "<", ">" and "&" escaped so that the text stays inert in HTML.
  gotext::AppendJsonString(out_, s, /*escape_html=*/true);
}

void JsonWriter::Uint(uint64_t v) {
  Separate();
  fmt::format_to(std::back_inserter(out_), "{}", v);
}

void JsonWriter::Int(int64_t v) {
  Separate();
  fmt::format_to(std::back_inserter(out_), "{}", v);
}

void JsonWriter::Float(double v) {
  Separate();
  // JSON has no form for NaN or infinity. The error is recorded once, and null keeps the text well
  // formed so that the caller can go on writing.
  if (!std::isfinite(v)) {
    if (!err_) {
      err_ = Errorf("json: unsupported value: {}", gotext::FormatFloat(v));
    }
    out_ += "null";
    return;
  }
  const double a = std::fabs(v);
  // Plain notation covers 0 and magnitudes from 1e-6 up to, but not including, 1e21. Zero is
  // tested apart because it would otherwise count as too small and come out in scientific form.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    char buf[64];
    // With no precision given, to_chars writes the shortest text that reads back as the same
    // double. That fits easily in 64 bytes, so ec is not looked at.
    auto [end, ec] =
        std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view t(buf, static_cast<size_t>(end - buf));
    // Two-digit negative exponents lose their leading zero: 1e-07 -> 1e-7.
    const size_t n = t.size();
    // For "1e-07", n is 5 and the 'e', '-' and '0' sit at 1, 2 and 3, so "1e-" and "7" are
    // written. "1e-10" fails the '0' test and "1e-100" the 'e' test, and both go out unchanged, as
    // does "1e+21".
    if (n >= 4 && t[n - 4] == 'e' && t[n - 3] == '-' && t[n - 2] == '0') {
      out_.append(t.substr(0, n - 2));
      out_ += t[n - 1];
    } else {
      out_.append(t);
    }
    return;
  }
  out_ += gotext::FormatFloatPlain(v);
}

void JsonWriter::Bool(bool v) {
  Separate();
  out_ += v ? "true" : "false";
}

void JsonWriter::Null() {
  Separate();
  out_ += "null";
}

void JsonWriter::Bytes(std::string_view bytes) {
  Separate();
  // Base64 text holds nothing that needs escaping, so the quotes are added directly. Calling
  // String here would run Separate a second time.
  out_ += '"';
  out_ += Base64Encode(bytes);
  out_ += '"';
}

void JsonWriter::Value(const json& v) {
  // Signed and unsigned integers take separate paths so that values above the int64 maximum keep
  // their exact digits. Arrays and objects recurse, so stack use grows with the nesting of the
  // value.
  switch (v.type()) {
    case json::value_t::null:
    case json::value_t::discarded:
      Null();
      break;
    case json::value_t::boolean:
      Bool(v.get<bool>());
      break;
    case json::value_t::number_integer:
      Int(v.get<int64_t>());
      break;
    case json::value_t::number_unsigned:
      Uint(v.get<uint64_t>());
      break;
    case json::value_t::number_float:
      Float(v.get<double>());
      break;
    case json::value_t::string:
      String(v.get_ref<const std::string&>());
      break;
    case json::value_t::binary:
      Bytes(
          std::string_view(reinterpret_cast<const char*>(v.get_binary().data()),
                           v.get_binary().size()));
      break;
    case json::value_t::array:
      BeginArray();
      for (const auto& e : v) Value(e);
      EndArray();
      break;
    case json::value_t::object:
      // nlohmann's object is a std::map: keys already in byte order.
      BeginObject();
      for (auto it = v.begin(); it != v.end(); ++it) {
        Key(it.key());
        Value(it.value());
      }
      EndObject();
      break;
  }
}

namespace {

// These traits let Put, IsEmpty and Get choose a branch at compile time. Each matches the exact
// template, not types derived from it or convertible to it.
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T>
struct IsVector<std::vector<T>> : std::true_type {};
// Matches maps keyed by std::string with the default ordering, which is why Put can hand k
// straight to Key and why keys are written in sorted order.
template <typename T>
struct IsMap : std::false_type {};
template <typename T>
struct IsMap<std::map<std::string, T>> : std::true_type {};

// Any field value: scalars, texts, JSON values, optionals, lists, maps of
// text keys and records.
template <typename T>
void Put(JsonWriter& w, const T& v) {
  // The comparisons are on the exact type, so a type without a branch of its own ends in the last
  // one and needs a WriteJson overload. Supporting a new scalar type means adding a branch here,
  // in Get and in TypeName.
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
  } else if constexpr (std::is_same_v<T, json>) {
    w.Value(v);
  } else if constexpr (IsOptional<T>::value) {
    // An empty optional becomes null when it is written by F. FOmit leaves out the key as well,
    // because IsEmpty counts it as empty.
    if (v) {
      Put(w, *v);
    } else {
      w.Null();
    }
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
    // WriteJson calls F, which comes back to Put, and this is how records nest to any depth.
    WriteJson(w, v);
  }
}

template <typename T>
bool IsEmpty(const T& v) {
  if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value ||
                IsMap<T>::value) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value) {
    // An optional that holds an empty value is empty too: one holding "" is left out just like one
    // holding nothing, so the receiver can't tell the two apart.
    return !v || IsEmpty(*v);
  } else {
    // Numbers are empty at 0, booleans at false and a JSON value at null, so a JSON value of {} is
    // still written. A record type used here needs an operator==.
    return v == T{};
  }
}

template <typename T>
void F(JsonWriter& w, std::string_view key, const T& v) {
  // Nothing may be written between these two calls: Key leaves after_key_ set for the value that
  // follows.
  w.Key(key);
  Put(w, v);
}

// A field marked "omit when empty".
template <typename T>
void FOmit(JsonWriter& w, std::string_view key, const T& v) {
  // The key is dropped along with the value. Fields on the reading side then never meets it and
  // leaves the member as it was.
  if (!IsEmpty(v)) F(w, key, v);
}

}  // namespace

// The key names are the wire format and have to agree with the G lines in ReadJson for Host; a
// name changed on one side alone is ignored as unknown on the other. The calls run in the order in
// which the keys appear in the text.
void WriteJson(JsonWriter& w, const Host& v) {
  w.BeginObject();
  F(w, "id", v.ID);
  F(w, "uuid", v.UUID);
  F(w, "created", v.Created);
  F(w, "updated", v.Updated);
  F(w, "deleted", v.Deleted);
  F(w, "lastSeen", v.LastSeen);
  F(w, "parent", v.Parent);
  F(w, "cluster", v.Cluster);
  F(w, "name", v.Name);
  FOmit(w, "displayName", v.DisplayName);
  F(w, "bindings", v.Bindings);
  F(w, "type", v.Type);
  F(w, "description", v.Description);
  F(w, "status", v.Status);
  F(w, "tags", v.Tags);
  F(w, "os", v.Os);
  F(w, "arch", v.Arch);
  FOmit(w, "options", v.Options);
  FOmit(w, "credentials", v.Credentials);
  F(w, "discovered", v.Discovered);
  F(w, "hidden", v.Hidden);
  F(w, "isNameUnique", v.IsNameUnique);
  w.EndObject();
}

// Config is the one field left out when empty; the rest are written even when they are zero, false
// or blank.
void WriteJson(JsonWriter& w, const Agent& v) {
  w.BeginObject();
  F(w, "agent", v.Agent);
  F(w, "osHost", v.OsHost);
  F(w, "targetHost", v.TargetHost);
  F(w, "version", v.Version);
  F(w, "currentVersion", v.CurrentVersion);
  F(w, "cdnPath", v.CDNPath);
  F(w, "checksum", v.Checksum);
  F(w, "checksumSha256", v.ChecksumSha256);
  F(w, "autoUpgrade", v.AutoUpgrade);
  F(w, "isSupervisor", v.IsSupervisor);
  F(w, "running", v.Running);
  F(w, "enabled", v.Enabled);
  F(w, "active", v.Active);
  F(w, "needsRestart", v.NeedsRestart);
  F(w, "commandsPending", v.CommandsPending);
  F(w, "status", v.Status);
  F(w, "lastSuccessTs", v.LastSuccessTs);
  F(w, "lastErrorTs", v.LastErrorTs);
  F(w, "lastErrorDesc", v.LastErrorDesc);
  F(w, "lastErrorEvent", v.LastErrorEvent);
  F(w, "lastSeen", v.LastSeen);
  FOmit(w, "config", v.Config);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const HostAgents& v) {
  w.BeginObject();
  F(w, "host", v.Host);
  F(w, "agents", v.Agents);
  w.EndObject();
}

// Without a parent the key is absent, rather than present with an empty value.
void WriteJson(JsonWriter& w, const HostAgentsRequest& v) {
  w.BeginObject();
  FOmit(w, "parent", v.Parent);
  F(w, "data", v.Data);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Result& v) {
  w.BeginObject();
  // Written with F so that a status of 0 still shows up; the description is there only when it
  // says something.
  F(w, "statusCode", v.StatusCode);
  FOmit(w, "description", v.Description);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const HostAgentsResponse& v) {
  w.BeginObject();
  F(w, "data", v.Data);
  F(w, "results", v.Results);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const hostList& v) {
  w.BeginObject();
  F(w, "data", v.Data);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Event& v) {
  w.BeginObject();
  F(w, "start", v.Start);
  F(w, "uuid", v.UUID);
  F(w, "host", v.Host);
  F(w, "type", v.Type);
  FOmit(w, "category", v.Category);
  F(w, "group", v.Group);
  F(w, "metric", v.Metric);
  F(w, "duration", v.Duration);
  F(w, "level", v.Level);
  F(w, "score", v.Score);
  // The digest goes out as decimal text inside a JSON string, for instance "18446744073709551615".
  // Many JSON readers hold numbers as doubles and would round integers above 2^53. ReadJson for
  // Event expects this quoted form and refuses a bare number.
  F(w, "digest", fmt::format("{}", v.Digest));
  F(w, "message", v.Message);
  F(w, "meta", v.Meta);
  FOmit(w, "action", v.Action);
  FOmit(w, "alert", v.Alert);
  FOmit(w, "internal", v.Internal);
  FOmit(w, "resolved", v.Resolved);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const Tag& v) {
  w.BeginObject();
  F(w, "key", v.Key);
  F(w, "value", v.Value);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const TagsPayload& v) {
  w.BeginObject();
  F(w, "additions", v.Additions);
  F(w, "removals", v.Removals);
  w.EndObject();
}

// The value is written even when empty, so an element that is set to nothing still differs from
// one that is missing from the map or list around it.
void WriteJson(JsonWriter& w, const ConfigElem& v) {
  w.BeginObject();
  F(w, "value", v.Value);
  FOmit(w, "source", v.Source);
  FOmit(w, "sensitive", v.Sensitive);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const ConfigData& v) {
  w.BeginObject();
  // This key starts with a capital, unlike the other records' keys. The reader prefers the exact
  // spelling but also takes "elems" through its case-folded pass.
  F(w, "Elems", v.Elems);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const AgentTaskStatus& v) {
  w.BeginObject();
  F(w, "name", v.Name);
  F(w, "status", v.Status);
  F(w, "event", v.Event);
  F(w, "ts", v.Ts);
  w.EndObject();
}

void WriteJson(JsonWriter& w, const AgentStatus& v) {
  w.BeginObject();
  F(w, "pid", v.Pid);
  F(w, "version", v.Version);
  F(w, "started", v.Started);
  F(w, "sha", v.Sha);
  F(w, "ts", v.Ts);
  F(w, "tasks", v.Tasks);
  w.EndObject();
}

// StringMap has to be a type that Put handles in a branch of its own. If it fell through to the
// last branch, Put would call this overload again without end.
void WriteJson(JsonWriter& w, const StringMap& v) { Put(w, v); }

// ---------------------------------------------------------------- reading

namespace {

std::string_view KindOf(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "bool";
    case json::value_t::string:
      return "string";
    case json::value_t::array:
      return "array";
    case json::value_t::object:
      return "object";
    // The signed, unsigned and floating types all read as "number" here. Binary values would land
    // here too, but JSON text does not produce them.
    default:
      return "number";
  }
}

}  // namespace

void JsonReader::Mismatch(const json& v, std::string_view where,
                          std::string_view type) {
  // The first error wins. Reading goes on after a mismatch, and later ones must not hide the one
  // that came first.
  if (err_) return;
  std::string what(KindOf(v));
  // Only numbers show their value, as in "cannot unmarshal number -5 into Host.id of type uint64"
  // when that field is unsigned. For other kinds the content is left out and just the kind is
  // named.
  if (v.is_number()) what += " " + v.dump();
  err_ =
      Errorf("json: cannot unmarshal {} into {} of type {}", what, where, type);
}

void JsonReader::Fail(Error e) {
  if (!err_) err_ = std::move(e);
}

namespace {

// Where a value sits, for error texts: "Host.id", or "value" at the top.
struct Where {
  // Both views point at string literals in the ReadJson functions, so passing a Where around
  // allocates nothing. The text is put together only when an error is reported.
  std::string_view record;
  std::string_view key;
  std::string text() const {
    return record.empty() ? std::string("value")
                          : fmt::format("{}.{}", record, key);
  }
};

// Names a type for error texts. Any type without a line here comes out as "record".
template <typename T>
std::string_view TypeName() {
  if constexpr (std::is_same_v<T, std::string>) return "string";
  if constexpr (std::is_same_v<T, bool>) return "bool";
  if constexpr (std::is_same_v<T, double>) return "float64";
  if constexpr (std::is_same_v<T, uint64_t>) return "uint64";
  if constexpr (std::is_same_v<T, uint32_t>) return "uint32";
  if constexpr (std::is_same_v<T, int64_t>) return "int64";
  if constexpr (IsVector<T>::value) return "list";
  if constexpr (IsMap<T>::value) return "map";
  return "record";
}

template <typename T>
void Get(const json& j, T* out, JsonReader& r, Where where);

template <typename U>
void GetUnsigned(const json& j, U* out, JsonReader& r, Where where) {
  // The parser stores integers without a minus sign as unsigned, so this is the normal path. For a
  // uint32_t field, 4294967295 is accepted, while 4294967296 fails the range test and drops down
  // to the mismatch.
  if (j.is_number_unsigned()) {
    const uint64_t v = j.get<uint64_t>();
    if (v <= std::numeric_limits<U>::max()) {
      *out = static_cast<U>(v);
      return;
    }
  } else if (j.is_number_integer() && j.get<int64_t>() == 0) {
    *out = 0;  // "-0"
    return;
  }
  // Also reached for fractions and negative numbers, and for 1.0, which the parser stores as
  // floating point. The target keeps its old value.
  r.Mismatch(j, where.text(), TypeName<U>());
}

template <typename T>
void Get(const json& j, T* out, JsonReader& r, Where where) {
  // Null means something different by type: an optional is reset, a list or map is cleared, a JSON
  // value becomes null, and a scalar or record stays as it was. After a type mismatch the error is
  // in the reader and the walk goes on.
  if constexpr (IsOptional<T>::value) {
    if (j.is_null()) {
      out->reset();
      return;
    }
    // Starting from a fresh value keeps fields of an earlier record from showing through where the
    // new object lacks them.
    typename T::value_type v{};
    if constexpr (IsMap<typename T::value_type>::value) {
      // A map is the exception and merges: with {"a":"1"} held and {"b":"2"} read, both keys
      // remain. The old entries move into v and then back into *out, so they also survive a
      // mismatch.
      if (*out) v = std::move(**out);
    }
    Get(j, &v, r, where);
    *out = std::move(v);
  } else if constexpr (std::is_same_v<T, json>) {
    *out = j;
  } else if constexpr (IsVector<T>::value) {
    // This test has to come before the array test, which would report null as a mismatch.
    if (j.is_null()) {
      out->clear();
      return;
    }
    if (!j.is_array()) return r.Mismatch(j, where.text(), TypeName<T>());
    // The list is built apart and then replaces the old one whole, so unlike a map it never
    // merges.
    T list;
    list.reserve(j.size());
    for (const auto& e : j) {
      // The element exists before it is read, so a null or mismatched scalar leaves a default
      // value in its place and later elements keep their positions.
      list.emplace_back();
      Get(e, &list.back(), r, where);
    }
    *out = std::move(list);
  } else if constexpr (IsMap<T>::value) {
    if (j.is_null()) {
      out->clear();
      return;
    }
    if (!j.is_object()) return r.Mismatch(j, where.text(), TypeName<T>());
    // Entries go into the map as it stands: keys that the object does not mention stay, and the
    // others are overwritten.
    for (auto it = j.begin(); it != j.end(); ++it) {
      // A new value for each key, so nothing carries over from the entry before or from the one
      // being replaced.
      typename T::mapped_type v{};
      Get(it.value(), &v, r, where);
      (*out)[it.key()] = std::move(v);
    }
  } else if (j.is_null()) {
    // null leaves a scalar or record as it was.
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return r.Mismatch(j, where.text(), "string");
    *out = j.get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return r.Mismatch(j, where.text(), "bool");
    *out = j.get<bool>();
  } else if constexpr (std::is_same_v<T, double>) {
    // Integers are accepted as well, so 3 reads as 3.0.
    if (!j.is_number()) return r.Mismatch(j, where.text(), "float64");
    *out = j.get<double>();
  } else if constexpr (std::is_same_v<T, uint64_t> ||
                       std::is_same_v<T, uint32_t>) {
    GetUnsigned(j, out, r, where);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    // Values up to 9223372036854775807 fit. One more is still unsigned and therefore fails both
    // tests and is reported; without the "not unsigned" condition below, it would be converted to
    // a negative number.
    if (j.is_number_unsigned() &&
        j.get<uint64_t>() <=
            static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      *out = j.get<int64_t>();
    } else if (j.is_number_integer() && !j.is_number_unsigned()) {
      *out = j.get<int64_t>();
    } else {
      r.Mismatch(j, where.text(), "int64");
    }
  } else {
    // `where` is not passed on. An error inside a nested record names that record, such as
    // "Agent.enabled", and not the path that led to it.
    ReadJson(j, out, r);
  }
}

// Starts reading a record: false (and nothing to do) for null, false with
// an error for anything but an object.
bool Open(const json& j, JsonReader& r, std::string_view record) {
  if (j.is_null()) return false;
  if (!j.is_object()) {
    // Here `record` stands as the type: an array in place of a host gives "cannot unmarshal array
    // into value of type Host".
    r.Mismatch(j, "value", record);
    return false;
  }
  return true;
}

// Whether a key from the wire equals a record's (ASCII) key ignoring case
// as Go's decoder folds it: ASCII letters, plus the Kelvin sign (U+212A)
// and the long s (U+017F), whose simple case folding reaches 'k' and 's'.
bool FoldEqual(std::string_view wire, std::string_view name) {
  // `i` counts bytes in `wire` and moves by one, two or three per character of `name`. The lengths
  // can therefore differ for equal keys, and comparing sizes up front would be wrong.
  size_t i = 0;
  for (char n : name) {
    if (i >= wire.size()) return false;
    const char want = AsciiToLower(n);
    if (static_cast<unsigned char>(wire[i]) < 0x80) {
      // Both sides are lowered, so "ID" and "Id" match "id".
      if (AsciiToLower(wire[i]) != want) return false;
      ++i;
    } else if (want == 'k' && wire.substr(i).starts_with("\xe2\x84\xaa")) {
      i += 3;
    } else if (want == 's' && wire.substr(i).starts_with("\xc5\xbf")) {
      i += 2;
    } else {
      return false;
    }
  }
  // Anything left over means that the wire key is longer, such as "ids" against "id".
  return i == wire.size();
}

// How a key from the wire relates to a record's key.
enum class KeyMatch { kNo, kRead, kExactElsewhere };

// In the first pass keys match exactly; in the second (`fold`), a key that
// matched no field is tried with its case folded, unless the object also
// holds the field's exact key, which then wins whatever the order.
KeyMatch MatchKey(const json& j, std::string_view k, std::string_view name,
                  bool fold) {
  // For {"ID":1,"id":2}, the first pass reads 2 from "id". The second finds that "ID" folds to
  // "id", sees the exact key in the object and skips the 1. With "ID" alone, the second pass reads
  // it.
  if (!fold) return k == name ? KeyMatch::kRead : KeyMatch::kNo;
  if (!FoldEqual(k, name)) return KeyMatch::kNo;
  return j.contains(std::string(name)) ? KeyMatch::kExactElsewhere
                                       : KeyMatch::kRead;
}

// Reads the fields of `record` from `j` by calling `field(key, value,
// fold)` for each key, which returns whether the key named a field; unknown
// keys are ignored. Keys come as views, so matching one against the
// record's names is a length check before any byte compare; only keys that
// matched nothing exactly are compared again with their case folded.
template <typename Fn>
void Fields(const json& j, JsonReader& r, std::string_view record, Fn field) {
  if (!Open(j, r, record)) return;
  // Holds views and pointers into j, which stay good because j is not changed while the fields are
  // read.
  std::vector<std::pair<std::string_view, const json*>> unmatched;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string_view k(it.key());
    if (!field(k, it.value(), false)) unmatched.emplace_back(k, &it.value());
  }
  // The answer no longer matters: a key that matches nothing even now is unknown. If two spellings
  // fold to the same field, the later one in key order is read last.
  for (const auto& [k, v] : unmatched) field(k, *v, true);
}

}  // namespace

// One reader line per field: `G("id", ID)` reads key "id" into out->ID.
#define G(key, member)                              \
  switch (MatchKey(j, k, key, fold)) {              \
    case KeyMatch::kRead:                           \
      Get(v, &out->member, r, Where{kRecord, key}); \
      return true;                                  \
    case KeyMatch::kExactElsewhere:                 \
      return true;                                  \
    case KeyMatch::kNo:                             \
      break;                                        \
  }

// G relies on the names j, k, v, fold, out, r and kRecord being in scope, and returns from the
// lambda as soon as a field matches; the final `return false` means that none did. Members whose
// key is absent keep their values, so reading into a filled Host updates just what the object
// mentions.
void ReadJson(const json& j, Host* out, JsonReader& r) {
  static constexpr std::string_view kRecord = "Host";
  Fields(j, r, kRecord,
         [&](std::string_view k, const json& v, bool fold) -> bool {
           G("id", ID);
           G("uuid", UUID);
           G("created", Created);
           G("updated", Updated);
           G("deleted", Deleted);
           G("lastSeen", LastSeen);
           G("parent", Parent);
           G("cluster", Cluster);
           G("name", Name);
           G("displayName", DisplayName);
           G("bindings", Bindings);
           G("type", Type);
           G("description", Description);
           G("status", Status);
           G("tags", Tags);
           G("os", Os);
           G("arch", Arch);
           G("options", Options);
           G("credentials", Credentials);
           G("discovered", Discovered);
           G("hidden", Hidden);
           G("isNameUnique", IsNameUnique);
           return false;
         });
}

// A new field needs a line here and one in WriteJson for Agent. With the line missing here, its
// key would be skipped silently as unknown.
void ReadJson(const json& j, Agent* out, JsonReader& r) {
  static constexpr std::string_view kRecord = "Agent";
  Fields(j, r, kRecord,
         [&](std::string_view k, const json& v, bool fold) -> bool {
           G("agent", Agent);
           G("osHost", OsHost);
           G("targetHost", TargetHost);
           G("version", Version);
           G("currentVersion", CurrentVersion);
           G("cdnPath", CDNPath);
           G("checksum", Checksum);
           G("checksumSha256", ChecksumSha256);
           G("autoUpgrade", AutoUpgrade);
           G("isSupervisor", IsSupervisor);
           G("running", Running);
           G("enabled", Enabled);
           G("active", Active);
           G("needsRestart", NeedsRestart);
           G("commandsPending", CommandsPending);
           G("status", Status);
           G("lastSuccessTs", LastSuccessTs);
           G("lastErrorTs", LastErrorTs);
           G("lastErrorDesc", LastErrorDesc);
           G("lastErrorEvent", LastErrorEvent);
           G("lastSeen", LastSeen);
           G("config", Config);
           return false;
         });
}

// Both fields lead to further reads through Get, so errors from within a nested record carry that
// record's name.
void ReadJson(const json& j, HostAgents* out, JsonReader& r) {
  static constexpr std::string_view kRecord = "HostAgents";
  Fields(j, r, kRecord,
         [&](std::string_view k, const json& v, bool fold) -> bool {
           G("host", Host);
           G("agents", Agents);
           return false;
         });
}

void ReadJson(const json& j, HostAgentsRequest* out, JsonReader& r) {
  static constexpr std::string_view kRecord = "HostAgentsRequest";
  Fields(j, r, kRecord,
         [&](std::string_view k, const json& v, bool fold) -> bool {
           G("parent", Parent);
           G("data", Data);
           return false;
         });
}

void ReadJson(const json& j, Result* out, JsonReader& r) {
  static constexpr std::string_view kRecord = "Result";
  Fields(j, r, kRecord,
         [&](std::string_view k, const json& v, bool fold) -> bool {
           G("statusCode", StatusCode);
           G("description", Description);
           return false;
         });
}

void ReadJson(const json& j, HostAgentsResponse* out, JsonReader& r) {
  static constexpr std::string_view kRecord = "HostAgentsResponse";
  Fields(j, r, kRecord,
         [&](std::string_view k, const json& v, bool fold) -> bool {
           G("data", Data);
           G("results", Results);
           return false;
         });
}

void ReadJson(const json& j, hostList* out, JsonReader& r) {
  static constexpr std::string_view kRecord = "hostList";
  Fields(j, r, kRecord,
         [&](std::string_view k, const json& v, bool fold) -> bool {
           G("data", Data);
           return false;
         });
}

void ReadJson(const json& j, Event* out, JsonReader& r) {
  static constexpr std::string_view kRecord = "Event";
  Fields(
      j, r, kRecord, [&](std::string_view k, const json& v, bool fold) -> bool {
        G("start", Start);
        G("uuid", UUID);
        G("host", Host);
        G("type", Type);
        G("category", Category);
        G("group", Group);
        G("metric", Metric);
        G("duration", Duration);
        G("level", Level);
        G("score", Score);
        G("message", Message);
        G("meta", Meta);
        G("action", Action);
        G("alert", Alert);
        G("internal", Internal);
        G("resolved", Resolved);
        // Done by hand because G would choose by the member's type and expect a JSON number, while
        // the wire carries the digit text that WriteJson for Event produces.
        const KeyMatch digest = MatchKey(j, k, "digest", fold);
        if (digest == KeyMatch::kExactElsewhere) return true;
        if (digest == KeyMatch::kNo) return false;
        // A decimal number inside a JSON string.
        if (v.is_null()) return true;
        // {"digest":5} is refused and {"digest":"5"} is read. The result is true even after an
        // error: the key did name a field, and false would queue it for the folded pass.
        if (!v.is_string()) {
          r.Fail(
              Error("json: invalid use of ,string struct tag, trying to "
                    "unmarshal unquoted value into uint64"));
          return true;
        }
        const std::string& s = v.get_ref<const std::string&>();
        uint64_t n = 0;
        auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
        // The whole text must be digits that fit in 64 bits. "12x" stops before the end, "-1" and
        // "" hold no number that from_chars accepts, and 18446744073709551616 is out of range.
        if (ec != std::errc() || end != s.data() + s.size() || s.empty()) {
          r.Fail(Errorf(
              "json: invalid use of ,string struct tag, trying to unmarshal {} "
              "into uint64",
              gotext::Quote(s)));
          return true;
        }
        // Set only once the text has passed, so a bad digest leaves the old value in place.
        out->Digest = n;
        return true;
      });
}

void ReadJson(const json& j, Tag* out, JsonReader& r) {
  static constexpr std::string_view kRecord = "Tag";
  Fields(j, r, kRecord,
         [&](std::string_view k, const json& v, bool fold) -> bool {
           G("key", Key);
           G("value", Value);
           return false;
         });
}

void ReadJson(const json& j, TagsPayload* out, JsonReader& r) {
  static constexpr std::string_view kRecord = "TagsPayload";
  Fields(j, r, kRecord,
         [&](std::string_view k, const json& v, bool fold) -> bool {
           G("additions", Additions);
           G("removals", Removals);
           return false;
         });
}

void ReadJson(const json& j, ConfigElem* out, JsonReader& r) {
  static constexpr std::string_view kRecord = "ConfigElem";
  Fields(j, r, kRecord,
         [&](std::string_view k, const json& v, bool fold) -> bool {
           G("value", Value);
           G("source", Source);
           G("sensitive", Sensitive);
           return false;
         });
}

void ReadJson(const json& j, ConfigData* out, JsonReader& r) {
  static constexpr std::string_view kRecord = "ConfigData";
  Fields(j, r, kRecord,
         [&](std::string_view k, const json& v, bool fold) -> bool {
           G("Elems", Elems);
           return false;
         });
}

void ReadJson(const json& j, AgentTaskStatus* out, JsonReader& r) {
  static constexpr std::string_view kRecord = "AgentTaskStatus";
  Fields(j, r, kRecord,
         [&](std::string_view k, const json& v, bool fold) -> bool {
           G("name", Name);
           G("status", Status);
           G("event", Event);
           G("ts", Ts);
           return false;
         });
}

void ReadJson(const json& j, AgentStatus* out, JsonReader& r) {
  static constexpr std::string_view kRecord = "AgentStatus";
  Fields(j, r, kRecord,
         [&](std::string_view k, const json& v, bool fold) -> bool {
           G("pid", Pid);
           G("version", Version);
           G("started", Started);
           G("sha", Sha);
           G("ts", Ts);
           G("tasks", Tasks);
           return false;
         });
}

#undef G

void ReadJson(const json& j, StringMap* out, JsonReader& r) {
  // An empty Where makes errors speak of "value", as there is no record around the map. As in any
  // map read by Get, new entries join those already in *out.
  Get(j, out, r, Where{});
}

void ReadJson(const json& j, std::optional<StringMap>* out, JsonReader& r) {
  // Null resets the optional, while an object is merged into a map that is already there.
  Get(j, out, r, Where{});
}

namespace {
// ParseJson makes this error and IsEndOfInput recognises it by its text alone, so both have to use
// this one constant.
constexpr std::string_view kEndOfInput = "EOF";
}  // namespace

// The error is tested first, so that "no error" is not taken for the end of input.
bool IsEndOfInput(const Error& e) { return e && e.message() == kEndOfInput; }

namespace {

// As deep as Go's decoder lets a document nest.
constexpr size_t kMaxJsonDepth = 10000;

// Builds the value as the library's own parser does, but gives up once it
// nests deeper than kMaxJsonDepth: a decoded value is copied and compared
// recursively, so a hostile peer must not be able to hand over one deep
// enough to exhaust the stack.
class BoundedDom {
 public:
  // The `true` makes the library's builder throw on a parse error. ParseJson depends on that: its
  // catch blocks are where syntax errors become results.
  explicit BoundedDom(json& root) : dom_(root, true) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) {
    return dom_.number_integer(v);
  }
  bool number_unsigned(json::number_unsigned_t v) {
    return dom_.number_unsigned(v);
  }
  bool number_float(json::number_float_t v, const std::string& s) {
    return dom_.number_float(v, s);
  }
  bool string(std::string& v) { return dom_.string(v); }
  bool binary(json::binary_t& v) { return dom_.binary(v); }
  bool key(std::string& k) { return dom_.key(k); }
  // Returning false tells the parser to stop. The depth test comes first so that the builder never
  // sees the container that went too deep.
  bool start_object(std::size_t n) { return Deeper() && dom_.start_object(n); }
  bool end_object() {
    // Undoes the increment made in Deeper, so depth_ counts containers open now and not all those
    // seen: a long flat list of objects stays at 2.
    --depth_;
    return dom_.end_object();
  }
  bool start_array(std::size_t n) { return Deeper() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <typename Exception>
  bool parse_error(std::size_t pos, const std::string& token,
                   const Exception& ex) {
    return dom_.parse_error(pos, token, ex);
  }

  bool too_deep() const { return too_deep_; }

 private:
  bool Deeper() {
    // 10000 nested containers pass, and the next opening bracket is refused.
    if (++depth_ <= kMaxJsonDepth) return true;
    // Stopping this way throws nothing, so this flag is what tells ParseJson that the tree is
    // unfinished.
    too_deep_ = true;
    return false;
  }

  // This class lives in the library's detail namespace, which is not part of its public interface,
  // so check it when the library is upgraded.
  nlohmann::detail::json_sax_dom_parser<json> dom_;
  size_t depth_ = 0;
  bool too_deep_ = false;
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\\uXXXX" escape starting at `at`, or -1.
int EscapedUnit(std::string_view text, size_t at) {
  // The length test comes first and lets `at` lie at or past the end of the text, as it may when
  // the caller looks for the second half of a pair.
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') {
    return -1;
  }
  int v = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    const int h = HexValue(text[i]);
    if (h < 0) return -1;
    // Four hex digits build the unit from the left: for 00e9, v goes 0, 0, 14, 233.
    v = v * 16 + h;
  }
  return v;
}

// Go's decoder takes text that is not valid UTF-8 and puts U+FFFD for each
// byte that does not start a valid sequence, and for an escaped surrogate
// that is not half of a pair; the library refuses both. Returns the text
// with those replaced, or nothing when there was nothing to replace (the
// usual case, which copies nothing).
std::optional<std::string> ReplaceInvalidText(std::string_view text) {
  std::string out;
  bool changed = false;
  // Everything before `copied` is already in `out` or has been replaced; the stretch from there to
  // the next replacement is copied in one go.
  size_t copied = 0;
  auto replace = [&](size_t at, size_t len, std::string_view with) {
    // A bad byte grows from one byte to three, while an escape is replaced by one of the same
    // length, so a little spare room usually avoids a second allocation.
    if (!changed) out.reserve(text.size() + 16);
    changed = true;
    out.append(text.substr(copied, at - copied));
    out.append(with);
    copied = at + len;
  };
  bool in_string = false;
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const auto [rune, size] = gotext::DecodeRune(text.substr(i));
      // The size tells the two cases apart: a real U+FFFD in the text takes three bytes and is
      // left alone. For the bytes 'a', 0xFF, 'b', out gets "a" and the replacement, copied becomes
      // 2, and the "b" follows at the end.
      if (rune == 0xFFFD && size == 1) replace(i, 1, "\xef\xbf\xbd");
      i += size;
      continue;
    }
    if (c == '"') {
      // Escaped quotes never get here, because the backslash branch steps over them, so each quote
      // seen opens or closes a string. A backslash outside a string is left for the parser to
      // judge.
      in_string = !in_string;
    } else if (c == '\\' && in_string) {
      const int unit = EscapedUnit(text, i);
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        const int low = EscapedUnit(text, i + 6);
        if (low >= 0xDC00 && low <= 0xDFFF) {
          i += 12;
          continue;
        }
        replace(i, 6, "\\ufffd");
        i += 6;
        continue;
      }
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        replace(i, 6, "\\ufffd");
        i += 6;
        continue;
      }
      i += 2;  // the escaped byte cannot end the string
      continue;
    }
    ++i;
  }
  if (!changed) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

}  // namespace

ox::Result<json> ParseJson(std::string_view text) {
  // Has to live as long as the function, since `text` may become a view of it on the next line.
  const std::optional<std::string> replaced = ReplaceInvalidText(text);
  if (replaced) text = *replaced;
  // Empty or blank input gets an error of its own, which IsEndOfInput can tell from a value that
  // was cut short.
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return Unexpected(Error(std::string(kEndOfInput)));
  }
  try {
    // Reads one value and leaves whatever follows it unread (not strict).
    // Straight from the bytes: a stream adapter costs a virtual call per
    // character, and host listings are the agent's largest answers.
    json j;
    BoundedDom dom(j);
    // After {"a":1} any further text is not looked at and causes no error. The returned flag can
    // be ignored: syntax errors throw, and the depth limit is asked about below.
    json::sax_parse(text.begin(), text.end(), &dom, json::input_format_t::json,
                    /*strict=*/false);
    // Has to come before j is returned, because j holds only a partly built tree when the limit
    // was hit.
    if (dom.too_deep()) return Unexpected(Error("exceeded max depth"));
    return j;
  } catch (const json::parse_error& e) {
    std::string_view why = e.what();
    // An error past the last byte means the text stopped inside a value.
    if (e.byte > text.size()) {
      return Unexpected(Error("unexpected EOF"));
    }
    // Drops the library's leading tag, such as "[json.exception.parse_error.101] ", and keeps the
    // description with its line and column.
    if (auto p = why.find("] "); p != std::string_view::npos) {
      why.remove_prefix(p + 2);
    }
    // The library quotes the text it read last; from a peer that may be
    // anything, a credential included, so it stays out of the error.
    if (auto p = why.find("; last read: "); p != std::string_view::npos) {
      // Cuts to the end, so a note after the quoted text about what was expected goes as well.
      why = why.substr(0, p);
    }
    return Unexpected(Errorf("invalid JSON: {}", why));
  } catch (const json::exception& e) {
    // Reached for failures other than syntax, such as 1e999, which does not fit in a double.
    // parse_error derives from this class, so its handler has to stay first.
    return Unexpected(Errorf("invalid JSON: {}", e.what()));
  }
}

}  // namespace ox::api
