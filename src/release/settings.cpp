/*
 * Turns four build-time macros, each with a fallback when the build defines none, into one
 * settings value, matched to the struct's fields by position.
 */
#include "release/artifacts.hpp"

#ifndef VELK_RELEASE_BASE_URL
#define VELK_RELEASE_BASE_URL ""
#endif
#ifndef VELK_RELEASE_HOST
#define VELK_RELEASE_HOST ""
#endif
#ifndef VELK_RELEASE_PUBLIC_KEYS
#define VELK_RELEASE_PUBLIC_KEYS ""
#endif
#ifndef VELK_RELEASE_PAGE_URL
#define VELK_RELEASE_PAGE_URL ""
#endif

namespace velk::release {

BuildSettings BuiltInSettings() {
  return BuildSettings{VELK_RELEASE_BASE_URL, VELK_RELEASE_HOST, VELK_RELEASE_PUBLIC_KEYS,
                       VELK_RELEASE_PAGE_URL};
}

}  // namespace velk::release
