// UTF-8 text: validity, repair, lower case, and the control characters that
// must not reach a terminal or a stored transcript.
#ifndef COLLOQUO_LIBRARY_UTF8_H_
#define COLLOQUO_LIBRARY_UTF8_H_

#include <string>
#include <string_view>

namespace colloquo {

bool isValidUTF8(const std::string& bytes);

// Invalid sequences become U+FFFD, one per offending byte.
std::string repairUTF8(const std::string& bytes);

// Unicode lower case (root locale), as the platform's "lowercased" gives it.
// Invalid UTF-8 comes back with U+FFFD in place of the bad bytes.
std::string lowercased(const std::string& text);

// `text` as a person may be shown it: names, paths and transcript text come
// from outside, and a control character in them would break a line of the
// output or drive the terminal (move the cursor, retitle the window, write
// the clipboard). Every C0 control, DEL and C1 control (U+0080-U+009F) is
// written as an escape, and so is every byte that is not part of valid UTF-8
// (a lone 0x9B is CSI to a terminal reading 8-bit controls): TAB, LF and CR as
// \t, \n and \r, other C0 controls, DEL and invalid bytes as \xHH (ESC is
// \x1B), C1 controls as \uHHHH (NEL is \u0085). Everything else, backslashes
// included, is kept byte for byte, so ordinary text shows unchanged. With
// `keep_line_feeds`, LF is kept: for a text of several lines.
std::string escapeControlCharacters(std::string_view text, bool keep_line_feeds = false);

// `text` without control characters, for text that is stored (a transcript's
// segments): TAB, LF, VT, FF, CR and NEL become spaces, every other C0
// control, DEL and C1 control is dropped. Bytes that are not valid UTF-8 are
// left as they are.
std::string withoutControlCharacters(std::string_view text);

}  // namespace colloquo

#endif  // COLLOQUO_LIBRARY_UTF8_H_
