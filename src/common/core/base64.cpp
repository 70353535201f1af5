/*
 * Decodes base64 through one table built at compile time that maps both alphabets to 0–63 and
 * every other byte to 0xff. urlsafe_decode tracks its position in the four-character quad, emits a
 * byte as each later character completes one, and keeps the leftover bits in left.
 */
#include "common/core/base64.hpp"

#include <array>

namespace velkor::base64 {

namespace {

constexpr std::array<unsigned char, 256> make_table() {
  std::array<unsigned char, 256> table{};
  for (auto& v : table) v = 0xff;
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (unsigned char i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = i;
  table['-'] = 62;
  table['_'] = 63;
  return table;
}

constexpr auto kTable = make_table();

}  // namespace

std::optional<std::string> urlsafe_decode(std::string_view text, std::string& error) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  int quad = 0;
  int pads = 0;
  unsigned char left = 0;
  for (unsigned char c : text) {
    if (c == '=') {
      // A padding sequence that completes the quad ends the data.
      if (quad >= 2 && quad + ++pads >= 4) return out;
      continue;
    }
    unsigned char v = kTable[c];
    if (v >= 64) continue;
    pads = 0;
    switch (quad) {
      case 0:
        left = v;
        quad = 1;
        break;
      case 1:
        out += static_cast<char>((left << 2) | (v >> 4));
        left = v & 0x0f;
        quad = 2;
        break;
      case 2:
        out += static_cast<char>((left << 4) | (v >> 2));
        left = v & 0x03;
        quad = 3;
        break;
      default:
        out += static_cast<char>((left << 6) | v);
        quad = 0;
        break;
    }
  }
  if (quad == 1) {
    // The reported count is rebuilt from the output: "abcde" decodes 3 bytes and leaves quad at 1,
    // which gives 5.
    error = "Invalid base64-encoded string: number of data characters (" + std::to_string(out.size() / 3 * 4 + 1) +
            ") cannot be 1 more than a multiple of 4";
    return std::nullopt;
  }
  if (quad != 0) {
    error = "Incorrect padding";
    return std::nullopt;
  }
  return out;
}

}  // namespace velkor::base64
