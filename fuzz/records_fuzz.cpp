// The monitoring service's answers as the API client decodes them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/records.h"

namespace {

// The document tree's reading, which the fast path of FromJson must
// match record for record and error for error.
template <typename T>
ox::Error TreeDecode(std::string_view text, T* out) {
  auto j = ox::api::ParseJson(text);
  if (!j) return j.error();
  ox::api::JsonReader r;
  ox::api::ReadJson(*j, out, r);
  return r.Err();
}

template <typename T>
void Decode(std::string_view text) {
  T out{};
  T tree{};
  const ox::Error err = ox::api::FromJson(text, &out);
  if (!(err == TreeDecode(text, &tree)) || !(out == tree)) __builtin_trap();
  if (err) return;
  if constexpr (requires(ox::api::JsonWriter & w) { WriteJson(w, out); }) {
    (void)ox::api::ToJson(out);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Decode<ox::api::HostList>(text);
  Decode<ox::api::HostAgentsResponse>(text);
  Decode<ox::api::StringMap>(text);
  Decode<std::optional<ox::api::StringMap>>(text);
  Decode<ox::api::Event>(text);
  Decode<ox::api::ConfigData>(text);
  return 0;
}
