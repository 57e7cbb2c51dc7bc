// The records of this package's public header are declarations and inline definitions only:
// users need not link the package. Compiling the header here on its own keeps it
// self-contained.
#include "app/vaultops/deps.hpp"
