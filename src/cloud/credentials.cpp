/*
 * Finds cloud credentials by trying a fixed order of sources, and caches the answer until it nears
 * its expiry. The provider's Retrieve holds a lock, returns the cached answer while it is fresh,
 * and otherwise builds a Resolver for a single pass over environment, profile files and network
 * services. Sources report through Step, so an error stops the pass while an empty optional hands
 * over to the next source. Helper functions turn an expiration into the two deadlines that
 * Retrieve compares with the clock. Region lookup shares the option defaults and file paths but
 * caches nothing.
 */
#include "cloud/credentials.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "cloud/container_credentials.h"
#include "cloud/credential_process.h"
#include "cloud/imds.h"
#include "cloud/ini.h"
#include "cloud/random.h"
#include "cloud/sts.h"
#include "core/clock.h"
#include "core/errno_text.h"
#include "core/file.h"
#include "core/gotext.h"
#include "core/mutex.h"
#include "core/strings.h"
#include "log/logger.h"
#include "net/transport.h"

namespace ox::cloud {
namespace {

using namespace std::chrono_literals;
using SysTime = std::chrono::system_clock::time_point;
using gotext::Quote;

// Temporary credentials are refreshed this long before they expire ...
constexpr auto kRefreshWindow = 5min;
// ... and, while refreshing fails, handed out until this long before.
constexpr auto kStaleWindow = 1min;
// Instance metadata credentials are refreshed a random 2 to 10 minutes
// earlier still, so that a fleet started together does not ask together.
constexpr int kImdsJitterMinSeconds = 120;
constexpr int kImdsJitterMaxSeconds = 600;

// What one pass over the chain found, with when to look again.
struct Found {
  Credentials creds;
  // From then on the next Retrieve resolves again; absent: never.
  std::optional<SysTime> refresh_at;
  // While a refresh fails, `creds` are still handed out until then.
  std::optional<SysTime> usable_until;
};

// A source's answer: an error ends the search, an empty optional means the
// source is not configured (or, for instance metadata, not reachable).
using Step = Result<std::optional<Found>>;

// Tests presence, not content: a key stored with an empty value counts. That is how
// AssumeRoleProfile comes to report an empty role_arn instead of overlooking it.
bool Has(const IniSection& s, const char* key) { return s.count(key) > 0; }

// Either key is enough, so half a pair still counts as static keys. AssumeRoleProfile then sends
// such a source profile to ProfileChain, where StaticKeys reports an access key ID that has no
// secret.
bool HasStaticKeys(const IniSection& p) {
  return Has(p, "aws_access_key_id") || Has(p, "aws_secret_access_key");
}

// A profile that assumes a role with source credentials (a role_arn next
// to web_identity_token_file belongs to web identity instead).
bool HasAssumeRole(const IniSection& p) {
  return Has(p, "role_arn") && !Has(p, "web_identity_token_file");
}

// With both deadlines absent, Retrieve keeps returning the cached answer and does not resolve
// again.
Found Static(Credentials c) { return Found{std::move(c), {}, {}}; }

// Credentials expiring at 12:00 are due for refresh from 11:55 and, if that fails, are handed out
// until 11:59. Without an expiration they are treated as long-term keys.
Found Temporary(Credentials c) {
  if (!c.expiration) return Static(std::move(c));
  // Copied first, because the deadlines are computed after `c` has been moved from in the same
  // initializer.
  const SysTime e = *c.expiration;
  return Found{std::move(c), e - kRefreshWindow, e - kStaleWindow};
}

// A whole number of seconds from kImdsJitterMinSeconds to
// kImdsJitterMaxSeconds, each as likely.
int RandomJitterSeconds(Random& random) {
  // The + 1 makes both ends reachable: 600 - 120 + 1 = 481 possible values.
  constexpr int kSpan = kImdsJitterMaxSeconds - kImdsJitterMinSeconds + 1;
  // Truncation gives equal shares: a draw of 0.5 becomes 240, hence 360 seconds. The clamp below
  // keeps a draw of exactly 1.0, which would give 481, within the range.
  const int pick = static_cast<int>(random.Uniform() * kSpan);
  return kImdsJitterMinSeconds + std::clamp(pick, 0, kSpan - 1);
}

// Instance metadata credentials. When the service hands out credentials
// that are about to expire (it has not rotated them yet, or is in trouble),
// the SDKs keep using them for a few minutes rather than asking on every
// call; so do we.
Found InstanceMetadataTiming(Credentials c, SysTime now, Random& random) {
  // The caller must pass credentials that carry an expiration.
  const SysTime e = *c.expiration;
  const auto jitter = std::chrono::seconds(RandomJitterSeconds(random));
  const auto offset = kRefreshWindow + jitter;
  // With a jitter of 4 minutes the offset is 9. For an expiry at 12:00, a call at 11:40 plans the
  // refresh for 11:51, while a call at 11:55 is already inside the window and takes the branch
  // below.
  if (now >= e - offset) {
    log::Printf(
        "Instance metadata credentials expire at {}; refreshing them again "
        "within {}",
        gotext::FormatRFC3339(e), gotext::FormatDuration(jitter));
    // These deadlines count from now, not from the expiry: at 11:55 with a jitter of 4 minutes,
    // the next refresh is at 11:59 and the fallback lasts until 12:04, past the stated expiry.
    // Counting from the expiry would put refresh_at in the past and make each Retrieve ask the
    // service.
    return Found{std::move(c), now + jitter, now + offset};
  }
  return Found{std::move(c), e - offset, e - kStaleWindow};
}

// --- the chain ---------------------------------------------------------------

std::string HomeDir(const ChainOptions& o) {
  if (!o.home.empty()) return o.home;
  if (std::string h = o.getenv("HOME"); !h.empty()) return h;
  // getpwuid_r stores the strings of the entry in this buffer, so pw_dir must be copied into the
  // returned string before the buffer goes away.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // A user without an entry also yields 0, with `found` left null, so the return code alone is not
  // enough.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 &&
      found != nullptr && found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return "";
}

std::string ExpandHome(const std::string& path, const ChainOptions& o) {
  // With home /home/ox, "~/.aws/config" becomes "/home/ox/.aws/config". The form "~name/x" is left
  // as it is, and an empty home turns the path into "/.aws/config".
  if (path == "~" || path.starts_with("~/")) return HomeDir(o) + path.substr(1);
  return path;
}

std::string ConfigPath(const ChainOptions& o) {
  std::string p = o.getenv("AWS_CONFIG_FILE");
  return ExpandHome(p.empty() ? "~/.aws/config" : p, o);
}

std::string CredentialsPath(const ChainOptions& o) {
  std::string p = o.getenv("AWS_SHARED_CREDENTIALS_FILE");
  return ExpandHome(p.empty() ? "~/.aws/credentials" : p, o);
}

// The profile the environment names: AWS_DEFAULT_PROFILE first, then
// AWS_PROFILE, as the reference SDK reads them; "" when neither is set.
std::string EnvProfile(const ChainOptions& o) {
  std::string p = o.getenv("AWS_DEFAULT_PROFILE");
  return p.empty() ? o.getenv("AWS_PROFILE") : p;
}

std::string ProfileName(const ChainOptions& o) {
  if (!o.profile.empty()) return o.profile;
  std::string p = EnvProfile(o);
  return p.empty() ? "default" : p;
}

// Replaces the null members with working defaults, so that the rest of the code can call them
// without checks. The order matters: sts_transport falls back on transport, and the default sts
// captures sts_transport, keeping it alive through its shared pointer.
ChainOptions Normalize(ChainOptions o) {
  if (!o.getenv) {
    o.getenv = [](const char* name) {
      const char* v = std::getenv(name);
      return v ? std::string(v) : std::string();
    };
  }
  if (!o.transport) {
    o.transport = std::make_shared<net::Transport>(net::Transport::Options{});
  }
  if (!o.sts_transport) o.sts_transport = o.transport;
  if (!o.sts) {
    o.sts = [t = o.sts_transport](const std::string& region) {
      return NewStsClient(region, t);
    };
  }
  if (!o.clock) o.clock = &Clock::Real();
  if (!o.random) o.random = &Random::Real();
  return o;
}

// One pass over the chain. Not thread-safe; the provider serialises.
class Resolver {
 public:
  // The time is read once, so session names and metadata deadlines of one pass agree. The options
  // are kept by reference and must outlive the resolver.
  explicit Resolver(const ChainOptions& o) : o_(o), now_(o.clock->Now()) {}

  Result<Found> Resolve() {
    const bool use_env = o_.profile.empty();
    if (use_env) {
      auto env = Environment();
      if (!env) return Unexpected(env.error());
      // The first * opens the Result, the second the optional inside it; the same pattern recurs
      // for the other sources below.
      if (*env) return std::move(**env);
    }

    profile_ = ProfileName(o_);
    auto files = LoadSharedProfiles(ConfigPath(o_), CredentialsPath(o_));
    if (!files) return Unexpected(files.error());
    files_ = std::move(*files);
    const auto profile = files_.Merged(profile_);
    // A missing profile is an error only if the options or the environment named it. The implied
    // "default" may be absent, and the search then goes on with web identity from the environment,
    // container and metadata.
    if (!profile && (!use_env || !EnvProfile(o_).empty())) {
      return Unexpected(Errorf("profile {} not found in {} or {}",
                               Quote(profile_), files_.config_path,
                               files_.credentials_path));
    }
    // From here the role alone decides: a failure is returned as it is, and neither container nor
    // instance metadata is tried in its place.
    if (profile && HasAssumeRole(*profile)) {
      std::vector<std::string> visited{profile_};
      return AssumeRoleProfile(profile_, visited);
    }
    auto from_profile = ProfileChain(profile_, use_env);
    if (!from_profile) return Unexpected(from_profile.error());
    if (*from_profile) return std::move(**from_profile);

    auto container = Container();
    if (!container) return Unexpected(container.error());
    if (*container) return std::move(**container);

    std::string imds_why;
    auto imds = InstanceMetadata(&imds_why);
    if (!imds) return Unexpected(imds.error());
    if (*imds) return std::move(**imds);

    // The kind kNotFound marks a search that ran through its sources without an answer; Retrieve
    // passes such an error on without adding its own prefix.
    return Unexpected(Error(
        fmt::format("no cloud credentials found: tried environment, web "
                    "identity, shared files (profile {}), container, instance "
                    "metadata ({})",
                    Quote(profile_), imds_why),
        ErrorKind::kNotFound));
  }

 private:
  std::string Getenv(const char* name) const { return o_.getenv(name); }

  // The region STS is asked in: the client's, else what DefaultRegion
  // finds without asking instance metadata; empty for the global endpoint.
  std::string StsRegion() const {
    if (!o_.region.empty()) return o_.region;
    for (const char* v : {"AWS_REGION", "AWS_DEFAULT_REGION"}) {
      if (std::string r = Getenv(v); !r.empty()) return r;
    }
    // This is the region of the active profile, even while a role of one of its source profiles is
    // being assumed. profile_ and files_ must therefore be set before Sts is first called.
    if (auto p = files_.Merged(profile_)) return IniValue(*p, "region");
    return "";
  }

  Result<std::shared_ptr<StsClient>> Sts() {
    // Created on first use and kept for the pass, so a chain of roles goes through one client and
    // one region.
    if (!sts_) sts_ = o_.sts(StsRegion());
    if (!sts_) return Unexpected(Error("no STS client"));
    return sts_;
  }

  std::string SessionName() const {
    // A pass at 1700000000 seconds since the epoch gives "ox-session-1700000000"; roles assumed in
    // the same pass share the name.
    return fmt::format("ox-session-{}",
                       std::chrono::duration_cast<std::chrono::seconds>(
                           now_.time_since_epoch())
                           .count());
  }

  Step Environment() {
    const std::string key = Getenv("AWS_ACCESS_KEY_ID");
    // Only the key ID decides whether this source is configured: a secret without it is passed
    // over silently, while the reverse is an error.
    if (key.empty()) return std::nullopt;
    const std::string secret = Getenv("AWS_SECRET_ACCESS_KEY");
    if (secret.empty()) {
      return Unexpected(Error(
          "environment: AWS_ACCESS_KEY_ID is set but AWS_SECRET_ACCESS_KEY "
          "is not"));
    }
    Credentials c;
    c.access_key_id = key;
    c.secret_access_key = secret;
    c.session_token = Getenv("AWS_SESSION_TOKEN");
    if (c.session_token.empty()) c.session_token = Getenv("AWS_SECURITY_TOKEN");
    c.source = "environment";
    if (std::string exp = Getenv("AWS_CREDENTIAL_EXPIRATION"); !exp.empty()) {
      auto t = gotext::ParseRFC3339(exp);
      if (!t) {
        return Unexpected(Errorf(
            "environment: AWS_CREDENTIAL_EXPIRATION {} is not an RFC 3339 time",
            Quote(exp)));
      }
      c.expiration = *t;
    }
    // Without AWS_CREDENTIAL_EXPIRATION this amounts to Static, so a session token from the
    // environment is then cached with no deadline.
    return Temporary(std::move(c));
  }

  // Web identity, then static keys and credential_process of one profile:
  // what the SDKs try for the active profile after assume-role, and for a
  // source profile (without the environment).
  Step ProfileChain(const std::string& name, bool use_env) {
    auto web = WebIdentity(name, use_env);
    // Returns on an error as well as on an answer; only a successful but empty step lets the next
    // source have its turn.
    if (!web || *web) return web;
    if (Error err = RefuseSso(name)) return Unexpected(err);
    auto shared =
        StaticKeys(files_.credentials, name, "shared-credentials-file",
                   files_.credentials_path);
    if (!shared || *shared) return shared;
    auto process = Process(name);
    if (!process || *process) return process;
    // Comes last, so a profile that has both a credential_process and keys in the config file uses
    // the process.
    return StaticKeys(files_.config, name, "config-file", files_.config_path);
  }

  // The SDKs sign in through SSO here (after web identity, before the
  // files' keys). The agent cannot, and using the next source instead
  // would run it under an identity the operator did not choose.
  Error RefuseSso(const std::string& name) const {
    const auto p = files_.Merged(name);
    // An empty Error means no objection. The caller tests it as a boolean.
    if (!p) return Error();
    std::string keys;
    for (const char* key :
         {"sso_account_id", "sso_role_name", "sso_session", "sso_start_url"}) {
      // Collects the settings found, as in "sso_account_id, sso_role_name", so that the message
      // names what to remove.
      if (Has(*p, key)) keys += (keys.empty() ? "" : ", ") + std::string(key);
    }
    if (keys.empty()) return Error();
    return Errorf(
        "profile {} uses SSO ({}), which this agent cannot sign in with: give "
        "it static keys, a role to assume, web identity or a "
        "credential_process",
        Quote(name), keys);
  }

  // Searches one file instead of the merged profile, so that `source` and `path` name where the
  // keys really came from, and so that ProfileChain can place credential_process between the two
  // files.
  Step StaticKeys(const IniSections& file, const std::string& name,
                  const char* source, const std::string& path) {
    const auto it = file.find(name);
    // A section with only a secret counts as not configured here; one with only an access key ID
    // reaches the error below.
    if (it == file.end() || !Has(it->second, "aws_access_key_id")) {
      return std::nullopt;
    }
    Credentials c;
    c.access_key_id = IniValue(it->second, "aws_access_key_id");
    c.secret_access_key = IniValue(it->second, "aws_secret_access_key");
    if (c.access_key_id.empty() || c.secret_access_key.empty()) {
      return Unexpected(Errorf(
          "profile {} in {}: aws_access_key_id and aws_secret_access_key "
          "must both be set",
          Quote(name), path));
    }
    c.session_token = IniValue(it->second, "aws_session_token");
    if (c.session_token.empty()) {
      c.session_token = IniValue(it->second, "aws_security_token");
    }
    c.source = source;
    return Static(std::move(c));
  }

  Step Process(const std::string& name) {
    const auto p = files_.Merged(name);
    if (!p) return std::nullopt;
    const std::string command = IniValue(*p, "credential_process");
    if (command.empty()) return std::nullopt;
    auto creds = ProcessCredentials(command, name, o_.process_timeout);
    if (!creds) return Unexpected(creds.error());
    // An answer without an expiration is kept without a deadline, so the program is not run again
    // by this provider.
    return Temporary(std::move(*creds));
  }

  Step WebIdentity(const std::string& name, bool use_env) {
    // May be absent: the environment variables alone are enough for web identity, with no profile
    // at all.
    const auto p = files_.Merged(name);
    // Each setting is looked up on its own, environment before profile, so a token file from the
    // environment can be combined with a role_arn from the profile. With use_env false only the
    // profile counts.
    auto setting = [&](const char* env, const char* key) {
      if (use_env) {
        if (std::string v = Getenv(env); !v.empty()) return v;
      }
      return p ? IniValue(*p, key) : std::string();
    };
    const std::string token_file =
        setting("AWS_WEB_IDENTITY_TOKEN_FILE", "web_identity_token_file");
    // The token file alone switches this source on; a role ARN without one leaves the step empty.
    if (token_file.empty()) return std::nullopt;
    AssumeRoleWithWebIdentityInput in;
    in.role_arn = setting("AWS_ROLE_ARN", "role_arn");
    if (in.role_arn.empty()) {
      return Unexpected(
          Error("web identity: a token file is set but no role ARN "
                "(AWS_ROLE_ARN or role_arn)"));
    }
    in.role_session_name =
        setting("AWS_ROLE_SESSION_NAME", "role_session_name");
    if (in.role_session_name.empty()) in.role_session_name = SessionName();
    // Read on every refresh: the platform rotates the token file.
    auto token = ReadFileText(ExpandHome(token_file, o_), kMaxTokenFileBytes);
    if (!token) return Unexpected(token.error().Wrap("web identity"));
    in.web_identity_token = std::move(*token);
    auto sts = Sts();
    if (!sts) return Unexpected(sts.error().Wrap("web identity"));
    auto creds = (*sts)->AssumeRoleWithWebIdentity(in);
    if (!creds) {
      return Unexpected(creds.error().Wrap(
          fmt::format("web identity: assume role {}", Quote(in.role_arn))));
    }
    creds->source = "assume-role-with-web-identity";
    return Temporary(std::move(*creds));
  }

  // `name` has role_arn; `visited` holds the profiles of this chain so far.
  Result<Found> AssumeRoleProfile(const std::string& name,
                                  std::vector<std::string>& visited) {
    // Both callers have already looked the profile up, so Merged has a value here.
    const IniSection p = *files_.Merged(name);
    const std::string what = fmt::format("profile {}", Quote(name));
    AssumeRoleInput in;
    in.role_arn = IniValue(p, "role_arn");
    if (in.role_arn.empty()) {
      return Unexpected(Error(what + ": role_arn is empty"));
    }
    const bool has_source_profile = Has(p, "source_profile");
    const bool has_credential_source = Has(p, "credential_source");
    if (has_source_profile && has_credential_source) {
      return Unexpected(
          Error(what + " has both source_profile and credential_source"));
    }
    if (!has_source_profile && !has_credential_source) {
      return Unexpected(
          Error(what + ": role_arn needs source_profile or credential_source"));
    }

    std::optional<Found> source;
    if (has_credential_source) {
      auto s = CredentialSource(IniValue(p, "credential_source"), name);
      if (!s) return Unexpected(s.error());
      source = std::move(*s);
    } else {
      const std::string source_name = IniValue(p, "source_profile");
      const auto sp = files_.Merged(source_name);
      if (!sp) {
        return Unexpected(Errorf("{}: source_profile {} does not exist", what,
                                 Quote(source_name)));
      }
      // A profile may name itself to pair its own static keys with a role;
      // any other repeat is a loop.
      if (std::find(visited.begin(), visited.end(), source_name) !=
              visited.end() &&
          (source_name != name || !HasStaticKeys(*sp))) {
        // If a names b and b names a, `visited` holds a and b when a turns up again, and the text
        // ends in "a -> b -> a".
        std::string chain;
        for (const auto& v : visited) chain += v + " -> ";
        return Unexpected(
            Errorf("{}: source_profile loop: {}{}", what, chain, source_name));
      }
      visited.push_back(source_name);
      // Keys win over a role in a source profile. This also ends the recursion for a profile that
      // names itself: its own keys are read and its role is not followed a second time.
      if (HasStaticKeys(*sp) || !HasAssumeRole(*sp)) {
        // The environment stays out, or its web identity variables would replace the source that
        // the profile names.
        auto s = ProfileChain(source_name, /*use_env=*/false);
        if (!s) return Unexpected(s.error());
        if (!*s) {
          return Unexpected(Errorf("{}: source profile {} has no credentials",
                                   what, Quote(source_name)));
        }
        source = std::move(**s);
      } else {
        auto s = AssumeRoleProfile(source_name, visited);
        if (!s) return Unexpected(s.error());
        source = std::move(*s);
      }
    }

    in.role_session_name = IniValue(p, "role_session_name");
    if (in.role_session_name.empty()) in.role_session_name = SessionName();
    if (Has(p, "external_id")) in.external_id = IniValue(p, "external_id");
    if (std::string d = IniValue(p, "duration_seconds"); !d.empty()) {
      const auto n = gotext::ParseInt(d);
      // Up to 43200 seconds pass: "3600" is used, while "0", "43201" or "1h" only cause a warning
      // and leave the field at its default.
      if (n.Ok() && n.value > 0 && n.value <= 12 * 3600) {
        in.duration_seconds = static_cast<int>(n.value);
      } else {
        log::Warnf(
            "Ignoring duration_seconds {} of profile {}: not a number "
            "of seconds",
            Quote(d), Quote(name));
      }
    }
    auto sts = Sts();
    if (!sts) return Unexpected(sts.error().Wrap(what));
    // The source credentials only sign this request. Their own deadlines are dropped, and the
    // result is timed by the role's expiration alone, so a refresh walks the whole chain of
    // profiles again.
    auto creds = (*sts)->AssumeRole(in, source->creds);
    if (!creds) {
      return Unexpected(creds.error().Wrap(
          fmt::format("{}: assume role {}", what, Quote(in.role_arn))));
    }
    creds->source = "assume-role";
    return Temporary(std::move(*creds));
  }

  Result<Found> CredentialSource(const std::string& source,
                                 const std::string& profile) {
    const std::string what = fmt::format("profile {}: credential_source {}",
                                         Quote(profile), Quote(source));
    // Matching ignores case, while `what` keeps the operator's spelling for the messages.
    const std::string s = AsciiStrToLower(source);
    Step step = std::nullopt;
    std::string why;
    if (s == "environment") {
      // Reads the key variables even if an explicit profile has switched off the environment step
      // in Resolve, since here the profile itself asks for them.
      step = Environment();
    } else if (s == "ec2instancemetadata") {
      step = InstanceMetadata(&why);
    } else if (s == "ecscontainer") {
      step = Container();
    } else {
      return Unexpected(
          Error(what + " is not one of Environment, Ec2InstanceMetadata, "
                       "EcsContainer"));
    }
    if (!step) return Unexpected(step.error().Wrap(what));
    // In the main chain an empty step means "try the next source"; here the profile named this one
    // source, so it is an error. Only instance metadata fills in `why`.
    if (!*step) {
      return Unexpected(Error(what + " gave no credentials" +
                              (why.empty() ? "" : " (" + why + ")")));
    }
    return std::move(**step);
  }

  Step Container() {
    auto creds = FetchContainerCredentials(o_.getenv, o_.container_endpoint,
                                           *o_.transport, *o_.clock);
    if (!creds) return Unexpected(creds.error());
    // Not configured is an empty step, whereas a failed fetch above is an error that ends the
    // search.
    if (!*creds) return std::nullopt;
    return Temporary(std::move(**creds));
  }

  // Not reachable, no role or disabled: not found, with the reason in `why`.
  Step InstanceMetadata(std::string* why) {
    ImdsConfig config = ImdsConfigFromEnv(o_.getenv);
    if (config.disabled) {
      *why = "disabled";
      return std::nullopt;
    }
    ImdsClient client(std::move(config), o_.transport);
    auto creds = client.RoleCredentials();
    if (!creds) {
      *why = creds.error().Message();
      log::Debugf("No credentials from instance metadata: {}", creds.error());
      // The failure becomes an empty step and is kept as text in `why`, so this method does not
      // return an error and an unreachable service cannot hide the "not found" summary.
      return std::nullopt;
    }
    return InstanceMetadataTiming(std::move(*creds), now_, *o_.random);
  }

  // Refers to the provider's opts_, which outlives the temporary Resolver made in Retrieve.
  const ChainOptions& o_;
  const SysTime now_;
  std::string profile_;
  SharedProfiles files_;
  std::shared_ptr<StsClient> sts_;
};

class ChainProvider final : public CredentialsProvider {
 public:
  explicit ChainProvider(ChainOptions opts)
      : opts_(Normalize(std::move(opts))) {}

  Result<Credentials> Retrieve() override EXCLUDES(mu_) {
    // One caller resolves at a time; the others wait for its answer rather
    // than asking the same services again.
    MutexLock lock(mu_);
    // Read after the lock is taken: a caller that waited through another's refresh compares the
    // current time with the new deadlines and returns the fresh answer.
    const SysTime now = opts_.clock->Now();
    if (cached_ && (!cached_->refresh_at || now < *cached_->refresh_at)) {
      return cached_->creds;
    }
    // A new Resolver for each pass, so files and token are read again and nothing is left over
    // from a failed attempt.
    auto found = Resolver(opts_).Resolve();
    if (found) {
      // Logs the first answer and later changes of source, not routine refreshes. It has to run
      // before cached_ is overwritten.
      if (!cached_ || cached_->creds.source != found->creds.source) {
        log::Debugf("Using cloud credentials from {}", found->creds.source);
      }
      cached_ = std::move(*found);
      return cached_->creds;
    }
    Error err = found.error().Kind() == ErrorKind::kNotFound
                    ? found.error()
                    : found.error().Wrap("cloud credentials");
    // For an expiry at 12:00, a failed refresh at 11:57 still returns the old credentials, and one
    // at 11:59 returns the error. refresh_at has passed and is not moved, so each call in between
    // tries to refresh again.
    if (cached_ && cached_->usable_until && now < *cached_->usable_until) {
      log::Warnf(
          "Refreshing cloud credentials from {} failed; using the current "
          "ones until {}: {}",
          cached_->creds.source, gotext::FormatRFC3339(*cached_->usable_until),
          err);
      return cached_->creds;
    }
    return Unexpected(std::move(err));
  }

 private:
  const ChainOptions opts_;
  Mutex mu_;
  std::optional<Found> cached_ GUARDED_BY(mu_);
};

}  // namespace

std::shared_ptr<CredentialsProvider> NewCredentialChain(ChainOptions opts) {
  return std::make_shared<ChainProvider>(std::move(opts));
}

Result<std::string> ResolveRegion(const ChainOptions& options) {
  // Works on a completed copy, so a caller may pass options with null members.
  const ChainOptions o = Normalize(options);
  for (const char* v : {"AWS_REGION", "AWS_DEFAULT_REGION"}) {
    if (std::string r = o.getenv(v); !r.empty()) return r;
  }
  const std::string profile = ProfileName(o);
  auto files = LoadSharedProfiles(ConfigPath(o), CredentialsPath(o));
  if (!files) return Unexpected(files.error().Wrap("cloud region"));
  // Unlike in Resolve, a profile that does not exist is no error here, even if it was named; the
  // search goes on to instance metadata.
  if (auto p = files->Merged(profile)) {
    if (std::string r = IniValue(*p, "region"); !r.empty()) return r;
  }
  // Stands only if metadata is switched off; otherwise the client's error replaces it.
  std::string why = "disabled";
  ImdsConfig config = ImdsConfigFromEnv(o.getenv);
  if (!config.disabled) {
    ImdsClient client(std::move(config), o.transport);
    auto r = client.Region();
    if (r) return r;
    why = r.error().Message();
  }
  return Unexpected(Error(
      fmt::format("no cloud region found: tried AWS_REGION, "
                  "AWS_DEFAULT_REGION, region of profile {} in {}, instance "
                  "metadata ({})",
                  Quote(profile), files->config_path, why),
      ErrorKind::kNotFound));
}

Result<std::string> DefaultRegion() { return ResolveRegion({}); }

}  // namespace ox::cloud
