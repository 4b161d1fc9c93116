// An in-memory connection for the fuzz targets: reads hand out the fuzzer's
// bytes in pieces of a chosen size (so that every split of a message is
// tried), writes are taken and dropped, and the dialer opens exactly one
// such connection.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "net/conn.h"

namespace ox::fuzz {

class MemConn : public net::Conn {
 public:
  MemConn(std::string_view data, size_t piece)
      : data_(data), piece_(std::max<size_t>(piece, 1)) {}
  Result<size_t> Read(char* buf, size_t n, net::Deadline) override {
    const size_t take = std::min({n, piece_, data_.size() - pos_});
    std::memcpy(buf, data_.data() + pos_, take);
    pos_ += take;
    return take;
  }
  Error Write(std::string_view, net::Deadline) override { return {}; }
  void Close() override {}
  int Fd() const override { return -1; }
  bool IdleBroken() const override { return true; }

 private:
  std::string data_;
  size_t pos_ = 0;
  size_t piece_;
};

// Opens one MemConn with the stream set last; further dials fail until
// the next Reset.
class MemDialer : public net::Dialer {
 public:
  MemDialer() = default;
  MemDialer(std::string_view data, size_t piece) { Reset(data, piece); }
  void Reset(std::string_view data, size_t piece) {
    data_ = data;
    piece_ = piece;
    used_ = false;
  }
  Result<net::ConnPtr> Dial(std::string_view, std::string_view,
                            net::Deadline) override {
    if (used_) return Unexpected(Error("dial tcp: connection refused"));
    used_ = true;
    return std::make_unique<MemConn>(data_, piece_);
  }
  using net::Dialer::Dial;

 private:
  std::string data_;
  size_t piece_ = 1;
  bool used_ = false;
};

// The first byte chooses the read size (1 to 256 bytes), the rest is the
// peer's stream.
inline std::pair<size_t, std::string_view> Split(const uint8_t* data,
                                                 size_t size) {
  if (size == 0) return {1, {}};
  return {static_cast<size_t>(data[0]) + 1,
          std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1)};
}

}  // namespace ox::fuzz
