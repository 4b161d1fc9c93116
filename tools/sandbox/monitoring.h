// The monitoring service's REST API, in memory, under "/v2":
//
//   GET    /v2/hosts?host=EXPR&nest=&noCache=   {"data": [hosts]}
//   PUT    /v2/hosts?multi=true                 HostAgentsRequest ->
//                                               HostAgentsResponse
//   DELETE /v2/hosts/{id}
//   GET    /v2/hosts/{id}/credentials?type=T    {name: value}
//   PUT    /v2/hosts/{id}/credentials?type=T    {name: value}, merged
//   PUT    /v2/hosts/{id}/variables             {name: value}, replaces
//   PUT    /v2/hosts/{id}/tags                  TagsPayload
//   POST   /v2/events                           Event
//   POST   /v2/hosts/{id}/agents/{name}/checkin AgentStatus
//   GET    /v2/hosts/{id}/agents/{name}/config  {option: text}
//   PUT    /v2/hosts/{id}/agents/{name}/config/current?version=1  ConfigData
//   POST   /v2/hosts/{id}/agents/{name}/profiles/{profile}  "base64"
//
// Every API request must carry "Authorization: Bearer <token>" when a token
// is configured (401 {"error": ...} otherwise). Failures answer
// {"error": text} with a 4xx status. Operations the agent expects no
// answer from reply 200 with an empty body, so the agent's client sees no
// unexpected payload.
//
// The host filter EXPR of the listing: a host id N selects that host; ^N
// selects host N and the hosts whose cluster is N; "and", "or", "not" and
// parentheses combine them ("(^42 and not 42)" lists the members of
// cluster host 42). An empty or missing filter lists every host.
//
// Registration matches an entry to a stored host by "uuid" (or by a
// non-zero "id"), keeps its id and replaces its record; other entries get
// new ids. A host's "credentials" are not kept in the host record: they go
// to the credentials of the type named by the host's "type", as the
// credential operations see them, and listings never show them.
//
// Agent endpoints (check-in, config, profiles) accept any host id, so an
// agent can be started against an empty sandbox; the host endpoints answer
// 404 for hosts that do not exist.
//
// Control routes (no token needed):
//   POST  /_sandbox/monitoring/hosts         a host record -> {"id": N}
//   PUT   /_sandbox/monitoring/config        {option: text}, GetConfig's
//                                            answer
//   POST  /_sandbox/monitoring/reject        {"uuid", "statusCode",
//                                            "description"}: registration
//                                            entries with that uuid fail
//                                            (statusCode 0 ends the rule)
//   PUT   /_sandbox/monitoring/credentials   {"host": N, "type": "docdb",
//                                            "credentials": {name: value}}
//                                            replaces the host's credentials
//                                            of that type ("type" defaults
//                                            to "docdb"); 404 for no host
//   PATCH /_sandbox/monitoring/credentials   the same body, merged into
//                                            what is stored
//   PUT   /_sandbox/monitoring/registration  {"dropResults": N,
//                                            "answerUuids": {sent: answered}}
//                                            how registration answers from
//                                            now on (RegistrationQuirks);
//                                            {} goes back to normal
//
// A host's credentials that cannot be read or written need no route of
// their own: a generic fault (sandbox.h) on the path
// "/v2/hosts/<id>/credentials" with the method GET or PUT does it, e.g.
// POST /_sandbox/fault {"method": "GET", "path": "/v2/hosts/5/credentials",
// "status": 500}.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/mutex.h"
#include "sandbox/module.h"

namespace ox::sandbox {

using StringMap = std::map<std::string, std::string>;

struct MonitoringOptions {
  std::string token;  // empty: any Authorization (or none) is accepted
  // When not 0: a cluster host with this id and, as its parent, an OS host
  // (next free id) exist from the start and after every Reset.
  uint64_t cluster_host = 0;
  // Credentials of type "docdb" on the seeded cluster host ("arn", "user",
  // "pass", ...).
  StringMap cluster_credentials;
  // What GetConfig answers, for every host and agent.
  StringMap agent_config;
};

// Registration answers that differ from what was stored, for agents that
// must cope with a service answering oddly. The hosts are stored as usual.
struct RegistrationQuirks {
  // The answer's "data" and "results" lose their last N entries: it speaks
  // for fewer hosts than were sent.
  size_t drop_results = 0;
  // Sent uuid -> the uuid that the answer's "data" shows for that entry.
  StringMap answer_uuids;
};

struct CheckIn {
  uint64_t host = 0;
  std::string agent;
  Json status;  // the AgentStatus as sent
  std::chrono::system_clock::time_point time;
};

struct ConfigReport {
  uint64_t host = 0;
  std::string agent;
  Json report;  // the ConfigData as sent ({"Elems": {...}})
  std::chrono::system_clock::time_point time;
};

struct ProfileUpload {
  uint64_t host = 0;
  std::string agent;
  std::string profile;
  std::string data;  // base64 decoded
};

class MonitoringService : public Module {
 public:
  explicit MonitoringService(MonitoringOptions options);

  std::string Name() const override { return "monitoring"; }
  void Register(Router& router) override;
  Json State() const override;
  void Reset() override;

  // Stores a host record (a Host as JSON); "id" 0 or absent assigns the
  // next free id. Returns the id. Its "credentials", if any, are stored
  // under the host's "type".
  uint64_t AddHost(Json host);
  std::optional<Json> Host(uint64_t id) const;
  std::vector<Json> Hosts() const;  // by id
  std::vector<uint64_t> DeletedHosts() const;
  // The ids the filter expression selects, ascending.
  Result<std::vector<uint64_t>> SelectHosts(const std::string& filter) const;

  void SetCredentials(uint64_t host, const std::string& type, StringMap creds);
  // Sets the names given and keeps the others.
  void MergeCredentials(uint64_t host, const std::string& type,
                        StringMap creds);
  StringMap Credentials(uint64_t host, const std::string& type) const;
  StringMap Variables(uint64_t host) const;  // the last report
  StringMap Tags(uint64_t host) const;       // key -> value
  std::vector<Json> Events() const;
  std::vector<CheckIn> CheckIns() const;
  std::vector<ConfigReport> ConfigReports() const;
  std::vector<ProfileUpload> Profiles() const;

  void SetAgentConfig(StringMap config);
  // Registration entries with this uuid get a Result with `status_code`
  // and `description` and are not stored, until Reset. Status 0 removes
  // the rule.
  void RejectRegistration(const std::string& uuid, int status_code,
                          std::string description);
  // Until Reset or the next call.
  void SetRegistrationQuirks(RegistrationQuirks quirks);

 private:
  struct Rejection {
    int status_code;
    std::string description;
  };

  bool Authorized(const Call& call, Reply& reply) const;
  void PutCredentialsControl(const Call& call, Reply& reply);
  void PutRegistrationControl(const Call& call, Reply& reply);
  void ListHosts(const Call& call, Reply& reply);
  void RegisterHosts(const Call& call, Reply& reply);
  void DeleteHost(const Call& call, Reply& reply);
  void GetCredentialsCall(const Call& call, Reply& reply);
  void PutCredentialsCall(const Call& call, Reply& reply);
  void PutVariables(const Call& call, Reply& reply);
  void PutTags(const Call& call, Reply& reply);
  void PostEvent(const Call& call, Reply& reply);
  void PostCheckIn(const Call& call, Reply& reply);
  void GetAgentConfig(const Call& call, Reply& reply);
  void PutConfigReport(const Call& call, Reply& reply);
  void PostProfile(const Call& call, Reply& reply);

  uint64_t StoreHostLocked(Json host) REQUIRES(mu_);
  void SeedLocked() REQUIRES(mu_);

  const MonitoringOptions options_;

  mutable Mutex mu_;
  uint64_t next_id_ GUARDED_BY(mu_) = 1;
  std::map<uint64_t, Json> hosts_ GUARDED_BY(mu_);
  std::map<uint64_t, Json> agents_ GUARDED_BY(mu_);  // id -> list of Agent
  std::vector<uint64_t> deleted_ GUARDED_BY(mu_);
  // host -> type -> credentials
  std::map<uint64_t, std::map<std::string, StringMap>> credentials_
      GUARDED_BY(mu_);
  std::map<uint64_t, StringMap> variables_ GUARDED_BY(mu_);
  std::map<uint64_t, StringMap> tags_ GUARDED_BY(mu_);
  std::vector<Json> events_ GUARDED_BY(mu_);
  std::vector<CheckIn> checkins_ GUARDED_BY(mu_);
  std::vector<ConfigReport> config_reports_ GUARDED_BY(mu_);
  std::vector<ProfileUpload> profiles_ GUARDED_BY(mu_);
  StringMap agent_config_ GUARDED_BY(mu_);
  std::map<std::string, Rejection> rejections_ GUARDED_BY(mu_);
  RegistrationQuirks quirks_ GUARDED_BY(mu_);
};

}  // namespace ox::sandbox
