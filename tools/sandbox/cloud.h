// The cloud side of the sandbox, in memory, on "POST /" of the sandbox's
// base URL (point AWS_ENDPOINT_URL_DOCDB, AWS_ENDPOINT_URL_SSM and
// AWS_ENDPOINT_URL_STS there):
//
//   DocumentDB management API (Query protocol, Version 2014-10-31, XML
//   answers in the namespace "http://rds.amazonaws.com/doc/2014-10-31/"):
//     DescribeDBClusters    DBClusterIdentifier (id or ARN, any case),
//                           Filters db-cluster-id / engine, MaxRecords
//                           (20..100, default 100), Marker
//     DescribeDBInstances   DBInstanceIdentifier, Filters db-cluster-id /
//                           db-instance-id, MaxRecords, Marker
//     ListTagsForResource   ResourceName (a cluster or instance ARN)
//   SSM (JSON 1.1, "X-Amz-Target: AmazonSSM.GetParametersByPath"):
//     GetParametersByPath   Path, Recursive, WithDecryption, MaxResults
//                           (1..10, default 10), NextToken
//   STS (Query protocol, Version 2011-06-15):
//     AssumeRole                  signed; issues temporary credentials that
//                                 the sandbox accepts from then on
//     AssumeRoleWithWebIdentity   unsigned, as the SDKs send it
//
// Which service a request is for: an X-Amz-Target header means SSM; a form
// body whose Action is an STS operation, or whose signature is scoped to
// "sts", means STS; any other form body is DocumentDB (signed as "rds").
//
// Answers are shaped as the cloud shapes them: a Query success is
// <OpResponse xmlns=...><OpResult>...</OpResult><ResponseMetadata>
// <RequestId>, a Query error is <ErrorResponse><Error><Type><Code><Message>
// </Error><RequestId></ErrorResponse>; a JSON error is {"__type", "message"}
// with status 400 (5xx for server faults). Every answer carries
// "x-amzn-RequestId". Timestamps are ISO 8601 in UTC in XML (milliseconds
// only when not zero) and epoch seconds in JSON, written in the exponent
// form the service uses (1.709543210123E9).
//
// Signatures: with `check_signatures`, every signed request is checked
// against the configured credentials by recomputing its Signature V4 (the
// signed headers must be the ones our signer and the SDKs sign:
// content-type, host, x-amz-date and, when present, x-amz-security-token
// and x-amz-target). Refusals: Query 403 MissingAuthenticationToken,
// IncompleteSignature (400), InvalidClientTokenId, ExpiredToken,
// SignatureDoesNotMatch; JSON 400 MissingAuthenticationTokenException,
// IncompleteSignatureException,
// "com.amazon.coral.service#UnrecognizedClientException",
// ExpiredTokenException, InvalidSignatureException. The credential scope
// must name the service's signing name ("rds", "ssm", "sts"), the date of
// X-Amz-Date and the region the sandbox plays (`region`): a client that
// signs for another region, such as one asking the global STS endpoint
// (us-east-1) for a client elsewhere, is refused with
// SignatureDoesNotMatch "Credential should be scoped to a valid region".
//
// Failures on demand: a CloudFault makes an operation answer an error in
// its protocol's shape (Throttling for Query, ThrottlingException for
// JSON, ...). For transport-level misbehaviour the sandbox's generic Fault
// also matches cloud requests by the pseudo-path "/cloud/<service>/<Op>"
// ("/cloud/docdb/DescribeDBInstances", "/cloud/ssm/GetParametersByPath",
// "/cloud/sts/AssumeRole"), so {.path = "/cloud/docdb/", .action = kClose}
// drops every DocumentDB request.
//
// Control routes (JSON, field names as the cloud spells them):
//   POST   /_sandbox/cloud/clusters      a cluster (ClusterToJson) -> {"arn"}
//                                        (replaces one with the same id)
//   PATCH  /_sandbox/cloud/clusters/ID   some fields, e.g. {"Status":
//                                        "modifying"}, merged into the
//                                        cluster (ID or ARN) -> the cluster
//   DELETE /_sandbox/cloud/clusters/ID   (its instances stay)
//   POST   /_sandbox/cloud/instances     an instance -> {"arn"} (replaces
//                                        one with the same id)
//   PATCH  /_sandbox/cloud/instances/ID  some fields, e.g.
//                                        {"DBInstanceStatus": "modifying"}
//                                        or {"IsClusterWriter": true},
//                                        merged -> the instance
//   DELETE /_sandbox/cloud/instances/ID
//   PUT    /_sandbox/cloud/tags          {"ResourceName": arn or id,
//                                        "Tags": [{"Key", "Value"}]},
//                                        replaces
//   POST   /_sandbox/cloud/parameters    a parameter or a list of them
//   DELETE /_sandbox/cloud/parameters?name=NAME
//   POST   /_sandbox/cloud/credentials   {"AccessKeyId", "SecretAccessKey",
//                                        "SessionToken", "Expiration"}
//   POST   /_sandbox/cloud/fault         a CloudFault -> {"id"}
//   DELETE /_sandbox/cloud/faults
//   GET    /_sandbox/cloud/calls         {"calls": [CallToJson...]}
//
// Calls() lists the requests the cloud answered itself (refusals included,
// not those a generic fault took). SSM ParameterFilters are accepted and
// not applied.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cloud/credentials.h"
#include "core/error.h"
#include "core/mutex.h"
#include "sandbox/module.h"

namespace ox::sandbox {

using TimePoint = std::chrono::system_clock::time_point;

struct CloudTag {
  std::string key{};
  std::string value{};
  friend bool operator==(const CloudTag&, const CloudTag&) = default;
};

// A cluster. Empty derived fields (ARN, endpoints, resource id) are filled
// in from the identifier, the region and the account when it is stored.
// Element names in `omit` are left out of its DBCluster element, to play
// answers where they are absent ("Port", "ClusterCreateTime", ...).
// Its DBClusterMembers are the stored instances whose `cluster` names it.
// Times left at the epoch take the defaults noted beside them, here and in
// the records below.
struct DocdbCluster {
  std::string identifier{};  // DBClusterIdentifier
  std::string arn{};         // arn:aws:rds:REGION:ACCOUNT:cluster:ID
  std::string status = "available";
  std::string engine = "docdb";
  std::string engine_version = "5.0.0";
  std::string endpoint{};         // ID.cluster-XXXX.REGION.docdb.amazonaws.com
  std::string reader_endpoint{};  // ID.cluster-ro-XXXX.REGION.docdb....
  int port = 27017;
  std::string master_username = "masteruser";
  std::string parameter_group = "default.docdb5.0";
  std::string subnet_group = "default";
  std::string hosted_zone_id = "ZNKXH85TT8WVW";
  std::string resource_id{};  // DbClusterResourceId: cluster-XXXX
  int backup_retention_period = 1;
  bool multi_az = false;
  bool storage_encrypted = true;
  bool deletion_protection = false;
  TimePoint create_time{};             // default 2024-02-27T18:22:45.012Z
  TimePoint latest_restorable_time{};  // default 2024-03-04T09:41:07.611Z
  std::vector<CloudTag> tags{};
  std::set<std::string> omit{};
};

// An instance; derived fields as for the cluster.
struct DocdbInstance {
  std::string identifier{};  // DBInstanceIdentifier
  std::string cluster{};     // DBClusterIdentifier of the owning cluster
  std::string arn{};         // arn:aws:rds:REGION:ACCOUNT:db:ID
  std::string status = "available";  // DBInstanceStatus
  std::string instance_class = "db.r6g.large";
  std::string engine = "docdb";
  std::string engine_version = "5.0.0";
  std::string address{};  // Endpoint/Address: ID.XXXX.REGION.docdb....
  int port = 27017;       // Endpoint/Port
  std::string availability_zone{};  // REGION + "a"
  bool writer = false;              // IsClusterWriter among the members
  int promotion_tier = 1;
  std::string resource_id{};  // DbiResourceId: db-XXXX
  TimePoint create_time{};    // default 2024-02-27T18:31:05Z
  std::vector<CloudTag> tags{};
  std::set<std::string> omit{};  // e.g. "Endpoint", "DBInstanceArn"
};

// A parameter of the parameter store. SecureString values are stored in
// plain text and answered as an opaque ciphertext unless decryption is
// asked for.
struct SsmParameter {
  std::string name{};  // "/app/prod/key"
  std::string value{};
  std::string type = "String";  // String | StringList | SecureString
  int64_t version = 1;
  TimePoint last_modified{};  // default 2024-03-04T09:06:50.123Z
  std::string data_type = "text";
};

// An error answer on demand, in the protocol of the operation, or an
// answer that misbehaves in a way only the cloud's own shape can carry.
struct CloudFault {
  enum class Quirk {
    kError,          // the error below
    kEndlessPages,   // a normal page that always announces another, with a
                     // Marker or NextToken never handed out before
    kIgnoreFilters,  // the Describe operations answer as if no filter was
                     // given: other clusters' records too
  };

  std::string operation{};  // "DescribeDBClusters", "GetParametersByPath",
                            // "AssumeRole", ...; empty: every operation
  int status = 400;
  std::string code = "Throttling";  // ThrottlingException for SSM, ...
  std::string message = "Rate exceeded";
  int times = -1;  // requests it applies to; -1 = always
  Quirk quirk = Quirk::kError;
};

// One cloud request as the sandbox understood it.
struct CloudCall {
  uint64_t seq = 0;             // 1, 2, ... in order of arrival
  std::string service{};        // "docdb", "ssm", "sts"
  std::string operation{};      // Action or the X-Amz-Target's operation
  std::string access_key_id{};  // from the credential scope; "" unsigned
  std::string region{};         // from the credential scope
  bool session_token = false;   // X-Amz-Security-Token was sent
  Json input{};  // form fields (decoded) as an object, or the JSON body
  int status = 0;
  std::string error_code{};  // "" on success
  std::string request_id{};
};

struct CloudOptions {
  std::string region = "us-east-1";  // of the ARNs and host names
  std::string account = "123456789012";
  // Off: any signature, or none, is accepted (and STS needs no keys).
  bool check_signatures = true;
  std::vector<cloud::Credentials> credentials{};  // accepted keys
  // Signatures older or newer than this are refused; 0 = any time.
  std::chrono::seconds max_clock_skew{15 * 60};
  // Upper bounds on a page below what the caller asked for (0 = none), so
  // that a few records make several pages.
  size_t docdb_page_size = 0;
  size_t ssm_page_size = 0;
  // The first page of every SSM listing is empty but has a NextToken, as
  // the service may answer.
  bool ssm_empty_first_page = false;
  // STS: roles that may be assumed, ARN -> required ExternalId ("" none);
  // empty: every role. A non-empty token must match AssumeRoleWithWeb-
  // Identity's WebIdentityToken; empty: any non-empty token.
  std::map<std::string, std::string> sts_roles{};
  std::string sts_web_identity_token{};
  // Lifetime of issued credentials; 0 = the DurationSeconds asked (3600
  // when not given).
  std::chrono::seconds sts_lifetime{0};
  // Seeds, stored at the start and after every Reset.
  std::vector<DocdbCluster> clusters{};
  std::vector<DocdbInstance> instances{};
  std::vector<SsmParameter> parameters{};
};

// Records as JSON, with the cloud's field names ("DBClusterIdentifier",
// "Status", ..., "Tags": [{"Key", "Value"}], "Omit": [names]; times as
// ISO 8601 texts, LastModifiedDate as epoch seconds). FromJson fills what
// is missing with the defaults above.
Json ClusterToJson(const DocdbCluster& c);
Result<DocdbCluster> ClusterFromJson(const Json& j);
Json InstanceToJson(const DocdbInstance& i);
Result<DocdbInstance> InstanceFromJson(const Json& j);
Json ParameterToJson(const SsmParameter& p);
Result<SsmParameter> ParameterFromJson(const Json& j);
// operation/status/code/message/times, and "quirk": "error",
// "endless-pages" or "ignore-filters".
Json CloudFaultToJson(const CloudFault& f);
Result<CloudFault> CloudFaultFromJson(const Json& j);
Json CallToJson(const CloudCall& c);
// [{"Key", "Value"}]; null reads as no tags.
Json TagsToJson(const std::vector<CloudTag>& tags);
Result<std::vector<CloudTag>> TagsFromJson(const Json& j);

// Adds to the seeds a cluster with `instances` instances "<id>-1" ...
// (the first is the writer, zones a, b, c in turn) and the tags; returns
// the cluster's ARN.
std::string AddClusterSeed(CloudOptions& options, const std::string& id,
                           int instances, std::vector<CloudTag> tags = {});

// "2024-02-27T18:22:45.012Z" (milliseconds only when not zero).
std::string IsoTime(TimePoint t);
Result<TimePoint> ParseIsoTime(std::string_view text);

// A request classified and the answer an operation fills (cloud_wire.h).
struct CloudRequest;
struct CloudAnswer;

class CloudService : public Module {
 public:
  explicit CloudService(CloudOptions options);

  std::string Name() const override { return "cloud"; }
  void Register(Router& router) override;
  Json State() const override;
  void Reset() override;
  std::string FaultTarget(const Call& call) const override;

  // Stores a cluster, replacing one with the same identifier (any case);
  // returns its ARN. REQUIRES: a non-empty identifier.
  std::string PutCluster(DocdbCluster cluster);
  // By identifier or ARN; false when there was none.
  bool RemoveCluster(const std::string& id_or_arn);
  std::string PutInstance(DocdbInstance instance);
  bool RemoveInstance(const std::string& id_or_arn);
  // Merge `patch` (fields as ClusterToJson / InstanceToJson write them,
  // e.g. {"Status": "modifying"}) into the stored record with this
  // identifier or ARN; the identifier stays. Returns the record as stored,
  // an Error of kind kNotFound when there is none, or the field's error.
  Result<DocdbCluster> PatchCluster(const std::string& id_or_arn,
                                    const Json& patch);
  Result<DocdbInstance> PatchInstance(const std::string& id_or_arn,
                                      const Json& patch);
  // Stores what AddClusterSeed would seed; returns the cluster's ARN.
  std::string SeedCluster(const std::string& id, int instances,
                          std::vector<CloudTag> tags = {});
  // Replaces the tags of the cluster or instance with this ARN (or
  // identifier; clusters first).
  Error SetTags(const std::string& id_or_arn, std::vector<CloudTag> tags);
  void PutParameter(SsmParameter parameter);
  bool RemoveParameter(const std::string& name);
  void AddCredentials(cloud::Credentials credentials);
  uint64_t AddFault(CloudFault fault);
  void ClearFaults();

  // As stored, derived fields filled in.
  std::optional<DocdbCluster> Cluster(const std::string& id_or_arn) const;
  std::vector<DocdbCluster> Clusters() const;    // by identifier
  std::vector<DocdbInstance> Instances() const;  // by identifier
  std::vector<SsmParameter> Parameters() const;  // by name
  // Credentials issued by STS, oldest first.
  std::vector<cloud::Credentials> IssuedCredentials() const;
  std::vector<CloudCall> Calls() const;  // oldest first
  void ClearCalls();

 private:
  void Serve(const Call& call, Reply& reply);
  // Checks the signature; false after filling `answer` with the refusal.
  bool Authenticate(const Call& call, CloudRequest& req, CloudAnswer& answer)
      EXCLUDES(mu_);
  void DescribeClusters(const CloudRequest& req, CloudAnswer& answer)
      REQUIRES(mu_);
  void DescribeInstances(const CloudRequest& req, CloudAnswer& answer)
      REQUIRES(mu_);
  void ListTags(const CloudRequest& req, CloudAnswer& answer) REQUIRES(mu_);
  void GetParametersByPath(const CloudRequest& req, CloudAnswer& answer)
      REQUIRES(mu_);
  void AssumeRole(const CloudRequest& req, CloudAnswer& answer) REQUIRES(mu_);

  DocdbCluster Complete(DocdbCluster c) const;
  DocdbInstance Complete(DocdbInstance i) const;
  void SeedLocked() REQUIRES(mu_);
  std::optional<CloudFault> TakeFault(const std::string& operation)
      REQUIRES(mu_);

  const CloudOptions options_;

  mutable Mutex mu_;
  // Keyed by the lower-cased identifier (identifiers ignore case).
  std::map<std::string, DocdbCluster> clusters_ GUARDED_BY(mu_);
  std::map<std::string, DocdbInstance> instances_ GUARDED_BY(mu_);
  std::map<std::string, SsmParameter> parameters_ GUARDED_BY(mu_);
  std::map<std::string, cloud::Credentials> keys_ GUARDED_BY(mu_);
  std::vector<cloud::Credentials> issued_ GUARDED_BY(mu_);
  std::vector<std::pair<uint64_t, CloudFault>> faults_ GUARDED_BY(mu_);
  uint64_t next_fault_id_ GUARDED_BY(mu_) = 1;
  std::vector<CloudCall> calls_ GUARDED_BY(mu_);
  uint64_t next_seq_ GUARDED_BY(mu_) = 1;
};

}  // namespace ox::sandbox
