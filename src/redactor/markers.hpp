// Internal to the redactor: the texts written in place of a value.
#pragma once

#include <algorithm>
#include <array>
#include <string_view>

namespace velk::redactor {

inline constexpr std::string_view kMarkerRaw = "[REDACTED]";
inline constexpr std::string_view kMarkerB64 = "[REDACTED_B64]";
inline constexpr std::string_view kMarkerB64U = "[REDACTED_B64U]";
inline constexpr std::string_view kMarkerHex = "[REDACTED_HEX]";
inline constexpr std::string_view kMarkerURL = "[REDACTED_URL]";
inline constexpr std::string_view kMarkerB32 = "[REDACTED_B32]";
inline constexpr std::string_view kMarkerHTML = "[REDACTED_HTML]";
inline constexpr std::string_view kMarkerDPE = "[REDACTED_DPE]";
inline constexpr std::string_view kMarkerUNI = "[REDACTED_UNI]";
inline constexpr std::string_view kMarkerJSON = "[REDACTED_JSON]";

inline constexpr std::array<std::string_view, 10> kAllMarkers = {
    kMarkerRaw, kMarkerB64,  kMarkerB64U, kMarkerHex, kMarkerURL,
    kMarkerB32, kMarkerHTML, kMarkerDPE,  kMarkerUNI, kMarkerJSON};

// True when an occurrence of `needle` could overlap a marker written earlier: every marker
// begins with "[" and ends with "]", so such an occurrence holds one of them or lies inside
// the marker.
inline bool canReachIntoMarker(std::string_view needle) {
  if (needle.find_first_of("[]") != std::string_view::npos) return true;
  return std::any_of(kAllMarkers.begin(), kAllMarkers.end(),
                     [&](std::string_view m) { return m.find(needle) != std::string_view::npos; });
}

}  // namespace velk::redactor
