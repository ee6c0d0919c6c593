// A one-line progress indicator on standard error, shown only when standard
// error is a terminal and cleared when the operation ends.
#ifndef COLLOQUO_LIBRARY_PROGRESS_H_
#define COLLOQUO_LIBRARY_PROGRESS_H_

#include <chrono>
#include <string>

namespace colloquo {

class ProgressLine {
 public:
  explicit ProgressLine(std::string label);
  ~ProgressLine();  // clears the line
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // Shows "label: detail (elapsed)"; redraws at most ten times a second.
  void update(const std::string& detail);
  // Shows "label: detail (elapsed)" at once, for a new phase or a finished
  // step that must not be dropped by the rate limit of update().
  void show(const std::string& detail);
  // Shows a percentage of `fraction` (0..1).
  void fraction(double fraction);
  // Writes a warning line (writeStderrLine) without mixing it into the
  // drawn line: the line is cleared first and drawn again by the next
  // update or show.
  void warn(const std::string& line);

 private:
  void draw(const std::string& detail, bool force);

  std::string label_;
  bool enabled_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_;
};

}  // namespace colloquo

#endif  // COLLOQUO_LIBRARY_PROGRESS_H_
