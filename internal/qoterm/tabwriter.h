// A column aligner with the behaviour of Go's text/tabwriter: text is split
// into cells at tab characters (a cell is the text before a tab), the cells of
// a column in adjacent lines form a block padded to the block's widest cell
// plus padding, and the last cell of a line is never part of a column.
// Widths count UTF-8 characters. Text between two 0xff bytes is an escaped
// cell part: tabs and line breaks in it do not split, and it is written with
// the 0xff bytes, which count no width.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"

namespace qo::qoterm {

class TabWriter {
 public:
  using Sink = std::function<Status(std::string_view)>;
  // `min_width`: the minimal width of a column including padding; `padding`
  // is added to the widest cell; `pad_char` fills cells.
  TabWriter(Sink out, int min_width, int padding, char pad_char);

  // Buffers `text`; complete lines whose cells no later line can affect are
  // written at once. A write error of the sink is returned.
  Status Write(std::string_view text);
  // Writes everything still buffered.
  Status Flush();

 private:
  struct Cell {
    size_t size = 0;  // bytes
    int width = 0;    // characters
    bool htab = false;
  };
  void AddLine();
  void UpdateWidth();
  size_t TerminateCell(bool htab);
  void Append(std::string_view text) {
    buf_.append(text);
    cell_.size += text.size();
  }
  size_t Format(size_t pos, size_t line0, size_t line1);
  size_t WriteLines(size_t pos, size_t line0, size_t line1);
  void WritePadding(int text_width, int cell_width);
  Status FlushBuffered();
  void Reset();

  Sink out_;
  int min_width_;
  int padding_;
  char pad_char_;

  std::string buf_;
  size_t pos_ = 0;  // start of the text not yet counted in cell_.width
  Cell cell_;
  bool in_escape_ = false;
  std::vector<std::vector<Cell>> lines_;
  std::vector<int> widths_;
  std::string pending_;  // formatted output not yet given to the sink
};

}  // namespace qo::qoterm
