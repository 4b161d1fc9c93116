// The monitoring service's resources: agents, events and hosts. Each
// operation builds its path, body and response target and hands them to
// Client::MakeRequest; writing operations are muted in dry-run.
//
// The services are concrete. A caller that must be able to swap one for a
// fake declares the operations it uses as its own interface and adapts the
// service to it.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "api/response.h"
#include "core/error.h"

namespace ox::api {

class Client;

// The error of the credential operations for an empty credential type.
const Error& ErrEmptyHostType();  // "empty host type"

// One parameter map of HostsService::List: numbers are sent in decimal,
// booleans as "true"/"false", texts as they are.
using Params = std::map<std::string, nlohmann::json>;

class AgentsService {
 public:
  explicit AgentsService(Client* c) : client_(c) {}
  AgentsService(const AgentsService&) = delete;
  AgentsService& operator=(const AgentsService&) = delete;

  // POST /hosts/<id>/agents/<agent>/checkin.
  Reply CheckIn(uint64_t host_id, std::string_view agent,
                const AgentStatus& status);
  // GET /hosts/<id>/agents/<agent>/config: the agent's settings, absent
  // when the service sent no body (or null).
  ReplyWith<std::optional<StringMap>> GetConfig(uint64_t host_id,
                                                std::string_view agent);
  // PUT /hosts/<id>/agents/<agent>/config/current?version=1. Values of
  // options named "secret-..." are sent as "secret"; `data` is not changed.
  Reply ReportConfig(uint64_t host_id, std::string_view agent,
                     const ConfigData& data);
  // POST /hosts/<id>/agents/<agent>/profiles/<name>: the bytes as base64.
  Reply SendProfile(uint64_t host_id, std::string_view agent,
                    std::string_view name, std::string_view profile);

 private:
  Client* const client_;
};

class EventsService {
 public:
  explicit EventsService(Client* c) : client_(c) {}
  EventsService(const EventsService&) = delete;
  EventsService& operator=(const EventsService&) = delete;

  // POST /events. An empty Group becomes "system" in the caller's record.
  Reply Create(Event& ev);

 private:
  Client* const client_;
};

class HostsService {
 public:
  explicit HostsService(Client* c) : client_(c) {}
  HostsService(const HostsService&) = delete;
  HostsService& operator=(const HostsService&) = delete;

  // GET /hosts with the parameters as query (MergeParams); a later map's
  // value replaces an earlier one of the same key. The listed hosts (empty
  // when none).
  ReplyWith<std::vector<Host>> List(const std::vector<Params>& params);
  // DELETE /hosts/<id>.
  Reply Delete(uint64_t host_id);
  // PUT /hosts?multi=true. The value is always a response record, empty
  // when nothing was decoded (dry-run, errors without a JSON body).
  ReplyWith<HostAgentsResponse> RegisterMultiple(const HostAgentsRequest& req);
  // GET /hosts/<id>/credentials?type=<type>. The map is empty when the
  // service sent no body and absent when it sent null or `type` is empty
  // (error "empty host type", nothing sent, no response).
  ReplyWith<std::optional<StringMap>> GetCredentials(uint64_t host_id,
                                                     std::string_view type);
  // PUT /hosts/<id>/credentials?type=<type>; "empty host type" as above.
  Reply SetCredentials(uint64_t host_id, std::string_view type,
                       const StringMap& creds);
  // PUT /hosts/<id>/variables.
  Reply ReportVariables(uint64_t host_id, const StringMap& vars);
  // PUT /hosts/<id>/tags with {"additions": ..., "removals": ...}; absent
  // lists are written as null.
  Reply ModifyTags(uint64_t host_id,
                   const std::optional<std::vector<Tag>>& additions,
                   const std::optional<std::vector<std::string>>& removals);

 private:
  Client* const client_;
};

// The query of HostsService::List: the maps merged in order, each value in
// its text form.
std::map<std::string, std::string> MergeParams(
    const std::vector<Params>& params);

// The body ReportConfig sends: a copy of `data` with "secret-..." values
// replaced by "secret".
ConfigData MaskSecrets(const ConfigData& data);

}  // namespace ox::api
