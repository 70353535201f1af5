// URL-safe base64 decoding by the standard library.
#pragma once

#include <nanobind/nanobind.h>

namespace velkor::py {

namespace nb = nanobind;

// base64.urlsafe_b64decode(text): ASCII text or a bytes-like value, "-" and
// "_" read as "+" and "/", decoded by binascii.a2b_base64 without its strict
// mode. Raises what that call raises: binascii.Error ("Incorrect padding",
// ...), ValueError for text that is not ASCII, TypeError for other values.
nb::bytes urlsafe_b64decode(nb::handle text);

}  // namespace velkor::py
