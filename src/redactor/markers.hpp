// Internal to the redactor: the texts written in place of a value.
#pragma once

#include <string_view>

namespace velk::redactor {

inline constexpr std::string_view kMarkerRaw = "[REDACTED]";
// IsEncodingForm recognises a form by its marker text alone, so the base64, hex and base32 markers
// must differ from the rest.
inline constexpr std::string_view kMarkerB64 = "[REDACTED_B64]";
inline constexpr std::string_view kMarkerB64U = "[REDACTED_B64U]";
inline constexpr std::string_view kMarkerHex = "[REDACTED_HEX]";
// Query and path escaping share it, so the space replaced may have been "+" or "%20".
inline constexpr std::string_view kMarkerURL = "[REDACTED_URL]";
inline constexpr std::string_view kMarkerB32 = "[REDACTED_B32]";
inline constexpr std::string_view kMarkerHTML = "[REDACTED_HTML]";
inline constexpr std::string_view kMarkerDPE = "[REDACTED_DPE]";
inline constexpr std::string_view kMarkerUNI = "[REDACTED_UNI]";
// One byte string can have up to three JSON spellings under this marker.
inline constexpr std::string_view kMarkerJSON = "[REDACTED_JSON]";

}  // namespace velk::redactor
