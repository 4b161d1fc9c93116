// The cloud's control routes under /_sandbox/cloud/ (listed in cloud.h):
// JSON in the cloud's own field names, a body that cannot be read is a
// 400.
#include <fmt/format.h>

#include "sandbox/cloud_wire.h"

namespace ox::sandbox {

// Connects the emulated cloud to the router: the service endpoint at the root path, and control
// routes that let a script store records, credentials and faults and read back the calls made.
// Handlers that read a body go through a wrapper that turns JSON exceptions into 400 replies, then
// convert the JSON to a typed value and hand it to a method of the service, which holds the state.
// Conversion comes before storing, so input that fails to convert changes nothing. The handlers
// capture the service by pointer, so it must outlive the router's use of them.
void CloudService::Register(Router& router) {
  router.Add("POST", "/",
             [this](const Call& call, Reply& reply) { Serve(call, reply); });

  // Control handlers read JSON; a body they cannot read is a 400.
  auto control = [](auto fn) {
    // The wrapper keeps its own copy of the handler, since requests arrive after Register has
    // returned and its locals are gone.
    return [fn](const Call& call, Reply& reply) {
      try {
        // Catches what the JSON library throws for wrong types too, so handlers can call value()
        // and get() without checking first: {"SessionToken": 5} ends here as a 400. Other
        // exceptions pass through.
        fn(call, reply);
      } catch (const nlohmann::json::exception& e) {
        reply.SetError(400, e.what());
      }
    };
  };
  auto body = [](const Call& call) { return ParseJson(call.body); };
  const std::string root = "/_sandbox/cloud";
  // Clusters and instances have the same routes: POST stores a record,
  // PATCH merges fields into one and answers it as stored (so a script
  // sees what the cloud will answer next), DELETE removes one.
  auto records = [&](const std::string& base, const char* what, auto from_json,
                     auto to_json, auto put, auto patch, auto remove) {
    // Captures by value because the parameters of `records` and the local helpers no longer exist
    // when a request comes in. The store methods arrive as member pointers, hence the call through
    // this.
    router.Add("POST", base, control([=, this](const Call& call, Reply& reply) {
                 auto r = from_json(body(call));
                 if (!r) return reply.SetError(400, r.error().Message());
                 reply.SetJson(200, Json{{"arn", (this->*put)(std::move(*r))}});
               }));
    // The pattern takes the whole rest of the path, slashes included, as the record's name.
    router.Add("PATCH", base + "/(.+)",
               control([=, this](const Call& call, Reply& reply) {
                 auto r = (this->*patch)(call.match[1], body(call));
                 if (!r) {
                   // Only a missing record is a 404; any other failure to merge is blamed on the
                   // body and answered 400.
                   return reply.SetError(
                       r.error().Kind() == ErrorKind::kNotFound ? 404 : 400,
                       r.error().Message());
                 }
                 reply.SetJson(200, to_json(*r));
               }));
    // Not wrapped in `control`, as it reads no body. On success the reply is left as it came.
    router.Add("DELETE", base + "/(.+)",
               [=, this](const Call& call, Reply& reply) {
                 if (!(this->*remove)(call.match[1])) {
                   reply.SetError(404, fmt::format("no such {}", what));
                 }
               });
  };
  records(root + "/clusters", "cluster", ClusterFromJson, ClusterToJson,
          &CloudService::PutCluster, &CloudService::PatchCluster,
          &CloudService::RemoveCluster);
  records(root + "/instances", "instance", InstanceFromJson, InstanceToJson,
          &CloudService::PutInstance, &CloudService::PatchInstance,
          &CloudService::RemoveInstance);
  router.Add("PUT", root + "/tags",
             control([this, body](const Call& call, Reply& reply) {
               const Json j = body(call);
               // Checked by hand because value() throws on anything but an object; this way the
               // caller gets a plain message.
               if (!j.is_object()) {
                 return reply.SetError(400, "body is not a JSON object");
               }
               // A body without "Tags" is read as one with an empty list, not refused.
               auto tags = TagsFromJson(j.value("Tags", Json::array()));
               if (!tags) return reply.SetError(400, tags.error().Message());
               // Whatever error SetTags gives is answered as 404, in contrast to the 400 for tags
               // that cannot be read.
               if (Error err =
                       SetTags(j.value("ResourceName", ""), std::move(*tags))) {
                 reply.SetError(404, err.Message());
               }
             }));
  router.Add("POST", root + "/parameters",
             control([this, body](const Call& call, Reply& reply) {
               const Json j = body(call);
               std::vector<SsmParameter> list;
               // A single object is wrapped in an array, so {..} and [{..}] take the same path.
               for (const Json& item : j.is_array() ? j : Json::array({j})) {
                 auto p = ParameterFromJson(item);
                 if (!p) return reply.SetError(400, p.error().Message());
                 list.push_back(std::move(*p));
               }
               // Storing waits until the whole list has been read: if the second of three items is
               // bad, the first is not stored either.
               for (auto& p : list) PutParameter(std::move(p));
             }));
  router.Add("DELETE", root + "/parameters",
             [this](const Call& call, Reply& reply) {
               // The name comes as a request parameter, not as part of the path; parameter names
               // may themselves contain slashes.
               if (!RemoveParameter(call.Param("name"))) {
                 reply.SetError(404, "no such parameter");
               }
             });
  router.Add("POST", root + "/credentials",
             control([this, body](const Call& call, Reply& reply) {
               const Json j = body(call);
               if (!j.is_object()) {
                 return reply.SetError(400, "body is not a JSON object");
               }
               cloud::Credentials c;
               c.access_key_id = j.value("AccessKeyId", "");
               c.secret_access_key = j.value("SecretAccessKey", "");
               c.session_token = j.value("SessionToken", "");
               // Without this field the credential has no expiration and Authenticate never treats
               // it as expired. A value that is present but not a string, null included, throws
               // and becomes a 400.
               if (j.contains("Expiration")) {
                 auto t = ParseIsoTime(j.at("Expiration").get<std::string>());
                 if (!t) return reply.SetError(400, t.error().Message());
                 c.expiration = *t;
               }
               // The session token may stay empty, which stands for a long-term key; Authenticate
               // then expects no token in the request.
               if (c.access_key_id.empty() || c.secret_access_key.empty()) {
                 return reply.SetError(
                     400, "AccessKeyId and SecretAccessKey are required");
               }
               AddCredentials(std::move(c));
             }));
  router.Add("POST", root + "/fault",
             control([this, body](const Call& call, Reply& reply) {
               auto f = CloudFaultFromJson(body(call));
               if (!f) return reply.SetError(400, f.error().Message());
               // The reply carries the id AddFault returned, so a script can refer to the fault it
               // has just added.
               reply.SetJson(200, Json{{"id", AddFault(std::move(*f))}});
             }));
  router.Add("DELETE", root + "/faults",
             [this](const Call&, Reply&) { ClearFaults(); });
  router.Add("GET", root + "/calls", [this](const Call&, Reply& reply) {
    Json calls = Json::array();
    for (const auto& c : Calls()) calls.push_back(CallToJson(c));
    reply.SetJson(200, Json{{"calls", std::move(calls)}});
  });
}

}  // namespace ox::sandbox
