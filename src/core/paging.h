// The bound of a paged read. A peer decides whether another page follows
// (a Marker, a NextToken), so a broken or hostile one can keep a reader
// asking forever, or for ever more memory: every paged read counts its
// pages and bytes here and gives up when a cap is reached.
//
//   PageBudget budget("DescribeDBInstances");
//   for (;;) {
//     Page p = Ask(token);
//     if (Error err = budget.Add(p.bytes, p.next.has_value())) return err;
//     if (!p.next) break;
//     token = *p.next;
//   }
//
// The caps are far above what a real account answers (a cluster has at
// most a few dozen instances, an agent a few dozen options), and the byte
// cap is the limit of a single answer's body.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "core/error.h"

namespace ox {

inline constexpr int kMaxPages = 500;
inline constexpr uint64_t kMaxPagedBytes = uint64_t{64} << 20;

class PageBudget {
 public:
  explicit PageBudget(std::string what, int max_pages = kMaxPages,
                      uint64_t max_bytes = kMaxPagedBytes)
      : what_(std::move(what)), max_pages_(max_pages), max_bytes_(max_bytes) {}

  // Counts a page just read of `bytes`. An error when the pages read so far
  // hold more than the byte cap, or when `more` pages are announced after
  // the page cap was reached.
  Error Add(uint64_t bytes, bool more) {
    ++pages_;
    bytes_ += bytes;
    if (bytes_ > max_bytes_) {
      return Errorf("{}: gave up after {} pages holding more than {} bytes",
                    what_, pages_, max_bytes_);
    }
    if (more && pages_ >= max_pages_) {
      return Errorf(
          "{}: gave up after {} pages, the service still announcing "
          "more",
          what_, pages_);
    }
    return Error();
  }

  int Pages() const { return pages_; }

 private:
  const std::string what_;
  const int max_pages_;
  const uint64_t max_bytes_;
  int pages_ = 0;
  uint64_t bytes_ = 0;
};

}  // namespace ox
