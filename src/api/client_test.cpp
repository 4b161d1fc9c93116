/*
 * Drives api::Client against a fake transport and checks what it sends, returns, logs and counts.
 * A typical test sets the fake's answer, calls MakeRequest once and then compares up to three
 * results: the Reply, the requests the fake recorded, and the counters from GetStats. Requests
 * that fail before the transport must leave both the recorded list and the counters untouched,
 * while a transport failure still counts. Set-up calls such as SetReadOnly, SetLog and
 * SetTransport come before the requests they affect. BuildQueryString, PathKey and LevelledLogger
 * need no client and are tested directly.
 */
#include "api/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "log/logger.h"
#include "support/api_fixtures.h"

namespace ox::api {
namespace {

using testing::ClientTest;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::JsonResponse;
using testing::MakeResponse;
using ::testing::Not;
using testing::SentJson;

// A target that shows whether decoding touched it.
struct Probe {
  // Decoding adds to the map instead of replacing it, so after {"a":"1"} it holds two entries, and
  // a size of 1 means nothing was written.
  StringMap map{{"untouched", "yes"}};
  // The decoder keeps a pointer to `map`, so the Probe has to outlive the MakeRequest call that
  // uses it.
  Decoder AsDecoder() { return Into(&map); }
};

// Returns a copy, because HeaderValue yields a view into the request's own headers.
std::string Header(const net::Request& req, std::string_view name) {
  return std::string(net::HeaderValue(req.headers, name));
}

TEST_F(ClientTest, DryRunMutesEveryMethodButExactGetAndHead) {
  client_->SetReadOnly(true);
  const StringMap body{{"k", "v"}};
  // The last two names show that the comparison is case-sensitive: "get" and "Head" are not the
  // exact texts "GET" and "HEAD", so they are muted as well.
  for (const char* method : {"PUT", "POST", "DELETE", "PATCH", "get", "Head"}) {
    SCOPED_TRACE(method);
    Probe probe;
    Reply r = client_->MakeRequest(method, "/hosts/1", nullptr, JsonBody(body),
                                   probe.AsDecoder());
    EXPECT_FALSE(r.err);
    ASSERT_TRUE(r.response);
    EXPECT_EQ(r.response->status_code, 200);
    EXPECT_EQ(r.response->status, "200 OK");
    // The muted answer is built locally with only a status code and status text, so it has no
    // headers, and the decoder is not run.
    EXPECT_THAT(r.response->headers, IsEmpty());
    EXPECT_EQ(probe.map.at("untouched"), "yes");
  }
  // MakeRequest returns before NewRequest and Count in dry-run, which is why neither the fake nor
  // the counters notice the six calls.
  EXPECT_THAT(fake_.Requests(), IsEmpty());
  Stats s = client_->GetStats();
  EXPECT_EQ(s.requests, 0u);
  EXPECT_EQ(s.bytes, 0u);

  // Read-only mode is still on here; these two methods pass through it, reach the transport and
  // are counted.
  for (const char* method : {"GET", "HEAD"}) {
    Reply r = client_->MakeRequest(method, "/hosts", nullptr, nullptr, nullptr);
    EXPECT_FALSE(r.err) << r.err.Message();
  }
  ASSERT_EQ(fake_.Requests().size(), 2u);
  EXPECT_EQ(fake_.Requests()[0].method, "GET");
  EXPECT_EQ(fake_.Requests()[1].method, "HEAD");
  EXPECT_EQ(client_->GetStats().requests, 2u);
}

TEST_F(ClientTest, RequestWithoutBodyCarriesDefaultHeadersAndContentType) {
  Reply r =
      client_->MakeRequest("DELETE", "/hosts/7", nullptr, nullptr, nullptr);
  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_EQ(fake_.Requests().size(), 1u);
  const net::Request req = fake_.Requests()[0];
  EXPECT_EQ(req.method, "DELETE");
  EXPECT_EQ(req.url.String(), "https://api.test/v2/hosts/7");
  // A null BodyWriter leaves the body unset, which differs from a body holding an empty JSON
  // value.
  EXPECT_FALSE(req.body.has_value());
  EXPECT_EQ(req.timeout, std::chrono::seconds(60));

  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& h : req.headers) got.emplace_back(h.name, h.value);
  // The match is exact apart from order, so it also proves that no Content-Encoding is sent when
  // there is no body. Content-Type is present regardless, since it is part of the headers prepared
  // in the constructor.
  EXPECT_THAT(
      got,
      ::testing::UnorderedElementsAre(
          std::pair<std::string, std::string>{"Accept", "application/json"},
          std::pair<std::string, std::string>{"Authorization",
                                              "Bearer tok-7f3a9c"},
          std::pair<std::string, std::string>{"Cache-Control",
                                              "no-cache, no-store"},
          std::pair<std::string, std::string>{"Pragma", "no-cache"},
          std::pair<std::string, std::string>{"User-Agent",
                                              "ombrivex-cpp-api-client/v0.2.4"},
          std::pair<std::string, std::string>{"Content-Type",
                                              "application/json"}));
}

TEST_F(ClientTest, BodyIsGzippedJsonWithKnownLengthAndCounted) {
  const StringMap body{{"b", "x&y"}, {"a", "<tag>"}};
  Reply r = client_->MakeRequest("PUT", "/hosts/3/variables", nullptr,
                                 JsonBody(body), nullptr);
  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_EQ(fake_.Requests().size(), 1u);
  const net::Request req = fake_.Requests()[0];
  EXPECT_EQ(Header(req, "Content-Type"), "application/json");
  EXPECT_EQ(Header(req, "Content-Encoding"), "gzip");
  ASSERT_TRUE(req.body);
  ASSERT_GE(req.body->size(), 2u);
  // 0x1f 0x8b are the two magic bytes that open a gzip member.
  EXPECT_EQ(static_cast<unsigned char>((*req.body)[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>((*req.body)[1]), 0x8b);
  EXPECT_EQ(SentJson(req), R"({"a":"\u003ctag\u003e","b":"x\u0026y"})");

  Stats s = client_->GetStats();
  EXPECT_EQ(s.requests, 1u);
  // The byte counters hold the compressed size, as MakeRequest measures the body after EncodeBody.
  // The path "/hosts/3/variables" is filed under its first segment, "hosts".
  EXPECT_EQ(s.bytes, req.body->size());
  EXPECT_EQ(s.bytes_by_key.at("hosts"), req.body->size());
}

// Whether a body goes out depends on the writer being set, not on the method. The text "{}" also
// takes the branch of EncodeBody that reuses one stored compressed result, which must still unpack
// to "{}".
TEST_F(ClientTest, EmptyObjectBodyIsSentEvenWithGet) {
  Reply r = client_->MakeRequest(
      "GET", "/hosts", nullptr,
      [](JsonWriter& w) {
        w.BeginObject();
        w.EndObject();
      },
      nullptr);
  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_EQ(fake_.Requests().size(), 1u);
  EXPECT_EQ(SentJson(fake_.Requests()[0]), "{}");
  EXPECT_EQ(Header(fake_.Requests()[0], "Content-Encoding"), "gzip");
}

TEST(BuildQueryString, SortsAndEscapes) {
  const Query empty;
  const Query two{{"nest", "a b"}, {"host", "(^1 and not 1)"}};
  EXPECT_EQ(BuildQueryString(nullptr), "");
  EXPECT_EQ(BuildQueryString(&empty), "");
  // "host" sorts before "nest" whatever the order of insertion. In the value, "(" becomes %28, "^"
  // becomes %5E, ")" becomes %29 and each space becomes "+".
  EXPECT_EQ(BuildQueryString(&two), "?host=%28%5E1+and+not+1%29&nest=a+b");
}

TEST_F(ClientTest, QueryIsAppendedAfterThePath) {
  const Query q{{"noCache", "true"}, {"host", "12"}};
  ASSERT_FALSE(client_->MakeRequest("GET", "/hosts", &q, nullptr, nullptr).err);
  ASSERT_EQ(fake_.Requests().size(), 1u);
  EXPECT_EQ(fake_.Requests()[0].url.String(),
            "https://api.test/v2/hosts?host=12&noCache=true");
}

TEST(PathKey, FirstSegmentOrUnderscore) {
  // The key runs from the leading slash to the next slash. Query text therefore stays in the key
  // when no second slash precedes it, as in "/hosts?multi=true", but is cut off in
  // "/hosts/1/credentials?type=docdb". "//x" has an empty first segment and "hosts" has no leading
  // slash, so both fall back to "_".
  const std::pair<const char*, const char*> cases[] = {
      {"/events", "events"},
      {"/hosts/12/tags", "hosts"},
      {"/hosts?multi=true", "hosts?multi=true"},
      {"/hosts/1/credentials?type=docdb", "hosts"},
      {"/", "_"},
      {"", "_"},
      {"//x", "_"},
      {"hosts", "_"},
  };
  for (const auto& [path, key] : cases) EXPECT_EQ(PathKey(path), key) << path;
}

TEST_F(ClientTest, CountersPerClientAndSummed) {
  auto other = NewClient("other-token", "https://api.test", nullptr);
  testing::FakeTransport other_fake;
  other_fake.AnswerWith(testing::OkResponse());
  other->SetTransport(&other_fake);
  // A baseline for the sums, so the checks below compare differences and not absolute totals.
  const Stats before = GetStats({client_.get(), other.get()});

  const StringMap body{{"k", "v"}};
  ASSERT_FALSE(
      client_->MakeRequest("POST", "/events", nullptr, JsonBody(body), nullptr)
          .err);
  // A request without a body raises the request count but adds no entry to the per-key bytes,
  // which is why `mine` shows two requests and only the key "events".
  ASSERT_FALSE(
      client_->MakeRequest("GET", "/hosts", nullptr, nullptr, nullptr).err);
  ASSERT_FALSE(other
                   ->MakeRequest("PUT", "/hosts?multi=true", nullptr,
                                 JsonBody(body), nullptr)
                   .err);
  ASSERT_FALSE(other
                   ->MakeRequest("PUT", "/hosts/9/tags", nullptr,
                                 JsonBody(body), nullptr)
                   .err);
  const uint64_t one = fake_.Requests()[0].body->size();
  const uint64_t multi = other_fake.Requests()[0].body->size();
  const uint64_t tags = other_fake.Requests()[1].body->size();

  Stats mine = client_->GetStats();
  EXPECT_EQ(mine.requests, 2u);
  EXPECT_EQ(mine.bytes, one);
  EXPECT_EQ(mine.bytes_by_key,
            (std::map<std::string, uint64_t>{{"events", one}}));

  Stats theirs = other->GetStats();
  EXPECT_EQ(theirs.requests, 2u);
  EXPECT_EQ(theirs.bytes, multi + tags);
  // Both paths address hosts, yet they are counted under two keys because the query text belongs
  // to the first segment of one of them.
  EXPECT_EQ(theirs.bytes_by_key,
            (std::map<std::string, uint64_t>{{"hosts", tags},
                                             {"hosts?multi=true", multi}}));

  const Stats after = GetStats({client_.get(), other.get()});
  EXPECT_EQ(after.requests - before.requests, 4u);
  EXPECT_EQ(after.bytes - before.bytes, one + multi + tags);
  // A key missing from the baseline counts as 0; a key missing from `after` makes at() throw and
  // so fails the test.
  const auto delta = [&](const std::string& k) {
    const auto b = before.bytes_by_key.find(k);
    return after.bytes_by_key.at(k) -
           (b == before.bytes_by_key.end() ? 0 : b->second);
  };
  EXPECT_EQ(delta("events"), one);
  EXPECT_EQ(delta("hosts"), tags);
  EXPECT_EQ(delta("hosts?multi=true"), multi);
}

TEST_F(ClientTest, TransportFailureIsReturnedAndCounted) {
  // The transport reports an error and no response. MakeRequest passes the error on with its kind
  // intact and still runs Count, since the request had been handed to the transport.
  fake_.AnswerWith([](const net::Request&) -> ox::Result<net::Response> {
    return Unexpected(Error(
        R"(Post "https://api.test/v2/events": net/http: request canceled (Client.Timeout exceeded while awaiting headers) timeout)",
        ErrorKind::kTimeout));
  });
  const StringMap body{{"k", "v"}};
  Reply r =
      client_->MakeRequest("POST", "/events", nullptr, JsonBody(body), nullptr);
  EXPECT_FALSE(r.response);
  EXPECT_EQ(r.err.Kind(), ErrorKind::kTimeout);
  EXPECT_THAT(r.err.Message(), HasSubstr("timeout"));
  Stats s = client_->GetStats();
  EXPECT_EQ(s.requests, 1u);
  EXPECT_EQ(s.bytes_by_key.at("events"), fake_.Requests()[0].body->size());
}

TEST_F(ClientTest, EncodingFailureSendsAndCountsNothing) {
  Event ev;
  // JSON has no form for NaN, so the writer records an error. EncodeBody returns it, NewRequest
  // fails, and MakeRequest leaves before the transport and the counters.
  ev.score = std::numeric_limits<double>::quiet_NaN();
  Reply r =
      client_->MakeRequest("POST", "/events", nullptr, JsonBody(ev), nullptr);
  EXPECT_FALSE(r.response);
  EXPECT_EQ(r.err.Message(), "json: unsupported value: NaN");
  EXPECT_THAT(fake_.Requests(), IsEmpty());
  EXPECT_EQ(client_->GetStats().requests, 0u);
}

TEST_F(ClientTest, UnbuildableRequestSendsAndCountsNothing) {
  client_ = NewClient(kToken, "::no-scheme", nullptr);
  client_->SetTransport(&fake_);
  Reply r = client_->MakeRequest("GET", "/hosts", nullptr, nullptr, nullptr);
  EXPECT_TRUE(r.err);
  EXPECT_FALSE(r.response);
  // The base URL is still the unusable one, but NewRequest checks the method before it parses the
  // URL, so the method error is the one reported. The space makes "GE T" an invalid token.
  r = client_->MakeRequest("GE T", "/hosts", nullptr, nullptr, nullptr);
  EXPECT_EQ(r.err.Message(), R"(net/http: invalid method "GE T")");
  EXPECT_THAT(fake_.Requests(), IsEmpty());
  EXPECT_EQ(client_->GetStats().requests, 0u);
}

// How responses are turned into results and what reaches the target.
TEST_F(ClientTest, ResponseDecoding) {
  // One canned response with the outcome expected of it; a row may want both an error and a
  // written target, as error bodies are decoded too.
  struct Case {
    const char* name;
    const char* method;
    net::Response resp;
    const char* want_err;  // "" for success
    bool touched;          // the target was written
  };
  // A content length of -1 means unknown and 0 skips decoding. An empty body is excused only when
  // its length is not positive: -1 gives success, while a declared 5 gives "EOF". A value cut off
  // midway is "unexpected EOF" in either case. When the status has already set an error, a
  // decoding failure does not replace it, so the 500 row keeps its status text. The redirect rows
  // show that both conditions are needed: 302 lacks a Location, and 304 is not among the codes
  // that are refused.
  const Case cases[] = {
      {"204 without body", "GET", MakeResponse(204, "204 No Content", "", 0),
       "", false},
      {"chunked empty 200", "GET", MakeResponse(200, "200 OK", "", -1), "",
       false},
      {"object", "GET", JsonResponse(200, "200 OK", R"({"a":"1"})"), "", true},
      {"trailing bytes after the value", "GET",
       JsonResponse(200, "200 OK", R"({"a":"1"} {"b")"), "", true},
      {"cut-off object of declared length", "GET",
       JsonResponse(200, "200 OK", R"({"a":"1)"), "unexpected EOF", false},
      {"cut-off chunked object", "GET",
       MakeResponse(200, "200 OK", R"({"a":)", -1), "unexpected EOF", false},
      {"empty body of declared length", "GET",
       MakeResponse(200, "200 OK", "", 5), "EOF", false},
      {"wrong shape", "GET", JsonResponse(200, "200 OK", R"(["a"])"),
       "json: cannot unmarshal array into value of type map", false},
      {"404 with JSON body", "GET",
       JsonResponse(404, "404 Not Found", R"({"a":"missing"})"),
       "HTTP Status Code: 404 Not Found [sending 0 bytes]", true},
      {"500 with undecodable body keeps the status error", "GET",
       JsonResponse(500, "500 Internal Server Error", "<html>"),
       "HTTP Status Code: 500 Internal Server Error [sending 0 bytes]", false},
      {"HEAD is never decoded", "HEAD",
       JsonResponse(200, "200 OK", R"({"a":"1"})"), "", false},
      {"3xx without Location is a status error", "GET",
       JsonResponse(302, "302 Found", R"({"a":"moved"})"),
       "HTTP Status Code: 302 Found [sending 0 bytes]", true},
      {"304 with Location is not a redirect", "GET",
       MakeResponse(304, "304 Not Modified", "", 0,
                    {{"Location", "https://elsewhere/"}}),
       "HTTP Status Code: 304 Not Modified [sending 0 bytes]", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.AnswerWith(c.resp);
    Probe probe;
    Reply r = client_->MakeRequest(c.method, "/x", nullptr, nullptr,
                                   probe.AsDecoder());
    EXPECT_EQ(r.err.Message(), c.want_err);
    // Each row gets its response back, even those that end in an error, so callers can inspect the
    // status after a failure.
    ASSERT_TRUE(r.response);
    EXPECT_EQ(r.response->status_code, c.resp.status_code);
    EXPECT_EQ(r.response->status, c.resp.status);
    EXPECT_EQ(r.response->content_length, c.resp.content_length);
    EXPECT_EQ(probe.map.size() != 1, c.touched);
  }
}

TEST_F(ClientTest, StatusErrorNamesTheBytesSentAndTheStatus) {
  fake_.AnswerWith(JsonResponse(403, "403 Forbidden", "{}"));
  const StringMap body{{"k", "v"}};
  Reply r = client_->MakeRequest("PUT", "/hosts/1/variables", nullptr,
                                 JsonBody(body), nullptr);
  // The number in brackets is the compressed request body, not the JSON text and not the two bytes
  // of the answer.
  EXPECT_EQ(r.err.Message(),
            fmt::format("HTTP Status Code: 403 Forbidden [sending {} bytes]",
                        fake_.Requests()[0].body->size()));
  // The status travels in the error as a number too, so callers need not parse the message.
  EXPECT_EQ(r.err.Status(), 403);
  EXPECT_THAT(r.err.Message(), Not(HasSubstr(kToken)));
}

TEST_F(ClientTest, RedirectIsRefusedWithTheResponse) {
  // These are the five codes IsFollowable accepts.
  for (int code : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(code);
    // Drops the previous round's request, so that the size check at the end of the loop can expect
    // exactly 1.
    fake_.ClearRequests();
    auto resp = JsonResponse(code, fmt::format("{} Moved", code),
                             R"({"a":"elsewhere"})");
    resp.headers.push_back({"Location", "https://elsewhere.test/v2/x"});
    fake_.AnswerWith(resp);
    Probe probe;
    Reply r =
        client_->MakeRequest("POST", "/x", nullptr, nullptr, probe.AsDecoder());
    // The message names the Location, not the URL that was requested, and the method appears with
    // only its first letter in upper case.
    EXPECT_EQ(
        r.err.Message(),
        R"(Post "https://elsewhere.test/v2/x": api-client does not follow HTTP redirects)");
    ASSERT_TRUE(r.response);
    EXPECT_EQ(r.response->status_code, code);
    // The body held valid JSON that would have decoded; the refusal clears it and skips the
    // decoder.
    EXPECT_EQ(probe.map.at("untouched"), "yes");
    // A single recorded request shows that the Location was not contacted.
    EXPECT_EQ(fake_.Requests().size(), 1u);
  }
}

TEST_F(ClientTest, UnexpectedPayloadWarning) {
  auto log = std::make_shared<testing::CapturingLogger>();
  client_->SetLog(log);
  const std::string eighty(80, 'x');
  struct Case {
    net::Response resp;
    bool with_target;
    std::vector<std::string> want;
  };
  // The number in brackets is the full body size, while the quoted text covers at most the first
  // 50 bytes: 80 x's are logged as payload[80] with 50 of them shown. Masking comes before
  // quoting, so the newline in "ok\n" appears as "." and not as an escape, whereas quotes and
  // backslashes are printable and get escaped. The third body is 13 bytes long and its last two
  // are masked.
  const Case cases[] = {
      {MakeResponse(200, "200 OK", "ok\n", 3),
       false,
       {R"(DELETE /hosts/5 unexpected payload[3] "ok.")"}},
      {MakeResponse(200, "200 OK", eighty, 80),
       false,
       {fmt::format(R"(DELETE /hosts/5 unexpected payload[80] "{}")",
                    std::string(50, 'x'))}},
      {MakeResponse(200, "200 OK", "say \"hi\" \\ \x01\xff", -1),
       false,
       {R"(DELETE /hosts/5 unexpected payload[13] "say \"hi\" \\ ..")"}},
      // Asked for, failed, or empty: no warning.
      {JsonResponse(200, "200 OK", "{}"), true, {}},
      {JsonResponse(500, "500 Internal Server Error", "oops"), false, {}},
      {MakeResponse(200, "200 OK", "", -1), false, {}},
  };
  for (const Case& c : cases) {
    // The logger is shared by all rows, so lines from the row before must go first.
    log->lines.clear();
    fake_.AnswerWith(c.resp);
    Probe probe;
    (void)client_->MakeRequest("DELETE", "/hosts/5", nullptr, nullptr,
                               c.with_target ? probe.AsDecoder() : nullptr);
    EXPECT_EQ(log->lines, c.want) << c.resp.body;
  }

  // With no logger set the warning is skipped and the request still succeeds. The final check
  // relies on the last row having left `lines` empty.
  client_->SetLog(nullptr);
  fake_.AnswerWith(MakeResponse(200, "200 OK", "ok\n", 3));
  EXPECT_FALSE(
      client_->MakeRequest("DELETE", "/hosts/5", nullptr, nullptr, nullptr)
          .err);
  EXPECT_THAT(log->lines, IsEmpty());
}

TEST_F(ClientTest, ConcurrentRequestsAreAllCounted) {
  // The fake's request list is not for sharing; count in an atomic instead.
  struct Counting : net::RoundTripper {
    // Atomic because RoundTrip is called from several threads at once.
    std::atomic<int> calls{0};
    ox::Result<net::Response> RoundTrip(const net::Request&) override {
      ++calls;
      return MakeResponse(200, "200 OK", "", 0);
    }
  } counting;
  // Set before the threads start, as the transport pointer is not guarded against concurrent
  // change.
  client_->SetTransport(&counting);
  constexpr int kThreads = 4, kEach = 50;
  const StringMap body{{"k", "v"}};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // `t` is copied because the loop changes it while the threads run. The other captures are
    // references, which stay valid since the threads are joined within this scope.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Thread 2 in round 17 uses "/seg2/17", counted under "seg2". That gives one key per
        // thread, with 50 requests adding to each.
        const std::string path = fmt::format("/seg{}/{}", t, i);
        EXPECT_FALSE(
            client_->MakeRequest("PUT", path, nullptr, JsonBody(body), nullptr)
                .err);
        (void)GetStats({client_.get()});
      }
    });
  }
  for (auto& th : threads) th.join();
  // Read after the joins, so the totals are final: 4 threads with 50 requests each make 200.
  Stats s = client_->GetStats();
  EXPECT_EQ(counting.calls, kThreads * kEach);
  EXPECT_EQ(s.requests, uint64_t{kThreads * kEach});
  ASSERT_EQ(s.bytes_by_key.size(), size_t{kThreads});
  // The total is 200 times one compressed size, so a lost addition would leave a remainder.
  EXPECT_EQ(s.bytes % (kThreads * kEach), 0u);  // equal bodies, equal sizes
}

TEST(LevelledLogger, WritesAWarnLine) {
  std::vector<std::string> lines;
  // The writer holds a reference to `lines`, so it must be uninstalled before this function ends.
  // UseStderr runs ahead of the first ASSERT, which could return early.
  log::UseWriter([&](std::string_view l) { lines.emplace_back(l); });
  LevelledLogger logger;
  // The braces are deliberate test data: Warnf formats the message first and passes the result on
  // as an argument, so braces in a payload are not taken for a placeholder.
  const std::string body = "{x}";
  logger.Warnf("{} {} unexpected payload[{}] {}",
               fmt::make_format_args("GET", "/p", 3, body));
  log::UseStderr();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("[WARN] "));
  EXPECT_THAT(lines[0], HasSubstr("GET /p unexpected payload[3] {x}\n"));
}

}  // namespace
}  // namespace ox::api
