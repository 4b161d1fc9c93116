// The metric records, the name scrubber and both wire encodings against
// worked examples.
#include "metrics/encoding.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <string>
#include <vector>

#include "metrics/sample.h"

namespace ox::metrics {
namespace {

// The rows pin down that a run of replaced characters becomes one underscore ("a--b." gives
// "a_b_"), that a leading one is dropped while a trailing one stays, and that "?" survives where
// "=" does not. The two bytes of the accented letter and the space after it also collapse into one
// underscore.
TEST(ScrubMetricNameComponentTest, Table) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"ox-rivur-izodida", "ox_rivur_izodida"},
      {"Hosts/42", "hosts_42"},
      {"_", ""},
      {"a--b.", "a_b_"},
      {"", ""},
      {"?Q", "?q"},
      {"hosts?multi=true", "hosts?multi_true"},
      {"  lead", "lead"},
      {"caf\xc3\xa9 x", "caf_x"},
      {"SendEvents", "sendevents"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ScrubMetricNameComponent(c.in), c.want) << c.in;
  }
}

TEST(GetObservationsTest, OnePerPointWithTheSamplesHostAndTime) {
  Sample s{.host = 9, .timestamp = 1234};
  // Added in reverse, so finding "a" first below shows that the result is ordered by name and not
  // by insertion.
  AddPoint(s, "b", 2, 'd');
  AddPoint(s, "a", 1.5, 'c');
  auto obs = GetObservations(s);
  ASSERT_EQ(obs.size(), 2u);
  for (const auto& o : obs) {
    EXPECT_EQ(o.host, 9u);
    EXPECT_EQ(o.timestamp, 1234u);
    EXPECT_EQ(o.rate, 0);
  }
  EXPECT_EQ(obs[0].name, "a");
  EXPECT_EQ(obs[0].value, 1.5);
  EXPECT_EQ(obs[0].type, 'c');
  EXPECT_EQ(obs[1].name, "b");

  // Reused for a smaller sample, the vector shrinks to fit.
  Sample one{.host = 1, .timestamp = 5};
  AddPoint(one, "z", 7, 'g');
  // `obs` still holds two entries here; a leftover second one would be sent with the wrong host
  // and time.
  GetObservationsInto(one, obs);
  ASSERT_EQ(obs.size(), 1u);
  EXPECT_EQ(obs[0].name, "z");
  EXPECT_EQ(obs[0].host, 1u);
}

// The rows cover the branches of the number format: zeros before the digits (1.5e-5), zeros after
// them (1e21) and a point among them (-2.5). 0.1 + 0.2 needs all 17 digits to read back as the
// same double, and the largest 64-bit host fills 20 digits.
TEST(EncodeObservationTest, TextLines) {
  const struct {
    uint64_t host;
    std::string name;
    double value;
    char type;
    std::string want;
  } cases[] = {
      {0, "a.b", 3, 'c', "a.b 3 c"},
      {7, "a.b", 3, 'c', "7 a.b 3 c"},
      {0, "a.b", 1.5, 't', "a.b 0.0015us t"},
      {0, "x", 12, 'd', "x 12 d"},
      {0, "x", 0.25, 'g', "x 0.25 g"},
      {0, "x", 1e21, 'd', "x 1000000000000000000000 d"},
      {0, "x", 0, 'c', "x 0 c"},
      {0, "x", -2.5, 'g', "x -2.5 g"},
      {0, "x", 1.5e-5, 'g', "x 0.000015 g"},
      {0, "x", 0.1 + 0.2, 'g', "x 0.30000000000000004 g"},
      {18446744073709551615u, "x", 123456789012, 'd',
       "18446744073709551615 x 123456789012 d"},
      {0, "x", 2500, 't', "x 2.5us t"},
  };
  for (const auto& c : cases) {
    // Text already in the string must survive, since the encoder appends and leaves clearing to
    // its caller.
    std::string out = "prefix|";
    EncodeObservation({.host = c.host,
                       .name = c.name,
                       .value = c.value,
                       .type = uint8_t(c.type)},
                      out);
    EXPECT_EQ(out, "prefix|" + c.want);
  }
}

// Reads `n` bytes, at most 8, from offset `at`. The uint8_t cast matters where char is signed: a
// byte such as 0xA0 would otherwise be sign-extended and overwrite the higher bits of the result.
uint64_t BigEndian(std::string_view b, size_t at, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = v << 8 | uint8_t(b[at + i]);
  return v;
}

// Defaults let the packing cases vary the name alone, as its length decides an entry's size.
Observation Obs(std::string name, double value = 1, uint64_t host = 5,
                Ts ts = 1700000000) {
  return {.host = host,
          .name = std::move(name),
          .value = value,
          .type = 'c',
          .timestamp = ts};
}

// 27 is the 16-byte header, 10 bytes of entry overhead and a one-byte name. Host and time stamp
// consist of differing bytes, so a swapped order would show.
TEST(EncodeObservationsBinbufTest, OneObservationIs27Bytes) {
  std::array<char, 508> buf;
  std::vector<Observation> obs{Obs("x", 2.5, 0x0102030405060708, 0xA0B0C0D0)};
  Binbuf b = EncodeObservationsBinbuf(obs, buf);
  ASSERT_EQ(b.count, 1u);
  ASSERT_EQ(b.data.size(), 27u);
  // The result is a view into the caller's buffer, so it changes when that buffer is reused.
  EXPECT_EQ(b.data.data(), buf.data());
  EXPECT_EQ(BigEndian(b.data, 0, 2), 27u);
  EXPECT_EQ(BigEndian(b.data, 2, 2), 1u);
  EXPECT_EQ(BigEndian(b.data, 4, 8), 0x0102030405060708u);
  EXPECT_EQ(BigEndian(b.data, 12, 4), 0xA0B0C0D0u);
  EXPECT_EQ(BigEndian(b.data, 16, 8), std::bit_cast<uint64_t>(2.5));
  EXPECT_EQ(b.data[24], 'c');
  EXPECT_EQ(b.data[25], 1);
  EXPECT_EQ(b.data[26], 'x');
}

// The sizes sit at the edges. {255, 217} takes 16 + 265 + 227 = 508, while {483} would need 509,
// and its name is over the limit as well. In {20, 480, 1} the first entry reaches 46 and the
// second would need 536. The 7735-byte buffers have room for everything, which leaves the name
// length as the only reason to stop.
TEST(EncodeObservationsBinbufTest, Packing) {
  const std::string name20(20, 'n');
  const struct {
    std::string what;
    std::vector<size_t> name_lengths;
    size_t capacity;
    size_t want_count;
    size_t want_size;
  } cases[] = {
      // 16 + 16 x 30 = 496; a 17th would need 526.
      {"sixteen 20-byte names", std::vector<size_t>(17, 20), 508, 16, 496},
      // Stops at the first that does not fit; the smaller one after it is
      // not tried.
      {"first misfit stops", {20, 480, 1}, 508, 1, 46},
      {"entry alone too big", {483}, 508, 0, 0},
      {"exactly full", {255, 217}, 508, 2, 508},
      {"name over 255 bytes", {256}, 7735, 0, 0},
      {"stops before a long name", {3, 300, 3}, 7735, 1, 29},
      {"255 bytes still fit", {255}, 508, 1, 281},
      {"empty list", {}, 508, 0, 0},
  };
  for (const auto& c : cases) {
    std::vector<Observation> obs;
    for (size_t n : c.name_lengths) obs.push_back(Obs(std::string(n, 'a')));
    // The filler makes stray writes visible: when nothing is encoded, every byte must still hold
    // it.
    std::vector<char> buf(c.capacity, '\x5a');
    Binbuf b = EncodeObservationsBinbuf(obs, buf);
    EXPECT_EQ(b.count, c.want_count) << c.what;
    EXPECT_EQ(b.data.size(), c.want_size) << c.what;
    if (b.count == 0) {
      EXPECT_TRUE(std::ranges::all_of(buf, [](char x) { return x == '\x5a'; }))
          << c.what << ": the buffer was touched";
    } else {
      EXPECT_EQ(BigEndian(b.data, 0, 2), c.want_size) << c.what;
      EXPECT_EQ(BigEndian(b.data, 2, 2), c.want_count) << c.what;
    }
  }
}

// The second observation's host 22 and time stamp 200 are lost, which is why callers must not mix
// samples in one buffer.
TEST(EncodeObservationsBinbufTest, HeaderFromTheFirstObservationOnly) {
  std::array<char, 508> buf;
  std::vector<Observation> obs{Obs("a", 1, 11, 100), Obs("bb", -0.5, 22, 200)};
  Binbuf b = EncodeObservationsBinbuf(obs, buf);
  ASSERT_EQ(b.count, 2u);
  EXPECT_EQ(BigEndian(b.data, 4, 8), 11u);
  EXPECT_EQ(BigEndian(b.data, 12, 4), 100u);
  // Second entry at 16 + 11.
  EXPECT_EQ(BigEndian(b.data, 27, 8), std::bit_cast<uint64_t>(-0.5));
  // After the 8-byte value at 27 come the type at 35, the length at 36 and the name. The literal
  // is split because "b" is a hex digit and would otherwise be read as part of the \x02 escape.
  EXPECT_EQ(b.data.substr(35), std::string_view("c\x02"
                                                "bb",
                                                4));
}

}  // namespace
}  // namespace ox::metrics
