#include "base/tabwriter.hpp"

#include <utility>

#include "base/text.hpp"

namespace velk::base {

TabWriter::TabWriter(std::string& out, int minWidth, int tabWidth, int padding, char padChar,
                     unsigned flags)
    : TabWriter([&out](std::string_view s) { out.append(s); }, minWidth, tabWidth, padding, padChar,
                flags) {}

TabWriter::TabWriter(Sink sink, int minWidth, int tabWidth, int padding, char padChar,
                     unsigned flags)
    : sink_(std::move(sink)),
      minWidth_(minWidth > 0 ? static_cast<std::size_t>(minWidth) : 0),
      tabWidth_(tabWidth > 0 ? static_cast<std::size_t>(tabWidth) : 0),
      padding_(padding > 0 ? static_cast<std::size_t>(padding) : 0),
      padChar_(padChar),
      flags_(flags) {
  reset();
}

void TabWriter::reset() {
  buf_.clear();
  pos_ = 0;
  cell_ = Cell{};
  lines_.clear();
  lines_.emplace_back();
  widths_.clear();
}

void TabWriter::updateWidth() {
  cell_.width += RuneCount(std::string_view(buf_).substr(pos_));
  pos_ = buf_.size();
}

std::size_t TabWriter::terminateCell(bool htab) {
  cell_.htab = htab;
  Line& line = lines_.back();
  line.push_back(cell_);
  cell_ = Cell{};
  return line.size();
}

void TabWriter::Write(std::string_view text) {
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (ch != '\t' && ch != '\v' && ch != '\n' && ch != '\f') continue;
    buf_.append(text.substr(start, i - start));
    cell_.size += i - start;
    updateWidth();
    start = i + 1;
    const std::size_t cells = terminateCell(ch == '\t');
    if (ch == '\n' || ch == '\f') {
      lines_.emplace_back();
      // A line of one cell ends every column block above it, so what came before is final.
      if (ch == '\f' || cells == 1) {
        flushBuffered();
        if (ch == '\f' && (flags_ & kDebug) != 0) sink_("---\n");
      }
    }
  }
  buf_.append(text.substr(start));
  cell_.size += text.size() - start;
}

void TabWriter::Flush() { flushBuffered(); }

void TabWriter::flushBuffered() {
  if (cell_.size > 0) {
    updateWidth();
    terminateCell(false);
  }
  format(0, 0, lines_.size());
  reset();
}

void TabWriter::writePadding(std::size_t textWidth, std::size_t cellWidth) {
  if (padChar_ == '\t') {
    if (tabWidth_ == 0) return;  // tabs of no width cannot pad
    cellWidth = (cellWidth + tabWidth_ - 1) / tabWidth_ * tabWidth_;
    const std::size_t n = cellWidth - textWidth;
    sink_(std::string((n + tabWidth_ - 1) / tabWidth_, '\t'));
    return;
  }
  if (cellWidth > textWidth) sink_(std::string(cellWidth - textWidth, padChar_));
}

std::size_t TabWriter::writeLines(std::size_t pos, std::size_t line0, std::size_t line1) {
  const std::string_view buf(buf_);
  for (std::size_t i = line0; i < line1; ++i) {
    const Line& line = lines_[i];
    for (std::size_t j = 0; j < line.size(); ++j) {
      const Cell& c = line[j];
      if (j > 0 && (flags_ & kDebug) != 0) sink_("|");
      const bool column = j < widths_.size();
      if (c.size == 0) {
        if (column) writePadding(c.width, widths_[j]);
      } else if ((flags_ & kAlignRight) == 0) {
        sink_(buf.substr(pos, c.size));
        pos += c.size;
        if (column) writePadding(c.width, widths_[j]);
      } else {
        if (column) writePadding(c.width, widths_[j]);
        sink_(buf.substr(pos, c.size));
        pos += c.size;
      }
    }
    if (i + 1 == lines_.size()) {
      // The last buffered line has no line ending yet: write the cell still being collected.
      sink_(buf.substr(pos, cell_.size));
      pos += cell_.size;
    } else {
      sink_("\n");
    }
  }
  return pos;
}

// Formats lines [line0, line1) whose text starts at `pos`; returns where line1's text starts.
// Column by column, from the left: a run of consecutive lines that have a cell in the current
// column (their last cell does not count) forms a block that shares one width.
std::size_t TabWriter::format(std::size_t pos, std::size_t line0, std::size_t line1) {
  const std::size_t column = widths_.size();
  for (std::size_t cur = line0; cur < line1; ++cur) {
    if (column + 1 >= lines_[cur].size()) continue;

    pos = writeLines(pos, line0, cur);
    line0 = cur;

    std::size_t width = minWidth_;
    for (; cur < line1; ++cur) {
      const Line& line = lines_[cur];
      if (column + 1 >= line.size()) break;
      width = std::max(width, line[column].width + padding_);
    }

    widths_.push_back(width);
    pos = format(pos, line0, cur);
    widths_.pop_back();
    line0 = cur;
  }
  return writeLines(pos, line0, line1);
}

}  // namespace velk::base
