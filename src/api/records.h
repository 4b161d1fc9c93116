// The monitoring service's wire records and its JSON rules, kept in one
// place: every body the API client sends is written by JsonWriter and every
// answer is read by the ReadJson overloads here.
//
// Writing rules: fields in the order declared below, under their exact
// keys; "omit when empty" fields are left out when zero, empty or absent;
// any other absent list, map or optional text is written as null; map keys
// in ascending byte order; "<", ">" and "&" as \u003c \u003e \u0026,
// U+2028/U+2029 escaped, invalid UTF-8 as \ufffd; floats in the shortest
// form that reads back ("0", "1.5", "1e+21", "1e-7"); NaN and infinities
// are an encoding error.
//
// Reading rules: unknown keys are ignored; a null leaves a scalar alone and
// clears a list, map or optional text; a value of the wrong type is a
// decoding error (the rest of the record is still filled, the first error
// is reported).
//
//   api::Event ev{.Type = "Agent Startup", .Message = "started"};
//   Result<std::string> text = api::ToJson(ev);
//   api::HostAgentsResponse resp;
//   Error err = api::FromJson(body, &resp);
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace ox::api {

using StringMap = std::map<std::string, std::string>;

// Appends JSON text by the service's rules. Errors (unsupported float
// values) are sticky: the first one is kept and reported by err().
class JsonWriter {
 public:
  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // The key of the next value inside an object.
  void Key(std::string_view key);

  void String(std::string_view s);
  void Uint(uint64_t v);
  void Int(int64_t v);
  void Float(double v);
  void Bool(bool v);
  void Null();
  // A byte list: base64 text (standard alphabet, padded) in a string.
  void Bytes(std::string_view bytes);
  // Any JSON value; object keys come out in ascending byte order.
  void Value(const nlohmann::json& v);

  const std::string& text() const { return out_; }
  std::string Take() { return std::move(out_); }
  const Error& err() const { return err_; }

 private:
  void Separate();

  std::string out_;
  std::vector<bool> first_;  // per open container: nothing written yet
  bool after_key_ = false;
  Error err_;
};

// Reading state: the first decoding error wins, later ones are dropped.
class JsonReader {
 public:
  // Records a type mismatch of `v` at `where` ("Host.id") for `type`.
  void Mismatch(const nlohmann::json& v, std::string_view where,
                std::string_view type);
  void Fail(Error e);
  const Error& err() const { return err_; }

 private:
  Error err_;
};

// A host as the service stores it.
struct Host {
  uint64_t ID = 0;
  std::string UUID{};
  uint32_t Created = 0;
  uint32_t Updated = 0;
  uint32_t Deleted = 0;
  uint32_t LastSeen = 0;
  uint64_t Parent = 0;
  uint64_t Cluster = 0;
  std::string Name{};
  std::optional<std::string> DisplayName{};  // omit when empty
  std::optional<std::vector<std::string>> Bindings{};
  std::string Type{};
  std::string Description{};
  int64_t Status = 0;
  std::optional<std::vector<nlohmann::json>> Tags{};
  std::string Os{};
  std::string Arch{};
  StringMap Options{};      // omit when empty
  StringMap Credentials{};  // omit when empty
  uint32_t Discovered = 0;
  bool Hidden = false;
  bool IsNameUnique = false;

  friend bool operator==(const Host&, const Host&) = default;
};

// An agent attached to a host. Every field is written, the zero ones too,
// except an empty Config.
struct Agent {
  std::string Agent{};  // program name, "ox-docdb-query"
  uint64_t OsHost = 0;
  uint64_t TargetHost = 0;
  std::string Version{};
  std::string CurrentVersion{};
  std::string CDNPath{};
  std::string Checksum{};
  std::string ChecksumSha256{};
  bool AutoUpgrade = false;
  bool IsSupervisor = false;
  bool Running = false;
  bool Enabled = false;
  bool Active = false;
  bool NeedsRestart = false;
  int64_t CommandsPending = 0;
  std::string Status{};
  uint32_t LastSuccessTs = 0;
  uint32_t LastErrorTs = 0;
  std::string LastErrorDesc{};
  std::string LastErrorEvent{};
  uint32_t LastSeen = 0;
  StringMap Config{};  // omit when empty

  friend bool operator==(const struct Agent&, const struct Agent&) = default;
};

// One host with its agents, the unit of multi-registration.
struct HostAgents {
  api::Host Host{};
  std::optional<std::vector<api::Agent>> Agents{};

  friend bool operator==(const HostAgents&, const HostAgents&) = default;
};

struct HostAgentsRequest {
  uint64_t Parent = 0;  // omit when empty
  std::optional<std::vector<HostAgents>> Data{};
};

// Outcome of one entry of a multi-registration.
struct Result {
  int64_t StatusCode = 0;
  std::string Description{};  // omit when empty

  friend bool operator==(const Result&, const Result&) = default;
};

struct HostAgentsResponse {
  std::optional<std::vector<HostAgents>> Data{};
  std::optional<std::vector<api::Result>> Results{};
};

// The answer of the host listing.
struct hostList {
  std::optional<std::vector<api::Host>> Data{};
};

struct Event {
  uint32_t Start = 0;  // Unix seconds
  std::string UUID{};
  uint64_t Host = 0;
  std::string Type{};
  std::string Category{};  // omit when empty
  std::string Group{};     // "system" is filled in by EventsService::Create
  std::string Metric{};
  double Duration = 0;
  std::string Level{};
  double Score = 0;
  uint64_t Digest = 0;  // a decimal number inside a JSON string
  std::string Message{};
  std::string Meta{};
  std::string Action{};   // omit when empty
  uint32_t Alert = 0;     // omit when empty
  bool Internal = false;  // omit when empty
  bool Resolved = false;  // omit when empty

  friend bool operator==(const Event&, const Event&) = default;
};

struct Tag {
  std::string Key{};
  std::string Value{};

  friend bool operator==(const Tag&, const Tag&) = default;
};

struct TagsPayload {
  std::optional<std::vector<Tag>> Additions{};
  std::optional<std::vector<std::string>> Removals{};
};

// One option of a configuration report.
struct ConfigElem {
  std::optional<std::string> Value{};  // null when absent
  std::string Source{};                // omit when empty
  bool Sensitive = false;              // omit when empty

  friend bool operator==(const ConfigElem&, const ConfigElem&) = default;
};

// A configuration report, written as {"Elems": {...}}.
struct ConfigData {
  std::optional<std::map<std::string, ConfigElem>> Elems{};
};

struct AgentTaskStatus {
  std::string Name{};
  std::string Status{};
  std::string Event{};
  uint32_t Ts = 0;

  friend bool operator==(const AgentTaskStatus&,
                         const AgentTaskStatus&) = default;
};

// The check-in payload.
struct AgentStatus {
  int64_t Pid = 0;
  std::string Version{};
  uint32_t Started = 0;
  std::string Sha{};
  uint32_t Ts = 0;
  std::optional<std::vector<AgentTaskStatus>> Tasks{};
};

// Writers. A map text -> text is a JSON object of strings.
void WriteJson(JsonWriter& w, const Host& v);
void WriteJson(JsonWriter& w, const Agent& v);
void WriteJson(JsonWriter& w, const HostAgents& v);
void WriteJson(JsonWriter& w, const HostAgentsRequest& v);
void WriteJson(JsonWriter& w, const Result& v);
void WriteJson(JsonWriter& w, const HostAgentsResponse& v);
void WriteJson(JsonWriter& w, const hostList& v);
void WriteJson(JsonWriter& w, const Event& v);
void WriteJson(JsonWriter& w, const Tag& v);
void WriteJson(JsonWriter& w, const TagsPayload& v);
void WriteJson(JsonWriter& w, const ConfigElem& v);
void WriteJson(JsonWriter& w, const ConfigData& v);
void WriteJson(JsonWriter& w, const AgentTaskStatus& v);
void WriteJson(JsonWriter& w, const AgentStatus& v);
void WriteJson(JsonWriter& w, const StringMap& v);

// Readers: fill `out` from `j` (a decoded JSON value) into `r`'s error.
void ReadJson(const nlohmann::json& j, Host* out, JsonReader& r);
void ReadJson(const nlohmann::json& j, Agent* out, JsonReader& r);
void ReadJson(const nlohmann::json& j, HostAgents* out, JsonReader& r);
void ReadJson(const nlohmann::json& j, HostAgentsRequest* out, JsonReader& r);
void ReadJson(const nlohmann::json& j, Result* out, JsonReader& r);
void ReadJson(const nlohmann::json& j, HostAgentsResponse* out, JsonReader& r);
void ReadJson(const nlohmann::json& j, hostList* out, JsonReader& r);
void ReadJson(const nlohmann::json& j, Event* out, JsonReader& r);
void ReadJson(const nlohmann::json& j, Tag* out, JsonReader& r);
void ReadJson(const nlohmann::json& j, TagsPayload* out, JsonReader& r);
void ReadJson(const nlohmann::json& j, ConfigElem* out, JsonReader& r);
void ReadJson(const nlohmann::json& j, ConfigData* out, JsonReader& r);
void ReadJson(const nlohmann::json& j, AgentTaskStatus* out, JsonReader& r);
void ReadJson(const nlohmann::json& j, AgentStatus* out, JsonReader& r);
// A JSON object of strings; null clears the map. Entries are added to what
// the map holds already.
void ReadJson(const nlohmann::json& j, StringMap* out, JsonReader& r);
// As above; null makes the map absent.
void ReadJson(const nlohmann::json& j, std::optional<StringMap>* out,
              JsonReader& r);

// True for the "EOF" error of ParseJson: the text held no value at all.
bool IsEndOfInput(const Error& e);

// Parses the first JSON value of `text` (trailing bytes are ignored, as a
// streaming decoder leaves them unread). Errors: "EOF" when the text is
// empty or only white space, "unexpected EOF" when it ends inside a value,
// "exceeded max depth" when it nests deeper than 10000, else
// "invalid JSON: ...".
ox::Result<nlohmann::json> ParseJson(std::string_view text);

// The JSON text of a record.
template <typename T>
ox::Result<std::string> ToJson(const T& v) {
  JsonWriter w;
  WriteJson(w, v);
  if (w.err()) return Unexpected(w.err());
  return w.Take();
}

// Decodes JSON text into a record.
template <typename T>
Error FromJson(std::string_view text, T* out) {
  auto j = ParseJson(text);
  if (!j) return j.error();
  JsonReader r;
  ReadJson(*j, out, r);
  return r.err();
}

}  // namespace ox::api
