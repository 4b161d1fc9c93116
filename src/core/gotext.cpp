/*
 * Converts between values and text in Go's style: quoted strings, durations, integers, booleans,
 * floats and RFC 3339 times. DecodeRune is the base of the string part: the quoting functions step
 * through their input by the widths it returns, and the parsers that build error messages quote
 * the bad input through them. The duration, integer and time parsers cut a string_view down from
 * the front. The float formatters first reduce the value to its shortest decimal digits and then
 * lay those out. The functions share constant tables and keep no state between calls.
 */
#include "core/gotext.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "core/json_writer.h"

namespace ox::gotext {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
// Also a real character: the bytes EF BF BD decode to it with width 3. A decoding failure is
// therefore told by this value together with width 1, not by the value alone.
constexpr char32_t kRuneError = 0xFFFD;

// Ranges of printable code points as Go's unicode.IsPrint sees them:
// letters, marks, numbers, punctuation, symbols and the ASCII space.
// Generated from the Unicode 14 character database with
//   [c for c in range(0x110000) if c == 0x20 or not 0xD800 <= c <= 0xDFFF
//    and unicodedata.category(chr(c))[0] in "LMNPS"]
// folded into inclusive ranges.
struct RuneRange {
  // Both ends belong to the range. The table must stay sorted and free of overlaps, since IsPrint
  // searches it by halving.
  char32_t lo, hi;
};
// clang-format off
constexpr RuneRange kPrintable[] = {
    {0x0020, 0x007e}, {0x00a1, 0x00ac}, {0x00ae, 0x0377}, {0x037a, 0x037f},
    {0x0384, 0x038a}, {0x038c, 0x038c}, {0x038e, 0x03a1}, {0x03a3, 0x052f},
    {0x0531, 0x0556}, {0x0559, 0x058a}, {0x058d, 0x058f}, {0x0591, 0x05c7},
    {0x05d0, 0x05ea}, {0x05ef, 0x05f4}, {0x0606, 0x061b}, {0x061d, 0x06dc},
    {0x06de, 0x070d}, {0x0710, 0x074a}, {0x074d, 0x07b1}, {0x07c0, 0x07fa},
    {0x07fd, 0x082d}, {0x0830, 0x083e}, {0x0840, 0x085b}, {0x085e, 0x085e},
    {0x0860, 0x086a}, {0x0870, 0x088e}, {0x0898, 0x08e1}, {0x08e3, 0x0983},
    {0x0985, 0x098c}, {0x098f, 0x0990}, {0x0993, 0x09a8}, {0x09aa, 0x09b0},
    {0x09b2, 0x09b2}, {0x09b6, 0x09b9}, {0x09bc, 0x09c4}, {0x09c7, 0x09c8},
    {0x09cb, 0x09ce}, {0x09d7, 0x09d7}, {0x09dc, 0x09dd}, {0x09df, 0x09e3},
    {0x09e6, 0x09fe}, {0x0a01, 0x0a03}, {0x0a05, 0x0a0a}, {0x0a0f, 0x0a10},
    {0x0a13, 0x0a28}, {0x0a2a, 0x0a30}, {0x0a32, 0x0a33}, {0x0a35, 0x0a36},
    {0x0a38, 0x0a39}, {0x0a3c, 0x0a3c}, {0x0a3e, 0x0a42}, {0x0a47, 0x0a48},
    {0x0a4b, 0x0a4d}, {0x0a51, 0x0a51}, {0x0a59, 0x0a5c}, {0x0a5e, 0x0a5e},
    {0x0a66, 0x0a76}, {0x0a81, 0x0a83}, {0x0a85, 0x0a8d}, {0x0a8f, 0x0a91},
    {0x0a93, 0x0aa8}, {0x0aaa, 0x0ab0}, {0x0ab2, 0x0ab3}, {0x0ab5, 0x0ab9},
    {0x0abc, 0x0ac5}, {0x0ac7, 0x0ac9}, {0x0acb, 0x0acd}, {0x0ad0, 0x0ad0},
    {0x0ae0, 0x0ae3}, {0x0ae6, 0x0af1}, {0x0af9, 0x0aff}, {0x0b01, 0x0b03},
    {0x0b05, 0x0b0c}, {0x0b0f, 0x0b10}, {0x0b13, 0x0b28}, {0x0b2a, 0x0b30},
    {0x0b32, 0x0b33}, {0x0b35, 0x0b39}, {0x0b3c, 0x0b44}, {0x0b47, 0x0b48},
    {0x0b4b, 0x0b4d}, {0x0b55, 0x0b57}, {0x0b5c, 0x0b5d}, {0x0b5f, 0x0b63},
    {0x0b66, 0x0b77}, {0x0b82, 0x0b83}, {0x0b85, 0x0b8a}, {0x0b8e, 0x0b90},
    {0x0b92, 0x0b95}, {0x0b99, 0x0b9a}, {0x0b9c, 0x0b9c}, {0x0b9e, 0x0b9f},
    {0x0ba3, 0x0ba4}, {0x0ba8, 0x0baa}, {0x0bae, 0x0bb9}, {0x0bbe, 0x0bc2},
    {0x0bc6, 0x0bc8}, {0x0bca, 0x0bcd}, {0x0bd0, 0x0bd0}, {0x0bd7, 0x0bd7},
    {0x0be6, 0x0bfa}, {0x0c00, 0x0c0c}, {0x0c0e, 0x0c10}, {0x0c12, 0x0c28},
    {0x0c2a, 0x0c39}, {0x0c3c, 0x0c44}, {0x0c46, 0x0c48}, {0x0c4a, 0x0c4d},
    {0x0c55, 0x0c56}, {0x0c58, 0x0c5a}, {0x0c5d, 0x0c5d}, {0x0c60, 0x0c63},
    {0x0c66, 0x0c6f}, {0x0c77, 0x0c8c}, {0x0c8e, 0x0c90}, {0x0c92, 0x0ca8},
    {0x0caa, 0x0cb3}, {0x0cb5, 0x0cb9}, {0x0cbc, 0x0cc4}, {0x0cc6, 0x0cc8},
    {0x0cca, 0x0ccd}, {0x0cd5, 0x0cd6}, {0x0cdd, 0x0cde}, {0x0ce0, 0x0ce3},
    {0x0ce6, 0x0cef}, {0x0cf1, 0x0cf2}, {0x0d00, 0x0d0c}, {0x0d0e, 0x0d10},
    {0x0d12, 0x0d44}, {0x0d46, 0x0d48}, {0x0d4a, 0x0d4f}, {0x0d54, 0x0d63},
    {0x0d66, 0x0d7f}, {0x0d81, 0x0d83}, {0x0d85, 0x0d96}, {0x0d9a, 0x0db1},
    {0x0db3, 0x0dbb}, {0x0dbd, 0x0dbd}, {0x0dc0, 0x0dc6}, {0x0dca, 0x0dca},
    {0x0dcf, 0x0dd4}, {0x0dd6, 0x0dd6}, {0x0dd8, 0x0ddf}, {0x0de6, 0x0def},
    {0x0df2, 0x0df4}, {0x0e01, 0x0e3a}, {0x0e3f, 0x0e5b}, {0x0e81, 0x0e82},
    {0x0e84, 0x0e84}, {0x0e86, 0x0e8a}, {0x0e8c, 0x0ea3}, {0x0ea5, 0x0ea5},
    {0x0ea7, 0x0ebd}, {0x0ec0, 0x0ec4}, {0x0ec6, 0x0ec6}, {0x0ec8, 0x0ecd},
    {0x0ed0, 0x0ed9}, {0x0edc, 0x0edf}, {0x0f00, 0x0f47}, {0x0f49, 0x0f6c},
    {0x0f71, 0x0f97}, {0x0f99, 0x0fbc}, {0x0fbe, 0x0fcc}, {0x0fce, 0x0fda},
    {0x1000, 0x10c5}, {0x10c7, 0x10c7}, {0x10cd, 0x10cd}, {0x10d0, 0x1248},
    {0x124a, 0x124d}, {0x1250, 0x1256}, {0x1258, 0x1258}, {0x125a, 0x125d},
    {0x1260, 0x1288}, {0x128a, 0x128d}, {0x1290, 0x12b0}, {0x12b2, 0x12b5},
    {0x12b8, 0x12be}, {0x12c0, 0x12c0}, {0x12c2, 0x12c5}, {0x12c8, 0x12d6},
    {0x12d8, 0x1310}, {0x1312, 0x1315}, {0x1318, 0x135a}, {0x135d, 0x137c},
    {0x1380, 0x1399}, {0x13a0, 0x13f5}, {0x13f8, 0x13fd}, {0x1400, 0x167f},
    {0x1681, 0x169c}, {0x16a0, 0x16f8}, {0x1700, 0x1715}, {0x171f, 0x1736},
    {0x1740, 0x1753}, {0x1760, 0x176c}, {0x176e, 0x1770}, {0x1772, 0x1773},
    {0x1780, 0x17dd}, {0x17e0, 0x17e9}, {0x17f0, 0x17f9}, {0x1800, 0x180d},
    {0x180f, 0x1819}, {0x1820, 0x1878}, {0x1880, 0x18aa}, {0x18b0, 0x18f5},
    {0x1900, 0x191e}, {0x1920, 0x192b}, {0x1930, 0x193b}, {0x1940, 0x1940},
    {0x1944, 0x196d}, {0x1970, 0x1974}, {0x1980, 0x19ab}, {0x19b0, 0x19c9},
    {0x19d0, 0x19da}, {0x19de, 0x1a1b}, {0x1a1e, 0x1a5e}, {0x1a60, 0x1a7c},
    {0x1a7f, 0x1a89}, {0x1a90, 0x1a99}, {0x1aa0, 0x1aad}, {0x1ab0, 0x1ace},
    {0x1b00, 0x1b4c}, {0x1b50, 0x1b7e}, {0x1b80, 0x1bf3}, {0x1bfc, 0x1c37},
    {0x1c3b, 0x1c49}, {0x1c4d, 0x1c88}, {0x1c90, 0x1cba}, {0x1cbd, 0x1cc7},
    {0x1cd0, 0x1cfa}, {0x1d00, 0x1f15}, {0x1f18, 0x1f1d}, {0x1f20, 0x1f45},
    {0x1f48, 0x1f4d}, {0x1f50, 0x1f57}, {0x1f59, 0x1f59}, {0x1f5b, 0x1f5b},
    {0x1f5d, 0x1f5d}, {0x1f5f, 0x1f7d}, {0x1f80, 0x1fb4}, {0x1fb6, 0x1fc4},
    {0x1fc6, 0x1fd3}, {0x1fd6, 0x1fdb}, {0x1fdd, 0x1fef}, {0x1ff2, 0x1ff4},
    {0x1ff6, 0x1ffe}, {0x2010, 0x2027}, {0x2030, 0x205e}, {0x2070, 0x2071},
    {0x2074, 0x208e}, {0x2090, 0x209c}, {0x20a0, 0x20c0}, {0x20d0, 0x20f0},
    {0x2100, 0x218b}, {0x2190, 0x2426}, {0x2440, 0x244a}, {0x2460, 0x2b73},
    {0x2b76, 0x2b95}, {0x2b97, 0x2cf3}, {0x2cf9, 0x2d25}, {0x2d27, 0x2d27},
    {0x2d2d, 0x2d2d}, {0x2d30, 0x2d67}, {0x2d6f, 0x2d70}, {0x2d7f, 0x2d96},
    {0x2da0, 0x2da6}, {0x2da8, 0x2dae}, {0x2db0, 0x2db6}, {0x2db8, 0x2dbe},
    {0x2dc0, 0x2dc6}, {0x2dc8, 0x2dce}, {0x2dd0, 0x2dd6}, {0x2dd8, 0x2dde},
    {0x2de0, 0x2e5d}, {0x2e80, 0x2e99}, {0x2e9b, 0x2ef3}, {0x2f00, 0x2fd5},
    {0x2ff0, 0x2ffb}, {0x3001, 0x303f}, {0x3041, 0x3096}, {0x3099, 0x30ff},
    {0x3105, 0x312f}, {0x3131, 0x318e}, {0x3190, 0x31e3}, {0x31f0, 0x321e},
    {0x3220, 0xa48c}, {0xa490, 0xa4c6}, {0xa4d0, 0xa62b}, {0xa640, 0xa6f7},
    {0xa700, 0xa7ca}, {0xa7d0, 0xa7d1}, {0xa7d3, 0xa7d3}, {0xa7d5, 0xa7d9},
    {0xa7f2, 0xa82c}, {0xa830, 0xa839}, {0xa840, 0xa877}, {0xa880, 0xa8c5},
    {0xa8ce, 0xa8d9}, {0xa8e0, 0xa953}, {0xa95f, 0xa97c}, {0xa980, 0xa9cd},
    {0xa9cf, 0xa9d9}, {0xa9de, 0xa9fe}, {0xaa00, 0xaa36}, {0xaa40, 0xaa4d},
    {0xaa50, 0xaa59}, {0xaa5c, 0xaac2}, {0xaadb, 0xaaf6}, {0xab01, 0xab06},
    {0xab09, 0xab0e}, {0xab11, 0xab16}, {0xab20, 0xab26}, {0xab28, 0xab2e},
    {0xab30, 0xab6b}, {0xab70, 0xabed}, {0xabf0, 0xabf9}, {0xac00, 0xd7a3},
    {0xd7b0, 0xd7c6}, {0xd7cb, 0xd7fb}, {0xf900, 0xfa6d}, {0xfa70, 0xfad9},
    {0xfb00, 0xfb06}, {0xfb13, 0xfb17}, {0xfb1d, 0xfb36}, {0xfb38, 0xfb3c},
    {0xfb3e, 0xfb3e}, {0xfb40, 0xfb41}, {0xfb43, 0xfb44}, {0xfb46, 0xfbc2},
    {0xfbd3, 0xfd8f}, {0xfd92, 0xfdc7}, {0xfdcf, 0xfdcf}, {0xfdf0, 0xfe19},
    {0xfe20, 0xfe52}, {0xfe54, 0xfe66}, {0xfe68, 0xfe6b}, {0xfe70, 0xfe74},
    {0xfe76, 0xfefc}, {0xff01, 0xffbe}, {0xffc2, 0xffc7}, {0xffca, 0xffcf},
    {0xffd2, 0xffd7}, {0xffda, 0xffdc}, {0xffe0, 0xffe6}, {0xffe8, 0xffee},
    {0xfffc, 0xfffd}, {0x10000, 0x1000b}, {0x1000d, 0x10026},
    {0x10028, 0x1003a}, {0x1003c, 0x1003d}, {0x1003f, 0x1004d},
    {0x10050, 0x1005d}, {0x10080, 0x100fa}, {0x10100, 0x10102},
    {0x10107, 0x10133}, {0x10137, 0x1018e}, {0x10190, 0x1019c},
    {0x101a0, 0x101a0}, {0x101d0, 0x101fd}, {0x10280, 0x1029c},
    {0x102a0, 0x102d0}, {0x102e0, 0x102fb}, {0x10300, 0x10323},
    {0x1032d, 0x1034a}, {0x10350, 0x1037a}, {0x10380, 0x1039d},
    {0x1039f, 0x103c3}, {0x103c8, 0x103d5}, {0x10400, 0x1049d},
    {0x104a0, 0x104a9}, {0x104b0, 0x104d3}, {0x104d8, 0x104fb},
    {0x10500, 0x10527}, {0x10530, 0x10563}, {0x1056f, 0x1057a},
    {0x1057c, 0x1058a}, {0x1058c, 0x10592}, {0x10594, 0x10595},
    {0x10597, 0x105a1}, {0x105a3, 0x105b1}, {0x105b3, 0x105b9},
    {0x105bb, 0x105bc}, {0x10600, 0x10736}, {0x10740, 0x10755},
    {0x10760, 0x10767}, {0x10780, 0x10785}, {0x10787, 0x107b0},
    {0x107b2, 0x107ba}, {0x10800, 0x10805}, {0x10808, 0x10808},
    {0x1080a, 0x10835}, {0x10837, 0x10838}, {0x1083c, 0x1083c},
    {0x1083f, 0x10855}, {0x10857, 0x1089e}, {0x108a7, 0x108af},
    {0x108e0, 0x108f2}, {0x108f4, 0x108f5}, {0x108fb, 0x1091b},
    {0x1091f, 0x10939}, {0x1093f, 0x1093f}, {0x10980, 0x109b7},
    {0x109bc, 0x109cf}, {0x109d2, 0x10a03}, {0x10a05, 0x10a06},
    {0x10a0c, 0x10a13}, {0x10a15, 0x10a17}, {0x10a19, 0x10a35},
    {0x10a38, 0x10a3a}, {0x10a3f, 0x10a48}, {0x10a50, 0x10a58},
    {0x10a60, 0x10a9f}, {0x10ac0, 0x10ae6}, {0x10aeb, 0x10af6},
    {0x10b00, 0x10b35}, {0x10b39, 0x10b55}, {0x10b58, 0x10b72},
    {0x10b78, 0x10b91}, {0x10b99, 0x10b9c}, {0x10ba9, 0x10baf},
    {0x10c00, 0x10c48}, {0x10c80, 0x10cb2}, {0x10cc0, 0x10cf2},
    {0x10cfa, 0x10d27}, {0x10d30, 0x10d39}, {0x10e60, 0x10e7e},
    {0x10e80, 0x10ea9}, {0x10eab, 0x10ead}, {0x10eb0, 0x10eb1},
    {0x10f00, 0x10f27}, {0x10f30, 0x10f59}, {0x10f70, 0x10f89},
    {0x10fb0, 0x10fcb}, {0x10fe0, 0x10ff6}, {0x11000, 0x1104d},
    {0x11052, 0x11075}, {0x1107f, 0x110bc}, {0x110be, 0x110c2},
    {0x110d0, 0x110e8}, {0x110f0, 0x110f9}, {0x11100, 0x11134},
    {0x11136, 0x11147}, {0x11150, 0x11176}, {0x11180, 0x111df},
    {0x111e1, 0x111f4}, {0x11200, 0x11211}, {0x11213, 0x1123e},
    {0x11280, 0x11286}, {0x11288, 0x11288}, {0x1128a, 0x1128d},
    {0x1128f, 0x1129d}, {0x1129f, 0x112a9}, {0x112b0, 0x112ea},
    {0x112f0, 0x112f9}, {0x11300, 0x11303}, {0x11305, 0x1130c},
    {0x1130f, 0x11310}, {0x11313, 0x11328}, {0x1132a, 0x11330},
    {0x11332, 0x11333}, {0x11335, 0x11339}, {0x1133b, 0x11344},
    {0x11347, 0x11348}, {0x1134b, 0x1134d}, {0x11350, 0x11350},
    {0x11357, 0x11357}, {0x1135d, 0x11363}, {0x11366, 0x1136c},
    {0x11370, 0x11374}, {0x11400, 0x1145b}, {0x1145d, 0x11461},
    {0x11480, 0x114c7}, {0x114d0, 0x114d9}, {0x11580, 0x115b5},
    {0x115b8, 0x115dd}, {0x11600, 0x11644}, {0x11650, 0x11659},
    {0x11660, 0x1166c}, {0x11680, 0x116b9}, {0x116c0, 0x116c9},
    {0x11700, 0x1171a}, {0x1171d, 0x1172b}, {0x11730, 0x11746},
    {0x11800, 0x1183b}, {0x118a0, 0x118f2}, {0x118ff, 0x11906},
    {0x11909, 0x11909}, {0x1190c, 0x11913}, {0x11915, 0x11916},
    {0x11918, 0x11935}, {0x11937, 0x11938}, {0x1193b, 0x11946},
    {0x11950, 0x11959}, {0x119a0, 0x119a7}, {0x119aa, 0x119d7},
    {0x119da, 0x119e4}, {0x11a00, 0x11a47}, {0x11a50, 0x11aa2},
    {0x11ab0, 0x11af8}, {0x11c00, 0x11c08}, {0x11c0a, 0x11c36},
    {0x11c38, 0x11c45}, {0x11c50, 0x11c6c}, {0x11c70, 0x11c8f},
    {0x11c92, 0x11ca7}, {0x11ca9, 0x11cb6}, {0x11d00, 0x11d06},
    {0x11d08, 0x11d09}, {0x11d0b, 0x11d36}, {0x11d3a, 0x11d3a},
    {0x11d3c, 0x11d3d}, {0x11d3f, 0x11d47}, {0x11d50, 0x11d59},
    {0x11d60, 0x11d65}, {0x11d67, 0x11d68}, {0x11d6a, 0x11d8e},
    {0x11d90, 0x11d91}, {0x11d93, 0x11d98}, {0x11da0, 0x11da9},
    {0x11ee0, 0x11ef8}, {0x11fb0, 0x11fb0}, {0x11fc0, 0x11ff1},
    {0x11fff, 0x12399}, {0x12400, 0x1246e}, {0x12470, 0x12474},
    {0x12480, 0x12543}, {0x12f90, 0x12ff2}, {0x13000, 0x1342e},
    {0x14400, 0x14646}, {0x16800, 0x16a38}, {0x16a40, 0x16a5e},
    {0x16a60, 0x16a69}, {0x16a6e, 0x16abe}, {0x16ac0, 0x16ac9},
    {0x16ad0, 0x16aed}, {0x16af0, 0x16af5}, {0x16b00, 0x16b45},
    {0x16b50, 0x16b59}, {0x16b5b, 0x16b61}, {0x16b63, 0x16b77},
    {0x16b7d, 0x16b8f}, {0x16e40, 0x16e9a}, {0x16f00, 0x16f4a},
    {0x16f4f, 0x16f87}, {0x16f8f, 0x16f9f}, {0x16fe0, 0x16fe4},
    {0x16ff0, 0x16ff1}, {0x17000, 0x187f7}, {0x18800, 0x18cd5},
    {0x18d00, 0x18d08}, {0x1aff0, 0x1aff3}, {0x1aff5, 0x1affb},
    {0x1affd, 0x1affe}, {0x1b000, 0x1b122}, {0x1b150, 0x1b152},
    {0x1b164, 0x1b167}, {0x1b170, 0x1b2fb}, {0x1bc00, 0x1bc6a},
    {0x1bc70, 0x1bc7c}, {0x1bc80, 0x1bc88}, {0x1bc90, 0x1bc99},
    {0x1bc9c, 0x1bc9f}, {0x1cf00, 0x1cf2d}, {0x1cf30, 0x1cf46},
    {0x1cf50, 0x1cfc3}, {0x1d000, 0x1d0f5}, {0x1d100, 0x1d126},
    {0x1d129, 0x1d172}, {0x1d17b, 0x1d1ea}, {0x1d200, 0x1d245},
    {0x1d2e0, 0x1d2f3}, {0x1d300, 0x1d356}, {0x1d360, 0x1d378},
    {0x1d400, 0x1d454}, {0x1d456, 0x1d49c}, {0x1d49e, 0x1d49f},
    {0x1d4a2, 0x1d4a2}, {0x1d4a5, 0x1d4a6}, {0x1d4a9, 0x1d4ac},
    {0x1d4ae, 0x1d4b9}, {0x1d4bb, 0x1d4bb}, {0x1d4bd, 0x1d4c3},
    {0x1d4c5, 0x1d505}, {0x1d507, 0x1d50a}, {0x1d50d, 0x1d514},
    {0x1d516, 0x1d51c}, {0x1d51e, 0x1d539}, {0x1d53b, 0x1d53e},
    {0x1d540, 0x1d544}, {0x1d546, 0x1d546}, {0x1d54a, 0x1d550},
    {0x1d552, 0x1d6a5}, {0x1d6a8, 0x1d7cb}, {0x1d7ce, 0x1da8b},
    {0x1da9b, 0x1da9f}, {0x1daa1, 0x1daaf}, {0x1df00, 0x1df1e},
    {0x1e000, 0x1e006}, {0x1e008, 0x1e018}, {0x1e01b, 0x1e021},
    {0x1e023, 0x1e024}, {0x1e026, 0x1e02a}, {0x1e100, 0x1e12c},
    {0x1e130, 0x1e13d}, {0x1e140, 0x1e149}, {0x1e14e, 0x1e14f},
    {0x1e290, 0x1e2ae}, {0x1e2c0, 0x1e2f9}, {0x1e2ff, 0x1e2ff},
    {0x1e7e0, 0x1e7e6}, {0x1e7e8, 0x1e7eb}, {0x1e7ed, 0x1e7ee},
    {0x1e7f0, 0x1e7fe}, {0x1e800, 0x1e8c4}, {0x1e8c7, 0x1e8d6},
    {0x1e900, 0x1e94b}, {0x1e950, 0x1e959}, {0x1e95e, 0x1e95f},
    {0x1ec71, 0x1ecb4}, {0x1ed01, 0x1ed3d}, {0x1ee00, 0x1ee03},
    {0x1ee05, 0x1ee1f}, {0x1ee21, 0x1ee22}, {0x1ee24, 0x1ee24},
    {0x1ee27, 0x1ee27}, {0x1ee29, 0x1ee32}, {0x1ee34, 0x1ee37},
    {0x1ee39, 0x1ee39}, {0x1ee3b, 0x1ee3b}, {0x1ee42, 0x1ee42},
    {0x1ee47, 0x1ee47}, {0x1ee49, 0x1ee49}, {0x1ee4b, 0x1ee4b},
    {0x1ee4d, 0x1ee4f}, {0x1ee51, 0x1ee52}, {0x1ee54, 0x1ee54},
    {0x1ee57, 0x1ee57}, {0x1ee59, 0x1ee59}, {0x1ee5b, 0x1ee5b},
    {0x1ee5d, 0x1ee5d}, {0x1ee5f, 0x1ee5f}, {0x1ee61, 0x1ee62},
    {0x1ee64, 0x1ee64}, {0x1ee67, 0x1ee6a}, {0x1ee6c, 0x1ee72},
    {0x1ee74, 0x1ee77}, {0x1ee79, 0x1ee7c}, {0x1ee7e, 0x1ee7e},
    {0x1ee80, 0x1ee89}, {0x1ee8b, 0x1ee9b}, {0x1eea1, 0x1eea3},
    {0x1eea5, 0x1eea9}, {0x1eeab, 0x1eebb}, {0x1eef0, 0x1eef1},
    {0x1f000, 0x1f02b}, {0x1f030, 0x1f093}, {0x1f0a0, 0x1f0ae},
    {0x1f0b1, 0x1f0bf}, {0x1f0c1, 0x1f0cf}, {0x1f0d1, 0x1f0f5},
    {0x1f100, 0x1f1ad}, {0x1f1e6, 0x1f202}, {0x1f210, 0x1f23b},
    {0x1f240, 0x1f248}, {0x1f250, 0x1f251}, {0x1f260, 0x1f265},
    {0x1f300, 0x1f6d7}, {0x1f6dd, 0x1f6ec}, {0x1f6f0, 0x1f6fc},
    {0x1f700, 0x1f773}, {0x1f780, 0x1f7d8}, {0x1f7e0, 0x1f7eb},
    {0x1f7f0, 0x1f7f0}, {0x1f800, 0x1f80b}, {0x1f810, 0x1f847},
    {0x1f850, 0x1f859}, {0x1f860, 0x1f887}, {0x1f890, 0x1f8ad},
    {0x1f8b0, 0x1f8b1}, {0x1f900, 0x1fa53}, {0x1fa60, 0x1fa6d},
    {0x1fa70, 0x1fa74}, {0x1fa78, 0x1fa7c}, {0x1fa80, 0x1fa86},
    {0x1fa90, 0x1faac}, {0x1fab0, 0x1faba}, {0x1fac0, 0x1fac5},
    {0x1fad0, 0x1fad9}, {0x1fae0, 0x1fae7}, {0x1faf0, 0x1faf6},
    {0x1fb00, 0x1fb92}, {0x1fb94, 0x1fbca}, {0x1fbf0, 0x1fbf9},
    {0x20000, 0x2a6df}, {0x2a700, 0x2b738}, {0x2b740, 0x2b81d},
    {0x2b820, 0x2cea1}, {0x2ceb0, 0x2ebe0}, {0x2f800, 0x2fa1d},
    {0x30000, 0x3134a}, {0xe0100, 0xe01ef},
};
// clang-format on

bool IsPrint(char32_t r) {
  // Latin-1 fast path, as Go's: U+00A0 (no-break space) and U+00AD (soft
  // hyphen) are not printable.
  if (r <= 0xFF) {
    if (r >= 0x20 && r <= 0x7E) return true;
    if (r >= 0xA1 && r <= 0xFF) return r != 0xAD;
    // Left over are 0x00 to 0x1F and 0x7F to 0xA0.
    return false;
  }
  // Finds the first range whose upper end is not below r, the only one that can hold it. For
  // U+0378 the range ending at 0x0377 is passed over and {0x037a, 0x037f} is found; its lower end
  // lies above r, so the answer is false.
  size_t lo = 0, hi = std::size(kPrintable);
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    if (kPrintable[mid].hi < r) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  // Past the last range, as for U+10FFFF, lo equals the table size, so the bound must be tested
  // before the entry is read.
  return lo < std::size(kPrintable) && kPrintable[lo].lo <= r;
}

// Writes two digits even for small values, so 0x07 becomes \x07 and a hex digit that follows in
// the text cannot be taken for a shorter escape's second one.
void AppendHexByte(std::string& out, unsigned char c) {
  out += "\\x";
  out += kLowerHex[c >> 4];
  out += kLowerHex[c & 0xF];
}

// The time package's own quoting for its error texts: unlike Quote it
// writes every byte of a non-ASCII or control character as \xNN.
std::string TimeQuote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // Only bytes below the space are escaped among the ASCII ones; 0x7F is copied as it stands.
      if (c < ' ') {
        AppendHexByte(out, c);
      } else {
        if (c == '"' || c == '\\') out += '\\';
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // The rest is not empty here, so the width is at least 1 and the loop moves on even over
    // broken UTF-8. A micro sign, bytes C2 B5, has width 2 and comes out as \xc2\xb5.
    size_t width = DecodeRune(s.substr(i)).second;
    for (size_t j = 0; j < width; ++j) {
      AppendHexByte(out, static_cast<unsigned char>(s[i + j]));
    }
    i += width;
  }
  out += '"';
  return out;
}

}  // namespace

// Decodes the first character of s and returns it with the number of bytes it takes. Empty input
// gives width 0; any malformed start gives kRuneError with width 1, so a caller that advances by
// the width gets past bad input one byte at a time.
std::pair<char32_t, size_t> DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  size_t size;
  // Bounds of the second byte, narrowed for four lead bytes. After E0 a smaller byte would spell a
  // value that fits in two bytes, and after F0 one that fits in three; after ED a larger byte
  // would give a surrogate, and after F4 a value above U+10FFFF. The later bytes have the full
  // range.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    size = 2;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    size = 3;
    if (c0 == 0xE0) lo = 0xA0;
    if (c0 == 0xED) hi = 0x9F;
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    size = 4;
    if (c0 == 0xF0) lo = 0x90;
    if (c0 == 0xF4) hi = 0x8F;
  } else {
    // These cannot start a character: the continuation bytes 80 to BF, C0 and C1, which could only
    // spell ASCII the long way, and F5 upwards, beyond the last code point.
    return {kRuneError, 1};
  }
  // A cut-off character gives up just its first byte, and decoding resumes at the next. E2 82
  // without its third byte is thus two errors, which Quote writes as \xe2\x82. The test also keeps
  // the reads below inside s.
  if (s.size() < size) return {kRuneError, 1};
  if (b(1) < lo || b(1) > hi) return {kRuneError, 1};
  for (size_t i = 2; i < size; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return {kRuneError, 1};
  }
  char32_t r;
  if (size == 2) {
    // The lead byte gives the high bits and each later byte six more. C2 B5 gives 0x02 << 6 |
    // 0x35, which is 0xB5.
    r = (c0 & 0x1F) << 6 | (b(1) & 0x3F);
  } else if (size == 3) {
    r = (c0 & 0x0F) << 12 | (b(1) & 0x3F) << 6 | (b(2) & 0x3F);
  } else {
    r = (c0 & 0x07) << 18 | (b(1) & 0x3F) << 12 | (b(2) & 0x3F) << 6 |
        (b(3) & 0x3F);
  }
  return {r, size};
}

// Each malformed byte counts as one character, in line with DecodeRune, so "ab" followed by a lone
// FF counts 3.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += DecodeRune(s.substr(i)).second;
  return n;
}

// Turns the flag into one of the two Go modes of the JSON writer in the enclosing namespace, which
// does the escaping; the ox:: prefix names that function rather than this one.
void AppendJsonString(std::string& out, std::string_view s, bool escape_html) {
  ox::AppendJsonString(out, s,
                       escape_html ? JsonEscape::kGoHtmlSafe : JsonEscape::kGo);
}

// Goes through s one character at a time, keeping the raw bytes beside the decoded value, so
// printable text is copied as it came and never encoded anew. The tests run from malformed bytes
// over quote and backslash to printable characters; what is left gets an escape.
std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    auto [r, width] = DecodeRune(s);
    std::string_view raw = s.substr(0, width);
    s.remove_prefix(width);
    // Both conditions are needed: a U+FFFD that really stands in the text has width 3, is
    // printable and is copied unchanged.
    if (width == 1 && r == kRuneError) {
      AppendHexByte(out, static_cast<unsigned char>(raw[0]));
      continue;
    }
    // Must come before the IsPrint test: both characters are printable and would otherwise be
    // copied without their backslash, ending the quoted text early or starting a false escape.
    if (r == '"' || r == '\\') {
      out += '\\';
      out += raw;
      continue;
    }
    if (IsPrint(r)) {
      out += raw;
      continue;
    }
    switch (r) {
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (r < ' ' || r == 0x7F) {
          AppendHexByte(out, static_cast<unsigned char>(r));
        } else if (r < 0x10000) {
          out += "\\u";
          for (int shift = 12; shift >= 0; shift -= 4) {
            out += kLowerHex[(r >> shift) & 0xF];
          }
        } else {
          out += "\\U";
          // Eight digits, with leading zeros: U+1F6D8, which is not in the table, is written as
          // \U0001f6d8.
          for (int shift = 28; shift >= 0; shift -= 4) {
            out += kLowerHex[(r >> shift) & 0xF];
          }
        }
    }
  }
  out += '"';
  return out;
}

namespace {

// Writes the low `prec` decimal digits of v as a fraction, dropping
// trailing zeros and the point when nothing is left; returns v with those
// digits removed. The text is built backwards, as Go does.
uint64_t FracBackwards(std::string& rev, uint64_t v, int prec) {
  // Turns true at the first digit that is not zero, counted from the right, and stays true, so
  // zeros inside the fraction are kept. For v = 1500 and prec = 3 the digits are 0, 0 and 5: only
  // "5" and then "." are written, and 1 is returned for the integer part.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    auto digit = static_cast<char>(v % 10);
    print = print || digit != 0;
    if (print) rev += static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) rev += '.';
  return v;
}

// The loop body runs at least once, so zero is written as "0"; FormatDuration needs that for the
// minutes and seconds of "1h0m0s".
void IntBackwards(std::string& rev, uint64_t v) {
  do {
    rev += static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
}

}  // namespace

// Builds the text from the right: each unit letter goes in before its number, the sign last, and
// the whole is reversed at the end. Hours are the largest unit, so two days read "48h0m0s".
std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  // Without this case zero would take the nanosecond branch and read "0ns".
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negating in unsigned arithmetic keeps the minimum int64 exact.
  uint64_t u = static_cast<uint64_t>(n);
  if (neg) u = -u;
  std::string rev;  // the text reversed
  rev += 's';
  constexpr uint64_t kSecond = 1'000'000'000;
  // Below a second the unit is the largest one that leaves a non-zero integer part, and prec is
  // the number of decimal digits between it and a nanosecond: 1500000 becomes "1.5ms".
  if (u < kSecond) {
    int prec;
    if (u < 1'000) {
      prec = 0;
      rev += 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      // The reversal at the end works on bytes, so the two UTF-8 bytes go in swapped; in their
      // normal order they would come out as malformed text.
      rev += "\xb5\xc2";  // U+00B5 micro sign, reversed
    } else {
      prec = 6;
      rev += 'm';
    }
    u = FracBackwards(rev, u, prec);
    IntBackwards(rev, u);
  } else {
    // Takes off nine fraction digits and leaves whole seconds. For 3661500000000 that writes ".5"
    // and leaves 3661, which splits into 1 second, 1 minute and 1 hour: "1h1m1.5s". Minutes appear
    // from 60 seconds on and hours from 60 minutes on; the smaller units are then written even
    // when zero.
    u = FracBackwards(rev, u, 9);
    IntBackwards(rev, u % 60);
    u /= 60;
    if (u > 0) {
      rev += 'm';
      IntBackwards(rev, u % 60);
      u /= 60;
      if (u > 0) {
        rev += 'h';
        IntBackwards(rev, u);
      }
    }
  }
  if (neg) rev += '-';
  return std::string(rev.rbegin(), rev.rend());
}

namespace {

// One more than the largest int64. Magnitudes up to and including this value are let through while
// parsing because the most negative duration has it; ParseDuration refuses it for positive ones at
// the end.
constexpr uint64_t kPow63 = uint64_t{1} << 63;

// Consumes leading decimal digits; false on overflow past 1<<63.
bool LeadingInt(std::string_view& s, uint64_t& x) {
  // With no digit at the front this succeeds with x = 0 and leaves s alone, so the caller has to
  // compare lengths to tell "0" from nothing. On overflow s is not moved either.
  x = 0;
  size_t i = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') break;
    // Tested before the multiplication so that x * 10 plus a digit cannot wrap around 64 bits; the
    // test after it catches the few values just above the limit.
    if (x > kPow63 / 10) return false;
    x = x * 10 + static_cast<uint64_t>(c - '0');
    if (x > kPow63) return false;
  }
  s.remove_prefix(i);
  return true;
}

// Consumes leading decimal digits of a fraction. Digits past what fits
// only lose precision, they are not an error.
void LeadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  // The fraction is x / scale, scale being ten to the number of digits taken in: "25" gives 25 and
  // 100. Once a digit no longer fits, the rest are still consumed but change neither x nor scale,
  // which keeps the two matched.
  x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') break;
    if (overflow) continue;
    if (x > (kPow63 - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(c - '0');
    if (y > kPow63) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
}

// Looks up how many nanoseconds a unit has. The whole name must match, so "min" is not taken for
// "m", and unit is left untouched when nothing does.
bool UnitOf(std::string_view u, uint64_t& unit) {
  static constexpr std::pair<std::string_view, uint64_t> kUnits[] = {
      {"ns", 1},
      {"us", 1'000},
      {"\xc2\xb5s", 1'000},  // U+00B5 micro sign
      {"\xce\xbcs", 1'000},  // U+03BC Greek small letter mu
      {"ms", 1'000'000},
      {"s", 1'000'000'000},
      {"m", 60'000'000'000},
      {"h", 3'600'000'000'000},
  };
  for (const auto& [name, value] : kUnits) {
    if (name == u) {
      unit = value;
      return true;
    }
  }
  return false;
}

}  // namespace

// Adds up components of a number and a unit, such as "1h15m30.5s", after one optional sign for the
// whole. Units may come in any order and repeat: "1m1m" is two minutes. The sum is kept as an
// unsigned magnitude and the sign applied at the end.
Result<Duration> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  // Quotes the full input, since s has been cut down by the time most errors are found.
  auto invalid = [&] {
    return Unexpected(Error("time: invalid duration " + TimeQuote(orig)));
  };
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // The only number allowed without a unit. The sign is already gone, so "-0" and "+0" pass too,
  // while "00" goes on and fails for its missing unit.
  if (s == "0") return Duration(0);
  // Reached by empty input and by a lone sign.
  if (s.empty()) return invalid();
  while (!s.empty()) {
    // Can fail only for the first component: the unit scan below stops at nothing but a point, a
    // digit or the end. In "1h-5m" the minus is therefore read as part of the unit, and the error
    // names "h-".
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    size_t before = s.size();
    uint64_t v = 0;
    if (!LeadingInt(s, v)) return invalid();
    // LeadingInt also succeeds without digits, so their presence is seen from the length. Digits
    // on one side of the point are enough: "1.s" and ".5s" are both accepted.
    bool pre = before != s.size();

    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t at = s.size();
      LeadingFraction(s, f, scale);
      post = at != s.size();
    }
    if (!pre && !post) return invalid();  // ".s", "-.s"

    // The unit reaches up to the next number, so "1h30m" yields "h" here and leaves "30m" for the
    // next round.
    size_t i = 0;
    while (i < s.size() && !(s[i] == '.' || (s[i] >= '0' && s[i] <= '9'))) {
      ++i;
    }
    if (i == 0) {
      return Unexpected(
          Error("time: missing unit in duration " + TimeQuote(orig)));
    }
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = 0;
    if (!UnitOf(u, unit)) {
      return Unexpected(Error("time: unknown unit " + TimeQuote(u) +
                              " in duration " + TimeQuote(orig)));
    }
    // Divides rather than multiplies, as the product could wrap. For hours the limit is 2562047,
    // so "2562048h" is refused here. The unit comes from the table and is never zero.
    if (v > kPow63 / unit) return invalid();
    v *= unit;
    // For "1.5h" f is 5 and scale 10, so 5 * 360000000000 is added to one hour, giving 90 minutes.
    // The cast cuts off what is below a nanosecond: "1.5ns" is 1ns.
    if (f > 0) {
      // A double keeps fractions of an hour exact to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) *
                                 (static_cast<double>(unit) / scale));
      if (v > kPow63) return invalid();
    }
    d += v;
    if (d > kPow63) return invalid();
  }
  // The negation is unsigned, so a magnitude of 1<<63 turns into the smallest int64 without signed
  // overflow.
  if (neg) return Duration(static_cast<int64_t>(-d));
  // The same magnitude without a minus sign is one too large.
  if (d > kPow63 - 1) return invalid();
  return Duration(static_cast<int64_t>(d));
}

namespace {

// Sets the bit that separates the two ASCII cases. Other characters may change as well, but only
// letters end up between 'a' and 'z', so callers can test the result against letters directly.
char Lower(char c) { return static_cast<char>(c | ('x' - 'X')); }

// Whether the underscores of an integer literal sit only between digits
// or between the base prefix and a digit, as Go's literal syntax wants.
bool UnderscoreOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  // The prefix counts as a digit, which lets "0x_1f" pass. The letters a to f count as digits only
  // after 0x.
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      // Refuses an underscore at the start, as in "_1", after another one, as in "1__0", and after
      // a character that is no digit.
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  // An underscore at the very end, as in "1_", has no digit after it.
  return saw != '_';
}

}  // namespace

// Takes the base from the prefix: 0b, 0o and 0x in either letter case, a plain leading 0 for
// octal, else decimal, so "010" is 8. No sign is accepted. A syntax error carries the value 0, a
// range error the largest uint64, which ParseInt relies on.
NumResult<uint64_t> ParseUint(std::string_view s) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  if (s.empty()) return {0, NumStatus::kSyntax};
  const std::string_view s0 = s;
  unsigned base = 10;
  if (s[0] == '0') {
    // At least one character must follow the prefix. A bare "0x" falls through to octal, where the
    // x is refused as a digit; a bare "0" leaves an empty rest there, and the loop is skipped with
    // n = 0.
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  const uint64_t cutoff = kMax / base + 1;  // smallest n with n*base > max
  bool underscores = false;
  uint64_t n = 0;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      // Skipped here and judged once after the loop, so that the common number without underscores
      // needs no second pass.
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a') + 10;
    } else {
      return {0, NumStatus::kSyntax};
    }
    // Letters count from 10 to 35 whatever the base, so this one test refuses the 8 in "08" as
    // well as the g in "0xg".
    if (d >= base) return {0, NumStatus::kSyntax};
    // Like Go, an overflow ends the scan: later bad characters no longer
    // turn it into a syntax error.
    if (n >= cutoff) return {kMax, NumStatus::kRange};
    n *= base;
    uint64_t n1 = n + d;
    // The cutoff guards only the multiplication; adding the digit can still wrap. In base 10,
    // 1844674407370955161 passes the cutoff, and a next digit of 6 or more overflows.
    if (n1 < n) return {kMax, NumStatus::kRange};
    n = n1;
  }
  // Checks s0, not s, because the prefix matters: without its 0x, "_1f" would start with an
  // underscore.
  if (underscores && !UnderscoreOK(s0)) return {0, NumStatus::kSyntax};
  return {n, NumStatus::kOk};
}

// Strips one sign and leaves the rest to ParseUint, so prefixes work after a sign, as in "-0x10"
// for -16. A second sign or a sign alone ends as a syntax error there.
NumResult<int64_t> ParseInt(std::string_view s) {
  if (s.empty()) return {0, NumStatus::kSyntax};
  bool neg = false;
  if (s[0] == '+') {
    s.remove_prefix(1);
  } else if (s[0] == '-') {
    neg = true;
    s.remove_prefix(1);
  }
  NumResult<uint64_t> un = ParseUint(s);
  // Only a syntax error is passed on here. A range error needs no case of its own: its value is
  // the largest uint64, which exceeds the limit for either sign, so one of the next two tests
  // clamps it.
  if (un.status == NumStatus::kSyntax) return {0, NumStatus::kSyntax};
  constexpr uint64_t kCutoff = uint64_t{1} << 63;
  if (!neg && un.value >= kCutoff) {
    return {std::numeric_limits<int64_t>::max(), NumStatus::kRange};
  }
  // The negative side reaches one further, so -9223372036854775808 is accepted while the same
  // number without the sign is a range error.
  if (neg && un.value > kCutoff) {
    return {std::numeric_limits<int64_t>::min(), NumStatus::kRange};
  }
  // Unsigned negation keeps -(1<<63) exact.
  uint64_t v = neg ? -un.value : un.value;
  return {static_cast<int64_t>(v), NumStatus::kOk};
}

// Gives texts like: strconv.ParseBool: parsing "maybe": invalid syntax. Any status but kRange
// reads as invalid syntax, so call it only for a failed parse.
Error NumError(std::string_view func, std::string_view s, NumStatus status) {
  return Error(fmt::format(
      "strconv.{}: parsing {}: {}", func, Quote(s),
      status == NumStatus::kRange ? "value out of range" : "invalid syntax"));
}

// Accepts just these spellings: "tRUE", "yes" and an empty string are errors.
Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" ||
      s == "True") {
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" ||
      s == "False") {
    return false;
  }
  return Unexpected(NumError("ParseBool", s, NumStatus::kSyntax));
}

namespace {

// The shortest decimal digits that read back as |v|, with the position of
// the decimal point: value = 0.DIGITS * 10^point. Zero has no digits.
struct Decimal {
  // The first digit is never zero. 1234.5 is held as "12345" with point 4, 0.005 as "5" with point
  // -2, and 300 as "3" with point 3.
  std::string digits;
  int point = 0;
};

// Needs a finite value, as the text of an infinity or NaN has no exponent to find; both callers
// run AppendSpecial first. The sign is dropped and must be written by the caller. The buffer is
// ample for 17 digits, a point and an exponent.
Decimal ShortestDigits(double v) {
  std::array<char, 64> buf;
  auto res = std::to_chars(buf.data(), buf.data() + buf.size(), std::fabs(v),
                           std::chars_format::scientific);
  std::string_view text(buf.data(), res.ptr - buf.data());  // "d.ddde+XX"
  size_t e = text.find('e');
  Decimal dec;
  for (char c : text.substr(0, e)) {
    if (c != '.') dec.digits += c;
  }
  int exp = 0;
  std::string_view es = text.substr(e + 1);
  // std::from_chars accepts a minus sign but no plus.
  if (es[0] == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  if (dec.digits == "0") {
    dec.digits.clear();
    return dec;
  }
  // The text has one digit before its point and Decimal has none, hence the one more: 1.2345e+03
  // gives point 4.
  dec.point = exp + 1;
  return dec;
}

// Go's fmtF: all integer digits, then `prec` fraction digits.
void AppendFixed(std::string& out, const Decimal& d, int prec) {
  const int nd = static_cast<int>(d.digits.size());
  if (d.point > 0) {
    // When the digits run out before the point, zeros fill up the integer part: "3" with point 5
    // becomes 30000.
    int m = std::min(nd, d.point);
    out.append(d.digits, 0, m);
    out.append(d.point - m, '0');
  } else {
    out += '0';
  }
  if (prec > 0) {
    out += '.';
    for (int i = 1; i <= prec; ++i) {
      // Index of the digit at fraction place i. It is negative for the zeros that follow the point
      // of a small number: with "5" and point -2 the places map to -2, -1 and 0, giving 0.005.
      int j = d.point + i - 1;
      out += (j >= 0 && j < nd) ? d.digits[j] : '0';
    }
  }
}

// Go's fmtE with all shortest digits: "d.ddde+XX", at least two exponent
// digits.
void AppendExp(std::string& out, const Decimal& d) {
  out += d.digits.empty() ? '0' : d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out.append(d.digits, 1);
  }
  // One less than point, because here one digit stands before the decimal point: "12345" with
  // point 10 becomes 1.2345e+09.
  int exp = d.digits.empty() ? 0 : d.point - 1;
  out += 'e';
  out += exp < 0 ? '-' : '+';
  if (exp < 0) exp = -exp;
  if (exp < 10) out += '0';
  out += std::to_string(exp);
}

// Replaces the content of out rather than appending. It has to run before the sign is written,
// which keeps NaN free of one.
bool AppendSpecial(std::string& out, double v) {
  if (std::isnan(v)) {
    out = "NaN";
  } else if (std::isinf(v)) {
    out = v > 0 ? "+Inf" : "-Inf";
  } else {
    return false;
  }
  return true;
}

}  // namespace

std::string FormatFloat(double v) {
  std::string out;
  if (AppendSpecial(out, v)) return out;
  if (std::signbit(v)) out += '-';
  Decimal d = ShortestDigits(v);
  const int nd = static_cast<int>(d.digits.size());
  // With shortest digits Go decides between the forms as if the precision
  // were 6.
  int exp = d.point - 1;
  // 100000 has exponent 5 and stays plain, 1000000 becomes 1e+06; 0.0001 has exponent -4 and stays
  // plain, 0.00001 becomes 1e-05. Zero has no digits and point 0, so its exponent is -1 and it is
  // written as 0, or -0 when the sign bit is set.
  if (exp < -4 || exp >= 6) {
    AppendExp(out, d);
  } else {
    // As many fraction digits as there are digits after the point: 12.5 has three digits and point
    // 2, so one. For 300 the difference is negative and no fraction is written.
    AppendFixed(out, d, std::max(nd - d.point, 0));
  }
  return out;
}

// Never uses an exponent, however long the text gets: 1e21 is written as a 1 with 21 zeros, and
// 1e-7 as 0.0000001.
std::string FormatFloatPlain(double v) {
  std::string out;
  if (AppendSpecial(out, v)) return out;
  if (std::signbit(v)) out += '-';
  // Built from the shortest digits rather than to_chars(fixed): for large
  // values that would print every exact digit ("...303424") where Go pads
  // the shortest digits with zeros ("...300000").
  Decimal d = ShortestDigits(v);
  AppendFixed(out, d, std::max(static_cast<int>(d.digits.size()) - d.point, 0));
  return out;
}

namespace {

using std::chrono::days;
using std::chrono::seconds;

constexpr int64_t kSecondsPerDay = 86400;

// C++ division rounds toward zero, which would put times before 1970 on the wrong day. -1 / 86400
// is 0 and is corrected to -1, a whole day earlier.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

}  // namespace

std::string FormatRFC3339Unix(int64_t unix_seconds) {
  int64_t day = FloorDiv(unix_seconds, kSecondsPerDay);
  // Between 0 and 86399 thanks to the floor, also for negative input: -1 gives day -1 and second
  // 86399, so 1969-12-31T23:59:59Z.
  int64_t sod = unix_seconds - day * kSecondsPerDay;
  std::chrono::year_month_day ymd{
      std::chrono::sys_days{days{static_cast<days::rep>(day)}}};
  return fmt::format(
      "{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z",
      static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
      static_cast<unsigned>(ymd.day()), sod / 3600, sod / 60 % 60, sod % 60);
}

std::string FormatRFC3339(std::chrono::system_clock::time_point t) {
  // Rounds down rather than toward zero, so half a second before 1970 falls into 23:59:59 of the
  // day before.
  auto secs = std::chrono::floor<seconds>(t).time_since_epoch().count();
  return FormatRFC3339Unix(secs);
}

// Reads the fixed 19 characters of date and time by position, then an optional fraction, then a
// zone that must be there and end the text. The result is in UTC, with the offset taken off.
Result<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view s) {
  const std::string_view orig = s;
  auto invalid = [&] {
    return Unexpected(
        Errorf("parsing time {}: not an RFC 3339 time stamp", Quote(orig)));
  };
  bool ok = true;
  // Reads a field of digits and checks its bounds. A bad field clears ok and returns min instead
  // of stopping, so that a group of fields can be read first and judged by one test.
  auto num = [&](std::string_view digits, int min, int max) {
    int x = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') {
        ok = false;
        return min;
      }
      x = x * 10 + (c - '0');
    }
    if (x < min || x > max) {
      ok = false;
      return min;
    }
    return x;
  };

  // 2006-01-02T15:04:05
  if (s.size() < 19) return invalid();
  int year = num(s.substr(0, 4), 0, 9999);
  int month = num(s.substr(5, 2), 1, 12);
  int mday = num(s.substr(8, 2), 1, 31);
  int hour = num(s.substr(11, 2), 0, 23);
  int minute = num(s.substr(14, 2), 0, 59);
  // A leap second, written as 60, is refused.
  int second = num(s.substr(17, 2), 0, 59);
  if (!ok || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' ||
      s[16] != ':') {
    return invalid();
  }
  std::chrono::year_month_day ymd{
      std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
      std::chrono::day{static_cast<unsigned>(mday)}};
  if (!ymd.ok()) return invalid();  // 2023-02-29
  s.remove_prefix(19);

  // Fraction: digits past nanoseconds are cut off, not rounded.
  int64_t nsec = 0;
  // A point without a digit after it is not consumed; the zone check below then refuses what is
  // left.
  if (s.size() >= 2 && s[0] == '.' && s[1] >= '0' && s[1] <= '9') {
    size_t n = 1;
    int64_t scale = 1'000'000'000;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') {
      // Each digit is worth a tenth of the one before: ".25" adds 200000000 and 50000000. After
      // nine digits scale is 1, and the rest are stepped over without effect.
      if (scale > 1) {
        scale /= 10;
        nsec += (s[n] - '0') * scale;
      }
      ++n;
    }
    s.remove_prefix(n);
  }

  int64_t offset = 0;
  if (s != "Z") {
    // Without "Z" just the form "+02:00" is left, and its length is checked before the fixed
    // positions are read. A missing zone and text after the zone fail here too.
    if (s.size() != 6) return invalid();
    int oh = num(s.substr(1, 2), 0, 23);
    int om = num(s.substr(4, 2), 0, 59);
    if (!ok || (s[0] != '+' && s[0] != '-') || s[3] != ':') return invalid();
    // Seconds by which the local time is ahead of UTC, which is why the sum below subtracts it:
    // 02:00:00+02:00 is midnight UTC.
    offset = (oh * 60 + om) * 60;
    if (s[0] == '-') offset = -offset;
  }

  int64_t secs = static_cast<int64_t>(
                     std::chrono::sys_days{ymd}.time_since_epoch().count()) *
                     kSecondsPerDay +
                 hour * 3600 + minute * 60 + second - offset;
  // The clock counts nanoseconds in 64 bits, about 1678 to 2262.
  constexpr int64_t kMaxSecs =
      std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  // The limit stays a second inside the clock's range, which leaves room for the nanoseconds added
  // below. A well-formed date such as one in the year 1500 ends here.
  if (secs < -kMaxSecs || secs > kMaxSecs) {
    return Unexpected(
        Errorf("parsing time {}: year out of range", Quote(orig)));
  }
  // The fraction is added forward for times before 1970 as well, which fits the floor that
  // FormatRFC3339 takes.
  return std::chrono::system_clock::time_point{
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          seconds{secs} + std::chrono::nanoseconds{nsec})};
}

}  // namespace ox::gotext
