// Terminal facts: which streams are open files, whether a file is a terminal, and echo control.
//
// A stream counts as an open file only when it is one of the process's standard streams
// (std::cin = 0, std::cout = 1, std::cerr = 2) or one of the descriptor streams below; any other
// stream (string streams, wrappers) is not a file. Safe to call from several threads. The
// terminal test and the program lookup are those of an environment the caller passes, or, for a
// question asked of a stream, of the environment bound to that stream (`BindEnvironment`).
#pragma once

#include <functional>
#include <istream>
#include <optional>
#include <ostream>
#include <streambuf>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.hpp"
#include "base/environment.hpp"
#include "base/error.hpp"
#include "base/proc.hpp"

namespace velk::app::ttyutil {

// A stream buffer over a file descriptor it does not own: writes go to the descriptor on
// overflow, flush and destruction (retrying short and interrupted writes); reads fill a
// 4096-byte buffer.
class FdStreamBuf : public std::streambuf {
 public:
  explicit FdStreamBuf(int fd) : fd_(fd) {}
  ~FdStreamBuf() override { flushOut(); }
  FdStreamBuf(const FdStreamBuf&) = delete;
  FdStreamBuf& operator=(const FdStreamBuf&) = delete;
  int fd() const { return fd_; }

 protected:
  int_type overflow(int_type ch) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;
  int_type underflow() override;

 private:
  bool flushOut();
  int fd_;
  char out_[4096];
  char in_[4096];
  bool outInit_ = false;
};

// An output stream over a descriptor (not owned). Counts as an open file for the tests here.
class FdOStream : public std::ostream {
 public:
  explicit FdOStream(int fd) : std::ostream(&buf_), buf_(fd) {}
  int fd() const { return buf_.fd(); }

 private:
  FdStreamBuf buf_;
};

// An input stream over a descriptor (not owned).
class FdIStream : public std::istream {
 public:
  explicit FdIStream(int fd) : std::istream(&buf_), buf_(fd) {}
  int fd() const { return buf_.fd(); }

 private:
  FdStreamBuf buf_;
};

// The input as an open file descriptor, or none when it is not one.
std::optional<int> StdinFile(const std::istream& in);

// Lets the next read of `in` wait for input again after it reached an end of input: a terminal
// takes more input after its end-of-file key, but the C stream behind std::cin keeps reporting
// the end once it has seen one. Reading a pipe or a file that has ended still finds the end.
void ReadAgainAfterEnd(std::istream& in);

// The writer as an open file descriptor, or none when it is not one itself.
std::optional<int> WriterFile(const std::ostream& out);

// Binds `env` to `stream` for the life of the object, then puts back what was bound before.
// Questions asked of the stream about the terminal it writes to (is it one, may it be coloured,
// how wide is it) are answered from that environment. A command binds its environment to its
// streams for the length of the run; a stream with none bound is no terminal. Bind and unbind
// only while no other thread uses the stream.
class BindEnvironment {
 public:
  BindEnvironment(std::ios_base& stream, const base::Environment& env);
  ~BindEnvironment();
  BindEnvironment(const BindEnvironment&) = delete;
  BindEnvironment& operator=(const BindEnvironment&) = delete;

 private:
  std::ios_base& stream_;
  void* saved_;
};

// The environment bound to `stream`, or nullptr.
const base::Environment* EnvironmentOf(const std::ios_base& stream);

// True when the descriptor is a terminal (the environment's `IsTerminal`). Every "is a terminal"
// decision goes through here: a character device that is no terminal, such as /dev/null, does not
// count, so `cmd > /dev/null` runs like `cmd > file` (pipes, no colour, no prompt).
bool IsCharDevice(std::optional<int> fd, const base::Environment& env);
// The writer is an open file that is a terminal by the environment bound to it.
bool IsTerminalWriter(const std::ostream& out);
// The input is an open file that is a terminal by the environment bound to it.
bool IsTerminalReader(const std::istream& in);

// Builds the command that runs `name` with `args` (the program looked up on PATH, and the
// variables, of `env`).
base::Result<base::SpawnOptions> ExecCommand(std::string_view name,
                                             const std::vector<std::string>& args,
                                             const base::Environment& env);

// Switches echo off on the terminal `fd` and gives the step that puts the terminal back as it
// was (the step is safe to call more than once). While echo is off an interrupt puts the
// terminal back before the process ends, a stop (Ctrl-Z) puts it back before the process stops
// (a shell may keep a stopped job's settings for its later commands), and a continue (`fg`)
// takes echo off again. One hidden read at a time.
//
// The terminal also leaves its line mode meanwhile and hands over each key as it comes (the
// interrupt, quit and suspend keys still raise their signals): in line mode it keeps at most
// 4095 bytes of a line and drops the rest without a word, which would cut a long pasted value.
// Read the hidden line with `ReadHiddenLine`, which does the line editing instead.
base::Result<std::function<void()>> EchoOff(int fd);
using echoOffFunc = std::function<base::Result<std::function<void()>>(int fd)>;

// One line read by `ReadHiddenLine`.
struct HiddenLine {
  base::SecureBytes text;  // the line as edited, without its line break
  bool ended = false;      // the input ended (the end-of-file key, or the terminal went away)
};

// Reads one line from `in`, the stream over the terminal `fd`, while `EchoOff` holds that
// terminal. With the terminal out of its line mode this does the editing the line mode did,
// with the terminal's own keys: Enter (CR or LF) ends the line; the erase key, DEL and ^H take
// back the last character (a whole UTF-8 sequence); the kill key clears the line; the
// word-erase key takes back the last word; the literal-next key takes the following key as
// typed; the end-of-file key on an empty line ends the input, and after text hands that text
// over (it can no longer be erased, and a second one ends the input). A terminal still in line
// mode, or a stream that is no terminal, gives its line up to the line feed as it comes. Reads
// anew after an end of input (`ReadAgainAfterEnd`); what the stream buffered past the line
// stays there for the next read. A failing stream gives "read: input error".
base::Result<HiddenLine> ReadHiddenLine(std::istream& in, int fd);

// Runs `stty echo` (on) or `stty -echo` (off) with the file as its standard input and its
// output discarded. Gives the error of starting it or its non-zero exit ("exit status 1").
base::Error SetTTYEcho(int fd, bool on, const base::Environment& env);

}  // namespace velk::app::ttyutil
