/*
 * Turns operations on agents, events and hosts into calls of the shared client: each formats a
 * path, picks a body writer and a decode target, and leaves the sending to Client::MakeRequest.
 * Operations without a value hand its Reply straight back. The others decode into a target of
 * their own and then move the response and the error over, whatever the outcome, so a caller may
 * get both. Merging parameters and masking secrets are free functions that need no client and
 * build new objects, leaving their input alone.
 */
#include "api/services.h"

#include <fmt/format.h>

#include "api/client.h"
#include "core/gotext.h"

namespace ox::api {

namespace {

// The body of reading operations: the service expects "{}".
void EmptyObject(JsonWriter& w) {
  w.BeginObject();
  w.EndObject();
}

// The default text form of a parameter value (as %v prints it).
std::string ParamText(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      // Strings are returned raw because dump() would wrap them in quotes.
      return v.get<std::string>();
    case nlohmann::json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::number_integer:
      return fmt::format("{}", v.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      // Unsigned values have their own case so that numbers beyond the int64_t range survive, such
      // as 18446744073709551615.
      return fmt::format("{}", v.get<uint64_t>());
    case nlohmann::json::value_t::number_float:
      return gotext::FormatFloat(v.get<double>());
    case nlohmann::json::value_t::null:
      return "<nil>";
    default:
      // Arrays and objects end up here and become compact JSON text, for example [1,2].
      return v.dump();
  }
}

}  // namespace

const Error& ErrEmptyHostType() {
  // Built on first use and never freed, so the reference stays valid even while other statics are
  // being destroyed.
  static const Error* e = new Error("empty host type");
  return *e;
}

std::map<std::string, std::string> MergeParams(
    const std::vector<Params>& params) {
  std::map<std::string, std::string> out;
  for (const auto& p : params) {
    for (const auto& [k, v] : p) out[k] = ParamText(v);
  }
  return out;
}

ConfigData MaskSecrets(const ConfigData& data) {
  ConfigData masked;
  // The map is created even when the input has none, so the body carries an empty object.
  masked.elems.emplace();
  if (!data.elems) return masked;
  for (const auto& [name, elem] : *data.elems) {
    ConfigElem copy = elem;
    // The bare prefix "secret-" has 7 characters and is masked too, while "secret" has 6 and
    // passes unchanged. Absent and empty values stay as they are, so the service can still tell an
    // unset secret from a set one.
    if (name.size() > 6 && name.starts_with("secret-") && copy.value &&
        !copy.value->empty()) {
      copy.value = "secret";
    }
    masked.elems->emplace(name, std::move(copy));
  }
  return masked;
}

// ---------------------------------------------------------------- agents

Reply AgentsService::CheckIn(uint64_t host_id, std::string_view agent,
                             const AgentStatus& status) {
  return client_->MakeRequest(
      "POST", fmt::format("/hosts/{}/agents/{}/checkin", host_id, agent),
      nullptr, JsonBody(status), nullptr);
}

ReplyWith<std::optional<StringMap>> AgentsService::GetConfig(
    uint64_t host_id, std::string_view agent) {
  ReplyWith<std::optional<StringMap>> out;
  Reply r = client_->MakeRequest(
      "GET", fmt::format("/hosts/{}/agents/{}/config", host_id, agent), nullptr,
      EmptyObject, Into(&out.value));
  out.response = std::move(r.response);
  out.err = std::move(r.err);
  return out;
}

Reply AgentsService::ReportConfig(uint64_t host_id, std::string_view agent,
                                  const ConfigData& data) {
  const ConfigData masked = MaskSecrets(data);
  StringMap answer;  // read to check its shape, then dropped
  return client_->MakeRequest(
      "PUT",
      fmt::format("/hosts/{}/agents/{}/config/current?version=1", host_id,
                  agent),
      nullptr, JsonBody(masked), Into(&answer));
}

Reply AgentsService::SendProfile(uint64_t host_id, std::string_view agent,
                                 std::string_view name,
                                 std::string_view profile) {
  // The writer holds only a view, so the caller's bytes must stay valid until this call returns.
  return client_->MakeRequest(
      "POST",
      fmt::format("/hosts/{}/agents/{}/profiles/{}", host_id, agent, name),
      nullptr, [profile](JsonWriter& w) { w.Bytes(profile); }, nullptr);
}

// ---------------------------------------------------------------- events

Reply EventsService::Create(Event& ev) {
  // Done before the client is called, so the caller's record changes even when the request fails
  // or is muted.
  if (ev.group.empty()) ev.group = "system";
  return client_->MakeRequest("POST", "/events", nullptr, JsonBody(ev),
                              nullptr);
}

// ---------------------------------------------------------------- hosts

ReplyWith<std::vector<Host>> HostsService::List(
    const std::vector<Params>& params) {
  const Query query = MergeParams(params);
  HostList list;
  Reply r =
      client_->MakeRequest("GET", "/hosts", &query, EmptyObject, Into(&list));
  ReplyWith<std::vector<Host>> out;
  // A missing or null list leaves the value an empty vector and is not an error.
  if (list.data) out.value = std::move(*list.data);
  out.response = std::move(r.response);
  out.err = std::move(r.err);
  return out;
}

Reply HostsService::Delete(uint64_t host_id) {
  return client_->MakeRequest("DELETE", fmt::format("/hosts/{}", host_id),
                              nullptr, nullptr, nullptr);
}

ReplyWith<HostAgentsResponse> HostsService::RegisterMultiple(
    const HostAgentsRequest& req) {
  ReplyWith<HostAgentsResponse> out;
  // Outcomes of single hosts arrive in the value's results, so an empty error does not mean that
  // every host was accepted.
  Reply r = client_->MakeRequest("PUT", "/hosts?multi=true", nullptr,
                                 JsonBody(req), Into(&out.value));
  out.response = std::move(r.response);
  out.err = std::move(r.err);
  return out;
}

ReplyWith<std::optional<StringMap>> HostsService::GetCredentials(
    uint64_t host_id, std::string_view type) {
  ReplyWith<std::optional<StringMap>> out;
  // Tested before the map is created below, so a refused call leaves the value absent.
  if (type.empty()) {
    out.err = ErrEmptyHostType();
    return out;
  }
  out.value.emplace();  // an answer without body leaves an empty map
  Reply r = client_->MakeRequest(
      "GET", fmt::format("/hosts/{}/credentials?type={}", host_id, type),
      nullptr, EmptyObject, Into(&out.value));
  out.response = std::move(r.response);
  out.err = std::move(r.err);
  return out;
}

Reply HostsService::SetCredentials(uint64_t host_id, std::string_view type,
                                   const StringMap& creds) {
  if (type.empty()) return {std::nullopt, ErrEmptyHostType()};
  return client_->MakeRequest(
      "PUT", fmt::format("/hosts/{}/credentials?type={}", host_id, type),
      nullptr, JsonBody(creds), nullptr);
}

Reply HostsService::ReportVariables(uint64_t host_id, const StringMap& vars) {
  return client_->MakeRequest("PUT",
                              fmt::format("/hosts/{}/variables", host_id),
                              nullptr, JsonBody(vars), nullptr);
}

Reply HostsService::ModifyTags(
    uint64_t host_id, const std::optional<std::vector<Tag>>& additions,
    const std::optional<std::vector<std::string>>& removals) {
  // Absent and empty lists stay distinct in the payload: null against [].
  const TagsPayload payload{additions, removals};
  return client_->MakeRequest("PUT", fmt::format("/hosts/{}/tags", host_id),
                              nullptr, JsonBody(payload), nullptr);
}

}  // namespace ox::api
