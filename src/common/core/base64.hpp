// Base64 decoding the way the standard library's non-validating decoder
// works: characters outside the alphabet are skipped, decoding stops at a
// complete padding sequence, and a length that is not whole is an error.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velkor::base64 {

// URL-safe decoding that also reads "+" and "/" as the standard alphabet's
// 62 and 63. On failure returns nullopt and sets `error` to the message the
// standard library gives ("Incorrect padding", ...).
std::optional<std::string> urlsafe_decode(std::string_view text, std::string& error);

}  // namespace velkor::base64
