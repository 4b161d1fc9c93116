/*
 * Keeps hosts, agents, credentials, variables, tags and agent reports in memory and serves them
 * over HTTP routes. Register binds each route to a handler; a handler reads the body into JSON or
 * a text map, checks it, and then takes mu_ to read or change the maps. Records enter hosts_
 * through StoreHostLocked, which hands out ids and moves credentials into their own map.
 * HostFilter turns the listing's filter text into a tree that SelectHosts runs against each stored
 * host. Functions ending in Locked expect mu_ to be held, while the public accessors take it
 * themselves and return copies.
 */
#include "sandbox/monitoring.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <limits>
#include <memory>
#include <set>

#include "core/strings.h"

namespace ox::sandbox {
namespace {

// Prefix of the routes that go through the token check; the control routes spell out their own
// paths.
constexpr char kApi[] = "/v2";

uint32_t NowSeconds() {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// The whole text must be one decimal number that fits 64 bits. "42" gives 42; "", "-1", "42x" and
// a number that is too large give nullopt.
std::optional<uint64_t> ParseId(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops quietly at the first non-digit, so the end pointer is compared too: "42x"
  // reads 42 but leaves p before the "x".
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// An unsigned field of a stored record; anything else reads as 0.
uint64_t U64(const Json& j, const char* key) {
  auto it = j.find(key);
  // The sign is tested before the unsigned conversion below, which would turn -1 into
  // 18446744073709551615.
  if (it == j.end() || !it->is_number_integer() || it->get<int64_t>() < 0) {
    return 0;
  }
  return it->get<uint64_t>();
}

// A missing field, a null and a value of another type all read as "", so callers that must tell
// these apart test contains() first.
std::string Text(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// A JSON object of texts, the shape of credentials, variables and
// configuration maps.
Result<StringMap> StringMapOf(const Json& j, std::string_view what) {
  if (!j.is_object())
    return Unexpected(Errorf("{} is not a JSON object", what));
  StringMap out;
  for (const auto& [k, v] : j.items()) {
    if (!v.is_string()) {
      return Unexpected(Errorf("value of {:?} is not a text", k));
    }
    out[k] = v.get<std::string>();
  }
  return out;
}

Result<StringMap> StringMapBody(const std::string& body) {
  return StringMapOf(ParseJson(body), "body");
}

Json ToJson(const StringMap& m) {
  Json j = Json::object();
  for (const auto& [k, v] : m) j[k] = v;
  return j;
}

// Gives handlers a value that is known to be an object, so later find, value and contains calls on
// it work on keys.
Result<Json> ObjectBody(const std::string& body) {
  Json j = ParseJson(body);
  if (!j.is_object()) return Unexpected(Error("body is not a JSON object"));
  return j;
}

// The host filter of the listing. Grammar:
//   expr   = term { "or" term }
//   term   = factor { "and" factor }
//   factor = "not" factor | "(" expr ")" | "^" id | id
class HostFilter {
 public:
  static Result<HostFilter> Parse(std::string_view text) {
    HostFilter f;
    f.Tokenize(text);
    // Text that is empty or only spaces leaves root_ null, which Selects takes as a match for
    // every host.
    if (f.tokens_.empty()) return f;  // everything
    size_t pos = 0;
    auto root = f.ParseExpr(pos);
    // The expression must use up all tokens. "1 2" parses the 1 and stops at pos 1 of 2, so it is
    // refused rather than read as host 1.
    if (!root || pos != f.tokens_.size()) {
      return Unexpected(Errorf("bad host filter {:?}", std::string(text)));
    }
    f.root_ = std::move(*root);
    return f;
  }

  bool Selects(uint64_t id, uint64_t cluster) const {
    return !root_ || Eval(*root_, id, cluster);
  }

 private:
  // a and b are the operands: kNot uses only a, kAnd and kOr use both, and the two id kinds use id
  // and leave both null.
  struct Node {
    enum Kind { kId, kClusterOf, kNot, kAnd, kOr } kind;
    uint64_t id = 0;
    std::shared_ptr<Node> a, b;
  };
  using NodePtr = std::shared_ptr<Node>;

  void Tokenize(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
      const char c = s[i];
      if (std::isspace(static_cast<unsigned char>(c))) {
        ++i;
      } else if (c == '(' || c == ')' || c == '^') {
        tokens_.emplace_back(1, c);
        ++i;
      } else {
        size_t j = i;
        // A run of letters and digits is one token, so "^42" becomes "^" and "42", while "not42"
        // stays whole and later fails as a number.
        while (j < s.size() && std::isalnum(static_cast<unsigned char>(s[j]))) {
          ++j;
        }
        // Taking at least one character keeps the loop moving. "5,6" becomes "5", "," and "6";
        // parsing stops at the comma and Parse refuses the text.
        if (j == i) j = i + 1;  // a stray character: a token that never parses
        // Lower case here lets the parser compare with "and", "or" and "not" directly, so "AND"
        // works as well.
        tokens_.push_back(AsciiStrToLower(s.substr(i, j - i)));
        i = j;
      }
    }
  }

  // "or" binds loosest because its operands are whole terms: "1 or 2 and 3" is read as 1 or (2 and
  // 3). Repeated operators group from the left.
  std::optional<NodePtr> ParseExpr(size_t& pos) const {
    auto left = ParseTerm(pos);
    while (left && pos < tokens_.size() && tokens_[pos] == "or") {
      // The increment steps over the operator before the right side is parsed; an operator with
      // nothing after it makes the whole parse fail.
      auto right = ParseTerm(++pos);
      if (!right) return std::nullopt;
      left = std::make_shared<Node>(Node{Node::kOr, 0, *left, *right});
    }
    return left;
  }

  std::optional<NodePtr> ParseTerm(size_t& pos) const {
    auto left = ParseFactor(pos);
    while (left && pos < tokens_.size() && tokens_[pos] == "and") {
      auto right = ParseFactor(++pos);
      if (!right) return std::nullopt;
      left = std::make_shared<Node>(Node{Node::kAnd, 0, *left, *right});
    }
    return left;
  }

  // Handles the tightest level. "not" takes just the next factor, so "not 1 and 2" means (not 1)
  // and 2.
  std::optional<NodePtr> ParseFactor(size_t& pos) const {
    if (pos >= tokens_.size()) return std::nullopt;
    // The reference stays valid through the recursion because tokens_ does not change once parsing
    // has begun.
    const std::string& t = tokens_[pos++];
    if (t == "not") {
      auto inner = ParseFactor(pos);
      if (!inner) return std::nullopt;
      return std::make_shared<Node>(Node{Node::kNot, 0, *inner, nullptr});
    }
    if (t == "(") {
      auto inner = ParseExpr(pos);
      // ParseExpr stops at the first token it cannot use, which must be the closing parenthesis;
      // it is stepped over only after this check.
      if (!inner || pos >= tokens_.size() || tokens_[pos] != ")") {
        return std::nullopt;
      }
      ++pos;
      return inner;
    }
    Node::Kind kind = Node::kId;
    const std::string* num = &t;
    if (t == "^") {
      if (pos >= tokens_.size()) return std::nullopt;
      kind = Node::kClusterOf;
      num = &tokens_[pos++];
    }
    // Misplaced words and signs also end up here: in "1 and or 2" the "or" is taken as an id, is
    // no number, and fails the filter.
    auto id = ParseId(*num);
    if (!id) return std::nullopt;
    return std::make_shared<Node>(Node{kind, *id, nullptr, nullptr});
  }

  // Walks the tree for one host. With "^42 and not 42", host 42 gives true and false, so it is
  // left out; host 7 in cluster 42 gives true and true, so it is selected.
  static bool Eval(const Node& n, uint64_t id, uint64_t cluster) {
    switch (n.kind) {
      case Node::kId:
        return id == n.id;
      case Node::kClusterOf:
        // The id is compared as well as the cluster, because the cluster host's own "cluster"
        // field need not name itself.
        return id == n.id || cluster == n.id;
      case Node::kNot:
        return !Eval(*n.a, id, cluster);
      case Node::kAnd:
        return Eval(*n.a, id, cluster) && Eval(*n.b, id, cluster);
      case Node::kOr:
        return Eval(*n.a, id, cluster) || Eval(*n.b, id, cluster);
    }
    return false;
  }

  std::vector<std::string> tokens_;
  NodePtr root_;
};

// Builds a complete record with neutral values. The zero "created" and "updated" are filled in by
// StoreHostLocked, and an id of 0 asks it for a new one.
Json HostRecord(uint64_t id, const std::string& uuid, const std::string& name,
                const std::string& type) {
  return {{"id", id},
          {"uuid", uuid},
          {"created", 0},
          {"updated", 0},
          {"deleted", 0},
          {"lastSeen", 0},
          {"parent", 0},
          {"cluster", 0},
          {"name", name},
          {"bindings", nullptr},
          {"type", type},
          {"description", ""},
          {"status", 0},
          {"tags", nullptr},
          {"os", "freebsd"},
          {"arch", "amd64"},
          {"discovered", 0},
          {"hidden", false},
          {"isNameUnique", true}};
}

}  // namespace

MonitoringService::MonitoringService(MonitoringOptions options)
    : options_(std::move(options)) {
  // Nothing else can use the object yet, but SeedLocked is declared to require the lock.
  MutexLock lock(mu_);
  SeedLocked();
}

// Sets the starting ids, agent configuration and optional host pair. It does not clear the maps,
// so Reset empties them before calling it.
void MonitoringService::SeedLocked() {
  next_id_ = 1;
  agent_config_ = options_.agent_config;
  const uint64_t cluster = options_.cluster_host;
  if (cluster == 0) return;
  Json host =
      HostRecord(cluster, fmt::format("docdb-cluster-{}", cluster),
                 fmt::format("docdb-cluster-{}", cluster), "docdb-cluster");
  // The cluster host is stored first so that its fixed id is taken before the parent asks for a
  // free one. With cluster_host 42 the parent gets 43.
  StoreHostLocked(std::move(host));
  const uint64_t parent =
      StoreHostLocked(HostRecord(0, "os-host", "agent-host", "os"));
  // The parent's id is known only after it is stored, so the link is written into the already
  // stored cluster record.
  hosts_[cluster]["parent"] = parent;
  if (!options_.cluster_credentials.empty()) {
    credentials_[cluster]["docdb"] = options_.cluster_credentials;
  }
}

// Stores the record under its own id, replacing any record there, or under a new id when "id"
// reads as 0. Callers that want to keep an old "created" must put it into the record first.
uint64_t MonitoringService::StoreHostLocked(Json host) {
  uint64_t id = U64(host, "id");
  if (id == 0) {
    while (hosts_.contains(next_id_)) ++next_id_;
    id = next_id_;
  }
  // Keeps next_id_ above the ids in use: storing id 50 while it is 3 moves it to 51, and storing
  // id 2 leaves it alone. The test avoids id + 1 wrapping to 0.
  if (id < std::numeric_limits<uint64_t>::max()) {
    next_id_ = std::max(next_id_, id + 1);
  }
  host["id"] = id;
  const uint32_t now = NowSeconds();
  // A creation time that came with the record is kept, while "updated" is set on each store.
  if (U64(host, "created") == 0) host["created"] = now;
  host["updated"] = now;
  // Credentials are kept apart, as the credential operations see them.
  if (auto it = host.find("credentials"); it != host.end()) {
    if (it->is_object()) {
      // Merges into what is stored for this host and type, so names absent from the record keep
      // their values. Values that are not texts are skipped.
      StringMap& creds = credentials_[id][Text(host, "type")];
      for (const auto& [k, v] : it->items()) {
        if (v.is_string()) creds[k] = v.get<std::string>();
      }
    }
    // Removed even when it was not an object, so the stored record has no "credentials" field in
    // either case.
    host.erase("credentials");
  }
  hosts_[id] = std::move(host);
  return id;
}

// On false the 401 answer is already in the reply, so the caller has only to return. The header
// must match exactly, including the "Bearer " prefix.
bool MonitoringService::Authorized(const Call& call, Reply& reply) const {
  if (options_.token.empty() ||
      call.Header("Authorization") == "Bearer " + options_.token) {
    return true;
  }
  reply.SetError(401, "invalid or missing API token");
  return false;
}

void MonitoringService::Register(Router& router) {
  using Method = void (MonitoringService::*)(const Call&, Reply&);
  // Every API handler checks the token first and answers a body it cannot
  // read with 400, never with a dropped connection.
  auto api = [this](Method fn) {
    // The handler keeps `this`, so the service must outlive the router's use of these routes.
    return [this, fn](const Call& call, Reply& reply) {
      if (!Authorized(call, reply)) return;
      try {
        (this->*fn)(call, reply);
      } catch (const nlohmann::json::exception& e) {
        // This is how a wrong type deep in a body is answered, for example a tag without "key" in
        // PutTags. Only exceptions of the JSON library are caught here.
        reply.SetError(400, e.what());
      }
    };
  };
  // Match group 1 is the host id, group 2 the agent name and group 3 the profile name. \d+ admits
  // numbers too long for 64 bits, so handlers still check what ParseId returns.
  const std::string h = std::string(kApi) + R"(/hosts/(\d+))";
  const std::string agent = h + "/agents/([^/]+)";
  router.Add("GET", std::string(kApi) + "/hosts",
             api(&MonitoringService::ListHosts));
  router.Add("PUT", std::string(kApi) + "/hosts",
             api(&MonitoringService::RegisterHosts));
  router.Add("DELETE", h, api(&MonitoringService::DeleteHost));
  router.Add("GET", h + "/credentials",
             api(&MonitoringService::GetCredentialsCall));
  router.Add("PUT", h + "/credentials",
             api(&MonitoringService::PutCredentialsCall));
  router.Add("PUT", h + "/variables", api(&MonitoringService::PutVariables));
  router.Add("PUT", h + "/tags", api(&MonitoringService::PutTags));
  router.Add("POST", std::string(kApi) + "/events",
             api(&MonitoringService::PostEvent));
  router.Add("POST", agent + "/checkin", api(&MonitoringService::PostCheckIn));
  router.Add("GET", agent + "/config", api(&MonitoringService::GetAgentConfig));
  router.Add("PUT", agent + "/config/current",
             api(&MonitoringService::PutConfigReport));
  router.Add("POST", agent + "/profiles/([^/]+)",
             api(&MonitoringService::PostProfile));

  // The control routes from here on skip the api wrapper, so they have neither the token check nor
  // its catch. Their handlers must test a field's type before converting it.
  router.Add("POST", "/_sandbox/monitoring/hosts",
             [this](const Call& call, Reply& reply) {
               auto host = ObjectBody(call.body);
               if (!host) return reply.SetError(400, host.error().Message());
               reply.SetJson(200, Json{{"id", AddHost(std::move(*host))}});
             });
  router.Add("PUT", "/_sandbox/monitoring/config",
             [this](const Call& call, Reply& reply) {
               auto config = StringMapBody(call.body);
               if (!config) {
                 return reply.SetError(400, config.error().Message());
               }
               SetAgentConfig(std::move(*config));
             });
  router.Add("PUT", "/_sandbox/monitoring/credentials",
             [this](const Call& call, Reply& reply) {
               PutCredentialsControl(call, reply);
             });
  router.Add("PATCH", "/_sandbox/monitoring/credentials",
             [this](const Call& call, Reply& reply) {
               PutCredentialsControl(call, reply);
             });
  router.Add("PUT", "/_sandbox/monitoring/registration",
             [this](const Call& call, Reply& reply) {
               PutRegistrationControl(call, reply);
             });
  router.Add("POST", "/_sandbox/monitoring/reject",
             [this](const Call& call, Reply& reply) {
               auto rule = ObjectBody(call.body);
               if (!rule || !rule->contains("uuid")) {
                 return reply.SetError(400, "want {\"uuid\", \"statusCode\"}");
               }
               // A rule without a "statusCode" reads as 0 and so removes the existing rule for
               // that uuid.
               RejectRegistration(Text(*rule, "uuid"),
                                  static_cast<int>(U64(*rule, "statusCode")),
                                  Text(*rule, "description"));
             });
}

// Serves both PUT and PATCH; the two differ only in the last step, which replaces or merges.
void MonitoringService::PutCredentialsControl(const Call& call, Reply& reply) {
  auto body = ObjectBody(call.body);
  if (!body) return reply.SetError(400, body.error().Message());
  const uint64_t host = U64(*body, "host");
  // Only an absent "type" gets the default. One that is present but not a text reads as "" and is
  // refused below.
  const std::string type =
      body->contains("type") ? Text(*body, "type") : "docdb";
  // Missing "credentials" become a null value, which StringMapOf reports as not being an object.
  auto creds = StringMapOf(body->value("credentials", Json()), "credentials");
  if (host == 0 || type.empty() || !creds) {
    return reply.SetError(
        400, creds ? "want {\"host\": N, \"type\", \"credentials\": {...}}"
                   : creds.error().Message());
  }
  // Host, SetCredentials and MergeCredentials each take mu_ themselves, so it is not held here.
  if (!Host(host)) {
    return reply.SetError(404, fmt::format("host {} not found", host));
  }
  if (call.method == "PATCH") {
    MergeCredentials(host, type, std::move(*creds));
  } else {
    SetCredentials(host, type, std::move(*creds));
  }
}

void MonitoringService::PutRegistrationControl(const Call& call, Reply& reply) {
  auto body = ObjectBody(call.body);
  if (!body) return reply.SetError(400, body.error().Message());
  // Starts from the defaults and is stored only after both fields pass. A field left out therefore
  // goes back to normal, and a bad body leaves the current quirks in place.
  RegistrationQuirks quirks;
  if (body->contains("dropResults")) {
    const Json& drop = body->at("dropResults");
    // The JSON parser marks non-negative whole numbers as unsigned, so 2 passes while -1, 1.5 and
    // "2" are refused.
    if (!drop.is_number_unsigned()) {
      return reply.SetError(400, "\"dropResults\" is not a count");
    }
    quirks.drop_results = drop.get<size_t>();
  }
  if (body->contains("answerUuids")) {
    auto uuids = StringMapOf(body->at("answerUuids"), "\"answerUuids\"");
    if (!uuids) return reply.SetError(400, uuids.error().Message());
    quirks.answer_uuids = std::move(*uuids);
  }
  SetRegistrationQuirks(std::move(quirks));
}

void MonitoringService::ListHosts(const Call& call, Reply& reply) {
  auto ids = SelectHosts(call.Param("host"));
  if (!ids) return reply.SetError(400, ids.error().Message());
  Json data = Json::array();
  MutexLock lock(mu_);
  for (uint64_t id : *ids) {
    // SelectHosts released the lock before it was taken again here, so a host may have been
    // deleted in between; such ids are left out.
    if (auto it = hosts_.find(id); it != hosts_.end())
      data.push_back(it->second);
  }
  reply.SetJson(200, Json{{"data", std::move(data)}});
}

// Handles each entry on its own: a bad one gets its own status while the rest are stored, and the
// call as a whole still answers 200. The quirks are applied at the end, to the answer only.
void MonitoringService::RegisterHosts(const Call& call, Reply& reply) {
  if (call.Param("multi") != "true") {
    return reply.SetError(400, "only multi=true registration is served");
  }
  auto req = ObjectBody(call.body);
  if (!req) return reply.SetError(400, req.error().Message());
  const uint64_t parent = U64(*req, "parent");
  const Json entries = req->value("data", Json::array());
  // A null list counts as empty, as does a missing one; anything else that is not an array is
  // refused before any entry is stored.
  if (!entries.is_array() && !entries.is_null()) {
    return reply.SetError(400, "\"data\" is not a list");
  }

  // The two lists run in parallel: each entry adds exactly one element to both, so index i in one
  // belongs to index i in the other.
  Json data = Json::array();
  Json results = Json::array();
  // Shows the host as it was sent, with null agents, where an accepted entry shows a list. An
  // empty reason leaves "description" out.
  auto refuse = [&](Json sent, int status, const std::string& why) {
    data.push_back(Json{{"host", std::move(sent)}, {"agents", nullptr}});
    Json result = {{"statusCode", status}};
    if (!why.empty()) result["description"] = why;
    results.push_back(std::move(result));
  };

  // Held for the whole batch, so other calls see all of its entries or none. It also lets a later
  // entry match a host stored by an earlier one.
  MutexLock lock(mu_);
  for (const Json& entry : entries.is_array() ? entries : Json::array()) {
    Json host = entry.is_object() ? entry.value("host", Json()) : Json();
    if (!host.is_object()) {
      refuse(host, 400, "entry without host");
      continue;
    }
    const std::string uuid = Text(host, "uuid");
    // Rules are looked up before the id and uuid checks, so they also hold for hosts already
    // stored, whose records stay as they are.
    if (auto rule = rejections_.find(uuid); rule != rejections_.end()) {
      refuse(host, rule->second.status_code, rule->second.description);
      continue;
    }
    uint64_t id = U64(host, "id");
    // An entry may name an id only if that host exists; new hosts must come with id 0 and a uuid.
    if (id != 0 && !hosts_.contains(id)) {
      refuse(host, 404, fmt::format("host {} not found", id));
      continue;
    }
    if (id == 0 && uuid.empty()) {
      refuse(host, 400, "host without uuid");
      continue;
    }
    if (id == 0) {
      // The scan runs to the end, so if several stored hosts share the uuid the highest id wins.
      // With no match the id stays 0 and StoreHostLocked assigns one.
      for (const auto& [known_id, known] : hosts_) {
        if (Text(known, "uuid") == uuid) id = known_id;
      }
    }
    // The new record replaces the old one whole, so the original creation time is carried over
    // first.
    if (id != 0) host["created"] = U64(hosts_[id], "created");
    // The request's "parent" is only a default; an entry that names its own parent keeps it.
    if (U64(host, "parent") == 0 && parent != 0) host["parent"] = parent;
    host["id"] = id;
    id = StoreHostLocked(std::move(host));

    const Json agents = entry.value("agents", Json());
    // A list replaces the stored agents, even when it is empty. Without one, the earlier agents
    // stay and are shown in the answer.
    if (agents.is_array()) {
      Json stored = Json::array();
      for (Json a : agents) {
        // The host's id may have been assigned just above, so an agent without a target is pointed
        // at it here.
        if (a.is_object() && U64(a, "targetHost") == 0) a["targetHost"] = id;
        stored.push_back(std::move(a));
      }
      agents_[id] = std::move(stored);
    }
    auto known_agents = agents_.find(id);
    // Answers from the stored record, which has the final id and times and no credentials.
    data.push_back(
        Json{{"host", hosts_[id]},
             {"agents", known_agents == agents_.end() ? Json::array()
                                                      : known_agents->second}});
    results.push_back(Json{{"statusCode", 200}});
  }
  // Only the answer is changed here; hosts_ keeps the uuid that was sent. Refused entries are
  // covered too, except those whose host is not an object.
  for (Json& entry : data) {
    Json& host = entry["host"];
    if (!host.is_object()) continue;
    auto swap = quirks_.answer_uuids.find(Text(host, "uuid"));
    if (swap != quirks_.answer_uuids.end()) host["uuid"] = swap->second;
  }
  // Capping the count keeps the subtraction from wrapping: dropping 1 of 3 keeps 2, and dropping 5
  // of 3 keeps 0. One number serves both lists because they are equally long.
  const size_t keep =
      results.size() - std::min(quirks_.drop_results, results.size());
  data.erase(data.begin() + static_cast<ptrdiff_t>(keep), data.end());
  results.erase(results.begin() + static_cast<ptrdiff_t>(keep), results.end());
  reply.SetJson(
      200, Json{{"data", std::move(data)}, {"results", std::move(results)}});
}

void MonitoringService::DeleteHost(const Call& call, Reply& reply) {
  auto id = ParseId(call.match[1]);
  MutexLock lock(mu_);
  // An id too large to parse answers 404 just like an unknown one.
  if (!id || !hosts_.erase(*id)) {
    return reply.SetError(404, fmt::format("host {} not found", call.match[1]));
  }
  // Clears what is keyed by the id, so a host added later under the same id starts without it.
  // Events, check-ins, reports and profiles stay as a record of what was received.
  agents_.erase(*id);
  credentials_.erase(*id);
  variables_.erase(*id);
  tags_.erase(*id);
  deleted_.push_back(*id);
}

void MonitoringService::GetCredentialsCall(const Call& call, Reply& reply) {
  auto id = ParseId(call.match[1]);
  const std::string type = call.Param("type");
  if (type.empty()) return reply.SetError(400, "empty host type");
  MutexLock lock(mu_);
  if (!id || !hosts_.contains(*id)) {
    return reply.SetError(404, fmt::format("host {} not found", call.match[1]));
  }
  // A host without credentials of this type answers 200 with {}, not 404. The lookups use find so
  // that reading adds no empty entries.
  StringMap creds;
  if (auto h = credentials_.find(*id); h != credentials_.end()) {
    if (auto t = h->second.find(type); t != h->second.end()) creds = t->second;
  }
  reply.SetJson(200, ToJson(creds));
}

// Checks come in a fixed order: type, body, then host. Storage is touched once per name, so an
// empty object creates no entry for the type.
void MonitoringService::PutCredentialsCall(const Call& call, Reply& reply) {
  auto id = ParseId(call.match[1]);
  const std::string type = call.Param("type");
  if (type.empty()) return reply.SetError(400, "empty host type");
  auto creds = StringMapBody(call.body);
  if (!creds) return reply.SetError(400, creds.error().Message());
  MutexLock lock(mu_);
  if (!id || !hosts_.contains(*id)) {
    return reply.SetError(404, fmt::format("host {} not found", call.match[1]));
  }
  // Merged, not replaced: the agent writes only the common names and the
  // host's own "host" and "port" must survive.
  for (auto& [k, v] : *creds) credentials_[*id][type][k] = std::move(v);
}

void MonitoringService::PutVariables(const Call& call, Reply& reply) {
  auto id = ParseId(call.match[1]);
  auto vars = StringMapBody(call.body);
  if (!vars) return reply.SetError(400, vars.error().Message());
  MutexLock lock(mu_);
  if (!id || !hosts_.contains(*id)) {
    return reply.SetError(404, fmt::format("host {} not found", call.match[1]));
  }
  // Replaces the whole map: a name missing from this body is gone afterwards.
  variables_[*id] = std::move(*vars);
}

// With tags a=1 and b=2, removing "a" while adding a=3 leaves a=3 and b=2.
void MonitoringService::PutTags(const Call& call, Reply& reply) {
  auto id = ParseId(call.match[1]);
  auto payload = ObjectBody(call.body);
  if (!payload) return reply.SetError(400, payload.error().Message());
  const Json additions = payload->value("additions", Json());
  const Json removals = payload->value("removals", Json());
  if ((!additions.is_null() && !additions.is_array()) ||
      (!removals.is_null() && !removals.is_array())) {
    return reply.SetError(400, "additions and removals must be lists");
  }
  // Read both lists whole before changing anything, so a bad entry leaves
  // the tags as they were.
  std::vector<std::string> remove;
  for (const Json& key : removals.is_array() ? removals : Json::array()) {
    // An entry that is not a text throws here, and the wrapper made in Register turns that into a
    // 400.
    remove.push_back(key.get<std::string>());
  }
  StringMap add;
  for (const Json& tag : additions.is_array() ? additions : Json::array()) {
    // If a key is listed twice in the additions, the last value wins.
    add[tag.at("key").get<std::string>()] = tag.at("value").get<std::string>();
  }
  MutexLock lock(mu_);
  if (!id || !hosts_.contains(*id)) {
    return reply.SetError(404, fmt::format("host {} not found", call.match[1]));
  }
  StringMap& tags = tags_[*id];
  // Removals first, so a key both removed and added ends up set.
  for (const auto& key : remove) tags.erase(key);
  for (auto& [k, v] : add) tags[k] = std::move(v);
  // The host record carries its own copy of the tags for listings. It is rebuilt in full from the
  // map, so it comes out sorted by key.
  Json list = Json::array();
  for (const auto& [k, v] : tags)
    list.push_back(Json{{"key", k}, {"value", v}});
  hosts_[*id]["tags"] = std::move(list);
}

void MonitoringService::PostEvent(const Call& call, Reply& reply) {
  auto event = ObjectBody(call.body);
  if (!event) return reply.SetError(400, event.error().Message());
  MutexLock lock(mu_);
  events_.push_back(std::move(*event));
}

void MonitoringService::PostCheckIn(const Call& call, Reply& reply) {
  auto status = ObjectBody(call.body);
  if (!status) return reply.SetError(400, status.error().Message());
  MutexLock lock(mu_);
  // The host need not exist. An id too long for 64 bits is filed under host 0.
  checkins_.push_back({ParseId(call.match[1]).value_or(0), call.match[2],
                       std::move(*status), std::chrono::system_clock::now()});
}

// The host and agent in the path are not looked at: every caller gets the same configuration.
void MonitoringService::GetAgentConfig(const Call& call, Reply& reply) {
  MutexLock lock(mu_);
  reply.SetJson(200, ToJson(agent_config_));
}

void MonitoringService::PutConfigReport(const Call& call, Reply& reply) {
  auto report = ObjectBody(call.body);
  if (!report) return reply.SetError(400, report.error().Message());
  MutexLock lock(mu_);
  config_reports_.push_back({ParseId(call.match[1]).value_or(0), call.match[2],
                             std::move(*report),
                             std::chrono::system_clock::now()});
  // Unlike the check-in handler, this one answers with an explicit empty object.
  reply.SetJson(200, Json::object());
}

void MonitoringService::PostProfile(const Call& call, Reply& reply) {
  const Json body = ParseJson(call.body);
  if (!body.is_string()) {
    return reply.SetError(400, "body is not a JSON string");
  }
  // A reference into body, which must stay alive until decoding is done.
  const std::string& text = body.get_ref<const std::string&>();
  // Padded base64 comes in groups of four: "QUI=" goes on to the decoder, "QUI" is refused here.
  if (text.size() % 4 != 0) return reply.SetError(400, "bad base64 length");
  auto data = Base64Decode(text);
  if (!data) return reply.SetError(400, "bad base64 data");
  MutexLock lock(mu_);
  profiles_.push_back({ParseId(call.match[1]).value_or(0), call.match[2],
                       call.match[3], std::move(*data)});
}

Json MonitoringService::State() const {
  // Turns a map keyed by host id into a JSON object. JSON keys are texts, so id 42 becomes "42";
  // convert shapes the value.
  auto keyed = [](const auto& by_host, auto convert) {
    Json j = Json::object();
    for (const auto& [id, v] : by_host) j[std::to_string(id)] = convert(v);
    return j;
  };
  // One lock over the whole dump makes it a single consistent snapshot.
  MutexLock lock(mu_);
  Json hosts = Json::array();
  for (const auto& [id, h] : hosts_) hosts.push_back(h);
  Json checkins = Json::array();
  for (const auto& c : checkins_) {
    checkins.push_back(
        Json{{"host", c.host}, {"agent", c.agent}, {"status", c.status}});
  }
  Json reports = Json::array();
  for (const auto& r : config_reports_) {
    reports.push_back(
        Json{{"host", r.host}, {"agent", r.agent}, {"report", r.report}});
  }
  Json profiles = Json::array();
  for (const auto& p : profiles_) {
    // Gives the size in place of the decoded bytes, which need not be valid UTF-8 as a JSON text
    // must be.
    profiles.push_back(Json{{"host", p.host},
                            {"agent", p.agent},
                            {"profile", p.profile},
                            {"size", p.data.size()}});
  }
  Json rejections = Json::object();
  for (const auto& [uuid, r] : rejections_) {
    rejections[uuid] =
        Json{{"statusCode", r.status_code}, {"description", r.description}};
  }
  Json quirks = {{"dropResults", quirks_.drop_results},
                 {"answerUuids", ToJson(quirks_.answer_uuids)}};
  return {{"hosts", std::move(hosts)},
          {"deletedHosts", deleted_},
          {"agents", keyed(agents_, [](const Json& a) { return a; })},
          {"credentials",
           keyed(credentials_,
                 [](const std::map<std::string, StringMap>& by_type) {
                   Json j = Json::object();
                   for (const auto& [t, m] : by_type) j[t] = ToJson(m);
                   return j;
                 })},
          {"variables", keyed(variables_, ToJson)},
          {"tags", keyed(tags_, ToJson)},
          {"events", events_},
          {"checkins", std::move(checkins)},
          {"configReports", std::move(reports)},
          {"profiles", std::move(profiles)},
          {"agentConfig", ToJson(agent_config_)},
          {"rejections", std::move(rejections)},
          {"registrationQuirks", std::move(quirks)}};
}

// Clearing and seeding happen under one lock, so no caller sees the empty state between them. The
// agent configuration and the id counter are not cleared here because SeedLocked sets both again.
void MonitoringService::Reset() {
  MutexLock lock(mu_);
  hosts_.clear();
  agents_.clear();
  deleted_.clear();
  credentials_.clear();
  variables_.clear();
  tags_.clear();
  events_.clear();
  checkins_.clear();
  config_reports_.clear();
  profiles_.clear();
  rejections_.clear();
  quirks_ = {};
  SeedLocked();
}

// Unlike registration, this neither consults the reject rules nor matches by uuid. A record with a
// known id overwrites that host, and its old creation time is not carried over.
uint64_t MonitoringService::AddHost(Json host) {
  MutexLock lock(mu_);
  return StoreHostLocked(std::move(host));
}

std::optional<Json> MonitoringService::Host(uint64_t id) const {
  MutexLock lock(mu_);
  auto it = hosts_.find(id);
  if (it == hosts_.end()) return std::nullopt;
  return it->second;
}

std::vector<Json> MonitoringService::Hosts() const {
  MutexLock lock(mu_);
  std::vector<Json> out;
  for (const auto& [id, h] : hosts_) out.push_back(h);
  return out;
}

// In order of deletion. An id shows up twice if its host was added again and deleted again.
std::vector<uint64_t> MonitoringService::DeletedHosts() const {
  MutexLock lock(mu_);
  return deleted_;
}

Result<std::vector<uint64_t>> MonitoringService::SelectHosts(
    const std::string& filter) const {
  // Parsed before the lock is taken, so a bad filter returns its error without touching shared
  // state.
  auto parsed = HostFilter::Parse(filter);
  if (!parsed) return Unexpected(parsed.error());
  std::vector<uint64_t> ids;
  MutexLock lock(mu_);
  for (const auto& [id, h] : hosts_) {
    if (parsed->Selects(id, U64(h, "cluster"))) ids.push_back(id);
  }
  return ids;
}

// Does not check that the host exists; PutCredentialsControl does so before calling.
void MonitoringService::SetCredentials(uint64_t host, const std::string& type,
                                       StringMap creds) {
  MutexLock lock(mu_);
  credentials_[host][type] = std::move(creds);
}

void MonitoringService::MergeCredentials(uint64_t host, const std::string& type,
                                         StringMap creds) {
  MutexLock lock(mu_);
  // Creates the entry for this host and type if there is none, even when creds is empty.
  StringMap& stored = credentials_[host][type];
  for (auto& [k, v] : creds) stored[k] = std::move(v);
}

// An unknown host and a known host without this type both give an empty map.
StringMap MonitoringService::Credentials(uint64_t host,
                                         const std::string& type) const {
  MutexLock lock(mu_);
  auto h = credentials_.find(host);
  if (h == credentials_.end()) return {};
  auto t = h->second.find(type);
  return t == h->second.end() ? StringMap{} : t->second;
}

StringMap MonitoringService::Variables(uint64_t host) const {
  MutexLock lock(mu_);
  auto it = variables_.find(host);
  return it == variables_.end() ? StringMap{} : it->second;
}

StringMap MonitoringService::Tags(uint64_t host) const {
  MutexLock lock(mu_);
  auto it = tags_.find(host);
  return it == tags_.end() ? StringMap{} : it->second;
}

// Oldest first, as each event is added at the end; the check-ins, reports and profiles below keep
// the same order.
std::vector<Json> MonitoringService::Events() const {
  MutexLock lock(mu_);
  return events_;
}

std::vector<CheckIn> MonitoringService::CheckIns() const {
  MutexLock lock(mu_);
  return checkins_;
}

std::vector<ConfigReport> MonitoringService::ConfigReports() const {
  MutexLock lock(mu_);
  return config_reports_;
}

std::vector<ProfileUpload> MonitoringService::Profiles() const {
  MutexLock lock(mu_);
  return profiles_;
}

// Replaces all options at once. Reset brings back those given at construction.
void MonitoringService::SetAgentConfig(StringMap config) {
  MutexLock lock(mu_);
  agent_config_ = std::move(config);
}

void MonitoringService::RejectRegistration(const std::string& uuid,
                                           int status_code,
                                           std::string description) {
  MutexLock lock(mu_);
  if (status_code == 0) {
    rejections_.erase(uuid);
  } else {
    // A second rule for the same uuid replaces the first.
    rejections_[uuid] = {status_code, std::move(description)};
  }
}

// The new set replaces the old one whole; nothing is merged from earlier calls.
void MonitoringService::SetRegistrationQuirks(RegistrationQuirks quirks) {
  MutexLock lock(mu_);
  quirks_ = std::move(quirks);
}

}  // namespace ox::sandbox
