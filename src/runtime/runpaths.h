// Substitution of the run directory into configured paths.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace ox::runtime {

// Lexical clean-up of a slash-separated path, as Go's path.Clean: repeated
// "/" collapsed, "." dropped, ".." resolved, no trailing "/", "" -> ".".
std::string CleanPath(std::string_view path);

// Joins the non-empty pieces with "/" and cleans the result, as Go's
// path.Join: JoinPath({"", "x.log"}) is "x.log", not "/x.log".
std::string JoinPath(std::initializer_list<std::string_view> pieces);

// Replaces the first occurrence of `part` in `path` and re-joins the pieces
// as a clean path: "{RUNDIR}/x/ipc" with "/var/run/ombrivex" gives
// "/var/run/ombrivex/x/ipc". Paths without `part` (or an empty `part`) come
// back unchanged, so a host:port entry passes through untouched.
std::string ReplacePathPart(const std::string& path, std::string_view part,
                            std::string_view replacement);

// ReplacePathPart on every element, into a new list.
std::vector<std::string> ReplacePathPartSlice(
    const std::vector<std::string>& paths, std::string_view part,
    std::string_view replacement);

}  // namespace ox::runtime
