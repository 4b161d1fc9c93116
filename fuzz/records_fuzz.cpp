// The monitoring service's answers as the API client decodes them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/records.h"

namespace {

template <typename T>
void Decode(std::string_view text) {
  T out{};
  if (ox::api::FromJson(text, &out)) return;
  if constexpr (requires(ox::api::JsonWriter & w) { WriteJson(w, out); }) {
    (void)ox::api::ToJson(out);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  Decode<ox::api::hostList>(text);
  Decode<ox::api::HostAgentsResponse>(text);
  Decode<ox::api::StringMap>(text);
  Decode<std::optional<ox::api::StringMap>>(text);
  Decode<ox::api::Event>(text);
  Decode<ox::api::ConfigData>(text);
  return 0;
}
