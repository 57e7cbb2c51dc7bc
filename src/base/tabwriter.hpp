// Aligns tab-separated cells into columns, like a classic elastic-tabstop writer.
//
// Text is buffered until `Flush`. A cell is text ended by a tab; the text after the last tab of
// a line is not part of any column. A column block is a run of consecutive lines that all have
// a cell in that column; its width is the widest cell (in code points) plus `padding`, at least
// `minWidth`. Cells are padded with `padChar`; when `padChar` is '\t' the width is rounded up
// to a multiple of `tabWidth` and tabs are written instead of blanks.
// Text still buffered when the writer is destroyed is dropped: call `Flush`.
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

  // Buffers text. '\t' (or '\v') ends a cell, '\n' ends a line, '\f' ends a line and every
  // column block (and writes out what came before).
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

  void flushBuffered();
  void reset();
  void updateWidth();
  std::size_t terminateCell(bool htab);
  std::size_t format(std::size_t pos, std::size_t line0, std::size_t line1);
  std::size_t writeLines(std::size_t pos, std::size_t line0, std::size_t line1);
  void writePadding(std::size_t textWidth, std::size_t cellWidth);

  Sink sink_;
  std::size_t minWidth_;
  std::size_t tabWidth_;
  std::size_t padding_;
  char padChar_;
  unsigned flags_;

  std::string buf_;      // text of the buffered cells, without their terminators
  std::size_t pos_ = 0;  // end of the text already counted into cell_.width
  Cell cell_;            // the cell being collected
  std::vector<Line> lines_;
  std::vector<std::size_t> widths_;  // widths of the columns left of the one being formatted
};

}  // namespace velk::base
