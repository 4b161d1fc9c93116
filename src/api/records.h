// The monitoring service's wire records. Each record lists its fields once,
// in wire order, in JsonFields(); the JSON writer (json_writer.h) and
// reader (json_reader.h) both walk that table, so a key renamed there is
// renamed for both directions.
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
#include <tuple>
#include <vector>

#include "api/json_fields.h"
#include "api/json_reader.h"
#include "api/json_writer.h"

namespace ox::api {

// A host as the service stores it.
struct Host {
  // Unsigned 64-bit, so the largest id, 18446744073709551615, reads back exactly, while -1, 1.5
  // and the quoted "7" are each refused with an error naming Host.id.
  uint64_t id = 0;
  std::string uuid{};
  // The uint32_t fields bound what the reader takes: 4294967296, one past the largest value, is an
  // error for this field and is not wrapped to 0.
  uint32_t created = 0;
  uint32_t updated = 0;
  uint32_t deleted = 0;
  uint32_t last_seen = 0;
  uint64_t parent = 0;
  uint64_t cluster = 0;
  std::string name{};
  // Under kOmitWhenEmpty both nullopt and "" leave the key out, so a present but empty name comes
  // back as nullopt after a round trip. Code that must tell the two apart can't rely on the wire
  // form.
  std::optional<std::string> display_name{};
  // No omit rule here, so the two empty states stay distinct: nullopt is written as null and an
  // empty vector as []. Reading null resets the field to nullopt.
  std::optional<std::vector<std::string>> bindings{};
  std::string type{};
  std::string description{};
  int64_t status = 0;
  // Elements are kept as raw JSON because a tag may be an object, a number, a string or null in
  // the same list. Objects come out with their keys sorted, so {"z":1,"a":2} is written with "a"
  // first.
  std::optional<std::vector<nlohmann::json>> tags{};
  std::string os{};
  std::string arch{};
  // A plain map can't tell absent from empty: an empty one is omitted and reads back empty.
  // Reading null clears it, but reading an object adds to the entries already there, so start from
  // a fresh Host when old entries must not survive.
  StringMap options{};
  StringMap credentials{};
  uint32_t discovered = 0;
  bool hidden = false;
  bool is_name_unique = false;

  // The label the reader puts in its errors, as in "Host.id of type uint64". It isn't a key in the
  // written text.
  static constexpr std::string_view kJsonName = "Host";
  // Tuple order is output order, which the exact-text tests depend on. A new member needs an entry
  // here as well as its declaration: without one it is neither written nor read, though operator==
  // still compares it. Choose the rule with care, since kOmitWhenEmpty makes a zero value
  // indistinguishable from a missing key.
  static constexpr auto JsonFields() {
    return std::tuple{
        Field{"id", &Host::id},
        Field{"uuid", &Host::uuid},
        Field{"created", &Host::created},
        Field{"updated", &Host::updated},
        Field{"deleted", &Host::deleted},
        Field{"lastSeen", &Host::last_seen},
        Field{"parent", &Host::parent},
        Field{"cluster", &Host::cluster},
        Field{"name", &Host::name},
        Field{"displayName", &Host::display_name, FieldRule::kOmitWhenEmpty},
        Field{"bindings", &Host::bindings},
        Field{"type", &Host::type},
        Field{"description", &Host::description},
        Field{"status", &Host::status},
        Field{"tags", &Host::tags},
        Field{"os", &Host::os},
        Field{"arch", &Host::arch},
        Field{"options", &Host::options, FieldRule::kOmitWhenEmpty},
        Field{"credentials", &Host::credentials, FieldRule::kOmitWhenEmpty},
        Field{"discovered", &Host::discovered},
        Field{"hidden", &Host::hidden},
        Field{"isNameUnique", &Host::is_name_unique},
    };
  }

  // Compares members, not wire text, so a display_name of "" and one of nullopt differ here
  // although both are written the same way.
  friend bool operator==(const Host&, const Host&) = default;
};

// An agent attached to a host. Every field is written, the zero ones too,
// except an empty Config.
struct Agent {
  std::string agent{};  // program name, "ox-docdb-query"
  uint64_t os_host = 0;
  uint64_t target_host = 0;
  std::string version{};
  std::string current_version{};
  std::string cdn_path{};
  std::string checksum{};
  std::string checksum_sha256{};
  bool auto_upgrade = false;
  bool is_supervisor = false;
  bool running = false;
  bool enabled = false;
  bool active = false;
  bool needs_restart = false;
  // Signed, so a negative count such as -3 is read as it stands and not refused as it would be for
  // the unsigned ids.
  int64_t commands_pending = 0;
  std::string status{};
  uint32_t last_success_ts = 0;
  uint32_t last_error_ts = 0;
  std::string last_error_desc{};
  std::string last_error_event{};
  uint32_t last_seen = 0;
  // The one field with an omit rule. When it is empty the object ends at "lastSeen", and a reader
  // gets an empty map back.
  StringMap config{};

  static constexpr std::string_view kJsonName = "Agent";
  static constexpr auto JsonFields() {
    return std::tuple{
        Field{"agent", &Agent::agent},
        Field{"osHost", &Agent::os_host},
        Field{"targetHost", &Agent::target_host},
        Field{"version", &Agent::version},
        Field{"currentVersion", &Agent::current_version},
        Field{"cdnPath", &Agent::cdn_path},
        Field{"checksum", &Agent::checksum},
        Field{"checksumSha256", &Agent::checksum_sha256},
        Field{"autoUpgrade", &Agent::auto_upgrade},
        Field{"isSupervisor", &Agent::is_supervisor},
        Field{"running", &Agent::running},
        Field{"enabled", &Agent::enabled},
        Field{"active", &Agent::active},
        Field{"needsRestart", &Agent::needs_restart},
        Field{"commandsPending", &Agent::commands_pending},
        Field{"status", &Agent::status},
        Field{"lastSuccessTs", &Agent::last_success_ts},
        Field{"lastErrorTs", &Agent::last_error_ts},
        Field{"lastErrorDesc", &Agent::last_error_desc},
        Field{"lastErrorEvent", &Agent::last_error_event},
        Field{"lastSeen", &Agent::last_seen},
        Field{"config", &Agent::config, FieldRule::kOmitWhenEmpty},
    };
  }

  friend bool operator==(const struct Agent&, const struct Agent&) = default;
};

// One host with its agents, the unit of multi-registration.
struct HostAgents {
  api::Host host{};
  // nullopt is written as null and an empty vector as [], so a sender can tell "not given" from
  // "no agents".
  std::optional<std::vector<api::Agent>> agents{};

  static constexpr std::string_view kJsonName = "HostAgents";
  static constexpr auto JsonFields() {
    return std::tuple{
        Field{"host", &HostAgents::host},
        Field{"agents", &HostAgents::agents},
    };
  }

  friend bool operator==(const HostAgents&, const HostAgents&) = default;
};

// Carries a batch of hosts, each with its agents, under one optional parent. The default record is
// written as {"data":null}; with parent 7 and an empty list it becomes {"parent":7,"data":[]}.
struct HostAgentsRequest {
  // Zero means "leave the key out" here, unlike Host::parent, which is written even when it is 0.
  // A missing key leaves a fresh record at 0, so the value still survives a round trip.
  uint64_t parent = 0;
  std::optional<std::vector<HostAgents>> data{};

  static constexpr std::string_view kJsonName = "HostAgentsRequest";
  static constexpr auto JsonFields() {
    return std::tuple{
        Field{"parent", &HostAgentsRequest::parent, FieldRule::kOmitWhenEmpty},
        Field{"data", &HostAgentsRequest::data},
    };
  }

  friend bool operator==(const HostAgentsRequest&,
                         const HostAgentsRequest&) = default;
};

// Outcome of one entry of a multi-registration.
struct Result {
  // Written even when zero; with an empty description it stands alone, as in {"statusCode":201}.
  // Inside this namespace the unqualified name Result means this record, not a template of the
  // same name from an enclosing namespace.
  int64_t status_code = 0;
  std::string description{};

  static constexpr std::string_view kJsonName = "Result";
  static constexpr auto JsonFields() {
    return std::tuple{
        Field{"statusCode", &Result::status_code},
        Field{"description", &Result::description, FieldRule::kOmitWhenEmpty},
    };
  }

  friend bool operator==(const Result&, const Result&) = default;
};

// Pairs the returned hosts with the per-entry outcomes. Nothing in the record ties the two lists
// together: either may be absent and their lengths may differ, so check both before using an index
// from one in the other.
struct HostAgentsResponse {
  std::optional<std::vector<HostAgents>> data{};
  std::optional<std::vector<api::Result>> results{};

  static constexpr std::string_view kJsonName = "HostAgentsResponse";
  static constexpr auto JsonFields() {
    return std::tuple{
        Field{"data", &HostAgentsResponse::data},
        Field{"results", &HostAgentsResponse::results},
    };
  }

  friend bool operator==(const HostAgentsResponse&,
                         const HostAgentsResponse&) = default;
};

// The answer of the host listing.
struct HostList {
  std::optional<std::vector<api::Host>> data{};

  // Spelled with a small first letter, unlike the struct. It matters for error text alone, since
  // the object is written without any type name.
  static constexpr std::string_view kJsonName = "hostList";
  static constexpr auto JsonFields() {
    return std::tuple{
        Field{"data", &HostList::data},
    };
  }

  friend bool operator==(const HostList&, const HostList&) = default;
};

// One monitoring event. The fields marked kOmitWhenEmpty disappear at "", 0 or false, while the
// unmarked ones are written at zero too, so a default event still carries "group":"" and
// "score":0.
struct Event {
  uint32_t start = 0;  // Unix seconds
  std::string uuid{};
  uint64_t host = 0;
  std::string type{};
  std::string category{};
  std::string group{};  // "system" is filled in by EventsService::Create
  std::string metric{};
  // Must be finite, as must score: the writer reports an error for NaN and the infinities, because
  // JSON has no form for them.
  double duration = 0;
  std::string level{};
  double score = 0;
  uint64_t digest = 0;  // a decimal number inside a JSON string
  std::string message{};
  std::string meta{};
  std::string action{};
  uint32_t alert = 0;
  bool internal = false;
  bool resolved = false;

  static constexpr std::string_view kJsonName = "Event";
  // The digest alone uses kQuotedNumber: 5 is written as "5" and 0 as "0", and an unquoted 5 is
  // refused on reading. The quotes keep the full 64 bits intact for peers that hold JSON numbers
  // as doubles, which are exact only up to 2^53.
  static constexpr auto JsonFields() {
    return std::tuple{
        Field{"start", &Event::start},
        Field{"uuid", &Event::uuid},
        Field{"host", &Event::host},
        Field{"type", &Event::type},
        Field{"category", &Event::category, FieldRule::kOmitWhenEmpty},
        Field{"group", &Event::group},
        Field{"metric", &Event::metric},
        Field{"duration", &Event::duration},
        Field{"level", &Event::level},
        Field{"score", &Event::score},
        Field{"digest", &Event::digest, FieldRule::kQuotedNumber},
        Field{"message", &Event::message},
        Field{"meta", &Event::meta},
        Field{"action", &Event::action, FieldRule::kOmitWhenEmpty},
        Field{"alert", &Event::alert, FieldRule::kOmitWhenEmpty},
        Field{"internal", &Event::internal, FieldRule::kOmitWhenEmpty},
        Field{"resolved", &Event::resolved, FieldRule::kOmitWhenEmpty},
    };
  }

  // Doubles are compared with ==, so an event whose duration or score is NaN doesn't equal even
  // itself.
  friend bool operator==(const Event&, const Event&) = default;
};

// Neither field has an omit rule, so a tag with an empty value still sends "value":"".
struct Tag {
  std::string key{};
  std::string value{};

  static constexpr std::string_view kJsonName = "Tag";
  static constexpr auto JsonFields() {
    return std::tuple{
        Field{"key", &Tag::key},
        Field{"value", &Tag::value},
    };
  }

  friend bool operator==(const Tag&, const Tag&) = default;
};

// Tag changes for one update. The lists are independent, and an unset one is sent as null and not
// left out: setting additions to an empty vector gives {"additions":[],"removals":null}.
struct TagsPayload {
  std::optional<std::vector<Tag>> additions{};
  // Plain strings, where additions holds key and value pairs.
  std::optional<std::vector<std::string>> removals{};

  static constexpr std::string_view kJsonName = "TagsPayload";
  static constexpr auto JsonFields() {
    return std::tuple{
        Field{"additions", &TagsPayload::additions},
        Field{"removals", &TagsPayload::removals},
    };
  }

  friend bool operator==(const TagsPayload&, const TagsPayload&) = default;
};

// One option of a configuration report.
struct ConfigElem {
  std::optional<std::string> value{};  // null when absent
  std::string source{};
  bool sensitive = false;

  static constexpr std::string_view kJsonName = "ConfigElem";
  // The value carries no omit rule on purpose of the format: a default element is {"value":null}
  // and one holding "" is {"value":""}, so unset and empty stay apart. The other two keys vanish
  // at their zero values.
  static constexpr auto JsonFields() {
    return std::tuple{
        Field{"value", &ConfigElem::value},
        Field{"source", &ConfigElem::source, FieldRule::kOmitWhenEmpty},
        Field{"sensitive", &ConfigElem::sensitive, FieldRule::kOmitWhenEmpty},
    };
  }

  friend bool operator==(const ConfigElem&, const ConfigElem&) = default;
};

// A configuration report, written as {"Elems": {...}}.
struct ConfigData {
  // The ordered map makes the output independent of insertion order: adding b, a, c writes a, b,
  // c.
  std::optional<std::map<std::string, ConfigElem>> elems{};

  static constexpr std::string_view kJsonName = "ConfigData";
  static constexpr auto JsonFields() {
    return std::tuple{
        Field{"Elems", &ConfigData::elems},
    };
  }

  friend bool operator==(const ConfigData&, const ConfigData&) = default;
};

// The state of one task within a check-in. Three strings come first, so code that fills the record
// by position, as in {"MonitorCluster", "OK", "ok", 6}, would still compile but put values under
// the wrong keys if they were reordered.
struct AgentTaskStatus {
  std::string name{};
  std::string status{};
  std::string event{};
  uint32_t ts = 0;

  static constexpr std::string_view kJsonName = "AgentTaskStatus";
  static constexpr auto JsonFields() {
    return std::tuple{
        Field{"name", &AgentTaskStatus::name},
        Field{"status", &AgentTaskStatus::status},
        Field{"event", &AgentTaskStatus::event},
        Field{"ts", &AgentTaskStatus::ts},
    };
  }

  friend bool operator==(const AgentTaskStatus&,
                         const AgentTaskStatus&) = default;
};

// The check-in payload.
struct AgentStatus {
  int64_t pid = 0;
  std::string version{};
  uint32_t started = 0;
  std::string sha{};
  uint32_t ts = 0;
  // Unset is written as null, an empty list as [].
  std::optional<std::vector<AgentTaskStatus>> tasks{};

  static constexpr std::string_view kJsonName = "AgentStatus";
  static constexpr auto JsonFields() {
    return std::tuple{
        Field{"pid", &AgentStatus::pid},
        Field{"version", &AgentStatus::version},
        Field{"started", &AgentStatus::started},
        Field{"sha", &AgentStatus::sha},
        Field{"ts", &AgentStatus::ts},
        Field{"tasks", &AgentStatus::tasks},
    };
  }

  friend bool operator==(const AgentStatus&, const AgentStatus&) = default;
};

}  // namespace ox::api
