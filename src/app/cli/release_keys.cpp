/*
 * Passes the release settings to the release module and returns its key list unchanged.
 */
#include "app/cli/release_keys.hpp"

#include "release/artifacts.hpp"

namespace velk::app::cli {

std::vector<base::Bytes> PinnedPublicKeys() { return release::PinnedPublicKeys(release::Settings()); }

}  // namespace velk::app::cli
