// The outside stores of the registry: JSON configuration files and the
// cloud parameter store.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "config/registry.h"
#include "core/file.h"
#include "core/gotext.h"
#include "core/paging.h"

namespace ox::config {
namespace {

// Appends the text of a scalar; false (and nothing appended) for an array
// or object.
bool AppendScalar(const nlohmann::json& v, std::string& out) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      out += v.get_ref<const std::string&>();
      return true;
    case nlohmann::json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return true;
    case nlohmann::json::value_t::number_integer:
      out += gotext::FormatFloat(static_cast<double>(v.get<int64_t>()));
      return true;
    case nlohmann::json::value_t::number_unsigned:
      out += gotext::FormatFloat(static_cast<double>(v.get<uint64_t>()));
      return true;
    case nlohmann::json::value_t::number_float:
      out += gotext::FormatFloat(v.get<double>());
      return true;
    case nlohmann::json::value_t::array:
    case nlohmann::json::value_t::object:
      return false;
    default:
      out += "<nil>";
      return true;
  }
}

// The text a configuration-file member gives to its option: arrays as
// "[a b]", objects as "map[k:v]" in key order (nlohmann keeps members
// ordered by key). Walked with a stack of its own, so that a deep value
// costs heap, not the thread's stack.
void AppendText(const nlohmann::json& root, std::string& out) {
  struct Frame {
    const nlohmann::json* value;
    nlohmann::json::const_iterator next;
    bool first;
  };
  std::vector<Frame> stack;
  auto open = [&](const nlohmann::json& v) {
    out += v.is_array() ? "[" : "map[";
    stack.push_back(Frame{&v, v.cbegin(), true});
  };
  if (!AppendScalar(root, out)) open(root);
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next == f.value->cend()) {
      out += ']';
      stack.pop_back();
      continue;
    }
    if (!f.first) out += ' ';
    f.first = false;
    if (f.value->is_object()) {
      out += f.next.key();
      out += ':';
    }
    const nlohmann::json& e = *f.next;
    ++f.next;
    if (!AppendScalar(e, out)) open(e);  // `f` is not used after this
  }
}

std::string_view TypeWord(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    default:
      return "number";
  }
}

// Documents nested deeper than this are refused while they are read: the
// library copies and compares values recursively. Go's decoder allows the
// same depth.
constexpr int kMaxDepth = 10000;

struct TooDeep {};

// nlohmann's text for a syntax error, without its "[json.exception....] "
// tag and without the "; last read: '...'" part, which quotes the file (and
// so maybe the API token). What remains is the reader's own words with the
// position ("parse error at line 1, column 15: syntax error while parsing
// value - invalid literal"); truncated input reads as it does everywhere
// else in the family.
Error JsonError(const nlohmann::json::exception& e) {
  std::string m = e.what();
  if (m.find("unexpected end of input") != std::string::npos) {
    return Error("unexpected end of JSON input");
  }
  if (!m.empty() && m[0] == '[') {
    size_t close = m.find("] ");
    if (close != std::string::npos) m.erase(0, close + 2);
  }
  size_t quoted = m.find("; last read: ");
  if (quoted != std::string::npos) m.erase(quoted);
  return Error(m);
}

}  // namespace

Error Config::ReadFile(const std::string& path) {
  auto content = ReadWholeFile(path, kMaxConfigFileBytes);
  if (!content) {
    // The default files may be missing; a list the operator named may not.
    // A file that opens but cannot be read (a directory, say) is skipped.
    // A FIFO, a device or a huge file is refused wherever it is named.
    const FileStep step = content.error().step;
    if (step == FileStep::kRefused ||
        (step == FileStep::kOpen && flags_->IsSet("config-file"))) {
      return content.error().error;
    }
    return Error();
  }
  return ReadJsonBuffer(*content);
}

Error Config::ReadJsonBuffer(std::string_view bytes) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(
        bytes.begin(), bytes.end(),
        [](int depth, nlohmann::json::parse_event_t event, nlohmann::json&) {
          if ((event == nlohmann::json::parse_event_t::object_start ||
               event == nlohmann::json::parse_event_t::array_start) &&
              depth >= kMaxDepth) {
            throw TooDeep{};
          }
          return true;
        });
  } catch (const nlohmann::json::exception& e) {
    return JsonError(e);
  } catch (const TooDeep&) {
    return Error("exceeded max depth");
  }
  if (doc.is_null()) return Error();
  if (!doc.is_object()) {
    return Errorf("json: cannot unmarshal {} into an object of options",
                  TypeWord(doc));
  }
  for (const auto& [name, value] : doc.items()) {
    if (flags_->IsSet(name)) continue;  // a higher source or earlier file won
    std::string text;
    AppendText(value, text);
    Error err = flags_->Set(name, text);
    if (!err) {
      sources_[name] = std::string(kSourceCfgfile);
      continue;
    }
    if (err.Kind() == ErrorKind::kNotFound) continue;  // not an option here
    return err;
  }
  return Error();
}

Config::StoreRead Config::ReadParameterStore(const std::string& prefixes) {
  StoreRead r;
  if (prefixes.empty()) return r;
  // Never read without a client, even when the prefix appeared only after
  // the point where Parse makes one.
  if (Error err = EnsureStore()) {
    r.err = err;
    return r;
  }
  // The service decides whether another page follows; one that keeps
  // announcing more (ever new tokens, or two taking turns) is stopped here.
  // What the pages hold (names, values, tokens) is what is counted.
  PageBudget budget("GetParametersByPath");
  size_t start = 0;
  for (;;) {
    size_t comma = prefixes.find(',', start);
    std::string path = prefixes.substr(
        start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!path.ends_with('/')) path += '/';

    std::optional<std::string> token;
    for (;;) {
      Result<std::optional<ParametersPage>> page =
          store_->GetParametersByPath(path, token);
      if (!page) {
        r.err = page.error();
        return r;
      }
      if (!page->has_value()) {
        r.err = Error("unexpected EOF");
        return r;
      }
      const ParametersPage& p = **page;
      uint64_t bytes = p.next_token.value_or("").size();
      for (const std::optional<Parameter>& param : p.parameters) {
        if (!param) continue;
        bytes +=
            param->name.value_or("").size() + param->value.value_or("").size();
        std::string name = param->name.value_or("");
        if (name.size() <= path.size()) continue;
        std::string option =
            name.starts_with(path) ? name.substr(path.size()) : name;
        if (r.values.contains(option)) continue;  // the earlier one wins
        r.values.emplace(option, StoreValue{name, param->value.value_or("")});
      }
      const bool more =
          p.next_token && !p.next_token->empty() && p.next_token != token;
      if (Error err = budget.Add(bytes, more)) {
        r.err = err;
        return r;
      }
      if (!more) break;
      token = p.next_token;
    }
    if (comma == std::string::npos) return r;
    start = comma + 1;
  }
}

}  // namespace ox::config
