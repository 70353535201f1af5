// The pace of interruptible waits. A blocking call of the core that is given
// an `interrupted` check asks it this often while it waits; the binding layer
// looks for Python's signals (Ctrl-C) at the same pace.
#pragma once

#include <chrono>

namespace velkor {

inline constexpr std::chrono::milliseconds kInterruptCheck{50};

}  // namespace velkor
