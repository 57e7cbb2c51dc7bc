/*
 * Writes the human form of an opened or a resolved session: a stage line, then a key/value block,
 * with the first write error ending the screen and going back to the caller.
 */
#include "app/sessionops/render.hpp"

#include <fmt/format.h>

#include "app/cli/output.hpp"
#include "app/cli/render_parts.hpp"
#include "app/cli/stream_write.hpp"
#include "base/text.hpp"

namespace velk::app::sessionops {
// --- sessions ---

base::Error renderSessionOpenResult(std::ostream& out, std::string_view sessionID,
                                    std::string_view hostLabel, std::string_view projectRoot,
                                    std::string_view expires) {
  if (auto err = cli::cliWriteStage(out, "Session opened", "Opened a new daemon-backed session.")) {
    return err;
  }
  // The expiry arrives already formatted and is printed as given, like the ID. No parameter
  // carries the session token, so this screen cannot show it.
  return cli::cliWriteKeyValues(
      out, "Session",
      {{"Session ID", std::string(sessionID)},
       {"Host label", cli::displayText(hostLabel)},
       {"Project root", cli::displayText(cli::cliDisplayPath(out, projectRoot))},
       {"Expires", std::string(expires)}});
}

base::Error renderSessionResolveResult(std::ostream& out,
                                       const daemonclient::ResolveSessionResponse& response) {
  const brokerstate::SessionView& s = response.Session;
  if (auto err = cli::cliWriteStage(out, "Session", "Resolved the requested daemon-backed session.")) {
    return err;
  }
  // Unlike the open screen, this one formats its times itself from the view, and it adds the local
  // user and the last-seen time.
  return cli::cliWriteKeyValues(
      out, "Session",
      {{"Session ID", s.ID},
       {"Local user", cli::displayText(s.LocalUser)},
       {"Host label", cli::displayText(s.HostLabel)},
       {"Project root", cli::displayText(cli::cliDisplayPath(out, s.ProjectRoot))},
       {"Last seen", base::FormatRFC3339(s.LastSeenAt)},
       {"Expires", base::FormatRFC3339(s.ExpiresAt)}});
}

}  // namespace velk::app::sessionops
