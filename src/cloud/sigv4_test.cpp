// Signature V4 against three references: the public SigV4 test suite,
// the vectors of our wire notes, and botocore's signer on a table of
// requests.
#include "cloud/sigv4.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "cloud/sigv4_canonical.h"
#include "net/url.h"
#include "support/cloud_fixtures.h"

namespace ox::cloud {
namespace {

using namespace std::chrono_literals;
using testing::ExampleCredentials;
using testing::ReadFile;

// Checks the signer's canonical request, string to sign and Authorization value against stored
// suite files, fixed strings, answers from botocore and an HMAC chain worked out in the tests
// themselves. Requests are built in memory and signed, not sent. The usual path is to build a
// request, take credentials from ExampleCredentials, sign at a fixed time and compare text
// exactly. SignV4 changes the request it is given, so a later ComputeSignature on that request
// sees the date and token it added. The token below is shared by the suite, wire note and botocore
// tests; an empty token stands for long-term keys.
constexpr std::string_view kSuiteToken =
    "AQoDYXdzEPT//////////wEXAMPLEtc764bNrC9SAPBSM22wDOk4x4HIZ8j4FZTwdQWLWsK"
    "WHGBuFqwAeMicRXmxfpSPfIeoIYRqTflfKD8YUuwthAx7mSEI/qkPpKPi/kMcGdQrmGdeeh"
    "M4IC1NtBmUpp2wUE8phUZampKsburEDy0KPkyQDYwT7WZ0wq5VSXDvp75YU9HFvlRd8Tx6q6"
    "fE8YQcHNVXAkiY9q6d+xo0rKwT38xVqr7ZD0u0iPPkUL64lIZbqBAz+scqKmlzm8FDrypNC9"
    "Yjc8fPOLn9FX9KSYvKTr4rvx3iSIlTJabIQwj2ICCR/oLxBA==";

// The fixed clock of these tests: AmzDate writes it as 20150830T123600Z. system_clock counts in
// UTC, so no time zone enters the sum. Expected signatures depend on this exact second, so
// changing it invalidates the stored ones.
std::chrono::system_clock::time_point SuiteTime() {
  using namespace std::chrono;
  return sys_days{2015y / August / 30} + 12h + 36min;
}

// A raw request of the suite (.req) as our transport would be handed it:
// the Host line becomes the URL's host, continuation lines join their
// header with a line break (which the canonical form folds into a blank).
net::Request ParseSuiteRequest(const std::string& raw) {
  net::Request req;
  // `pos` is the index of the line break that ended the previous line; each round of the loop
  // reads from pos + 1 up to the next break.
  size_t pos = raw.find('\n');
  std::string line = raw.substr(0, pos);
  size_t sp1 = line.find(' ');
  // Searching from the right leaves the protocol version out and keeps any blank inside the
  // target. In "GET /?a=b HTTP/1.1" the blanks are at 3 and 9, so the target is the 5 characters
  // from index 4: "/?a=b".
  size_t sp2 = line.rfind(' ');
  req.method = line.substr(0, sp1);
  std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string host;
  bool in_body = false;
  std::string body;
  while (pos != std::string::npos) {
    // Without a further line break the rest of the text is the last line, and `pos` becomes npos,
    // which ends the loop after this round. If the text ends in a break, the last round reads an
    // empty line.
    size_t next = raw.find('\n', pos + 1);
    line = raw.substr(pos + 1, next == std::string::npos ? std::string::npos
                                                         : next - pos - 1);
    pos = next;
    // Tested before the empty-line check, so that blank lines inside the body stay part of it.
    if (in_body) {
      body += line;
      // The break is put back only where the file had one, because the body's hash covers its
      // exact bytes: "a\nb" stays "a\nb" and gains no final line break.
      if (pos != std::string::npos) body += '\n';
      continue;
    }
    if (line.empty()) {
      in_body = true;
      continue;
    }
    // line[0] can be read because empty lines were handled above. back() needs a stored header, so
    // a continuation line may not come before the first one, and the Host line does not count
    // since it is not stored.
    if (line[0] == ' ' || line[0] == '\t') {
      req.headers.back().value += "\n" + line;
      continue;
    }
    size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    // The value keeps its outer blanks, so that trimming is left to the signer and is tested with
    // it.
    std::string value = line.substr(colon + 1);
    // Host goes into the URL and not into the headers, since the signer takes it from there.
    if (net::CanonicalHeaderKey(name) == "Host") {
      host = value;
    } else {
      // Appending keeps a repeated name as separate entries in file order, which the joining of
      // values with "," needs as its input.
      req.headers.push_back({name, value});
    }
  }
  if (in_body) req.body = body;
  // Built after the loop because the Host line may stand anywhere among the headers.
  Result<net::Url> u = net::ParseUrl("http://" + host + target);
  EXPECT_TRUE(u.has_value()) << target;
  // A failed parse is recorded as a test failure above; the URL then stays at its default and the
  // empty result is not dereferenced.
  if (u) req.url = *u;
  return req;
}

// One directory of the suite. With an empty token no security token header is added and none is
// expected in the signed request.
struct SuiteCase {
  std::string dir;         // under aws4_testsuite/
  std::string token = "";  // the credentials' session token
};

// Left out, because they need what no request of ours can be:
//  - get-utf8 and normalize-path/get-space write raw UTF-8 and a raw blank
//    in the request line. Our transport always sends the path escaped, and
//    the path is signed as sent (escaped, then encoded once more, as the
//    SDKs sign real requests), so these two are outside what we send.
const SuiteCase kSuite[] = {
    {"get-header-key-duplicate"},
    {"get-header-value-multiline"},
    {"get-header-value-order"},
    {"get-header-value-trim"},
    {"get-unreserved"},
    {"get-vanilla"},
    {"get-vanilla-empty-query-key"},
    {"get-vanilla-query"},
    {"get-vanilla-query-order-encoded"},
    {"get-vanilla-query-order-key"},
    {"get-vanilla-query-order-key-case"},
    {"get-vanilla-query-order-value"},
    {"get-vanilla-query-unreserved"},
    {"get-vanilla-utf8-query"},
    {"get-vanilla-with-session-token",
     "6e86291e8372ff2a2260956d9b8aae1d763fbf315fa00fa31553b73ebf194267"},
    {"normalize-path/get-relative"},
    {"normalize-path/get-relative-relative"},
    {"normalize-path/get-slash"},
    {"normalize-path/get-slash-dot-slash"},
    {"normalize-path/get-slash-pointless-dot"},
    {"normalize-path/get-slashes"},
    {"normalize-path/get-special-character"},
    {"post-header-key-case"},
    {"post-header-key-sort"},
    {"post-header-value-case"},
    // The token goes into the request after signing: signed without it.
    {"post-sts-token/post-sts-header-after"},
    {"post-sts-token/post-sts-header-before", std::string(kSuiteToken)},
    {"post-vanilla"},
    {"post-vanilla-empty-query-value"},
    {"post-vanilla-query"},
    {"post-x-www-form-urlencoded"},
    {"post-x-www-form-urlencoded-parameters"},
};

// Each case runs in two stages: ComputeSignatureFor over all headers of the file, then, where the
// header set allows it, SignV4 on the same request without its date.
TEST(SigV4Test, PublicTestSuite) {
  const std::filesystem::path suite =
      testing::kSourceDir / "testdata" / "aws4_testsuite";
  const SigningParams p{"us-east-1", "service", SuiteTime()};
  for (const SuiteCase& c : kSuite) {
    SCOPED_TRACE(c.dir);
    // The files carry the name of their own directory, so only the last part of `dir` is repeated:
    // "normalize-path/get-slash" leads to "normalize-path/get-slash/get-slash" plus the extension.
    const std::filesystem::path base =
        suite / c.dir / std::filesystem::path(c.dir).filename();
    auto file = [&](const char* ext) { return ReadFile(base.string() + ext); };
    net::Request req = ParseSuiteRequest(file(".req"));
    Credentials creds = ExampleCredentials(c.token);

    // Every header of the request is signed, as the suite expects.
    std::vector<std::string> names{"host"};
    // Names go in as the file writes them, repeats included. The match with .creq therefore relies
    // on the signer reducing them to a sorted, lower-case list with one entry per name.
    for (const net::Header& h : req.headers) names.push_back(h.name);
    // The token has to be in the request and in the list before signing, as it is one of the
    // signed headers.
    if (!c.token.empty()) {
      net::SetHeader(req.headers, "X-Amz-Security-Token", c.token);
      names.push_back("x-amz-security-token");
    }
    Signature sig = ComputeSignatureFor(req, creds, p, names);
    // Compared in the order of computation: each text feeds the next, so the first mismatch shows
    // the stage that went wrong.
    EXPECT_EQ(sig.canonical_request, file(".creq"));
    EXPECT_EQ(sig.string_to_sign, file(".sts"));
    EXPECT_EQ(sig.authorization, file(".authz"));

    // Where the suite signs only headers the SDKs sign, SignV4 itself must
    // produce the same header from the bare request.
    bool fixed_set = true;
    // A single header outside these three rules the case out: SignV4 would not sign it, so its
    // SignedHeaders list and signature would differ from the file by design.
    for (const net::Header& h : req.headers) {
      std::string n = net::CanonicalHeaderKey(h.name);
      fixed_set = fixed_set && (n == "X-Amz-Date" || n == "Content-Type" ||
                                n == "X-Amz-Security-Token");
    }
    if (!fixed_set) continue;
    // Removing the date makes SignV4 write its own from p.time; otherwise the date check below
    // could pass on the file's header.
    std::erase_if(req.headers, [](const net::Header& h) {
      return net::CanonicalHeaderKey(h.name) == "X-Amz-Date";
    });
    SignV4(req, creds, p);
    EXPECT_EQ(net::HeaderValue(req.headers, "Authorization"), file(".authz"));
    EXPECT_EQ(net::HeaderValue(req.headers, "X-Amz-Date"), "20150830T123600Z");
    // For cases without a token this compares with "", the value HeaderValue gives for a missing
    // header.
    EXPECT_EQ(net::HeaderValue(req.headers, "X-Amz-Security-Token"), c.token);
  }
}

// The vectors of the wire notes (made by botocore 1.29.27).
TEST(SigV4Test, WireNoteVectors) {
  // A null `target` means that no X-Amz-Target header is set; the expected SignedHeaders then do
  // not list it either.
  struct Vector {
    const char* url;
    const char* content_type;
    const char* target;
    std::string body;
    std::string token;
    const char* service;
    const char* authorization;
  };
  const Vector vectors[] = {
      {"https://rds.us-east-1.amazonaws.com/",
       "application/x-www-form-urlencoded; charset=utf-8", nullptr,
       "Action=DescribeDBClusters&Version=2014-10-31&DBClusterIdentifier="
       "sample-cluster",
       "", "rds",
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/rds/"
       "aws4_request, SignedHeaders=content-type;host;x-amz-date, "
       "Signature="
       "6abcc8927e61f5863a01190133b96eba7a5028674648cf4e57028ff28b9e2431"},
      {"https://rds.us-east-1.amazonaws.com/",
       "application/x-www-form-urlencoded; charset=utf-8", nullptr,
       "Action=DescribeDBClusters&Version=2014-10-31&Filters.Filter.1.Name=db-"
       "cluster-id&Filters.Filter.1.Values.Value.1=arn%3Aaws%3Ards%3Aus-east-"
       "1%3A123456789012%3Acluster%3Asample-cluster&MaxRecords=100",
       std::string(kSuiteToken), "rds",
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/rds/"
       "aws4_request, "
       "SignedHeaders=content-type;host;x-amz-date;x-amz-security-token, "
       "Signature="
       "79179c9db3f95e8adb8e274d916515962f2a55192bf70b2a34a7b4736b09ece1"},
      {"https://ssm.us-east-1.amazonaws.com/", "application/x-amz-json-1.1",
       "AmazonSSM.GetParametersByPath",
       R"({"Path": "/myapp/prod", "Recursive": true, "WithDecryption": true})",
       "", "ssm",
       "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/ssm/"
       "aws4_request, SignedHeaders=content-type;host;x-amz-date;x-amz-target, "
       "Signature="
       "78ec417a79fd94ea3e75097e8b1dccd50cd561925ea2d27bff8373a18e4f80b4"},
  };
  for (const Vector& v : vectors) {
    SCOPED_TRACE(v.authorization);
    net::Request req;
    req.method = "POST";
    req.url = *net::ParseUrl(v.url);
    if (v.target) net::SetHeader(req.headers, "X-Amz-Target", v.target);
    net::SetHeader(req.headers, "Content-Type", v.content_type);
    // Present in the request but absent from every expected SignedHeaders list, so signing it by
    // mistake would break all vectors.
    net::SetHeader(req.headers, "User-Agent", "not signed");
    req.body = v.body;
    SignV4(req, ExampleCredentials(v.token),
           {"us-east-1", v.service, SuiteTime()});
    EXPECT_EQ(net::HeaderValue(req.headers, "Authorization"), v.authorization);
    // A checker recomputing from the signed request gets the same.
    EXPECT_EQ(ComputeSignature(req, ExampleCredentials(v.token),
                               {"us-east-1", v.service, SuiteTime() + 5min})
                  .authorization,
              v.authorization);
  }
}

// Our canonical request, string to sign and Authorization equal botocore's
// SigV4Auth for the same credentials and time.
TEST(SigV4Test, MatchesBotocore) {
  OX_REQUIRE_BOTOCORE();
  using namespace std::chrono;
  // The query is kept decoded because each side does its own encoding; handing over an encoded
  // form would hide differences between the two.
  struct Case {
    std::string name;
    std::string method;
    std::string url;  // without the query
    std::vector<std::pair<std::string, std::string>> query;  // decoded
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string region;
    std::string service;
    std::string token;
    system_clock::time_point time;
  };
  const std::string form = "application/x-www-form-urlencoded; charset=utf-8";
  // The query case covers most of the encoding rules. Its path "/a%20b" is signed as "/a%2520b",
  // "x y" travels as "x+y" but is signed as "x%20y", and of the two "a" parameters "a=0" sorts
  // before "a=1%2F2%2B3". The dates include the last second of a year and a leap day, which test
  // the date in the scope.
  const std::vector<Case> cases = {
      {"query protocol, us-east-1",
       "POST",
       "https://rds.us-east-1.amazonaws.com/",
       {},
       {{"Content-Type", form}},
       "Action=DescribeDBInstances&Version=2014-10-31&Marker=a%2Fb%3D%3D",
       "us-east-1",
       "rds",
       "",
       sys_days{2024y / March / 4} + 9h + 6min + 50s},
      {"eu-west-1 with a session token",
       "POST",
       "https://rds.eu-west-1.amazonaws.com/",
       {},
       {{"Content-Type", form}},
       "Action=ListTagsForResource&Version=2014-10-31&ResourceName=arn%3Aaws",
       "eu-west-1",
       "rds",
       std::string(kSuiteToken),
       sys_days{2023y / December / 31} + 23h + 59min + 59s},
      {"China partition",
       "POST",
       "https://rds.cn-north-1.amazonaws.com.cn/",
       {},
       {{"Content-Type", form}},
       "Action=DescribeDBClusters&Version=2014-10-31",
       "cn-north-1",
       "rds",
       "",
       sys_days{2024y / February / 29} + 1h},
      {"GovCloud, empty body",
       "POST",
       "https://sts.us-gov-west-1.amazonaws.com/",
       {},
       {{"Content-Type", form}},
       "",
       "us-gov-west-1",
       "sts",
       "",
       SuiteTime()},
      {"JSON body with a target",
       "POST",
       "https://ssm.ap-southeast-2.amazonaws.com/",
       {},
       {{"X-Amz-Target", "AmazonSSM.GetParametersByPath"},
        {"Content-Type", "application/x-amz-json-1.1"}},
       R"({"Path": "/a b/\u00fc", "WithDecryption": true, "NextToken": "x+y/z=="})",
       "ap-southeast-2",
       "ssm",
       "FQoGZXIvYXdzEBYaD",
       SuiteTime()},
      {"query string needing escapes",
       "GET",
       "https://example.amazonaws.com/a%20b/c~d",
       {{"b", "x y"},
        {"a", "1/2+3"},
        {"\xc3\xbc", "\xc3\x9f"},
        {"empty", ""},
        {"tilde~", "-_.*'()!"},
        {"a", "0"}},
       {{"X-Amz-Target", "T"}},
       "",
       "us-west-2",
       "service",
       "",
       SuiteTime()},
      {"loopback port over http",
       "POST",
       "http://127.0.0.1:4566/",
       {},
       {{"Content-Type", form}},
       "Action=GetCallerIdentity&Version=2011-06-15",
       "us-east-1",
       "sts",
       "tok",
       SuiteTime()},
  };

  testing::OJson jobs = testing::OJson::array();
  std::vector<net::Request> ours;
  std::vector<Signature> sigs;
  for (const Case& c : cases) {
    net::Request req;
    req.method = c.method;
    req.url = *net::ParseUrl(c.url);
    // The query as Go-style encoding writes it ("+" for a blank): the
    // signer must decode it and sign the RFC 3986 form.
    req.url.raw_query = net::EncodeQuery(c.query);
    for (const auto& [k, v] : c.headers) net::SetHeader(req.headers, k, v);
    net::SetHeader(req.headers, "User-Agent", "ombrivex test");
    req.body = c.body;
    Credentials creds = ExampleCredentials(c.token);
    SigningParams p{c.region, c.service, c.time};
    SignV4(req, creds, p);
    // Runs after SignV4 because it needs the X-Amz-Date and token headers added there. It supplies
    // the canonical request and string to sign, which SignV4 does not return.
    sigs.push_back(ComputeSignature(req, creds, p));
    ours.push_back(req);

    testing::OJson headers = testing::OJson::array();
    for (const auto& [k, v] : c.headers) headers.push_back({k, v});
    headers.push_back({"User-Agent", "ombrivex test"});
    // Pairs are sent as two-element arrays in a list, since an object would lose one of the two
    // "a" parameters.
    testing::OJson params = testing::OJson::array();
    for (const auto& [k, v] : c.query) params.push_back({k, v});
    // The job carries the plain inputs and not the signed request, so the other side works out its
    // result independently. The two key literals must equal those of ExampleCredentials, or no
    // signature would match.
    jobs.push_back({{"kind", "sign"},
                    {"method", c.method},
                    {"url", c.url},
                    {"headers", headers},
                    {"params", params},
                    {"body", c.body},
                    {"region", c.region},
                    {"service", c.service},
                    {"access_key", "AKIDEXAMPLE"},
                    {"secret_key", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY"},
                    {"token", c.token},
                    {"amz_date", AmzDate(c.time)}});
  }
  nlohmann::json answers = testing::RunBotocore(jobs);
  // Stops the test here on a short answer, before the loop indexes past its end.
  ASSERT_EQ(answers.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(sigs[i].canonical_request, answers[i]["creq"].get<std::string>());
    EXPECT_EQ(sigs[i].string_to_sign, answers[i]["sts"].get<std::string>());
    // This value comes from SignV4 itself, while the two above come from ComputeSignature, so both
    // entry points are compared.
    EXPECT_EQ(net::HeaderValue(ours[i].headers, "Authorization"),
              answers[i]["authz"].get<std::string>());
  }
}

// Signs one request twice, with a session token and then without, to show that headers left by the
// first signing are replaced or removed.
TEST(SigV4Test, ResigningReplacesTokenAndSignature) {
  net::Request req;
  req.method = "POST";
  req.url = *net::ParseUrl("https://rds.us-east-1.amazonaws.com/");
  req.body = "";
  SignV4(req, ExampleCredentials("old-token"),
         {"us-east-1", "rds", SuiteTime()});
  // New long-term keys: no token may stay behind, one Authorization only.
  SignV4(req, ExampleCredentials(), {"us-east-1", "rds", SuiteTime() + 1s});
  EXPECT_EQ(net::HeaderValue(req.headers, "X-Amz-Security-Token"), "");
  EXPECT_EQ(net::HeaderValue(req.headers, "X-Amz-Date"), "20150830T123601Z");
  int auth = 0;
  // Adds 1 for each entry spelled exactly this way, so a second appended header would give 2.
  for (const net::Header& h : req.headers) auth += h.name == "Authorization";
  EXPECT_EQ(auth, 1);
  // The closing comma matters: it ends the list, so a list that went on with
  // ";x-amz-security-token" would not be found.
  EXPECT_NE(net::HeaderValue(req.headers, "Authorization")
                .find("SignedHeaders=host;x-amz-date,"),
            std::string_view::npos);
}

TEST(SigV4Test, RotatedSecretIsNeverSignedWithTheOldKey) {
  // The derived key is kept between signatures of the same day, region and
  // service; new keys of the same scope must still get their own.
  net::Request req;
  req.method = "POST";
  req.url = *net::ParseUrl("https://rds.us-east-1.amazonaws.com/");
  req.body = "Action=DescribeDBClusters";
  const SigningParams p{"us-east-1", "rds", SuiteTime()};
  Credentials a = ExampleCredentials();
  Credentials b = a;
  b.secret_access_key += "-rotated";
  const Signature first = ComputeSignature(req, a, p);
  const Signature rotated = ComputeSignature(req, b, p);
  // The secret does not enter the string to sign, so equal strings here mean that the differing
  // signatures below can only come from the key.
  EXPECT_EQ(first.string_to_sign, rotated.string_to_sign);
  EXPECT_NE(first.authorization, rotated.authorization);
  // Going back to the first secret must give the first signature again, not one made with the key
  // used in between.
  EXPECT_EQ(ComputeSignature(req, a, p).authorization, first.authorization);

  // Derives the signing key without the signer's help: "AWS4" plus the secret is the first key,
  // and each HMAC result becomes the key for the next part. The order date, region, service,
  // "aws4_request" is fixed; swapping two parts gives another key.
  std::string key = "AWS4" + b.secret_access_key;
  for (std::string_view part :
       {"20150830", "us-east-1", "rds", "aws4_request"}) {
    key = HmacSha256(key, part);
  }
  const std::string mac = HmacSha256(key, rotated.string_to_sign);
  std::string hex;
  // Read as unsigned char so that bytes from 0x80 up do not turn negative where char is signed.
  // The width of two keeps leading zeros, 0x0a giving "0a", for 64 digits in all.
  for (unsigned char c : mac) hex += fmt::format("{:02x}", c);
  EXPECT_TRUE(rotated.authorization.ends_with("Signature=" + hex));
}

TEST(SigV4Test, KeptSigningKeysFollowDayRegionServiceAndSecret) {
  // Signatures in turn across days, scopes and secrets, returning to the
  // first: each must carry the key derived for exactly its own.
  net::Request req;
  req.method = "POST";
  req.url = *net::ParseUrl("https://rds.us-east-1.amazonaws.com/");
  req.body = "Action=DescribeDBClusters";
  Credentials rotated = ExampleCredentials();
  rotated.secret_access_key += "-rotated";
  struct Case {
    Credentials creds;
    SigningParams p;
  };
  // Neighbouring cases change the day, then region, service and day, then all of these and the
  // secret. The fourth shares day and scope with the second but not the secret, and the last
  // repeats the first after other keys have been in use.
  const std::vector<Case> cases = {
      {ExampleCredentials(), {"us-east-1", "rds", SuiteTime()}},
      {ExampleCredentials(), {"us-east-1", "rds", SuiteTime() + 24h}},
      {ExampleCredentials(), {"eu-west-1", "sts", SuiteTime()}},
      {rotated, {"us-east-1", "rds", SuiteTime() + 24h}},
      {ExampleCredentials(), {"us-east-1", "rds", SuiteTime()}},
  };
  for (const Case& c : cases) {
    const Signature sig = ComputeSignature(req, c.creds, c.p);
    // The first eight characters are the scope's date: "20150831T123600Z" gives "20150831" for the
    // cases a day later. The request has no X-Amz-Date, so the signer's date must follow p.time as
    // well.
    const std::string date = AmzDate(c.p.time).substr(0, 8);
    std::string key = "AWS4" + c.creds.secret_access_key;
    for (const std::string& part :
         {date, c.p.region, c.p.service, std::string("aws4_request")}) {
      key = HmacSha256(key, part);
    }
    std::string hex;
    // The signer's own string to sign is used as input, so this checks the key and the final HMAC,
    // not the canonical form.
    for (unsigned char b : HmacSha256(key, sig.string_to_sign)) {
      hex += fmt::format("{:02x}", b);
    }
    EXPECT_TRUE(sig.authorization.ends_with("Signature=" + hex))
        << c.p.region << " " << c.p.service << " " << AmzDate(c.p.time);
  }
}

}  // namespace
}  // namespace ox::cloud
