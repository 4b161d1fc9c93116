// Precompiled for test code (tests, their support libraries, the sandbox):
// GoogleTest and GoogleMock, the JSON library, {fmt} and the standard
// headers nearly every test file pays for. Each file still includes what it
// uses; this header only saves parsing the same text once per file.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
