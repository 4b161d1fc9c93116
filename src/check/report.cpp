/*
 * Turns a finished Report into output, either as aligned text for a person or as JSON for a
 * program; both functions only read the report and return a string, and neither runs a check. The
 * text form goes through configuration, checks, plan and a result line, and leaves out parts that
 * would say nothing, such as the host lists when the gate is closed. The JSON form writes the same
 * keys whatever the outcome, with null for an absent plan. Masking of sensitive option values has
 * to be done before the report gets here, since both forms write the values they are given.
 */
#include "check/report.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "agent/identity.h"
#include "core/gotext.h"

namespace ox::check {
namespace {

using Json = nlohmann::ordered_json;

// Keeps the fraction: 1500000000 ns gives 1.5.
double Seconds(std::chrono::nanoseconds d) {
  return std::chrono::duration<double>(d).count();
}

// The words for the text table, which differ from OutcomeName's JSON words. Each fits the
// four-character column that ReportText pads to.
std::string OutcomeWord(Outcome o) {
  switch (o) {
    case Outcome::kPass:
      return "ok";
    case Outcome::kFail:
      return "FAIL";
    case Outcome::kSkip:
      return "skip";
    case Outcome::kWarn:
      return "warn";
  }
  // Reached only by a value outside the enumerators, which then reads as a failure rather than a
  // success.
  return "FAIL";
}

// "1.234s", or blank for a check that did not run.
std::string TimeText(const CheckLine& c) {
  // A skip that did take time still shows it, and a check that ran in no measurable time shows
  // "0.000s".
  if (c.outcome == Outcome::kSkip && c.took.count() == 0) return "";
  return fmt::format("{:.3f}s", Seconds(c.took));
}

// Options that make the agent print something and stop; left at their
// default they say nothing about how it would run.
bool IsActionOption(std::string_view name) {
  // Names are compared whole and without leading dashes.
  for (std::string_view a : {"version", "build-version", "help", "h",
                             "help-json", "help-secret", "license"}) {
    if (name == a) return true;
  }
  return false;
}

void PlanText(const Plan& p, std::string& out) {
  // A cycle that stopped has only its error to show, so the return also passes over the gate and
  // the warnings.
  if (!p.ran) {
    out += fmt::format("  the cycle stopped: {}\n", p.error);
    return;
  }
  out += fmt::format("  status gate      {} ({})\n",
                     p.gate_open ? "open" : "closed", p.gate_reason);
  if (!p.gate_open) {
    out += "  nothing else happens in this cycle\n";
  }
  // These sections are printed only for an open gate; the warnings after them are printed either
  // way.
  if (p.gate_open) {
    out += fmt::format("  register         {} new host(s)",
                       p.registrations.size());
    // With 2 new and 3 known hosts the line reads "2 new host(s), sent with 3 known one(s)
    // unchanged".
    if (p.unchanged_hosts > 0) {
      out += fmt::format(", sent with {} known one(s) unchanged",
                         p.unchanged_hosts);
    }
    out += "\n";
    for (const PlannedRegistration& r : p.registrations) {
      out += fmt::format("    {}  {}  collectors {}\n", r.instance, r.endpoint,
                         fmt::join(r.collectors, ", "));
    }
    out += fmt::format("  delete           {} host(s)\n", p.deletions.size());
    for (const PlannedDeletion& d : p.deletions) {
      out +=
          fmt::format("    id {} {}: {}\n", d.id, gotext::Quote(d.name), d.why);
    }
    out += fmt::format(
        "  credentials      {} host(s) would get the cluster "
        "host's common credentials\n",
        p.credentials.size());
    for (const PlannedCredentials& c : p.credentials) {
      out += fmt::format("    id {} {}: {} differ\n", c.id,
                         gotext::Quote(c.name), fmt::join(c.keys, ", "));
    }
    out += fmt::format("  variables        {} sent to the cluster host\n",
                       p.variables.size());
    for (const auto& [k, v] : p.variables) {
      out += fmt::format("    {} = {}\n", k, gotext::Quote(v));
    }
    if (!p.tags_on) {
      out += "  tags             cloud tags are off\n";
    } else {
      // The inner format makes a std::string of the joined list, so that both branches of the
      // conditional have the same type.
      out += fmt::format("  tags kept        {}\n",
                         p.tags_kept.empty()
                             ? std::string("none")
                             : fmt::format("{}", fmt::join(p.tags_kept, ", ")));
      out +=
          fmt::format("  tags skipped     {}\n",
                      p.tags_skipped.empty()
                          ? std::string("none")
                          : fmt::format("{}", fmt::join(p.tags_skipped, ", ")));
    }
  }
  for (const std::string& w : p.warnings) {
    out += fmt::format("  warning: {}\n", w);
  }
}

}  // namespace

std::string ReportText(const Report& r) {
  std::string out = fmt::format(
      "{}-check: will the agent work for host id {}, and what will it do?\n\n",
      agent::kName, r.host_id);

  out += "Configuration (as the agent reads it; source in brackets)\n";
  size_t width = 0;
  for (const ConfigEntry& e : r.config) width = std::max(width, e.name.size());
  for (const ConfigEntry& e : r.config) {
    // An action option that was set somewhere has a source and is still listed.
    if (e.source.empty() && IsActionOption(e.name)) continue;
    // The nested braces take `width` as the argument right after the name, so the argument order
    // matters.
    out += fmt::format("  {:<{}}  {}  [{}]\n", e.name, width,
                       gotext::Quote(e.value),
                       e.source.empty() ? "default" : e.source);
  }

  out += "\nChecks\n";
  width = 0;
  for (const CheckLine& c : r.checks) width = std::max(width, c.name.size());
  size_t failed = 0;
  for (const CheckLine& c : r.checks) {
    // The comparison adds 1 for a failure and 0 otherwise; warnings and skips leave the count
    // alone.
    failed += c.outcome == Outcome::kFail;
    std::string text = c.detail;
    // With both present the text is "detail: error"; with one of them, just that one.
    if (!c.error.empty()) text = text.empty() ? c.error : text + ": " + c.error;
    // The time column holds seven characters, enough up to "99.999s"; a longer time pushes the
    // rest of its row to the right.
    out += fmt::format("  {:<4}  {:>7}  {:<{}}  {}\n", OutcomeWord(c.outcome),
                       TimeText(c), c.name, width, text);
    if (!c.remedy.empty()) {
      // The blank cells repeat the widths of the row above, so the remedy starts under that row's
      // text. A change to one format string needs the same change in the other.
      out += fmt::format("  {:<4}  {:>7}  {:<{}}  remedy: {}\n", "", "", "",
                         width, c.remedy);
    }
  }

  out += "\nPlan for the next poll cycle (nothing is written)\n";
  if (r.plan) {
    PlanText(*r.plan, out);
  } else {
    out += fmt::format("  {}\n", r.plan_skipped);
  }

  // The total counts all lines, skips and warnings included: 10 checks with 1 skip and no failure
  // give "every check passed (10 checks)".
  out += failed == 0 ? fmt::format("\nResult: every check passed ({} checks)\n",
                                   r.checks.size())
                     : fmt::format("\nResult: {} of {} checks failed\n", failed,
                                   r.checks.size());
  return out;
}

std::string ReportJson(const Report& r) {
  // The ordered JSON type keeps keys in insertion order, so the order of the assignments below is
  // the order in the output.
  Json j;
  j["version"] = 1;
  j["program"] = std::string(agent::kName);
  j["hostId"] = r.host_id;
  j["apiUri"] = r.api_uri;
  j["passed"] = r.Passed();
  j["config"] = Json::array();
  for (const ConfigEntry& e : r.config) {
    // A braced list of pairs that each start with a string becomes a JSON object, so this appends
    // one object per option.
    j["config"].push_back({{"name", e.name},
                           {"value", e.value},
                           {"source", e.source},
                           {"sensitive", e.sensitive}});
  }
  j["checks"] = Json::array();
  for (const CheckLine& c : r.checks) {
    // Seconds are a plain number here, 0 rather than blank for a check that took no time.
    j["checks"].push_back({{"name", c.name},
                           {"outcome", std::string(OutcomeName(c.outcome))},
                           {"seconds", Seconds(c.took)},
                           {"detail", c.detail},
                           {"error", c.error},
                           {"remedy", c.remedy}});
  }
  if (!r.plan) {
    // The key is present even without a plan, and "planSkipped" below carries the reason.
    j["plan"] = nullptr;
  } else {
    const Plan& p = *r.plan;
    Json plan;
    plan["ran"] = p.ran;
    // Unlike PlanText, this writes each field even when the cycle stopped or the gate is closed,
    // so a reader should look at "ran" and the gate first.
    plan["error"] = p.error;
    plan["clusterStatus"] = p.cluster_status;
    plan["gate"] = {{"open", p.gate_open}, {"reason", p.gate_reason}};
    // Set explicitly so that an empty list comes out as [] and not as null; the other lists do the
    // same, and "variables" starts as {}.
    plan["register"] = Json::array();
    for (const PlannedRegistration& x : p.registrations) {
      plan["register"].push_back({{"instance", x.instance},
                                  {"endpoint", x.endpoint},
                                  {"uuid", x.uuid},
                                  {"collectors", x.collectors}});
    }
    plan["unchangedHosts"] = p.unchanged_hosts;
    plan["delete"] = Json::array();
    for (const PlannedDeletion& x : p.deletions) {
      plan["delete"].push_back(
          {{"id", x.id}, {"name", x.name}, {"uuid", x.uuid}, {"why", x.why}});
    }
    plan["credentials"] = Json::array();
    for (const PlannedCredentials& x : p.credentials) {
      plan["credentials"].push_back(
          {{"id", x.id}, {"name", x.name}, {"keys", x.keys}});
    }
    plan["variables"] = Json::object();
    for (const auto& [k, v] : p.variables) plan["variables"][k] = v;
    plan["tags"] = {{"enabled", p.tags_on},
                    {"kept", p.tags_kept},
                    {"skipped", p.tags_skipped}};
    plan["warnings"] = p.warnings;
    j["plan"] = std::move(plan);
  }
  j["planSkipped"] = r.plan_skipped;
  // Invalid UTF-8 from a peer is replaced rather than ending the program.
  return j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace ox::check
