// The build-time facts of the running program: its version (empty in a development build), the
// source commit and the build date.
//
// The velk executable links a stamp generated from its checkout when it is built
// (cmake/build_stamp.cmake); every other program built from these sources (tests, benchmarks)
// links the empty stamp of build_stamp.cpp instead. Read-only; safe to share between threads.
#pragma once

namespace velk::daemonclient {

struct BuildStamp {
  const char* version;
  const char* commit;
  const char* date;
};

extern const BuildStamp kBuildStamp;

}  // namespace velk::daemonclient
