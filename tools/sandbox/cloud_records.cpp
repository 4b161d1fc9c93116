// The cloud's records as JSON (the control routes and the state dump),
// ISO 8601 times, and the seed of a cluster with its instances.
#include <fmt/format.h>

#include <cctype>

#include "sandbox/cloud_wire.h"

namespace ox::sandbox {
namespace {

// The set keeps the names sorted and unique, so equal sets give the same array whatever order they
// were filled in.
Json OmitToJson(const std::set<std::string>& omit) {
  Json arr = Json::array();
  for (const auto& o : omit) arr.push_back(o);
  return arr;
}

// Reads a JSON record into a struct, the record's own parse errors and
// nlohmann's type errors alike turned into an Error.
template <typename T, typename Fn>
Result<T> FromJson(const Json& j, const char* what, Fn fill) {
  // Checked before fill runs, because the readers call j.value(), which throws on anything but an
  // object. An array or null is answered here with a plain message instead.
  if (!j.is_object()) return Unexpected(Errorf("{}: not a JSON object", what));
  // Starts from the struct's own defaults. The readers pass each field as the fallback of
  // j.value(), so a key left out of the record keeps its default.
  T out;
  try {
    // An Error tests true when it holds a failure. Either way out of a failed fill drops the
    // half-filled struct, so callers get a complete record or none.
    if (Error err = fill(out)) return Unexpected(err.Wrap(what));
  } catch (const nlohmann::json::exception& e) {
    return Unexpected(Errorf("{}: {}", what, e.what()));
  }
  return out;
}

// An absent key is no error and leaves the time as it was. A value that is not a string throws
// from get(), so this must run inside FromJson, which catches it. A string that does not parse
// comes back wrapped with the key, so the message names the field.
Error ReadTime(const Json& j, const char* key, TimePoint& into) {
  if (!j.contains(key)) return Error();
  auto t = ParseIsoTime(j.at(key).get<std::string>());
  if (!t) return t.error().Wrap(key);
  into = *t;
  return Error();
}

// Shared last step of the cluster and instance readers. A missing "Tags" is passed on as null,
// which TagsFromJson reads as no tags, and a missing "Omit" adds nothing. Like ReadTime, it leans
// on FromJson to catch the type errors thrown by get().
Error ReadTagsAndOmit(const Json& j, std::vector<CloudTag>& tags,
                      std::set<std::string>& omit) {
  auto t = TagsFromJson(j.value("Tags", Json()));
  if (!t) return t.error();
  tags = std::move(*t);
  for (const auto& o : j.value("Omit", Json::array())) {
    omit.insert(o.get<std::string>());
  }
  return Error();
}

}  // namespace

Json TagsToJson(const std::vector<CloudTag>& tags) {
  Json arr = Json::array();
  for (const auto& t : tags)
    arr.push_back(Json{{"Key", t.key}, {"Value", t.value}});
  return arr;
}

// Null gives an empty list, while any other value that is not an array is an error. Order and
// duplicate keys are kept as given. A missing Key or Value becomes an empty string, but one of
// another type throws nlohmann's type_error, which a caller outside FromJson has to expect.
Result<std::vector<CloudTag>> TagsFromJson(const Json& j) {
  std::vector<CloudTag> tags;
  if (j.is_null()) return tags;
  if (!j.is_array()) return Unexpected(Error("\"Tags\" is not a list"));
  for (const Json& t : j) {
    if (!t.is_object()) return Unexpected(Error("a tag is not an object"));
    tags.push_back({t.value("Key", ""), t.value("Value", "")});
  }
  return tags;
}

std::string IsoTime(TimePoint t) {
  using namespace std::chrono;
  // Rounds down rather than toward zero, so times before 1970 work too: 1 ms before the epoch
  // falls on 1969-12-31 with in_day 86399999, giving 23:59:59.999. Anything finer than a
  // millisecond is dropped.
  const auto ms = floor<milliseconds>(t);
  const auto day = floor<days>(ms);
  const year_month_day ymd{day};
  const int64_t in_day = (ms - day).count();
  std::string s = fmt::format(
      "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
      static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
      in_day / 3600000, in_day / 60000 % 60, in_day / 1000 % 60);
  // The fraction appears only when it is not zero, padded to three digits: 5 ms is written as
  // .005, which ParseIsoTime reads back as 5.
  if (in_day % 1000 != 0) s += fmt::format(".{:03}", in_day % 1000);
  return s + "Z";
}

// Works by fixed positions. The shortest valid text, such as 2024-03-04T05:06:07Z, has 20
// characters, so the length test comes first and keeps the indexing below in bounds.
Result<TimePoint> ParseIsoTime(std::string_view text) {
  auto bad = [&] {
    return Unexpected(Errorf("bad ISO 8601 time {:?}", std::string(text)));
  };
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|+00:00)
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != 't') || text[13] != ':' ||
      text[16] != ':') {
    return bad();
  }
  auto num = [&](size_t at, size_t n) { return ParseInt(text.substr(at, n)); };
  auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2),
       mi = num(14, 2), s = num(17, 2);
  // The parse results are tested before any is dereferenced, so the order of these conditions
  // matters. A seconds value of 60 is let through for leap seconds.
  if (!y || !mo || !d || !h || !mi || !s || *mo < 1 || *mo > 12 || *d < 1 ||
      *d > 31 || *h > 23 || *mi > 59 || *s > 60) {
    return bad();
  }
  // Never empty, since the text has at least 20 characters: it holds the optional fraction and the
  // zone.
  std::string_view rest = text.substr(19);
  int ms = 0;
  if (rest.starts_with('.')) {
    size_t n = 1;
    int scale = 100;
    while (n < rest.size() &&
           std::isdigit(static_cast<unsigned char>(rest[n]))) {
      // Each digit weighs a tenth of the one before: .5 gives 500 and .12 gives 120. After three
      // digits scale is 0, so .1234 gives 123; further digits are consumed but add nothing.
      ms += (rest[n] - '0') * scale;
      scale /= 10;
      ++n;
    }
    // A point with no digit after it is refused.
    if (n == 1) return bad();
    rest.remove_prefix(n);
  }
  // Only UTC is accepted. An offset such as +02:00 is an error and is not converted.
  if (rest != "Z" && rest != "z" && rest != "+00:00") return bad();
  return MakeTime(static_cast<int>(*y), static_cast<unsigned>(*mo),
                  static_cast<unsigned>(*d), static_cast<int>(*h),
                  static_cast<int>(*mi), static_cast<int>(*s), ms);
}

// Appends one cluster and its instances to the options and returns the cluster's ARN. With id "db"
// and 3 instances it adds db-1 to db-3, the first being the writer; with 0 it adds a cluster
// alone. The id is not checked against clusters already present.
std::string AddClusterSeed(CloudOptions& options, const std::string& id,
                           int instances, std::vector<CloudTag> tags) {
  DocdbCluster c;
  c.identifier = id;
  c.arn = fmt::format("arn:{}:rds:{}:{}:cluster:{}",
                      PartitionOf(options.region).name, options.region,
                      options.account, id);
  c.multi_az = instances > 1;
  c.tags = std::move(tags);
  // Copied, not moved, because c.arn is still needed for the return value.
  options.clusters.push_back(c);
  for (int n = 1; n <= instances; ++n) {
    DocdbInstance i;
    i.identifier = fmt::format("{}-{}", id, n);
    i.cluster = id;
    i.writer = n == 1;
    // Zones go round a, b, c: instance 1 gets a, 3 gets c and 4 gets a again.
    i.availability_zone = options.region + static_cast<char>('a' + (n - 1) % 3);
    options.instances.push_back(std::move(i));
  }
  return c.arn;
}

// The keys must stay the same as those ClusterFromJson reads: a key renamed on one side only is
// not reported, the field just falls back to its default on reading. Times pass through IsoTime
// and so keep milliseconds at most.
Json ClusterToJson(const DocdbCluster& c) {
  return Json{{"DBClusterIdentifier", c.identifier},
              {"DBClusterArn", c.arn},
              {"Status", c.status},
              {"Engine", c.engine},
              {"EngineVersion", c.engine_version},
              {"Endpoint", c.endpoint},
              {"ReaderEndpoint", c.reader_endpoint},
              {"Port", c.port},
              {"MasterUsername", c.master_username},
              {"DBClusterParameterGroup", c.parameter_group},
              {"DBSubnetGroup", c.subnet_group},
              {"HostedZoneId", c.hosted_zone_id},
              {"DbClusterResourceId", c.resource_id},
              {"BackupRetentionPeriod", c.backup_retention_period},
              {"MultiAZ", c.multi_az},
              {"StorageEncrypted", c.storage_encrypted},
              {"DeletionProtection", c.deletion_protection},
              {"ClusterCreateTime", IsoTime(c.create_time)},
              {"LatestRestorableTime", IsoTime(c.latest_restorable_time)},
              {"Tags", TagsToJson(c.tags)},
              {"Omit", OmitToJson(c.omit)}};
}

Result<DocdbCluster> ClusterFromJson(const Json& j) {
  return FromJson<DocdbCluster>(j, "cluster", [&](DocdbCluster& c) {
    c.identifier = j.value("DBClusterIdentifier", c.identifier);
    // The identifier is the one field a cluster must bring; an explicit empty string fails just
    // like a missing key.
    if (c.identifier.empty()) return Error("no DBClusterIdentifier");
    c.arn = j.value("DBClusterArn", c.arn);
    c.status = j.value("Status", c.status);
    c.engine = j.value("Engine", c.engine);
    c.engine_version = j.value("EngineVersion", c.engine_version);
    c.endpoint = j.value("Endpoint", c.endpoint);
    c.reader_endpoint = j.value("ReaderEndpoint", c.reader_endpoint);
    c.port = j.value("Port", c.port);
    c.master_username = j.value("MasterUsername", c.master_username);
    c.parameter_group = j.value("DBClusterParameterGroup", c.parameter_group);
    c.subnet_group = j.value("DBSubnetGroup", c.subnet_group);
    c.hosted_zone_id = j.value("HostedZoneId", c.hosted_zone_id);
    c.resource_id = j.value("DbClusterResourceId", c.resource_id);
    c.backup_retention_period =
        j.value("BackupRetentionPeriod", c.backup_retention_period);
    c.multi_az = j.value("MultiAZ", c.multi_az);
    c.storage_encrypted = j.value("StorageEncrypted", c.storage_encrypted);
    c.deletion_protection =
        j.value("DeletionProtection", c.deletion_protection);
    OX_RETURN_IF_ERROR(ReadTime(j, "ClusterCreateTime", c.create_time));
    OX_RETURN_IF_ERROR(
        ReadTime(j, "LatestRestorableTime", c.latest_restorable_time));
    // Tags and Omit come last, and their result is the result of the whole fill.
    return ReadTagsAndOmit(j, c.tags, c.omit);
  });
}

// Pairs with InstanceFromJson under the same rule as the cluster's functions: both sides have to
// use the same keys.
Json InstanceToJson(const DocdbInstance& i) {
  return Json{{"DBInstanceIdentifier", i.identifier},
              {"DBClusterIdentifier", i.cluster},
              {"DBInstanceArn", i.arn},
              {"DBInstanceStatus", i.status},
              {"DBInstanceClass", i.instance_class},
              {"Engine", i.engine},
              {"EngineVersion", i.engine_version},
              {"Address", i.address},
              {"Port", i.port},
              {"AvailabilityZone", i.availability_zone},
              {"IsClusterWriter", i.writer},
              {"PromotionTier", i.promotion_tier},
              {"DbiResourceId", i.resource_id},
              {"InstanceCreateTime", IsoTime(i.create_time)},
              {"Tags", TagsToJson(i.tags)},
              {"Omit", OmitToJson(i.omit)}};
}

Result<DocdbInstance> InstanceFromJson(const Json& j) {
  return FromJson<DocdbInstance>(j, "instance", [&](DocdbInstance& i) {
    i.identifier = j.value("DBInstanceIdentifier", i.identifier);
    if (i.identifier.empty()) return Error("no DBInstanceIdentifier");
    // Taken as given. This reader sees a single record, so it does not check that the named
    // cluster exists.
    i.cluster = j.value("DBClusterIdentifier", i.cluster);
    i.arn = j.value("DBInstanceArn", i.arn);
    i.status = j.value("DBInstanceStatus", i.status);
    i.instance_class = j.value("DBInstanceClass", i.instance_class);
    i.engine = j.value("Engine", i.engine);
    i.engine_version = j.value("EngineVersion", i.engine_version);
    i.address = j.value("Address", i.address);
    i.port = j.value("Port", i.port);
    i.availability_zone = j.value("AvailabilityZone", i.availability_zone);
    i.writer = j.value("IsClusterWriter", i.writer);
    i.promotion_tier = j.value("PromotionTier", i.promotion_tier);
    i.resource_id = j.value("DbiResourceId", i.resource_id);
    OX_RETURN_IF_ERROR(ReadTime(j, "InstanceCreateTime", i.create_time));
    return ReadTagsAndOmit(j, i.tags, i.omit);
  });
}

// Unlike the cluster and instance times, this one is a number: seconds since the epoch with
// milliseconds as the fraction, so 1709543210123 ms becomes 1709543210.123.
Json ParameterToJson(const SsmParameter& p) {
  return Json{{"Name", p.name},
              {"Value", p.value},
              {"Type", p.type},
              {"Version", p.version},
              {"LastModifiedDate", UnixMillis(p.last_modified) / 1000.0},
              {"DataType", p.data_type}};
}

Result<SsmParameter> ParameterFromJson(const Json& j) {
  return FromJson<SsmParameter>(j, "parameter", [&](SsmParameter& p) {
    p.name = j.value("Name", p.name);
    if (p.name.empty()) return Error("no Name");
    p.value = j.value("Value", p.value);
    p.type = j.value("Type", p.type);
    // Runs after the default is applied, so a record without Type is judged by the struct's
    // default.
    if (p.type != "String" && p.type != "StringList" &&
        p.type != "SecureString") {
      return Errorf("bad Type {:?}", p.type);
    }
    p.version = j.value("Version", p.version);
    if (j.contains("LastModifiedDate")) {
      // Adding 0.5 before the cast rounds to the nearest millisecond. The product of a fraction
      // like .123 and 1000 may land just below the whole number, and plain truncation would then
      // lose a millisecond.
      p.last_modified =
          TimePoint(std::chrono::milliseconds(static_cast<int64_t>(
              j.at("LastModifiedDate").get<double>() * 1000 + 0.5)));
    }
    p.data_type = j.value("DataType", p.data_type);
    return Error();
  });
}

namespace {

// Both directions use this table, so a new quirk needs a row here. Without one, CloudFaultToJson
// writes it as "error" and CloudFaultFromJson refuses its name.
constexpr std::pair<CloudFault::Quirk, const char*> kQuirks[] = {
    {CloudFault::Quirk::kError, "error"},
    {CloudFault::Quirk::kEndlessPages, "endless-pages"},
    {CloudFault::Quirk::kIgnoreFilters, "ignore-filters"}};

}  // namespace

Json CloudFaultToJson(const CloudFault& f) {
  const char* quirk = "error";
  for (const auto& [q, name] : kQuirks) {
    if (q == f.quirk) quirk = name;
  }
  return Json{{"operation", f.operation}, {"status", f.status},
              {"code", f.code},           {"message", f.message},
              {"times", f.times},         {"quirk", quirk}};
}

Result<CloudFault> CloudFaultFromJson(const Json& j) {
  return FromJson<CloudFault>(j, "cloud fault", [&](CloudFault& f) {
    f.operation = j.value("operation", f.operation);
    f.status = j.value("status", f.status);
    f.code = j.value("code", f.code);
    f.message = j.value("message", f.message);
    f.times = j.value("times", f.times);
    // A fault that names no quirk is a plain error.
    const std::string quirk = j.value("quirk", "error");
    bool known = false;
    for (const auto& [q, name] : kQuirks) {
      if (quirk == name) {
        f.quirk = q;
        known = true;
      }
    }
    if (!known) return Errorf("unknown quirk {}", quirk);
    // Code and status are checked for plain errors only; the other quirks may leave the code
    // empty.
    if (f.quirk != CloudFault::Quirk::kError) return Error();
    if (f.code.empty()) return Error("no code");
    // Both ends are included: 300 and 599 pass, 200 is refused.
    if (f.status < 300 || f.status > 599) {
      return Errorf("status {} is not an error", f.status);
    }
    return Error();
  });
}

// The session token and the input are written out in full, so whoever prints or stores this JSON
// holds them too.
Json CallToJson(const CloudCall& c) {
  return Json{{"seq", c.seq},
              {"service", c.service},
              {"operation", c.operation},
              {"accessKeyId", c.access_key_id},
              {"region", c.region},
              {"sessionToken", c.session_token},
              {"input", c.input},
              {"status", c.status},
              {"errorCode", c.error_code},
              {"requestId", c.request_id}};
}

}  // namespace ox::sandbox
