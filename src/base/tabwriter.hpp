// Aligns tab-separated cells into columns, like a classic elastic-tabstop writer.
//
// Text is buffered until `Flush`. A cell is text ended by a tab; the text after the last tab of
// a line is not part of any column. A column block is a run of consecutive lines that all have
// a cell in that column; its width is the widest cell (in code points) plus `padding`, at least
// `minWidth`. Cells are padded with `padChar`; when `padChar` is '\t' the width is rounded up
// to a multiple of `tabWidth` and tabs are written instead of blanks.
// A TabWriter is not safe to share between threads.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::base {

class TabWriter {
 public:
  enum Flags : unsigned {
    kNone = 0,
    // Right-align cell contents (padding goes before the text).
    kAlignRight = 1u << 0,
    // Print '|' between columns.
    kDebug = 1u << 1,
  };

  using Sink = std::function<void(std::string_view)>;

  // Appends output to `out`, which must outlive the writer.
  TabWriter(std::string& out, int minWidth, int tabWidth, int padding, char padChar,
            unsigned flags = kNone);
  // Hands output to `sink`.
  TabWriter(Sink sink, int minWidth, int tabWidth, int padding, char padChar,
            unsigned flags = kNone);

  // Buffers text; a line ending completes a line.
  void Write(std::string_view text);
  // Formats and writes everything buffered, including an unterminated last line.
  void Flush();

 private:
  struct Cell {
    std::size_t size = 0;   // bytes
    std::size_t width = 0;  // code points
    bool htab = false;      // ended by a tab
  };
  using Line = std::vector<Cell>;

  void addLine();
  void terminateCell(bool htab);
  void format(std::size_t line0, std::size_t line1);
  void writeLines(std::size_t line0, std::size_t line1);
  void writePadding(std::size_t textw, std::size_t cellw);
  void emit(std::string_view s);

  Sink sink_;
  int minWidth_;
  int tabWidth_;
  int padding_;
  char padChar_;
  unsigned flags_;

  std::string buf_;
  std::size_t pos_ = 0;  // start of the current cell in buf_
  Cell cell_;
  std::vector<Line> lines_;
  std::vector<std::size_t> widths_;
  std::string out_;
};

}  // namespace velk::base
