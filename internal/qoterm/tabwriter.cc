/*
 * Cuts written text into cells and pads them into columns once the widths are known. Write stores
 * the text without its separators in buf_ and the cell sizes in lines_; Format then recurses one
 * column at a time, with widths_ as the stack of columns in force. WriteLines walks buf_ by adding
 * up cell sizes, so lines must be written in order and the sizes must match the stored bytes.
 * FlushBuffered passes the result to the sink and resets the state.
 */
#include "internal/qoterm/tabwriter.h"

namespace qo::qoterm {

namespace {

constexpr char kEscape = '\xff';

// Skips UTF-8 continuation bytes: "äö" is four bytes and counts as 2.
int RuneCount(std::string_view s) {
  int n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

TabWriter::TabWriter(Sink out, int min_width, int padding, char pad_char)
    : out_(std::move(out)), min_width_(min_width), padding_(padding), pad_char_(pad_char) {
  Reset();
}

// Leaves pending_ alone, because FlushBuffered resets before it takes that text. The new line
// keeps lines_.back() valid.
void TabWriter::Reset() {
  buf_.clear();
  pos_ = 0;
  cell_ = Cell{};
  in_escape_ = false;
  lines_.clear();
  widths_.clear();
  AddLine();
}

void TabWriter::AddLine() { lines_.emplace_back(); }

void TabWriter::UpdateWidth() {
  // Counts only the text since pos_, so it can run several times within one cell, as it does
  // around escapes.
  cell_.width += RuneCount(std::string_view(buf_).substr(pos_));
  pos_ = buf_.size();
}

size_t TabWriter::TerminateCell(bool htab) {
  cell_.htab = htab;
  auto& line = lines_.back();
  line.push_back(cell_);
  cell_ = Cell{};
  return line.size();
}

void TabWriter::WritePadding(int text_width, int cell_width) {
  if (cell_width > text_width) pending_.append(static_cast<size_t>(cell_width - text_width), pad_char_);
}

size_t TabWriter::WriteLines(size_t pos, size_t line0, size_t line1) {
  for (size_t i = line0; i < line1; ++i) {
    const auto& line = lines_[i];
    for (size_t j = 0; j < line.size(); ++j) {
      const Cell& c = line[j];
      if (c.size > 0) {
        pending_.append(buf_, pos, c.size);
        pos += c.size;
      }
      if (j < widths_.size()) WritePadding(c.width, widths_[j]);
    }
    if (i + 1 == lines_.size()) {
      // The last buffered line has no line break yet: write the text of the
      // cell being collected.
      pending_.append(buf_, pos, cell_.size);
      pos += cell_.size;
    } else {
      pending_.push_back('\n');
    }
  }
  return pos;
}

// For "a\tb\nccc\td\n" with minimum 0 and padding 1, column 0 spans both lines and gets max(1, 3)
// + 1 = 4. The recursion finds no further column and writes the lines.
size_t TabWriter::Format(size_t pos, size_t line0, size_t line1) {
  size_t column = widths_.size();
  for (size_t current = line0; current < line1; ++current) {
    if (column + 1 >= lines_[current].size()) continue;
    // This line has a cell in `column` (not its last): a column block starts.
    pos = WriteLines(pos, line0, current);
    line0 = current;
    int width = min_width_;
    for (; current < line1; ++current) {
      const auto& line = lines_[current];
      if (column + 1 >= line.size()) break;
      int w = line[column].width + padding_;
      if (w > width) width = w;
    }
    widths_.push_back(width);
    pos = Format(pos, line0, current);
    widths_.pop_back();
    // The line that ended the block stays in the range still to be written. The outer loop may
    // step past it, as it has no cell to align in this column.
    line0 = current;
  }
  return WriteLines(pos, line0, line1);
}

Status TabWriter::FlushBuffered() {
  if (cell_.size > 0) {
    if (in_escape_) {
      UpdateWidth();
      cell_.width -= 2;
      in_escape_ = false;
    }
    TerminateCell(false);
  }
  Format(0, 0, lines_.size());
  Reset();
  std::string out;
  // Emptied before the sink runs, so output that the sink refused is not sent again later.
  out.swap(pending_);
  if (out.empty()) return Ok();
  return out_(out);
}

Status TabWriter::Write(std::string_view text) {
  // Start of the part of `text` not yet copied to buf_.
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    if (!in_escape_) {
      switch (ch) {
        case '\t':
        case '\v':
        case '\n':
        case '\f': {
          Append(text.substr(n, i - n));
          UpdateWidth();
          n = i + 1;
          size_t ncells = TerminateCell(ch == '\t');
          if (ch == '\n' || ch == '\f') {
            AddLine();
            if (ch == '\f' || ncells == 1) {
              // A line of a single cell cannot affect the lines after it.
              QO_TRY(FlushBuffered());
            }
          }
          break;
        }
        case kEscape:
          Append(text.substr(n, i - n));
          UpdateWidth();
          // Keeps the escape byte in the next piece, so it is written out with the cell.
          n = i;
          in_escape_ = true;
          break;
        default:
          break;
      }
    } else if (ch == kEscape) {
      Append(text.substr(n, i + 1 - n));
      n = i + 1;
      UpdateWidth();
      cell_.width -= 2;  // the two escape bytes take no room
      in_escape_ = false;
    }
  }
  // The tail's width is not counted yet; pos_ still marks its start, so a cell split across writes
  // is counted whole when it ends.
  Append(text.substr(n));
  return Ok();
}

Status TabWriter::Flush() { return FlushBuffered(); }

}  // namespace qo::qoterm
