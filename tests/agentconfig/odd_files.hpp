// Files in an agent's place that are not plain configuration files: a named pipe (opening one
// for reading waits for a writer), a sparse file over the read limit (what a link to an endless
// device would otherwise read), a directory, and links to the first two. Each is made inside the
// test's own folder.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "agentconfig/read_file.hpp"

namespace velk::agentconfig::odd {

namespace fs = std::filesystem;

enum class Kind { fifo, oversized, directory, linkToFifo, linkToOversized };

struct Row {
  const char* name;
  Kind kind;
};

inline const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      {"named pipe", Kind::fifo},
      {"sparse file over the limit", Kind::oversized},
      {"directory", Kind::directory},
      {"link to a named pipe", Kind::linkToFifo},
      {"link to a sparse file over the limit", Kind::linkToOversized},
  };
  return rows;
}

inline bool IsLink(Kind k) { return k == Kind::linkToFifo || k == Kind::linkToOversized; }

// Where a link row's target is: beside `path`, under a name no scan looks for.
inline fs::path TargetOf(const fs::path& path) {
  return path.parent_path() / ("target-of-" + path.filename().string());
}

// Where the row's named pipe is, when it has one: `path` itself or the link's target.
inline fs::path FifoOf(const fs::path& path, Kind k) {
  if (k == Kind::fifo) return path;
  if (k == Kind::linkToFifo) return TargetOf(path);
  return {};
}

// Makes the row's file at `path` (a link's target sits beside it). A sparse file begins with
// `head`, so that reading it whole would find what the head says.
inline void Make(const fs::path& path, Kind k, const std::string& head = "") {
  fs::create_directories(path.parent_path());
  const fs::path target = IsLink(k) ? TargetOf(path) : path;
  switch (k) {
    case Kind::fifo:
    case Kind::linkToFifo:
      ASSERT_EQ(::mkfifo(target.c_str(), 0600), 0) << target;
      break;
    case Kind::oversized:
    case Kind::linkToOversized:
      std::ofstream(target, std::ios::binary) << head;
      fs::resize_file(target, kMaxAgentFileBytes + 1);
      break;
    case Kind::directory:
      fs::create_directories(target);
      break;
  }
  if (IsLink(k)) fs::create_symlink(target, path);
}

// Removes what `Make` made.
inline void Unmake(const fs::path& path) {
  fs::remove_all(path);
  fs::remove_all(TargetOf(path));
}

// Runs `fn`. When it is still running after a long wait it is stuck opening `fifo`: the pipe
// is then opened for writing and closed, so the reader gets an empty file and returns, and the
// test fails instead of hanging.
template <class Fn>
auto Guarded(const fs::path& fifo, Fn fn) -> decltype(fn()) {
  std::packaged_task<decltype(fn())()> task(std::move(fn));
  auto done = task.get_future();
  std::thread runner(std::move(task));
  if (done.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
    ADD_FAILURE() << "blocked opening the named pipe " << fifo;
    while (done.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) {
      if (fifo.empty()) continue;
      const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
  }
  runner.join();
  return done.get();
}

}  // namespace velk::agentconfig::odd
