// The result screens of the app family.
//
// See app/cli/render_parts.hpp for what every renderer promises.
#pragma once

#include <ostream>
#include <string_view>
#include <vector>

#include "app/appops/deps.hpp"
#include "base/error.hpp"
#include "store/store.hpp"

namespace velk::app::appops {

// --- apps ---

base::Error renderAppConsumerSummary(std::ostream& out, std::string_view title,
                                     std::string_view lead, const store::AppConsumer& app,
                                     const appops::AppPathUpdate& update);
base::Error renderAppConsumerList(std::ostream& out, const std::vector<store::AppConsumer>& apps);

}  // namespace velk::app::appops
