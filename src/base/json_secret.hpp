// JSON that carries secrets (values, passwords, tokens): encoding into text that wipes itself,
// and wiping the strings of a value before it is dropped.
#pragma once

#include "base/json.hpp"
#include "base/secret.hpp"

namespace velk::base {

// The compact encoding of `Encode`, byte for byte, written into text that wipes itself: no copy
// is left behind in memory as the text grows.
SecretString EncodeSecret(const Json& value);
SecretString EncodeSecret(const OrderedJson& value);

// Overwrites every string value in `value` (member names stay) before it is dropped: for a
// value that held a secret. The strings keep their lengths.
void WipeStrings(Json& value);
void WipeStrings(OrderedJson& value);

}  // namespace velk::base
