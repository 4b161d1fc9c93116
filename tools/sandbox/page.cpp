/*
 * Turns the state of the cloud, the monitoring service and the aggregator into one JSON document
 * and serves it beside a fixed HTML page, whose script fetches that document every three seconds.
 * PageJson asks one builder per service; the builders read the service's lists, pass outside texts
 * through Clip or Scalar and stop at a count limit. Credential values are masked in MapJson,
 * before they enter the JSON. The HTML holds no data of its own, so the field names written by the
 * builders must match those the script reads. Profile bytes travel apart from the JSON, fetched by
 * their index in the upload list.
 */
#include "sandbox/page.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>

#include "core/strings.h"
#include "sandbox/text.h"

namespace ox::sandbox {
namespace {

// The limit holds for each list on its own, not for the page as a whole: clusters, tasks, uploads
// and metrics are cut at it too, and one host's variables do not use up another's share.
constexpr size_t kMaxList = 200;  // hosts, instances, tags, map entries
constexpr size_t kMaxEvents = 50;
// Counted in bytes, before the three dots that mark a cut are added.
constexpr size_t kMaxText = 300;

// Texts from outside are cut, so that one huge name cannot swell the page.
std::string Clip(std::string s) {
  // A text of exactly 300 bytes stays whole; one of 301 keeps its first 300 and gains the dots,
  // 303 in all.
  if (s.size() > kMaxText) {
    s.resize(kMaxText);
    s += "...";
  }
  return s;
}

// A scalar field of a record as the page shows it; objects and lists read
// as null, so a hostile record cannot nest into the page.
Json Scalar(const Json& j, const char* key) {
  // A record that is an array or a bare value reads the same as one that lacks the key: null,
  // which the script's tables draw as an empty cell. Callers therefore need not check a record's
  // shape first.
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  if (it == j.end()) return nullptr;
  if (it->is_string()) return Clip(it->get<std::string>());
  // Numbers and booleans keep their JSON type. The script's time formatting accepts only numbers,
  // and MonitoringJson needs a numeric id for its lookups.
  if (it->is_number() || it->is_boolean()) return *it;
  return nullptr;
}

// Copies a string map into a JSON object. With mask set, the names stay visible and only the
// values that ShowsCredential does not clear are replaced.
Json MapJson(const StringMap& m, bool mask) {
  Json j = Json::object();
  size_t n = 0;
  for (const auto& [k, v] : m) {
    // Counting before comparing lets exactly 200 entries through: the 201st raises n above the
    // limit and ends the loop.
    if (++n > kMaxList) break;
    // The full name is judged, not the clipped one. The replacement has a fixed text, so a masked
    // value does not even give away its length.
    j[Clip(k)] = mask && !ShowsCredential(k) ? std::string(kMasked) : Clip(v);
  }
  return j;
}

// Drops the fraction of a second. The script multiplies the result by 1000 to make a Date, so the
// unit has to stay seconds.
int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch())
      .count();
}

// Cluster members and instances without a cluster both go through here, so the script can draw
// either list with the same function. The JSON library makes an object of the braces because each
// inner pair starts with a string; an entry of another shape would turn the whole result into an
// array.
Json InstanceJson(const DocdbInstance& i) {
  return {{"id", Clip(i.identifier)},
          {"status", Clip(i.status)},
          {"writer", i.writer},
          {"class", Clip(i.instance_class)},
          {"zone", Clip(i.availability_zone)},
          {"address", Clip(i.address)}};
}

// Joins instances to clusters by cluster name. An instance appears at most once: under the first
// cluster that matches it, or else in otherInstances.
Json CloudJson(const CloudService& cloud) {
  const std::vector<DocdbInstance> instances = cloud.Instances();
  // Runs parallel to instances by index, so both must come from the one list taken above; asking
  // the service again inside the loop could give a list of another length or order.
  std::vector<bool> placed(instances.size(), false);
  Json clusters = Json::array();
  for (const DocdbCluster& c : cloud.Clusters()) {
    if (clusters.size() == kMaxList) break;
    Json members = Json::array();
    for (size_t n = 0; n < instances.size(); ++n) {
      // Identifiers ignore case, as the cloud's own lookups do.
      if (placed[n] || !EqualsIgnoreCase(instances[n].cluster, c.identifier))
        continue;
      // Marked before the size test, so that the 201st member of a cluster is left out altogether
      // and does not turn up among the instances without a cluster.
      placed[n] = true;
      if (members.size() < kMaxList) {
        members.push_back(InstanceJson(instances[n]));
      }
    }
    Json tags = Json::array();
    for (const CloudTag& t : c.tags) {
      if (tags.size() == kMaxList) break;
      tags.push_back({{"key", Clip(t.key)}, {"value", Clip(t.value)}});
    }
    clusters.push_back({{"id", Clip(c.identifier)},
                        {"arn", Clip(c.arn)},
                        {"status", Clip(c.status)},
                        {"engine", Clip(c.engine)},
                        {"endpoint", Clip(c.endpoint)},
                        {"tags", std::move(tags)},
                        {"instances", std::move(members)}});
  }
  Json others = Json::array();
  // Ends at the last instance or at a full list, whichever comes first; instances already placed
  // take up no room.
  for (size_t n = 0; n < instances.size() && others.size() < kMaxList; ++n) {
    if (!placed[n]) others.push_back(InstanceJson(instances[n]));
  }
  return {{"clusters", std::move(clusters)},
          {"otherInstances", std::move(others)}};
}

// Shows only the last entry of the check-in list. With no check-in the result is null, for which
// the script writes "none yet".
Json CheckInJson(const MonitoringService& monitoring) {
  const std::vector<CheckIn> checkins = monitoring.CheckIns();
  if (checkins.empty()) return nullptr;
  const CheckIn& last = checkins.back();
  Json tasks = Json::array();
  // The status may lack tasks or hold something other than a list there. The const reference keeps
  // the temporary made here alive to the end of the function, and the is_array test in the loop
  // turns any other type into no tasks.
  const Json& sent =
      last.status.contains("tasks") ? last.status.at("tasks") : Json::array();
  for (const Json& t : sent.is_array() ? sent : Json::array()) {
    if (tasks.size() == kMaxList) break;
    // An element that is not an object still gives a row, with four nulls, since Scalar answers
    // null for each field.
    tasks.push_back({{"name", Scalar(t, "name")},
                     {"status", Scalar(t, "status")},
                     {"event", Scalar(t, "event")},
                     {"ts", Scalar(t, "ts")}});
  }
  return {{"host", last.host},
          {"agent", Clip(last.agent)},
          {"time", UnixSeconds(last.time)},
          {"version", Scalar(last.status, "version")},
          {"pid", Scalar(last.status, "pid")},
          {"tasks", std::move(tasks)}};
}

// Hosts keep the service's order and lose their tail when cut, while events and profiles are
// walked from the back so that the newest survive the cut.
Json MonitoringJson(const MonitoringService& monitoring) {
  const std::vector<Json> hosts = monitoring.Hosts();
  Json listed = Json::array();
  for (const Json& h : hosts) {
    if (listed.size() == kMaxList) break;
    const Json id = Scalar(h, "id");
    // The page can show an id of any scalar type, but the lookups need a number. A negative,
    // textual or missing id is still listed as Scalar gives it, and its maps are looked up under
    // 0.
    const uint64_t n = id.is_number_unsigned() ? id.get<uint64_t>() : 0;
    // Only the credentials are masked; variables and tags go out with their values, clipped like
    // other texts.
    listed.push_back(
        {{"id", id},
         {"name", Scalar(h, "name")},
         {"type", Scalar(h, "type")},
         {"uuid", Scalar(h, "uuid")},
         {"parent", Scalar(h, "parent")},
         {"cluster", Scalar(h, "cluster")},
         {"credentials", MapJson(monitoring.Credentials(n, "docdb"), true)},
         {"variables", MapJson(monitoring.Variables(n), false)},
         {"tags", MapJson(monitoring.Tags(n), false)}});
  }
  const std::vector<Json> events = monitoring.Events();
  Json newest = Json::array();
  // Relies on Events() listing the oldest first. Of 60 events the last 50 are listed, the newest
  // on top, and eventCount still says 60.
  for (auto it = events.rbegin();
       it != events.rend() && newest.size() < kMaxEvents; ++it) {
    newest.push_back({{"start", Scalar(*it, "start")},
                      {"host", Scalar(*it, "host")},
                      {"type", Scalar(*it, "type")},
                      {"level", Scalar(*it, "level")},
                      {"message", Scalar(*it, "message")}});
  }
  // Newest first; "index" names the upload in its download path.
  const std::vector<ProfileUpload> profiles = monitoring.Profiles();
  Json uploads = Json::array();
  // n is one more than the index, so the unsigned counter can stop at 0 without wrapping. With two
  // uploads it runs 2, 1, and the entries get index 1, then 0.
  for (size_t n = profiles.size(); n > 0 && uploads.size() < kMaxList; --n) {
    const ProfileUpload& p = profiles[n - 1];
    // Only the byte count goes into the JSON. The href has to keep matching the route pattern in
    // AddStatusPage, and its number must be the position in the uncut list, not in this reversed
    // one.
    uploads.push_back({{"index", n - 1},
                       {"host", p.host},
                       {"agent", Clip(p.agent)},
                       {"profile", Clip(p.profile)},
                       {"size", p.data.size()},
                       {"href", fmt::format("/_sandbox/profiles/{}", n - 1)}});
  }
  // The counts are taken from the source vectors, not from the cut lists, so 250 hosts are
  // reported as 250 while 200 are listed.
  return {
      {"hosts", std::move(listed)},        {"hostCount", hosts.size()},
      {"profiles", std::move(uploads)},    {"profileCount", profiles.size()},
      {"events", std::move(newest)},       {"eventCount", events.size()},
      {"checkin", CheckInJson(monitoring)}};
}

Json AggregatorJson(const AggregatorService& ag) {
  // One clock reading serves the whole loop, so the ages of different metrics can be compared.
  const auto now = std::chrono::system_clock::now();
  Json metrics = Json::array();
  for (const auto& [name, o] : ag.Latest()) {
    if (metrics.size() == kMaxList) break;
    // JSON cannot express infinity or NaN, so such a value becomes null. The type is one character
    // and is made a string, since the JSON library would store a bare char as a number. The age
    // drops its fraction: a value received 2.9 seconds ago reads 2.
    Json m{{"name", Clip(name)},
           {"value", std::isfinite(o.value) ? Json(o.value) : Json(nullptr)},
           {"type", std::string(1, o.type)},
           {"host", o.host},
           {"ts", o.ts},
           {"encoding", o.binary ? "binary" : "text"},
           {"age",
            std::chrono::duration_cast<std::chrono::seconds>(now - o.received)
                .count()}};
    metrics.push_back(std::move(m));
  }
  return {{"port", ag.Port()},
          {"datagrams", ag.Datagrams()},
          {"malformed", ag.Malformed()},
          {"metrics", std::move(metrics)}};
}

// The page. Every text from the sandbox goes in through textContent,
// never as markup, so host names and event messages cannot inject.
constexpr char kPage[] = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>ox-sandbox</title>
<style>
body { font: 14px/1.4 system-ui, sans-serif; margin: 0; color: #222; }
header { background: #234; color: #fff; padding: 8px 16px; }
header small { opacity: .7; margin-left: 1em; }
main { display: flex; gap: 16px; padding: 16px; align-items: flex-start; }
section { flex: 1; min-width: 0; }
/* The monitoring side holds three tables per host; the cloud side is short
   but keeps room for its instance table. */
#cloud { min-width: 24em; }
#monitoring { flex: 2; }
h2 { font-size: 16px; border-bottom: 2px solid #234; }
h3 { font-size: 14px; margin: 14px 0 4px; }
table { border-collapse: collapse; width: 100%; margin-bottom: 8px; }
/* Names, ids and statuses stay whole (a column is as wide as its longest
   word); only the last column, where the long values are (variables,
   endpoints, messages), breaks anywhere to fit what is left. */
th, td { text-align: left; padding: 2px 6px; border-bottom: 1px solid #ddd;
         vertical-align: top; }
td:last-child { overflow-wrap: anywhere; }
th { background: #eef; }
.status { font-weight: bold; color: #a60; }
.status.available, .status.ok { color: #070; }
.muted { color: #888; }
.cols { display: flex; flex-wrap: wrap; gap: 12px; }
.cols > div { flex: 1 1 300px; min-width: 0; }
</style>
</head>
<body>
<header>ox-sandbox <small id="updated">loading...</small></header>
<main>
<section id="cloud"><h2>Cloud</h2></section>
<section id="monitoring"><h2>Monitoring service</h2></section>
</main>
<main><section id="aggregator"><h2>Aggregator</h2></section></main>
<script>
"use strict";
function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined && text !== null) e.textContent = String(text);
  return e;
}
function table(head, rows) {
  const t = el("table");
  const tr = el("tr");
  for (const h of head) tr.appendChild(el("th", "", h));
  t.appendChild(tr);
  for (const row of rows) {
    const r = el("tr");
    for (const cell of row) {
      if (cell instanceof Node) {
        const td = el("td");
        td.appendChild(cell);
        r.appendChild(td);
      } else {
        r.appendChild(el("td", "", cell));
      }
    }
    t.appendChild(r);
  }
  return t;
}
function pairs(obj) {
  const keys = Object.keys(obj || {});
  if (keys.length === 0) return el("span", "muted", "none");
  return table(["name", "value"], keys.map(k => [k, obj[k]]));
}
function when(seconds) {
  return typeof seconds === "number" && seconds > 0
      ? new Date(seconds * 1000).toISOString().replace(".000Z", "Z") : "";
}
function instances(list) {
  return table(["instance", "status", "role", "class", "zone"],
      list.map(i => [i.id, el("span", "status " + i.status, i.status),
                     i.writer ? "writer" : "reader", i.class, i.zone]));
}
function renderCloud(box, cloud) {
  box.replaceChildren(el("h2", "", "Cloud"));
  if (cloud.clusters.length === 0) box.appendChild(el("p", "muted", "no cluster"));
  for (const c of cloud.clusters) {
    const h = el("h3", "", "Cluster " + c.id + " ");
    h.appendChild(el("span", "status " + c.status, c.status));
    box.append(h, el("div", "muted", c.arn), instances(c.instances),
               el("h3", "", "Tags"),
               c.tags.length ? table(["key", "value"], c.tags.map(t => [t.key, t.value]))
                             : el("span", "muted", "none"));
  }
  if (cloud.otherInstances.length) {
    box.append(el("h3", "", "Instances of no stored cluster"),
               instances(cloud.otherInstances));
  }
}
function renderMonitoring(box, m) {
  box.replaceChildren(el("h2", "", "Monitoring service"));
  box.appendChild(el("h3", "", "Hosts (" + m.hostCount + ")"));
  box.appendChild(table(["id", "name", "type", "uuid", "cluster"],
      m.hosts.map(h => [h.id, h.name, h.type, h.uuid, h.cluster || ""])));
  for (const h of m.hosts) {
    const empty = o => Object.keys(o).length === 0;
    if (empty(h.credentials) && empty(h.variables) && empty(h.tags)) continue;
    box.appendChild(el("h3", "", "Host " + h.id + " " + (h.name || "")));
    const cols = el("div", "cols");
    for (const [title, values] of [["credentials (docdb)", h.credentials],
                                   ["variables", h.variables], ["tags", h.tags]]) {
      const col = el("div");
      col.append(el("div", "muted", title), pairs(values));
      cols.appendChild(col);
    }
    box.appendChild(cols);
  }
  box.appendChild(el("h3", "", "Events (" + m.eventCount + ", newest first)"));
  box.appendChild(table(["time", "host", "type", "level", "message"],
      m.events.map(e => [when(e.start), e.host, e.type, e.level, e.message])));
  box.appendChild(el("h3", "", "Profiles (" + m.profileCount + ", newest first)"));
  box.appendChild(table(["host", "agent", "type", "bytes", ""],
      m.profiles.map(p => {
        const a = el("a", "", "download");
        a.href = p.href;
        a.download = p.host + "-" + p.agent + "-" + p.profile + "-" + p.index + ".pb.gz";
        return [p.host, p.agent, p.profile, p.size, a];
      })));
  const c = m.checkin;
  box.appendChild(el("h3", "", "Last check-in"));
  if (!c) {
    box.appendChild(el("span", "muted", "none yet"));
    return;
  }
  box.appendChild(el("div", "", c.agent + " on host " + c.host + " at " +
                                when(c.time) + ", version " + (c.version || "?") +
                                ", pid " + (c.pid || "?")));
  box.appendChild(table(["task", "status", "event", "time"],
      c.tasks.map(t => [t.name, el("span", "status " + t.status, t.status),
                        t.event, when(t.ts)])));
}
function renderAggregator(box, a) {
  box.replaceChildren(el("h2", "", "Aggregator"));
  if (!a) {
    box.appendChild(el("span", "muted", "not listening"));
    return;
  }
  box.appendChild(el("div", "muted", "udp 127.0.0.1:" + a.port + ", " +
                                     a.datagrams + " datagrams, " +
                                     a.malformed + " malformed"));
  if (a.metrics.length === 0) {
    box.appendChild(el("span", "muted", "no metrics yet"));
    return;
  }
  box.appendChild(table(["metric", "value", "type", "host", "second", "encoding", "age"],
      a.metrics.map(m => [m.name, m.value, m.type, m.host, when(m.ts),
                          m.encoding, m.age + " s"])));
}
async function refresh() {
  const updated = document.getElementById("updated");
  try {
    const r = await fetch("/_sandbox/page.json", {cache: "no-store"});
    const s = await r.json();
    renderCloud(document.getElementById("cloud"), s.cloud);
    renderMonitoring(document.getElementById("monitoring"), s.monitoring);
    renderAggregator(document.getElementById("aggregator"), s.aggregator);
    updated.textContent = "updated " + new Date().toLocaleTimeString();
  } catch (e) {
    updated.textContent = "sandbox unreachable: " + e;
  }
}
refresh();
setInterval(refresh, 3000);
</script>
</body>
</html>
)html";

}  // namespace

// The match is exact and heeds case, so "Host" is masked although "host" is shown. Because the
// list names what to show and not what to hide, a credential name new to it is masked; add one
// only if its value may be seen by whoever opens the page.
bool ShowsCredential(std::string_view name) {
  constexpr std::array<std::string_view, 5> kPlain = {"host", "port", "user",
                                                      "arn", "sslEnabled"};
  return std::ranges::find(kPlain, name) != kPlain.end();
}

// The aggregator is optional and AggregatorJson takes a reference, so the null test has to happen
// here. A null in the JSON makes the script write "not listening".
Json PageJson(const MonitoringService& monitoring, const CloudService& cloud,
              const AggregatorService* aggregator) {
  return {{"cloud", CloudJson(cloud)},
          {"monitoring", MonitoringJson(monitoring)},
          {"aggregator", aggregator ? AggregatorJson(*aggregator) : Json()}};
}

// The handlers run after this function has returned. They hold references to the services and a
// copy of the aggregator pointer, so the objects behind them must live as long as the router can
// serve requests.
void AddStatusPage(Router& router, const MonitoringService& monitoring,
                   const CloudService& cloud,
                   const AggregatorService* aggregator) {
  router.AddPage("/", [](const Call&, Reply& reply) {
    reply.body = kPage;
    reply.content_type = "text/html; charset=utf-8";
  });
  // Browsers ask for it; an empty answer keeps their consoles quiet.
  router.AddPage("/favicon.ico",
                 [](const Call&, Reply& reply) { reply.status = 204; });
  // One uploaded profile as the agent sent it (gzip-compressed
  // profile.proto), for `go tool pprof` and other viewers.
  router.Add("GET", "/_sandbox/profiles/([0-9]{1,9})",
             [&monitoring](const Call& call, Reply& reply) {
               // The local vector keeps p valid until the reply is filled.
               const std::vector<ProfileUpload> profiles =
                   monitoring.Profiles();
               // The pattern admits one to nine digits, so stoul always gets a number, at most
               // 999999999, which fits even a 32-bit unsigned long.
               const size_t n = std::stoul(call.match[1]);
               // Valid indexes end at size - 1: after two uploads, 2 is answered with 404. The
               // return keeps such an index from reaching the lookup below.
               if (n >= profiles.size()) {
                 reply.SetError(404, "no such profile");
                 return;
               }
               const ProfileUpload& p = profiles[n];
               reply.body = p.data;
               reply.content_type = "application/octet-stream";
               // The file name is built from the parsed number alone, so no text from the upload
               // needs quoting in the header.
               reply.headers.emplace_back(
                   "Content-Disposition",
                   fmt::format("attachment; filename=\"profile-{}.pb.gz\"", n));
             });
  router.Add("GET", "/_sandbox/page.json",
             [&monitoring, &cloud, aggregator](const Call&, Reply& reply) {
               // Built afresh for each request from what the services hold at that moment;
               // no-store keeps a browser from answering a later poll out of its cache.
               reply.SetJson(200, PageJson(monitoring, cloud, aggregator));
               reply.headers.emplace_back("Cache-Control", "no-store");
             });
}

}  // namespace ox::sandbox
