/*
 * Draws a status line that overwrites itself on standard error, with label, detail and elapsed
 * time. update, show and fraction all go through draw, which limits the rate; warn and the
 * destructor erase the line. `drawn_` records whether there is a line to erase.
 */
#include "library/progress.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>

#include "library/errors.h"
#include "library/file_handles.h"
#include "library/interruption.h"

namespace colloquo {
namespace {

// Drawn and cleared while no interruption can clean up, so the handler knows
// whether a line is on the terminal.
void writeToTerminal(const std::string& text, bool shown) {
  withInterruptionsHeld([&] {
    writeToStandardError(text);
    setProgressLineShownLocked(shown);
  });
}

}  // namespace

ProgressLine::ProgressLine(std::string label)
    : label_(std::move(label)),
      enabled_(::isatty(STDERR_FILENO) == 1),
      start_(std::chrono::steady_clock::now()),
      last_draw_(start_) {}

ProgressLine::~ProgressLine() {
  if (enabled_ && drawn_) writeToTerminal("\r\033[K", false);
}

void ProgressLine::update(const std::string& detail) { draw(detail, false); }

void ProgressLine::show(const std::string& detail) { draw(detail, true); }

void ProgressLine::fraction(double fraction) {
  // NaN or infinity has no percentage, and converting it to int would be undefined.
  if (!std::isfinite(fraction)) return;
  if (fraction < 0) fraction = 0;
  if (fraction > 1) fraction = 1;
  char text[32];
  // Truncates, so 0.999 shows 99% and 100% appears only at 1.
  std::snprintf(text, sizeof text, "%3d%%", static_cast<int>(fraction * 100));
  draw(text, false);
}

void ProgressLine::warn(const std::string& line) {
  if (enabled_ && drawn_) {
    writeToTerminal("\r\033[K", false);
    // Also lets the next update draw at once, without waiting out the 100 ms.
    drawn_ = false;
  }
  writeStderrLine(line);
}

void ProgressLine::draw(const std::string& detail, bool force) {
  if (!enabled_) return;
  auto now = std::chrono::steady_clock::now();
  if (!force && drawn_ && now - last_draw_ < std::chrono::milliseconds(100)) return;
  last_draw_ = now;
  drawn_ = true;
  long elapsed = static_cast<long>(
      std::chrono::duration_cast<std::chrono::seconds>(now - start_).count());
  char clock[32];
  // 75 seconds gives `1:15`.
  std::snprintf(clock, sizeof clock, "%ld:%02ld", elapsed / 60, elapsed % 60);
  writeToTerminal("\r\033[K" + label_ + ": " + detail + " (" + clock + ")", true);
}

}  // namespace colloquo
