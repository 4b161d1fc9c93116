/*
 * Runs the agent's prerequisites as named checks in a fixed order and, when the host and cloud
 * checks allow it, makes the plan. RunPreflight builds one Preflight object, whose Run hands each
 * check method to Steps; Steps turns the StepResult into a report line and holds back checks whose
 * needs are blocked. The methods share what they find through the object's fields, such as the
 * network, the ARN and the cloud client, so the order of the calls in Run matters. The config must
 * already be parsed, with the outcome passed in as parse_err.
 */
#include "check/preflight.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <optional>
#include <set>
#include <utility>

#include "agent/identity.h"
#include "api/client.h"
#include "cloud/credentials.h"
#include "cloud/docdb.h"
#include "cloud/endpoints.h"
#include "cluster/monitor.h"
#include "cluster/services.h"
#include "core/clock.h"
#include "core/errno_text.h"
#include "core/gotext.h"
#include "core/strings.h"
#include "log/logger.h"
#include "metrics/selector.h"
#include "net/dial.h"
#include "net/proxy_choice.h"
#include "net/transport.h"
#include "net/url.h"
#include "runtime/lock.h"
#include "runtime/runpaths.h"

namespace ox::check {
namespace {

using namespace std::chrono_literals;

constexpr char kBadProxyRemedy[] =
    "correct --proxy-uri: \"\", \"auto\", or an http, https or socks5 URI";

// A proxy that does not take a connection within this is reported dead.
constexpr auto kProxyProbeTimeout = 3s;

// What a check body hands back to Steps, which adds the name and the time taken. Steps escapes
// only the error; the detail and the remedy reach the report as the body wrote them.
struct StepResult {
  Outcome outcome = Outcome::kPass;
  std::string detail{};
  std::string error{};
  std::string remedy{};
};

StepResult Pass(std::string detail) {
  return {.outcome = Outcome::kPass, .detail = std::move(detail)};
}
StepResult Fail(std::string error, std::string remedy,
                std::string detail = "") {
  return {.outcome = Outcome::kFail,
          .detail = std::move(detail),
          .error = std::move(error),
          .remedy = std::move(remedy)};
}
// A skip returned by a body does not block the checks that need this one, unlike a skip that
// Steps::Run makes itself.
StepResult Skip(std::string why) {
  return {.outcome = Outcome::kSkip, .detail = std::move(why)};
}

// Runs the checks in order. A check runs only when every check it needs
// passed or was skipped by the configuration; otherwise it is skipped
// naming the first one that stands in its way.
class Steps {
 public:
  explicit Steps(Report& report) : report_(report) {}

  // Adds one line to the report per call and returns false when the check failed or was held back.
  // Needs are looked up by name among the checks blocked so far, so a check must come after those
  // it needs, and a misspelt need would never hold anything back.
  bool Run(const std::string& name, const std::vector<std::string>& needs,
           const std::function<StepResult()>& body) {
    for (const std::string& n : needs) {
      if (blocked_.contains(n)) {
        // The held-back check is blocked too, so a failure travels down the chain: when "options"
        // fails, "proxy for the monitoring API" is skipped for it, then "monitoring API" for the
        // proxy check, then "cluster host" for "monitoring API".
        blocked_.insert(name);
        report_.checks.push_back(
            {.name = name, .outcome = Outcome::kSkip, .detail = "needs " + n});
        return false;
      }
    }
    // The steady clock keeps the duration right even if the system time is changed during a check.
    const auto start = std::chrono::steady_clock::now();
    StepResult r = body();
    CheckLine line{.name = name,
                   .outcome = r.outcome,
                   .detail = std::move(r.detail),
                   .error = EscapeControls(r.error),
                   .remedy = std::move(r.remedy),
                   .took = std::chrono::steady_clock::now() - start};
    // A warning leaves the name unblocked, so checks that need it would still run.
    if (line.outcome == Outcome::kFail) blocked_.insert(name);
    report_.checks.push_back(std::move(line));
    return r.outcome != Outcome::kFail;
  }

  // The first of `names` that did not pass; "" when all did.
  std::string FirstBlocked(const std::vector<std::string>& names) const {
    for (const std::string& n : names) {
      if (blocked_.contains(n)) return n;
    }
    return "";
  }

 private:
  Report& report_;
  std::set<std::string> blocked_;
};

// Recognises a refusal by words in the message, so an error wrapped in further text still matches
// as long as the original text is kept.
bool Denied(const Error& err) {
  const std::string& m = err.Message();
  return m.find("AccessDenied") != std::string::npos ||
         m.find("UnauthorizedOperation") != std::string::npos ||
         m.find("not authorized to perform") != std::string::npos;
}

// "host:port" of a proxy URL, with the scheme's port when it names none.
std::string ProxyAddress(const net::Url& u) {
  if (!u.Port().empty()) return u.host;
  std::string port = "80";
  if (u.scheme == "https") port = "443";
  if (u.scheme.starts_with("socks")) port = "1080";
  const std::string name = u.Hostname();
  // A colon inside the bare name marks an IPv6 address, which needs brackets to keep it apart from
  // the port: "::1" with port 80 becomes "[::1]:80".
  return name.find(':') != std::string::npos
             ? fmt::format("[{}]:{}", name, port)
             : fmt::format("{}:{}", name, port);
}

// Which way requests to `target` go with the proxy chosen for --proxy-uri,
// and whether the proxy takes connections. Never shows a proxy password.
StepResult ProxyFor(const net::TransportChoice& choice,
                    const std::string& proxy_uri, const std::string& target) {
  auto url = net::ParseUrl(target);
  if (!url) {
    return Fail(fmt::format("bad address {}: {}", net::RedactUrlText(target),
                            url.error()),
                "correct the address");
  }
  std::optional<net::Url> proxy;
  // With a dialer the proxy is read from proxy_uri itself. When that text yields no host, the
  // environment made the choice, and the check passes without a probe because there is no address
  // to dial.
  if (choice.dialer) {
    auto p = net::ParseUrl(proxy_uri);
    if (!p || p->host.empty()) {
      return Pass(
          fmt::format("{}: through the SOCKS5 proxy the environment "
                      "names",
                      url->host));
    }
    proxy = *p;
  } else if (choice.proxy) {
    // Asked with the target's URL because the answer can differ from one target to the next; an
    // empty answer means the request goes direct.
    auto p = choice.proxy(*url);
    if (!p) {
      return Fail(fmt::format("bad proxy: {}", p.error()),
                  "correct the proxy variables of the environment");
    }
    proxy = *p;
  }
  // Without a proxy nothing is dialled here; the requests of later checks show whether the target
  // answers.
  if (!proxy) return Pass(fmt::format("{}: direct", url->host));
  // The proxy's URL may carry a password: only its redacted text is shown.
  const std::string text = proxy->Redacted();
  const std::string address = ProxyAddress(*proxy);
  // Only a connection is tried and no request goes through it, so whether the proxy accepts the
  // login or lets the target through shows in the later checks.
  auto conn = net::Dial(nullptr, "tcp", address, kProxyProbeTimeout, 0ns);
  if (!conn) {
    return Fail(
        fmt::format("the proxy {} takes no connection: {}", text, conn.error()),
        "start the proxy or correct --proxy-uri (or the proxy "
        "variables of the environment)",
        fmt::format("{}: through {}", url->host, text));
  }
  return Pass(
      fmt::format("{}: through {} (it takes connections)", url->host, text));
}

// Whether the user running the check may create files in `dir`, or create
// `dir` itself (the nearest existing parent is writable).
bool DirWritable(std::string dir, bool may_create) {
  // Climbs one component at a time until something exists: for /run/ox/locks with only /run
  // present it tries /run/ox/locks, /run/ox and /run, and the last one decides. With may_create
  // false it looks at dir alone. An empty dir gives false.
  while (!dir.empty()) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
      // Creating an entry takes both write and search permission on the directory. Something that
      // exists but is not a directory ends the walk with false.
      return S_ISDIR(st.st_mode) && ::access(dir.c_str(), W_OK | X_OK) == 0;
    }
    // Only a missing path lets the walk go on; any other error, such as a parent that may not be
    // searched, is an answer of no.
    if (errno != ENOENT || !may_create) return false;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    const size_t slash = dir.rfind('/');
    // A relative path with no slash left has the current directory as its parent.
    if (slash == std::string::npos) return ::access(".", W_OK | X_OK) == 0;
    // A slash at position 0 is the root itself and must be kept: "/locks" goes on as "/", where
    // cutting at the slash would leave an empty string.
    dir = slash == 0 ? "/" : dir.substr(0, slash);
  }
  return false;
}

// Falls back to the number when the user id has no passwd entry, as can happen in a container.
std::string UserName() {
  if (const passwd* pw = ::getpwuid(::geteuid())) return pw->pw_name;
  return fmt::format("uid {}", ::geteuid());
}

// Whether another process holds the agent's lock on `path`. Only a shared
// lock is tried, and let go at once: an agent that runs keeps its
// exclusive lock untouched, and the file is never created here.
StepResult LockState(const std::string& dir, const std::string& path,
                     uint64_t host_id) {
  // O_NOFOLLOW refuses a symbolic link at the path's end, and O_NONBLOCK keeps the open from
  // hanging on a FIFO. Both cases are then told apart from a missing file by errno.
  const int fd =
      ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    if (e != ENOENT) {
      return Fail(fmt::format("open {}: {}", path, ErrnoText(e)),
                  "remove what stands at the lock file's path, or set "
                  "--lock-dir");
    }
    // A missing file means nobody holds the lock, but the agent would still have to create it, so
    // the directory or its nearest existing parent must allow that.
    if (!DirWritable(dir, true)) {
      return Fail(fmt::format("{} cannot be written by {}", dir, UserName()),
                  "run the agent as a user that may write the lock "
                  "directory, or set --lock-dir");
    }
    return Pass(fmt::format("no agent runs for host id {} ({} is free)",
                            host_id, path));
  }
  // A shared request conflicts only with an exclusive lock, so two checks running side by side do
  // not take each other for an agent. errno is read straight after the failed call, before close
  // can change it.
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  if (!held) ::flock(fd, LOCK_UN);
  ::close(fd);
  // A warning and not a failure, so a check made beside a running agent can still end with exit
  // status 0.
  if (held) {
    return {
        .outcome = Outcome::kWarn,
        .detail = fmt::format("{} is held", path),
        .error = fmt::format("an agent already runs for host id {}", host_id),
        .remedy =
            "a second agent for this host id would exit with code "
            "5: stop the running one first"};
  }
  return Pass(
      fmt::format("no agent runs for host id {} ({} is free)", host_id, path));
}

// The credential source, with the profile for the sources a profile
// chooses (named as the chain picks it: AWS_DEFAULT_PROFILE, AWS_PROFILE,
// "default").
std::string SourceText(const std::string& source) {
  // With AWS_PROFILE=prod and AWS_DEFAULT_PROFILE unset, "process" becomes process (profile
  // "prod"). A source outside this list is returned unchanged.
  for (std::string_view by_profile :
       {"shared-credentials-file", "config-file", "process", "assume-role"}) {
    if (source != by_profile) continue;
    std::string profile = "default";
    for (const char* name : {"AWS_DEFAULT_PROFILE", "AWS_PROFILE"}) {
      // A variable that is set but empty counts as unset, and the next name is tried.
      if (const char* v = std::getenv(name); v && *v) {
        profile = v;
        break;
      }
    }
    return fmt::format("{} (profile {})", source,
                       gotext::Quote(EscapeControls(profile)));
  }
  return source;
}

// Name and type come from the service, so control characters are escaped before the text reaches
// the terminal.
std::string HostText(const api::Host& h) {
  return fmt::format("{} {} (type {})", h.id,
                     gotext::Quote(EscapeControls(h.name)),
                     gotext::Quote(EscapeControls(h.type)));
}

// Takes the status from the response when there is one and otherwise from the error, so callers
// without a response may pass null. A status other than 401, 403 or 404 gets the advice about
// reaching the service.
std::string ApiRemedy(const api::ApiResponse* response, const Error& err) {
  const int status = response ? response->status_code : err.Status();
  if (status == 401 || status == 403) {
    return "the service refused the token: give the account's API token "
           "with --api-token (or OX_API_TOKEN)";
  }
  if (status == 404) {
    return "check --host-id: it must be the id of the cluster host in the "
           "monitoring service";
  }
  return "check --api-uri and that this machine reaches the monitoring "
         "service (directly or through --proxy-uri)";
}

}  // namespace

std::string_view OutcomeName(Outcome o) {
  switch (o) {
    case Outcome::kPass:
      return "pass";
    case Outcome::kFail:
      return "fail";
    case Outcome::kSkip:
      return "skip";
    case Outcome::kWarn:
      return "warn";
  }
  // Reached by a value that none of the cases names, which then reads as a failure. With no
  // default label, compilers can warn when an enumerator is left out of the switch.
  return "fail";
}

// Skips and warnings do not count against the report, and a report without lines passes. Checks
// held back by a failure need no test of their own, since the failed check has its own line.
bool Report::Passed() const {
  for (const CheckLine& c : checks) {
    if (c.outcome == Outcome::kFail) return false;
  }
  return true;
}

// A sensitive value is replaced before it enters the report, so whatever prints these entries is
// never handed the real one. The flag and the source are kept beside it.
std::vector<ConfigEntry> EffectiveConfig(const config::Config& cfg) {
  std::vector<ConfigEntry> out;
  for (const auto& [name, cur] : cfg.CurrentConfig()) {
    out.push_back(
        {.name = name,
         .value = cur.sensitive ? "<sensitive>" : EscapeControls(cur.value),
         .source = cur.source,
         .sensitive = cur.sensitive});
  }
  return out;
}

// Tries the causes from the most specific to the least: a missing permission, then bad
// credentials, then reachability. A message with none of the known error names gets the last
// advice. The action and resource are used only in the first.
std::string CloudRemedy(const Error& err, std::string_view action,
                        std::string_view resource) {
  if (Denied(err)) {
    return fmt::format(
        "the cloud denied it: allow the IAM action {} on {} to the identity "
        "of these credentials",
        action, resource);
  }
  const std::string& m = err.Message();
  if (m.find("InvalidClientTokenId") != std::string::npos ||
      m.find("SignatureDoesNotMatch") != std::string::npos ||
      m.find("ExpiredToken") != std::string::npos ||
      m.find("UnrecognizedClient") != std::string::npos) {
    return "the cloud refused the credentials: renew them or give the agent "
           "valid ones";
  }
  return "check that this machine reaches the cloud endpoint (directly or "
         "through --proxy-uri) and that the cluster exists";
}

namespace {

// One run of the checks: what the earlier checks found (the network, the
// service client, the cluster host, the ARN, the cloud client) is kept for
// the later ones and for the plan.
class Preflight {
 public:
  // cfg, o and parse_err are kept as references and must outlive the run; only the prefix is
  // copied.
  Preflight(config::Config& cfg, agent::Options& o, const Error& parse_err)
      : cfg_(cfg),
        o_(o),
        parse_err_(parse_err),
        prefix_(cfg.parameter_store_prefix) {}

  Report Run();

 private:
  StepResult CheckParameterStore();
  StepResult CheckOptions();
  StepResult CheckApiProxy();
  StepResult CheckMonitoringApi();
  StepResult CheckClusterHost();
  StepResult CheckClusterArn();
  StepResult CheckCloudProxy();
  StepResult CheckCloudCredentials();
  StepResult CheckDescribeClusters();
  StepResult CheckDescribeInstances();
  StepResult CheckListTags();
  StepResult CheckAggregator();
  StepResult CheckLock();
  StepResult CheckLogDirectory();

  config::Config& cfg_;
  agent::Options& o_;
  const Error& parse_err_;
  const std::string prefix_;
  Report report_;
  net::Network network_;
  std::shared_ptr<api::Client> client_;
  // Empty until Run has made client_, because it is built from the client's hosts; MakePlan then
  // reads the service through it.
  std::optional<cluster::HostsServiceClient> hosts_;
  api::Host cluster_host_;
  // Set once CheckClusterArn has accepted the credential. Its region chooses the endpoint, the
  // credential chain and the cloud client, and arn_text_ is the same ARN as text for the requests.
  cluster::ARN arn_;
  std::string arn_text_;
  // Made by CheckDescribeClusters. The instance and tag checks use it without a null test, so they
  // may run only after that check passed.
  std::shared_ptr<cloud::DocdbClient> docdb_;
  std::string cluster_id_;
};

// The checks in the order the agent depends on what they check; a check
// whose prerequisite did not pass is skipped.
Report Preflight::Run() {
  Steps steps(report_);
  // Comes before "options" because both look at parse_err_: with a prefix set, a parse error is
  // reported here and "options" is skipped, so the same error is not shown twice.
  steps.Run("parameter store", {}, [&] { return CheckParameterStore(); });
  steps.Run("options", {"parameter store"}, [&] { return CheckOptions(); });
  // Filled in whatever the outcome so far, so that a failed report still names the host and the
  // service it was about.
  report_.host_id = o_.host_id;
  report_.api_uri = net::RedactUrlText(o_.api_uri);

  // The network as the agent sets it up before its first request.
  steps.Run("proxy for the monitoring API", {"options"},
            [&] { return CheckApiProxy(); });
  // Built even when the proxy check did not pass and network_ may still be in its initial state;
  // the checks that would send through this client are skipped in that case.
  client_ = api::NewClient(o_.api_token, o_.api_uri, network_.transport);
  // The agent's dry-run: nothing but GET and HEAD ever leaves.
  client_->SetReadOnly(true);
  hosts_.emplace(client_->hosts);
  steps.Run("monitoring API", {"proxy for the monitoring API"},
            [&] { return CheckMonitoringApi(); });
  // Taken after the monitoring API check because that check can add the settings the service
  // holds; taken earlier, the report would miss those values and their source.
  report_.config = EffectiveConfig(cfg_);

  steps.Run("cluster host", {"monitoring API"},
            [&] { return CheckClusterHost(); });
  steps.Run("cluster ARN", {"cluster host"}, [&] { return CheckClusterArn(); });
  // Rendered even when no ARN was found; the checks that read the text depend on "cluster ARN" and
  // are skipped then.
  arn_text_ = arn_.String();
  steps.Run("proxy for the cloud", {"cluster ARN"},
            [&] { return CheckCloudProxy(); });
  steps.Run("cloud credentials", {"cluster ARN"},
            [&] { return CheckCloudCredentials(); });
  steps.Run("DescribeDBClusters", {"cloud credentials", "proxy for the cloud"},
            [&] { return CheckDescribeClusters(); });
  steps.Run("DescribeDBInstances", {"DescribeDBClusters"},
            [&] { return CheckDescribeInstances(); });
  steps.Run("ListTagsForResource", {"DescribeDBClusters"},
            [&] { return CheckListTags(); });
  // From here on the checks need only the options, so trouble with the monitoring service or the
  // cloud does not hide what they find.
  steps.Run("aggregator", {"options"}, [&] { return CheckAggregator(); });
  steps.Run("lock", {"options"}, [&] { return CheckLock(); });
  steps.Run("log directory", {"options"}, [&] { return CheckLogDirectory(); });

  // Proxies and credentials need no mention, since a failure there blocks DescribeDBClusters. A
  // tag check skipped because tags are off does not stop the plan, and neither does a failed
  // aggregator, lock or log directory check.
  const std::string blocker =
      steps.FirstBlocked({"cluster host", "cluster ARN", "DescribeDBClusters",
                          "DescribeDBInstances", "ListTagsForResource"});
  if (!blocker.empty()) {
    report_.plan_skipped = fmt::format("no plan: the check {} did not pass",
                                       gotext::Quote(blocker));
    // The report is moved out, so Run is good for one call per object.
    return std::move(report_);
  }
  // The resolver gets a bare pointer to the transport, so network_ must stay alive until MakePlan
  // has returned.
  cluster::AwsDocdbResolver resolver({.transport = network_.transport.get()});
  report_.plan = MakePlan({.hosts = &*hosts_,
                           .resolver = &resolver,
                           .cluster_host_id = o_.host_id,
                           .cloud_tags = o_.enable_cloud_tags});
  return std::move(report_);
}

StepResult Preflight::CheckParameterStore() {
  if (prefix_.empty()) return Skip("no parameter-store prefix is set");
  // The caller in main has already tried the same arguments with an empty store in CheckUsage, so
  // an error that appears only now is put down to the store.
  if (parse_err_) {
    return Fail(fmt::format("reading the options under {}: {}",
                            gotext::Quote(prefix_), parse_err_),
                CloudRemedy(parse_err_, "ssm:GetParametersByPath",
                            "the parameters under " + prefix_));
  }
  size_t n = 0;
  // The comparison adds 1 for each option whose recorded source is the store and 0 for the others.
  for (const auto& [name, source] : cfg_.Sources()) {
    n += source == config::kSourceAwsps;
  }
  return Pass(fmt::format("read under {}: {} option(s) set from it",
                          gotext::Quote(prefix_), n));
}

StepResult Preflight::CheckOptions() {
  if (parse_err_) {
    return Fail(parse_err_.Message(), "correct the options");
  }
  if (o_.api_token.empty()) {
    return Fail("api-token flag required.",
                "give the API token with --api-token, OX_API_TOKEN or "
                "\"api-token\" in the configuration file");
  }
  // Zero counts as not given. The host requests and the lock's name are built from this id, so the
  // checks that use it must not run without one.
  if (o_.host_id == 0) {
    return Fail("host-id flag required.",
                "give the cluster host's id with --host-id, OX_HOST_ID or "
                "\"host-id\" in the configuration file");
  }
  return Pass(fmt::format("host id {}, monitoring API {}", o_.host_id,
                          net::RedactUrlText(o_.api_uri)));
}

StepResult Preflight::CheckApiProxy() {
  auto made =
      net::NewNetwork(o_.proxy_uri, o_.override_os_certs, o_.skip_certs);
  if (!made) {
    return Fail(fmt::format("bad proxy: {}", made.error()), kBadProxyRemedy);
  }
  // Stored before the proxy is probed; the later proxy check reads its choice from here, and the
  // clients take its transport.
  network_ = std::move(*made);
  return ProxyFor(network_.proxy, o_.proxy_uri, o_.api_uri);
}

StepResult Preflight::CheckMonitoringApi() {
  // Being a skip, this lets "cluster host" run, and that check then makes the first request with
  // the token.
  if (!o_.fetch_config) {
    return Skip(
        "--fetch-config=false: the agent fetches no configuration (the "
        "token is checked with the cluster host)");
  }
  auto fetched = client_->agents.GetConfig(o_.host_id, agent::kName);
  if (fetched.err) {
    // The response may be absent, so ApiRemedy gets a null pointer in that case and goes by the
    // error's status.
    return Fail(
        fmt::format("failed to get config from the API: {}", fetched.err),
        ApiRemedy(fetched.response ? &*fetched.response : nullptr,
                  fetched.err));
  }
  size_t n = fetched.value ? fetched.value->size() : 0;
  // Lays the service's settings over the config under the source "api". The options are bound to
  // that config, so the checks after this one may work with changed values.
  if (fetched.value) cfg_.SetMultipleWithSource("api", *fetched.value);
  return Pass(
      fmt::format("token accepted; the agent's configuration "
                  "holds {} setting(s)",
                  n));
}

StepResult Preflight::CheckClusterHost() {
  // Insists on a single record: none or several become an error, which also makes front() valid.
  auto get = [&](uint64_t id) -> Result<api::Host> {
    auto r = client_->hosts.List(
        {{{"host", id}, {"nest", ""}, {"noCache", "true"}}});
    if (r.err) return Unexpected(r.err);
    if (r.value.size() != 1) {
      return Unexpected(
          Errorf("the service lists {} host(s) for id {}", r.value.size(), id));
    }
    return r.value.front();
  };
  auto c = get(o_.host_id);
  // A 401 or 403 points at the token, which matters when the configuration was not fetched and the
  // token has not been tried yet. Any other failure is put down to the id.
  if (!c) {
    return Fail(fmt::format("Failed to fetch the cluster host {}: {}",
                            o_.host_id, c.error()),
                c.error().Status() == 401 || c.error().Status() == 403
                    ? ApiRemedy(nullptr, c.error())
                    : "check --host-id: it must be the id of the cluster "
                      "host in the monitoring service");
  }
  cluster_host_ = *c;
  // The parent goes through the same lookup, so a parent id that the service does not list fails
  // the check even though the cluster host itself was found.
  auto p = get(c->parent);
  if (!p) {
    return Fail(fmt::format("Failed to fetch the parent host {}: {}", c->parent,
                            p.error()),
                "the cluster host's parent must exist in the monitoring "
                "service: correct the cluster host");
  }
  return Pass(fmt::format("{}, parent {}", HostText(*c), HostText(*p)));
}

StepResult Preflight::CheckClusterArn() {
  auto creds =
      client_->hosts.GetCredentials(o_.host_id, cluster::kCredentialType);
  const std::string where = fmt::format(
      "store the cluster's ARN as \"arn\" in the \"docdb\" credentials of "
      "host {}",
      o_.host_id);
  // A failed request and an answer without credentials get the same remedy; the message tells them
  // apart.
  if (creds.err || !creds.value) {
    return Fail(
        fmt::format(
            "Failed to fetch credentials for DocumentDB cluster host {}: {}",
            o_.host_id, creds.err ? creds.err.Message() : "none are stored"),
        where);
  }
  auto a = creds.value->find("arn");
  if (a == creds.value->end() || a->second.empty()) {
    return Fail("DocumentDB cluster ARN is empty", where);
  }
  auto parsed = cluster::ParseARN(a->second);
  if (!parsed) {
    return Fail(fmt::format("Failed to parse DocumentDB cluster ARN: {}",
                            parsed.error()),
                where +
                    " (arn:<partition>:rds:<region>:<account>:cluster:"
                    "<name>)");
  }
  // An empty region is stopped here because the endpoint, the credential chain and the cloud
  // client are all chosen by it.
  if (parsed->partition.empty() || parsed->region.empty()) {
    return Fail("the ARN names no partition or no region", where);
  }
  arn_ = *parsed;
  return Pass(fmt::format(
      "partition {}, region {}, account {}, {}", EscapeControls(arn_.partition),
      EscapeControls(arn_.region), EscapeControls(arn_.account_id),
      EscapeControls(arn_.resource)));
}

StepResult Preflight::CheckCloudProxy() {
  // Resolved from the ARN's region, with AWS_ENDPOINT_URL_DOCDB also having a say, so that the
  // proxy is judged for the address the cloud client will use.
  auto ep = cloud::ResolveEndpoint(cloud::kDocdbService, arn_.region);
  if (!ep) {
    return Fail(fmt::format("Failed to create AWS session: {}", ep.error()),
                "correct the region of the ARN or AWS_ENDPOINT_URL_DOCDB");
  }
  return ProxyFor(network_.proxy, o_.proxy_uri, ep->url.String());
}

StepResult Preflight::CheckCloudCredentials() {
  cloud::ChainOptions chain_opts;
  chain_opts.region = arn_.region;
  // Sources that have to ask over the network then go through the same proxy and certificate
  // settings as the other requests.
  chain_opts.transport = network_.transport;
  auto chain = cloud::NewCredentialChain(std::move(chain_opts));
  // Shows that some source yields credentials, not that the cloud accepts them; that is first seen
  // in DescribeDBClusters. Only the source's name goes into the report.
  auto creds = chain->Retrieve();
  if (!creds) {
    return Fail(fmt::format("no cloud credentials: {}", creds.error()),
                "give the agent cloud credentials: AWS_ACCESS_KEY_ID and "
                "AWS_SECRET_ACCESS_KEY, a profile (AWS_PROFILE), web identity "
                "(AWS_WEB_IDENTITY_TOKEN_FILE and AWS_ROLE_ARN), container "
                "credentials or an instance role");
  }
  return Pass(fmt::format("found in: {}", SourceText(creds->source)));
}

StepResult Preflight::CheckDescribeClusters() {
  auto made = cloud::NewDocdbClient(arn_.region,
                                    {.transport = network_.transport.get()});
  if (!made) {
    return Fail(fmt::format("Failed to create AWS session: {}", made.error()),
                "correct the region of the ARN or AWS_ENDPOINT_URL_DOCDB");
  }
  // Kept even if the request below fails, but the checks that use it are skipped then.
  docdb_ = *made;
  cloud::DescribeDBClustersInput in;
  in.db_cluster_identifier = arn_text_;
  auto out = docdb_->DescribeDBClusters(in);
  if (!out) {
    return Fail(
        fmt::format("Failed to describe DocumentDB cluster: {}", out.error()),
        CloudRemedy(out.error(), "rds:DescribeDBClusters", arn_text_));
  }
  // An absent list counts as 0 records and gets the same error as an empty one, so front() below
  // is reached with exactly one record.
  const size_t n = out->db_clusters ? out->db_clusters->size() : 0;
  if (n != 1) {
    return Fail(fmt::format("Describing DocumentDB cluster with ARN {} "
                            "produced {} records, expected 1",
                            EscapeControls(arn_text_), n),
                "correct the \"arn\" credential: it must name exactly one "
                "cluster");
  }
  const cloud::DBCluster& c = out->db_clusters->front();
  cluster_id_ = c.db_cluster_identifier.value_or("");
  // The instance check filters by this identifier, so a record without one cannot be carried
  // further.
  if (cluster_id_.empty()) {
    return Fail("the cluster record has no DBClusterIdentifier",
                "the cloud's answer is malformed; try again later");
  }
  return Pass(fmt::format(
      "cluster {}, status {}", gotext::Quote(EscapeControls(cluster_id_)),
      gotext::Quote(EscapeControls(c.status.value_or("")))));
}

StepResult Preflight::CheckDescribeInstances() {
  cloud::DescribeDBInstancesInput in;
  in.filters = std::vector<cloud::Filter>{
      {.name = "db-cluster-id", .values = {cluster_id_}}};
  auto out = docdb_->DescribeDBInstances(in);
  if (!out) {
    return Fail(fmt::format("Failed to describe DocumentDB cluster "
                            "instances: {}",
                            out.error()),
                CloudRemedy(out.error(), "rds:DescribeDBInstances",
                            "the cluster's instances"));
  }
  // An empty list passes as 0 instances; only an answer without any list fails.
  if (!out->db_instances) {
    return Fail("the answer holds no DBInstances list",
                "the cloud's answer is malformed; try again later");
  }
  return Pass(fmt::format("{} instance(s), every page read",
                          out->db_instances->size()));
}

StepResult Preflight::CheckListTags() {
  if (!o_.enable_cloud_tags) {
    return Skip("cloud tags are off (--enable-cloud-tags=false)");
  }
  auto out = docdb_->ListTagsForResource({.resource_name = arn_text_});
  if (!out) {
    return Fail(
        fmt::format("Failed to list DocumentDB cluster tags: {}", out.error()),
        CloudRemedy(out.error(), "rds:ListTagsForResource", arn_text_));
  }
  // Here an absent list is taken as 0 tags, unlike the instance list, whose absence is a failure.
  return Pass(
      fmt::format("{} tag(s)", out->tag_list ? out->tag_list->size() : 0));
}

StepResult Preflight::CheckAggregator() {
  // The run directory is filled in before the choice, since the selector needs addresses it can
  // try.
  std::vector<std::string> uris =
      runtime::ReplacePathPartSlice(o_.aggr_uri, "{RUNDIR}", o_.run_dir);
  auto chosen = metrics::SelectAggregatorURI(uris, Clock::Real());
  if (!chosen) {
    return Fail("No valid aggregator URIs",
                "start the aggregator or correct --aggr-uri");
  }
  return Pass(
      fmt::format("the agent would send to {}", EscapeControls(*chosen)));
}

StepResult Preflight::CheckLock() {
  if (runtime::IsSupervisorChild()) {
    return Skip(
        "started by the agents' supervisor (__OX_SUPERVISOR): the "
        "agent takes no lock");
  }
  // The lock is per cluster host: for host id 7 the name ends in "_7", so agents for different
  // hosts can share one lock directory.
  const std::string name = fmt::format("{}_{}", agent::kName, o_.host_id);
  return LockState(o_.lock_dir, runtime::JoinPath({o_.lock_dir, name}),
                   o_.host_id);
}

StepResult Preflight::CheckLogDirectory() {
  if (o_.log_type != "file") {
    return Skip(
        fmt::format("--log-type={}: no log file", EscapeControls(o_.log_type)));
  }
  const std::string path = agent::LogFilePath(o_.log_dir, o_.host_id);
  // A log file that does not exist yet is fine, as the first test settles it; one that exists must
  // be writable.
  const bool file_ok =
      ::access(path.c_str(), F_OK) != 0 || ::access(path.c_str(), W_OK) == 0;
  // A missing log directory fails, because creation is not allowed for here, whereas a missing
  // lock directory is accepted when a parent is writable.
  if (!DirWritable(o_.log_dir, false) || !file_ok) {
    return Fail(fmt::format("{} cannot be written by {}",
                            EscapeControls(o_.log_dir), UserName()),
                "create the directory and let the agent's user write it, "
                "or set --log-dir");
  }
  return Pass(
      fmt::format("{} can be written by {}", EscapeControls(path), UserName()));
}

}  // namespace

// The object lives just for this call. The caller's cfg can come back changed, with the settings
// fetched from the service laid over it.
Report RunPreflight(config::Config& cfg, agent::Options& o,
                    const Error& parse_err) {
  return Preflight(cfg, o, parse_err).Run();
}

}  // namespace ox::check
