#include "daemonclient/build_stamp.hpp"

namespace velk::daemonclient {

// A weak definition: the generated stamp linked into the executable replaces it.
[[gnu::weak]] extern const BuildStamp kBuildStamp = {"", "", ""};

}  // namespace velk::daemonclient
