#include "agent/options.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>

#include "agent/identity.h"
#include "agent/platform.h"
#include "cloud/ssm.h"
#include "core/exit.h"
#include "core/gotext.h"
#include "log/logger.h"
#include "net/proxy_choice.h"
#include "net/transport.h"
#include "net/url.h"
#include "runtime/fatal.h"
#include "runtime/runpaths.h"

namespace ox::agent {

using namespace std::chrono_literals;

void DeclareOptions(config::Config& cfg, Options& o) {
  cfg.name = std::string(kName);
  cfg.version = std::string(kVersion);
  cfg.build_version = BuildVersion();
  cfg.env_prefix = "OX";
  cfg.config_file =
      "/etc/ombrivex/ox-rivur-izodida.conf,/etc/ombrivex/global.conf";
  cfg.parameter_store_prefix = "";
  cfg.synopsis =
      "Ombrivex's DocumentDB control agent.\n"
      "See --license for the terms governing your usage of this program.";

  cfg.Init();
  for (const char* name :
       {"license", "help-secret", "fetch-config", "profiling", "pid-dir",
        "override-os-certs", "skip-certs", "dry-run"}) {
    cfg.hidden.emplace_back(name);
  }
  cfg.sensitive.insert("api-token");
  // The proxy URI may carry a password: listings and the report show it
  // redacted.
  cfg.redactors["proxy-uri"] = [](std::string_view v) {
    return net::RedactUrlText(v);
  };

  auto& f = cfg.Flags();
  f.Uint64Var(&o.host_id, "host-id", 0, "Perform work related to this host ID");
  f.StringSliceVar(&o.aggr_uri, "aggr-uri",
                   {"{RUNDIR}/ox-aggregator/ipc.gob", "127.0.0.1:8034"},
                   "The URI of the Ombrivex ox-aggregator agent");
  f.BoolVar(&o.aggr_bin_proto, "aggr-bin-proto", true,
            "Use the binary protocol when sending to ox-aggregator");
  f.StringVar(&o.proxy_uri, "proxy-uri", "",
              "The URI for a http, https or socks5 proxy");
  f.StringVar(&o.api_uri, "api-uri", std::string(api::kDefaultBaseUrl),
              "The URI of the Ombrivex API");
  f.BoolVar(
      &o.override_os_certs, "override-os-certs", false,
      "Use embedded CA certificates instead of the ones supplied by the OS");
  f.BoolVar(&o.skip_certs, "skip-certs", false,
            "Make TLS accept any certificate presented by the server and any "
            "host name in that certificate");
  f.StringVar(&o.api_token, "api-token", "",
              "The token to use for API communications");
  f.BoolVar(&o.license, "license", false,
            "Print the usage terms of this program");
  f.StringVar(
      &o.log_dir, "log-dir", "/var/log/ombrivex/",
      "Directory where this program will write its log (for --log-type=file)");
  f.StringVar(&o.log_type, "log-type", "file",
              "Output type for logging (file|syslog|stderr)");
  f.IntVar(&o.log_level, "log-level", log::kInfo,
           fmt::format("Logging level ({}, {}, ... {})", log::LevelName(0),
                       log::LevelName(1), log::LevelName(6)));
  f.Int64Var(&o.log_max_size, "log-max-size", 50,
             "Max. size (in MB) for the log; zero to disable rotation");
  f.IntVar(&o.log_max_backups, "log-max-backups", 5,
           "Max. number of logs to keep (0=infinite)");
  f.StringVar(&o.profiling, "profiling", "",
              "pprof profiling: <type>/<interval>, e.g. cpu/30s");
  f.BoolVar(&o.fetch_config, "fetch-config", true,
            "Fetch configuration from, and report it to, the API");
  f.StringVar(&o.lock_dir, "lock-dir", "/var/lock/ombrivex",
              "Directory where this program will write its lock file");
  f.StringVar(&o.pid_dir, "pid-dir", "/var/run",
              "Directory where this program will write its PID file");
  f.StringVar(&o.run_dir, "run-dir", "/var/run/ombrivex",
              "Base run directory for Ombrivex's agents");
  f.BoolVar(&o.dry_run, "dry-run", false,
            "If enabled, writes to the API are muted");
  f.DurationVar(&o.poll_interval, "poll-interval", 60s,
                "Synchronization time interval before triggering another "
                "DBCluster state fetching");
  f.BoolVar(&o.enable_cloud_tags, "enable-cloud-tags", false,
            "Enable fetching tags from AWS automatically");
  f.BoolVar(&o.help_secret, "help-secret", false,
            "Print all configuration options");
}

std::string LeftOverArgsWarning(const config::Config& cfg) {
  const std::vector<std::string>& left = cfg.Flags().Args();
  if (left.empty()) return "";
  // How a value of the option `name` may be shown.
  auto shown = [&](std::string_view name, std::string_view value) {
    if (cfg.sensitive.contains(std::string(name)))
      return std::string("<sensitive>");
    auto r = cfg.redactors.find(std::string(name));
    return r == cfg.redactors.end() ? std::string(value) : r->second(value);
  };
  std::string out =
      fmt::format("{}: ignoring arguments not read as options:", kName);
  std::string value_of;  // the option whose separate value comes next
  for (const std::string& arg : left) {
    std::string text = arg;
    if (!value_of.empty()) {
      text = shown(value_of, arg);
      value_of.clear();
    } else if (arg.size() > 1 && arg[0] == '-') {
      std::string_view name(arg);
      name.remove_prefix(name.starts_with("--") ? 2 : 1);
      const size_t eq = name.find('=');
      if (eq == std::string_view::npos) {
        value_of = std::string(name);
      } else {
        text = arg.substr(0, arg.size() - name.size() + eq + 1) +
               shown(name.substr(0, eq), name.substr(eq + 1));
      }
    }
    out += ' ';
    out += gotext::Quote(text);
  }
  out += '\n';
  return out;
}

std::string LogFilePath(const std::string& dir, uint64_t host_id) {
  return runtime::JoinPath({dir, fmt::format("{}_{}.log", kName, host_id)});
}

namespace {

// Opens the log as --log-type says. Fatal texts go to standard error, since
// the output is only switched here.
void SetUpLog(const Options& o) {
  if (o.log_type == "file") {
    log::Options lo;
    // Saturate rather than wrap: a huge limit means "practically never".
    if (__builtin_mul_overflow(o.log_max_size, int64_t{1000000},
                               &lo.max_size)) {
      lo.max_size = o.log_max_size < 0 ? 0 : INT64_MAX;
    }
    lo.max_backups =
        static_cast<int>(std::clamp<int64_t>(o.log_max_backups, 0, INT_MAX));
    lo.capture_stderr = true;
    lo.capture_stdout = true;
    if (Error err = log::UseLogfile(LogFilePath(o.log_dir, o.host_id), lo)) {
      log::Fatal(err);
    }
  } else if (o.log_type == "stderr") {
    // Standard error is the output already.
  } else if (o.log_type == "syslog") {
    if (Error err = log::UseSyslog(fmt::format("{}_{}", kName, o.host_id))) {
      log::Fatal(err);
    }
  } else {
    log::Fatal("illegal value for --log-type:", o.log_type);
  }
  log::SetLevel(static_cast<int>(std::clamp<int64_t>(o.log_level, -1, 8)));
}

}  // namespace

Settled& ConfigInit() {
  auto* settled = new Settled();
  auto& cfg = settled->cfg;
  auto& o = settled->opts;
  DeclareOptions(cfg, o);
  cloud::InstallParameterStore(cfg);

  if (Error err = cfg.Parse()) log::Fatal(err);
  if (std::string w = LeftOverArgsWarning(cfg); !w.empty())
    std::fputs(w.c_str(), stderr);

  if (o.help_secret) {
    cfg.Usage(true);
    ExitNow(0);
  }
  if (o.license) {
    std::fputs(kLicenseNotice, stdout);
    std::fputs("\n", stdout);
    ExitNow(0);
  }
  if (o.api_token.empty()) runtime::Fatalln(3, "api-token flag required.");
  if (o.host_id == 0) log::Fatal("host-id flag required.");

  LimitToOneCpu();

  auto network =
      net::NewNetwork(o.proxy_uri, o.override_os_certs, o.skip_certs);
  if (!network) runtime::Fatalln(4, "bad proxy:", network.error());
  settled->network = std::move(*network);
  settled->client =
      api::NewClient(o.api_token, o.api_uri, settled->network.transport);
  api::Client& client = *settled->client;
  client.SetReadOnly(o.dry_run);

  if (o.fetch_config) {
    auto fetched = client.agents.GetConfig(o.host_id, kName);
    if (fetched.err) {
      runtime::Fatalln(7, "failed to get config from the API:", fetched.err);
    }
    if (fetched.value) cfg.SetMultipleWithSource("api", *fetched.value);
  }

  SetUpLog(o);

  client.SetLog(std::make_shared<api::LevelledLogger>());
  return *settled;
}

api::ConfigData ConfigReport(const config::Config& cfg) {
  api::ConfigData report;
  auto& elems = report.elems.emplace();
  for (auto& [name, cur] : cfg.CurrentConfig()) {
    api::ConfigElem e;
    if (!cur.sensitive) e.value = cur.value;
    e.source = cur.source;
    e.sensitive = cur.sensitive;
    elems.emplace(name, std::move(e));
  }
  return report;
}

}  // namespace ox::agent
