// The state's JSON as text that wipes itself. Internal to the store (the sealing and its tests).
#pragma once

#include <cstddef>

#include "base/secret.hpp"
#include "store/state.hpp"

namespace velk::store {

// How many threads `EncodeStateText` writes a large state's items on.
inline constexpr size_t kStateEncodeThreads = 4;

// `EncodeState` written into text that wipes itself, with no plain copy. The items of a state
// of thousands are written on up to `threads` threads; the text is the same for any number.
base::SecretString EncodeStateText(const State& state, size_t threads = kStateEncodeThreads);

}  // namespace velk::store
