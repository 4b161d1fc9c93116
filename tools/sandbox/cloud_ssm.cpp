// The parameter store of the cloud: GetParametersByPath over the stored
// parameters (JSON 1.1), SecureString values as ciphertext unless asked to
// decrypt, in pages.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "core/strings.h"
#include "sandbox/cloud_wire.h"

namespace ox::sandbox {
namespace {

// A double as Java's Double.toString writes it, the form the parameter
// store's answers use: 1.709543210123E9, 1.70954321E9, 12.5.
std::string JavaDouble(double v) {
  // Ample for the shortest form of a double that to_chars writes in either branch, so the error
  // code is not looked at.
  char buf[64];
  const double mag = std::abs(v);
  // Double.toString uses plain notation from 0.001 up to, but not including, 10 million, and for
  // zero. A whole number still gets a fraction there: 12 becomes 12.0.
  if (mag == 0 || (mag >= 1e-3 && mag < 1e7)) {
    auto [end, ec] =
        std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed);
    std::string s(buf, end);
    if (s.find('.') == std::string::npos) s += ".0";
    return s;
  }
  // Expects a finite value, since the code below relies on finding an 'e' in the text.
  auto [end, ec] =
      std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  const std::string s(buf, end);
  const size_t e = s.find('e');
  std::string mantissa = s.substr(0, e);
  if (mantissa.find('.') == std::string::npos) mantissa += ".0";
  // to_chars pads the exponent to two digits and signs it, so 2e+09 has to become 2.0E9. The plus
  // is skipped by hand and ParseInt drops the leading zero; a minus stays with the number.
  return fmt::format(
      "{}E{}", mantissa,
      *ParseInt(s[e + 1] == '+' ? s.substr(e + 2) : s.substr(e + 1)));
}

}  // namespace

// Checks the input field by field and returns at the first failure, then collects the matching
// parameters, cuts one page out of them and writes the body as text. The body is set only at the
// very end, so a failed request never carries a partial list.
void CloudService::GetParametersByPath(const CloudRequest& req,
                                       CloudAnswer& answer) {
  const Json& in = req.json;
  auto type_error = [&](const char* field) {
    answer.Fail(400, "SerializationException",
                fmt::format("Unexpected value type for {}", field));
  };
  if (!in.contains("Path") || in.at("Path").is_null()) {
    return answer.Fail(400, "ValidationException",
                       "1 validation error detected: Value null at 'path' "
                       "failed to satisfy constraint: Member must not be null");
  }
  if (!in.at("Path").is_string()) return type_error("Path");
  const std::string path = in.at("Path").get<std::string>();
  if (path.empty() || path.size() > 2048) {
    return answer.Fail(
        400, "ValidationException",
        fmt::format("1 validation error detected: Value '{}' at 'path' failed "
                    "to satisfy constraint: Member must have length between "
                    "1 and 2048",
                    path));
  }
  if (!path.starts_with('/')) {
    return answer.Fail(400, "ValidationException",
                       "The parameter doesn't meet the parameter name "
                       "requirements. The parameter name must begin with a "
                       "forward slash \"/\" if it's hierarchical.");
  }
  bool recursive = false, decrypt = false;
  // Null counts as absent, leaving the flag false; the other optional fields treat null the same
  // way.
  for (auto [field, into] : {std::pair{"Recursive", &recursive},
                             std::pair{"WithDecryption", &decrypt}}) {
    if (!in.contains(field) || in.at(field).is_null()) continue;
    if (!in.at(field).is_boolean()) return type_error(field);
    *into = in.at(field).get<bool>();
  }
  // Ten is both the default and the highest MaxResults accepted.
  size_t size = 10;
  if (in.contains("MaxResults") && !in.at("MaxResults").is_null()) {
    if (!in.at("MaxResults").is_number_integer()) {
      return type_error("MaxResults");
    }
    const int64_t n = in.at("MaxResults").get<int64_t>();
    if (n < 1 || n > 10) {
      return answer.Fail(
          400, "ValidationException",
          fmt::format("1 validation error detected: Value '{}' at "
                      "'maxResults' failed to satisfy constraint: Member must "
                      "have value {}",
                      n,
                      n < 1 ? "greater than or equal to 1"
                            : "less than or equal to 10"));
    }
    size = static_cast<size_t>(n);
  }
  // The option can only shrink a page: with 3 set, a request for 10 gets 3 and a request for 2
  // still gets 2. The size stays at least 1, so paging moves forward.
  if (options_.ssm_page_size > 0) size = std::min(size, options_.ssm_page_size);

  // "/a" and "/a/" name the same folder.
  const std::string folder = path.size() > 1 && path.ends_with('/')
                                 ? path.substr(0, path.size() - 1)
                                 : path;
  // The closing slash keeps "/a" from matching "/ab". The root already ends in one, and adding
  // another would match nothing sensible.
  const std::string base = folder == "/" ? "/" : folder + "/";
  // Tokens are written and read with this scope, which covers the folder and the recursive flag
  // but not MaxResults, so the page size may change between pages.
  const std::string scope = fmt::format("{}|{}", recursive ? "r" : "n", folder);
  std::optional<size_t> offset;
  if (in.contains("NextToken") && !in.at("NextToken").is_null()) {
    if (!in.at("NextToken").is_string()) return type_error("NextToken");
    offset = ReadPageToken(in.at("NextToken").get<std::string>(), scope);
    if (!offset) {
      return answer.Fail(400, "InvalidNextToken",
                         "The specified token isn't valid.");
    }
  }

  // Rebuilt on every call, in the order of parameters_. The offset in a token is a position in
  // this list, not a name. The pointers hold only while parameters_ is unchanged.
  std::vector<const SsmParameter*> found;
  for (const auto& [name, p] : parameters_) {
    if (name.size() <= base.size() || !name.starts_with(base)) continue;
    // Looks for a slash after the base: under "/a/", the name "/a/b" is a direct child and stays,
    // while "/a/b/c" needs Recursive.
    if (!recursive && name.find('/', base.size()) != std::string::npos) {
      continue;
    }
    found.push_back(&p);
  }

  // Invalid UTF-8 is replaced instead of making dump() throw.
  auto quote = [](const std::string& s) {
    return Json(s).dump(-1, ' ', false, Json::error_handler_t::replace);
  };
  const Partition part = PartitionOf(options_.region);
  std::vector<std::string> items;
  size_t next = 0;
  // Tests for the absence of a token, not for offset 0. The empty page hands out a token for
  // offset 0, and the call that brings it back must get the first records, not another empty page.
  if (!offset && options_.ssm_empty_first_page && !found.empty()) {
    next = 0;  // an empty page that still points at the first record
  } else {
    const size_t from = offset.value_or(0);
    for (size_t n = from; n < found.size() && n < from + size; ++n) {
      const SsmParameter& p = *found[n];
      std::string value = p.value;
      // The length 4 is explicit because the prefix ends in a NUL byte, which a plain C string
      // would lose.
      if (p.type == "SecureString" && !decrypt) {
        // Stands in for the KMS ciphertext the service answers.
        value = Base64Encode(std::string("\x01\x02\x02\x00", 4) +
                             DerivedChars(p.name, 16, kUpperAlnum) + p.value);
      }
      const std::string arn = fmt::format(
          "arn:{}:ssm:{}:{}:parameter{}{}", part.name, options_.region,
          options_.account, p.name.starts_with('/') ? "" : "/", p.name);
      // Put together as text because a Json number would be printed in nlohmann's own form, not
      // JavaDouble's. Doubled braces are fmt's escape for single ones.
      items.push_back(fmt::format(
          R"({{"ARN":{},"DataType":{},"LastModifiedDate":{},"Name":{},)"
          R"("Type":{},"Value":{},"Version":{}}})",
          quote(arn), quote(p.data_type),
          JavaDouble(UnixMillis(p.last_modified) / 1000.0), quote(p.name),
          quote(p.type), quote(value), p.version));
    }
    // Zero means the end. With 25 matches and pages of 10, next runs 10, 20, 0.
    next = from + size < found.size() ? from + size : 0;
  }
  // Without items, more is true only for the deliberate empty first page. No matches at all, or a
  // token past the end, finishes the listing.
  bool more = items.empty() ? !found.empty() && !offset : next != 0;
  // Always hands out another token, one page further on, even when the offset has passed the last
  // record and the pages are empty.
  if (req.quirk == CloudFault::Quirk::kEndlessPages) {
    more = true;
    next = offset.value_or(0) + size;
  }
  std::string body = "{";
  if (more)
    body += fmt::format(R"("NextToken":{},)", quote(PageToken(scope, next)));
  body += fmt::format(R"("Parameters":[{}]}})", fmt::join(items, ","));
  answer.body = std::move(body);
}

}  // namespace ox::sandbox
