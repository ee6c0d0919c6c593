#ifndef COLLOQUO_TRANSCRIBE_MARKDOWN_H_
#define COLLOQUO_TRANSCRIBE_MARKDOWN_H_

#include <string>
#include <vector>

#include "transcribe/segment.h"

namespace colloquo {

// Stable sort by seconds.
std::vector<Segment> orderSegments(const std::vector<Segment>& segments);

std::string renderTranscriptMarkdown(const std::string& source_name, double duration,
                                     bool dual_track, const std::string& engine_name,
                                     const std::string& language,
                                     const std::vector<Segment>& segments);

}  // namespace colloquo

#endif  // COLLOQUO_TRANSCRIBE_MARKDOWN_H_
