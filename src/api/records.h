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
  uint64_t ID = 0;
  std::string UUID{};
  uint32_t Created = 0;
  uint32_t Updated = 0;
  uint32_t Deleted = 0;
  uint32_t LastSeen = 0;
  uint64_t Parent = 0;
  uint64_t Cluster = 0;
  std::string Name{};
  std::optional<std::string> DisplayName{};
  std::optional<std::vector<std::string>> Bindings{};
  std::string Type{};
  std::string Description{};
  int64_t Status = 0;
  std::optional<std::vector<nlohmann::json>> Tags{};
  std::string Os{};
  std::string Arch{};
  StringMap Options{};
  StringMap Credentials{};
  uint32_t Discovered = 0;
  bool Hidden = false;
  bool IsNameUnique = false;

  static constexpr std::string_view kJsonName = "Host";
  static constexpr auto JsonFields() {
    return std::tuple{
        Field{"id", &Host::ID},
        Field{"uuid", &Host::UUID},
        Field{"created", &Host::Created},
        Field{"updated", &Host::Updated},
        Field{"deleted", &Host::Deleted},
        Field{"lastSeen", &Host::LastSeen},
        Field{"parent", &Host::Parent},
        Field{"cluster", &Host::Cluster},
        Field{"name", &Host::Name},
        Field{"displayName", &Host::DisplayName, FieldRule::kOmitWhenEmpty},
        Field{"bindings", &Host::Bindings},
        Field{"type", &Host::Type},
        Field{"description", &Host::Description},
        Field{"status", &Host::Status},
        Field{"tags", &Host::Tags},
        Field{"os", &Host::Os},
        Field{"arch", &Host::Arch},
        Field{"options", &Host::Options, FieldRule::kOmitWhenEmpty},
        Field{"credentials", &Host::Credentials, FieldRule::kOmitWhenEmpty},
        Field{"discovered", &Host::Discovered},
        Field{"hidden", &Host::Hidden},
        Field{"isNameUnique", &Host::IsNameUnique},
    };
  }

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
  StringMap Config{};

  static constexpr std::string_view kJsonName = "Agent";
  static constexpr auto JsonFields() {
    return std::tuple{
        Field{"agent", &Agent::Agent},
        Field{"osHost", &Agent::OsHost},
        Field{"targetHost", &Agent::TargetHost},
        Field{"version", &Agent::Version},
        Field{"currentVersion", &Agent::CurrentVersion},
        Field{"cdnPath", &Agent::CDNPath},
        Field{"checksum", &Agent::Checksum},
        Field{"checksumSha256", &Agent::ChecksumSha256},
        Field{"autoUpgrade", &Agent::AutoUpgrade},
        Field{"isSupervisor", &Agent::IsSupervisor},
        Field{"running", &Agent::Running},
        Field{"enabled", &Agent::Enabled},
        Field{"active", &Agent::Active},
        Field{"needsRestart", &Agent::NeedsRestart},
        Field{"commandsPending", &Agent::CommandsPending},
        Field{"status", &Agent::Status},
        Field{"lastSuccessTs", &Agent::LastSuccessTs},
        Field{"lastErrorTs", &Agent::LastErrorTs},
        Field{"lastErrorDesc", &Agent::LastErrorDesc},
        Field{"lastErrorEvent", &Agent::LastErrorEvent},
        Field{"lastSeen", &Agent::LastSeen},
        Field{"config", &Agent::Config, FieldRule::kOmitWhenEmpty},
    };
  }

  friend bool operator==(const struct Agent&, const struct Agent&) = default;
};

// One host with its agents, the unit of multi-registration.
struct HostAgents {
  api::Host Host{};
  std::optional<std::vector<api::Agent>> Agents{};

  static constexpr std::string_view kJsonName = "HostAgents";
  static constexpr auto JsonFields() {
    return std::tuple{
        Field{"host", &HostAgents::Host},
        Field{"agents", &HostAgents::Agents},
    };
  }

  friend bool operator==(const HostAgents&, const HostAgents&) = default;
};

struct HostAgentsRequest {
  uint64_t Parent = 0;
  std::optional<std::vector<HostAgents>> Data{};

  static constexpr std::string_view kJsonName = "HostAgentsRequest";
  static constexpr auto JsonFields() {
    return std::tuple{
        Field{"parent", &HostAgentsRequest::Parent, FieldRule::kOmitWhenEmpty},
        Field{"data", &HostAgentsRequest::Data},
    };
  }

  friend bool operator==(const HostAgentsRequest&,
                         const HostAgentsRequest&) = default;
};

// Outcome of one entry of a multi-registration.
struct Result {
  int64_t StatusCode = 0;
  std::string Description{};

  static constexpr std::string_view kJsonName = "Result";
  static constexpr auto JsonFields() {
    return std::tuple{
        Field{"statusCode", &Result::StatusCode},
        Field{"description", &Result::Description, FieldRule::kOmitWhenEmpty},
    };
  }

  friend bool operator==(const Result&, const Result&) = default;
};

struct HostAgentsResponse {
  std::optional<std::vector<HostAgents>> Data{};
  std::optional<std::vector<api::Result>> Results{};

  static constexpr std::string_view kJsonName = "HostAgentsResponse";
  static constexpr auto JsonFields() {
    return std::tuple{
        Field{"data", &HostAgentsResponse::Data},
        Field{"results", &HostAgentsResponse::Results},
    };
  }

  friend bool operator==(const HostAgentsResponse&,
                         const HostAgentsResponse&) = default;
};

// The answer of the host listing.
struct hostList {
  std::optional<std::vector<api::Host>> Data{};

  static constexpr std::string_view kJsonName = "hostList";
  static constexpr auto JsonFields() {
    return std::tuple{
        Field{"data", &hostList::Data},
    };
  }

  friend bool operator==(const hostList&, const hostList&) = default;
};

struct Event {
  uint32_t Start = 0;  // Unix seconds
  std::string UUID{};
  uint64_t Host = 0;
  std::string Type{};
  std::string Category{};
  std::string Group{};  // "system" is filled in by EventsService::Create
  std::string Metric{};
  double Duration = 0;
  std::string Level{};
  double Score = 0;
  uint64_t Digest = 0;  // a decimal number inside a JSON string
  std::string Message{};
  std::string Meta{};
  std::string Action{};
  uint32_t Alert = 0;
  bool Internal = false;
  bool Resolved = false;

  static constexpr std::string_view kJsonName = "Event";
  static constexpr auto JsonFields() {
    return std::tuple{
        Field{"start", &Event::Start},
        Field{"uuid", &Event::UUID},
        Field{"host", &Event::Host},
        Field{"type", &Event::Type},
        Field{"category", &Event::Category, FieldRule::kOmitWhenEmpty},
        Field{"group", &Event::Group},
        Field{"metric", &Event::Metric},
        Field{"duration", &Event::Duration},
        Field{"level", &Event::Level},
        Field{"score", &Event::Score},
        Field{"digest", &Event::Digest, FieldRule::kQuotedNumber},
        Field{"message", &Event::Message},
        Field{"meta", &Event::Meta},
        Field{"action", &Event::Action, FieldRule::kOmitWhenEmpty},
        Field{"alert", &Event::Alert, FieldRule::kOmitWhenEmpty},
        Field{"internal", &Event::Internal, FieldRule::kOmitWhenEmpty},
        Field{"resolved", &Event::Resolved, FieldRule::kOmitWhenEmpty},
    };
  }

  friend bool operator==(const Event&, const Event&) = default;
};

struct Tag {
  std::string Key{};
  std::string Value{};

  static constexpr std::string_view kJsonName = "Tag";
  static constexpr auto JsonFields() {
    return std::tuple{
        Field{"key", &Tag::Key},
        Field{"value", &Tag::Value},
    };
  }

  friend bool operator==(const Tag&, const Tag&) = default;
};

struct TagsPayload {
  std::optional<std::vector<Tag>> Additions{};
  std::optional<std::vector<std::string>> Removals{};

  static constexpr std::string_view kJsonName = "TagsPayload";
  static constexpr auto JsonFields() {
    return std::tuple{
        Field{"additions", &TagsPayload::Additions},
        Field{"removals", &TagsPayload::Removals},
    };
  }

  friend bool operator==(const TagsPayload&, const TagsPayload&) = default;
};

// One option of a configuration report.
struct ConfigElem {
  std::optional<std::string> Value{};  // null when absent
  std::string Source{};
  bool Sensitive = false;

  static constexpr std::string_view kJsonName = "ConfigElem";
  static constexpr auto JsonFields() {
    return std::tuple{
        Field{"value", &ConfigElem::Value},
        Field{"source", &ConfigElem::Source, FieldRule::kOmitWhenEmpty},
        Field{"sensitive", &ConfigElem::Sensitive, FieldRule::kOmitWhenEmpty},
    };
  }

  friend bool operator==(const ConfigElem&, const ConfigElem&) = default;
};

// A configuration report, written as {"Elems": {...}}.
struct ConfigData {
  std::optional<std::map<std::string, ConfigElem>> Elems{};

  static constexpr std::string_view kJsonName = "ConfigData";
  static constexpr auto JsonFields() {
    return std::tuple{
        Field{"Elems", &ConfigData::Elems},
    };
  }

  friend bool operator==(const ConfigData&, const ConfigData&) = default;
};

struct AgentTaskStatus {
  std::string Name{};
  std::string Status{};
  std::string Event{};
  uint32_t Ts = 0;

  static constexpr std::string_view kJsonName = "AgentTaskStatus";
  static constexpr auto JsonFields() {
    return std::tuple{
        Field{"name", &AgentTaskStatus::Name},
        Field{"status", &AgentTaskStatus::Status},
        Field{"event", &AgentTaskStatus::Event},
        Field{"ts", &AgentTaskStatus::Ts},
    };
  }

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

  static constexpr std::string_view kJsonName = "AgentStatus";
  static constexpr auto JsonFields() {
    return std::tuple{
        Field{"pid", &AgentStatus::Pid},
        Field{"version", &AgentStatus::Version},
        Field{"started", &AgentStatus::Started},
        Field{"sha", &AgentStatus::Sha},
        Field{"ts", &AgentStatus::Ts},
        Field{"tasks", &AgentStatus::Tasks},
    };
  }

  friend bool operator==(const AgentStatus&, const AgentStatus&) = default;
};

}  // namespace ox::api
