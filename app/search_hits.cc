/*
 * Indexes a transcript's segments and finds where a query stands in it, by its letters or by its
 * sound. A TranscriptText holds rows of offsets into the document, built by read or taken over by
 * packed, and links a speaker's successive segments into chains. foldTranscript and
 * soundTranscript lay those chains out as one searchable string, with tables that lead from a
 * position back to its segment. candidateSegments narrows the segments that literalHits then
 * examines in the real text, while soundsLikeHits aligns phones and maps word runs back. Both fill
 * a hit with hitAt, set its matches, and finish with addContext.
 */
#include "app/search_hits.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <utility>

#include "library/checksum.h"
#include "speech/pronunciation.h"

namespace colloquo {
namespace {

std::string_view textOf(const TranscriptText& text, size_t segment) {
  return text.segment(segment).text;
}

// The context before `offset` in `hit.text`, reaching back into the segment
// the hit continues when its own words run out.
void contextBefore(const TranscriptText& text, WordBreaker& words, size_t n,
                   TranscriptHit& hit, size_t offset) {
  // Offsets count bytes of `hit.text`, which may already be two joined segments, so the words are
  // broken again from that text.
  const std::string_view region = std::string_view(hit.text).substr(0, offset);
  const std::vector<ByteRange> own = words.words(region);
  // Looked up even when the hit's own words suffice, because an earlier linked segment alone is
  // enough to set moreBefore.
  const size_t previous = text.previous(hit.segment);
  if (own.size() >= n) {
    // The cut runs from the n-th word from the end up to the match, keeping the space between.
    // With n = 2 and "we will now " before the match, own[1] begins "will", giving "will now ".
    // With n = 0 the substring starts at `offset` and is empty.
    hit.before = std::string(region.substr(n == 0 ? offset : own[own.size() - n].begin));
    hit.moreBefore = own.size() > n || previous != kNoSegment;
    return;
  }
  hit.before = std::string(region);
  if (previous == kNoSegment) return;
  const std::string_view earlier = textOf(text, previous);
  const std::vector<ByteRange> theirs = words.words(earlier);
  // Here own.size() is below n, so the subtraction can't wrap. With n = 8 and 3 own words, up to 5
  // come from the earlier segment; the search goes back no further than that one segment.
  const size_t take = std::min(n - own.size(), theirs.size());
  if (take > 0) {
    hit.before = std::string(earlier.substr(theirs[theirs.size() - take].begin)) + " " + hit.before;
  }
  // Words left over in the earlier segment, or another segment before it, mean the context was cut
  // short.
  hit.moreBefore = theirs.size() > take || text.previous(previous) != kNoSegment;
}

// The context after `offset` in `hit.text`, reaching into the segment that
// continues the hit's last one.
void contextAfter(const TranscriptText& text, WordBreaker& words, size_t n, TranscriptHit& hit,
                  size_t offset) {
  const std::string_view region = std::string_view(hit.text).substr(offset);
  const std::vector<ByteRange> own = words.words(region);
  // Starts from lastSegment, not segment: when the match ran on, the following segment is already
  // part of `hit.text` and would otherwise be repeated as context.
  const size_t next = text.next(hit.lastSegment);
  if (own.size() >= n) {
    // own[n - 1].end would index before the start for n = 0, hence the separate case that takes
    // nothing.
    hit.after = std::string(region.substr(0, n == 0 ? 0 : own[n - 1].end));
    hit.moreAfter = own.size() > n || next != kNoSegment;
    return;
  }
  hit.after = std::string(region);
  if (next == kNoSegment) return;
  const std::string_view later = textOf(text, next);
  const std::vector<ByteRange> theirs = words.words(later);
  const size_t take = std::min(n - own.size(), theirs.size());
  if (take > 0) hit.after += " " + std::string(later.substr(0, theirs[take - 1].end));
  hit.moreAfter = theirs.size() > take || text.next(next) != kNoSegment;
}

}  // namespace

// Covers the row's own bytes and the text, clock and speaker it points at, each sum seeding the
// next, so a row doesn't pass with a document whose words differ. The offsets must lie within the
// document, since substr throws when a start is beyond the end.
uint64_t segmentChecksum(const PackedSegment& row, std::string_view document) {
  PackedSegment fields = row;
  // The stored sum can't be part of what it sums. Zeroing it gives the same result whether the row
  // is being written or checked.
  fields.checksum = 0;
  uint64_t sum = quickChecksum(
      std::string_view(reinterpret_cast<const char*>(&fields), sizeof fields));
  sum = quickChecksum(document.substr(row.text, row.textLength), sum);
  sum = quickChecksum(document.substr(row.clock, row.clockLength), sum);
  if (row.speaker != PackedSegment::kNone) {
    sum = quickChecksum(document.substr(row.speaker, row.speakerLength), sum);
  }
  return sum;
}

TranscriptText TranscriptText::read(std::string_view document) {
  TranscriptText text;
  text.document_ = document;
  std::vector<PackedSegment>& rows = text.own_;
  // About one segment line in 40 bytes: a guess that spares most regrowing.
  rows.reserve(document.size() / 40);
  // Turns a view into its offset by pointer difference, which holds only for views into `document`
  // itself, not for copies. Offsets are kept in 32 bits.
  auto at = [&document](std::string_view part) {
    return static_cast<uint32_t>(part.data() - document.data());
  };
  // Each speaker's latest segment; a line names one of the two sides or
  // none, so there are a few at most.
  std::vector<std::pair<std::optional<std::string_view>, size_t>> last;
  forEachSegmentLine(document, [&](const SegmentLine& line) {
    PackedSegment row;
    row.text = at(line.text);
    row.textLength = static_cast<uint32_t>(line.text.size());
    row.clock = at(line.clock);
    row.clockLength = static_cast<uint32_t>(line.clock.size());
    if (line.speaker) {
      row.speaker = at(*line.speaker);
      row.speakerLength = static_cast<uint32_t>(line.speaker->size());
    }
    row.seconds = line.seconds;
    const size_t i = rows.size();
    // Unlabelled lines compare equal to one another, so they form chains of their own. Lines of
    // another speaker in between don't break a chain.
    auto entry = std::find_if(last.begin(), last.end(),
                              [&line](const auto& known) { return known.first == line.speaker; });
    if (entry == last.end()) {
      last.emplace_back(line.speaker, i);
    } else {
      // This reference into `rows` is used before the push_back below, which may move the rows
      // elsewhere.
      PackedSegment& before = rows[entry->second];
      // A link needs a time that doesn't run backwards and a gap of at most kContinuedSeconds.
      // Failing that, the new segment begins a fresh chain.
      if (line.seconds - before.seconds <= kContinuedSeconds && line.seconds >= before.seconds) {
        before.next = static_cast<uint32_t>(i);
        row.previous = static_cast<uint32_t>(entry->second);
      }
      // Done whether or not a link was made, so the next line of this speaker is compared with the
      // latest segment.
      entry->second = i;
    }
    rows.push_back(row);
  });
  // Has to wait until the rows are complete: `next` is filled in when a later line is met, and the
  // checksum covers it.
  for (PackedSegment& row : rows) row.checksum = segmentChecksum(row, document);
  text.size_ = rows.size();
  return text;
}

// Checks nothing here: row() verifies a row when it is first asked for, so opening costs little
// beyond the flags. Bytes at the end that don't make a whole row are not counted.
TranscriptText TranscriptText::packed(std::string_view rows, std::string_view document) {
  TranscriptText text;
  text.document_ = document;
  text.packed_ = rows;
  text.size_ = rows.size() / sizeof(PackedSegment);
  text.checked_.assign(text.size_, false);
  return text;
}

// Rows made by read are returned as they are; packed ones are verified once and remembered in
// `checked_`. A bad index or row sets `damaged_` and yields a default row instead of throwing.
// Though const, this writes both members, so concurrent calls on one object need outside locking.
PackedSegment TranscriptText::row(size_t i) const {
  if (packed_.empty() && i < own_.size()) return own_[i];
  PackedSegment row;
  if (i >= size_) {
    damaged_ = true;
    return PackedSegment();
  }
  // Copied instead of cast, since the packed bytes may not be aligned for a PackedSegment.
  std::memcpy(&row, packed_.data() + i * sizeof row, sizeof row);
  if (checked_[i]) return row;
  // Within the document, links within the text, and the checksum.
  const uint64_t size = document_.size();
  auto inside = [size](uint32_t begin, uint32_t length) {
    // Comparing with size - begin avoids overflowing a sum. For a size of 100 and a begin of 90, a
    // length of 10 passes and 11 fails.
    return begin <= size && length <= size - begin;
  };
  auto link = [this](uint32_t to) { return to == PackedSegment::kNone || to < size_; };
  // The order matters: the bounds are tested first because segmentChecksum takes substrings at
  // these offsets.
  if (!inside(row.text, row.textLength) || !inside(row.clock, row.clockLength) ||
      (row.speaker != PackedSegment::kNone && !inside(row.speaker, row.speakerLength)) ||
      !link(row.next) || !link(row.previous) || segmentChecksum(row, document_) != row.checksum) {
    damaged_ = true;
    return PackedSegment();
  }
  checked_[i] = true;
  return row;
}

SegmentLine TranscriptText::segment(size_t i) const {
  const PackedSegment r = row(i);
  SegmentLine line;
  // Damage found in one row empties the answer for the others too, so a search doesn't go on with
  // part of a damaged text.
  if (damaged_) return line;
  line.clock = document_.substr(r.clock, r.clockLength);
  line.seconds = r.seconds;
  if (r.speaker != PackedSegment::kNone) line.speaker = document_.substr(r.speaker, r.speakerLength);
  line.text = document_.substr(r.text, r.textLength);
  return line;
}

FoldedTranscript foldTranscript(const TranscriptText& text) {
  FoldedTranscript folded;
  const size_t n = text.size();
  for (size_t first = 0; first < n; ++first) {
    if (text.previous(first) != kNoSegment) continue;  // inside a chain begun earlier
    std::string chain;
    std::vector<size_t> starts;
    std::vector<size_t> members;
    for (size_t s = first; s != kNoSegment; s = text.next(s)) {
      // The test on `members` keeps the separating space even when the first segment is empty, in
      // step with joinedText.
      if (!chain.empty() || !members.empty()) chain += ' ';
      starts.push_back(chain.size());
      members.push_back(s);
      chain += textOf(text, s);
    }
    std::vector<size_t> folded_starts;
    // Folding may change byte lengths, so the starts are carried through it to give each segment's
    // place in the folded line.
    std::string line = foldedUTF8(chain, starts, folded_starts);
    if (!folded.folded.empty()) folded.folded += '\n';
    const size_t base = folded.folded.size();
    for (size_t m = 0; m < members.size(); ++m) {
      // Offsets come out in ascending order, as the binary search in candidateSegments requires.
      folded.offsets.push_back(static_cast<uint32_t>(base + folded_starts[m]));
      folded.segments.push_back(static_cast<uint32_t>(members[m]));
    }
    folded.folded += line;
  }
  return folded;
}

size_t firstFolded(std::string_view folded, std::string_view folded_query) {
  // memmem finds an empty needle at the very start, which would make an empty query match
  // everything.
  if (folded_query.empty()) return std::string_view::npos;
  const void* hit =
      memmem(folded.data(), folded.size(), folded_query.data(), folded_query.size());
  return hit == nullptr ? std::string_view::npos
                        : static_cast<size_t>(static_cast<const char*>(hit) - folded.data());
}

std::vector<size_t> candidateSegments(std::string_view folded,
                                      std::span<const uint32_t> offsets,
                                      std::span<const uint32_t> segments,
                                      std::string_view folded_query, size_t from) {
  std::vector<size_t> found;
  if (folded_query.empty() || offsets.empty() || from >= folded.size()) return found;
  const char* data = folded.data();
  const char* end = data + folded.size();
  for (const char* at = data + from;;) {
    const void* hit = memmem(at, static_cast<size_t>(end - at), folded_query.data(),
                             folded_query.size());
    if (hit == nullptr) break;
    const size_t offset = static_cast<size_t>(static_cast<const char*>(hit) - data);
    // The segment is the last one starting at or before the match. With offsets 0, 7 and 20, a
    // match at 9 gives the entry for 7. A match running on is credited to the segment it begins
    // in.
    auto place = std::upper_bound(offsets.begin(), offsets.end(), offset);
    if (place != offsets.begin()) {
      found.push_back(segments[static_cast<size_t>(place - offsets.begin()) - 1]);
    }
    // Moves one byte, not the query's length, so overlapping matches count: "aa" in "aaa" is found
    // at 0 and at 1, and the second may begin in another segment.
    at = static_cast<const char*>(hit) + 1;
  }
  // Segments are laid out chain by chain, not in document order.
  std::sort(found.begin(), found.end());
  // unique drops only neighbouring duplicates, so it relies on the sort above.
  found.erase(std::unique(found.begin(), found.end()), found.end());
  return found;
}

SoundedTranscript soundTranscript(const TranscriptText& text, WordBreaker& words,
                                  const PhonesOf& phones_of) {
  SoundedTranscript sounds;
  const size_t n = text.size();
  for (size_t first = 0; first < n; ++first) {
    if (text.previous(first) != kNoSegment) continue;
    // Separates chains, so that soundsLikeHits can stop a run at the break. Segments within a
    // chain get none, which lets a run cross from one to the next.
    if (!sounds.phones.empty()) sounds.phones += kPhoneBreak;
    for (size_t s = first; s != kNoSegment; s = text.next(s)) {
      sounds.firstWords.push_back(static_cast<uint32_t>(sounds.wordStarts.size()));
      sounds.segments.push_back(static_cast<uint32_t>(s));
      const std::string_view own = textOf(text, s);
      for (const ByteRange& word : words.words(own)) {
        sounds.wordStarts.push_back(static_cast<uint32_t>(sounds.phones.size()));
        std::string phones = phones_of(own.substr(word.begin, word.end - word.begin));
        // A word without phones still takes one character, so word starts strictly increase and a
        // position belongs to one word.
        sounds.phones += phones.empty() ? std::string(1, kUnsayable) : phones;
      }
    }
  }
  return sounds;
}

std::string vocabularyWord(std::string_view word) {
  return hasLetterOrDigit(word) ? dictionaryWord(word) : std::string();
}

std::vector<std::string> transcriptVocabulary(const TranscriptText& text, WordBreaker& words) {
  // The words as soundTranscript meets them, so that the two never differ.
  std::set<std::string> found;
  // The callback gathers keys as a side effect; the empty phones it returns and the layout built
  // from them are discarded. The set leaves the result sorted and without duplicates.
  soundTranscript(text, words, [&found](std::string_view word) {
    std::string key = vocabularyWord(word);
    if (!key.empty()) found.insert(std::move(key));
    return std::string();
  });
  return std::vector<std::string>(found.begin(), found.end());
}

namespace {

// A run of words [first, last] that sounds like the query.
struct SoundWindow {
  size_t first = 0;
  size_t last = 0;
  int distance = 0;
};

// Where word `word` is: its position in the layout's segment list.
size_t placeOfWord(const SoundedTranscript& sounds, size_t word) {
  // Segments without words share their start with the next one, and upper_bound passes over them:
  // with firstWords 0, 3, 3, 5, word 3 gives position 2, the segment that holds it.
  auto at = std::upper_bound(sounds.firstWords.begin(), sounds.firstWords.end(), word);
  return static_cast<size_t>(at - sounds.firstWords.begin()) - 1;
}

}  // namespace

std::vector<TranscriptHit> soundsLikeHits(const TranscriptText& text,
                                          const SoundedTranscript& sounds,
                                          const SoundsLikeMatcher& matcher, WordBreaker& words,
                                          size_t context_words,
                                          const std::vector<size_t>* ends) {
  std::vector<TranscriptHit> hits;
  if (sounds.wordStarts.empty() || sounds.firstWords.empty()) return hits;
  // The words in which a close alignment ends; each is the last word of the
  // best run of whole words ending there.
  std::set<size_t> last_words;
  const std::vector<size_t> worked_out = ends != nullptr ? std::vector<size_t>()
                                                          : matcher.matchEnds(sounds.phones);
  for (size_t end : ends != nullptr ? *ends : worked_out) {
    // An end is one past the last phone, so the word is looked up at end - 1, which would wrap for
    // 0. With word starts 0, 4 and 9, an end of 4 belongs to word 0.
    if (end == 0) continue;
    auto at = std::upper_bound(sounds.wordStarts.begin(), sounds.wordStarts.end(),
                               static_cast<uint32_t>(end - 1));
    if (at != sounds.wordStarts.begin()) {
      last_words.insert(static_cast<size_t>(at - sounds.wordStarts.begin()) - 1);
    }
  }
  const size_t longest = 2 * kLongestSoundsLikeQuery;
  std::vector<SoundWindow> windows;
  const std::string_view all(sounds.phones);
  for (size_t last : last_words) {
    SoundWindow best;
    bool found = false;
    // The runs of whole words ending with `last`, ever longer: their phones
    // are aligned from the end, one phone added in front at a time, until
    // a run crosses a break, grows too long or can no longer come close.
    size_t end = last + 1 < sounds.wordStarts.size() ? sounds.wordStarts[last + 1] : all.size();
    while (end > sounds.wordStarts[last] && all[end - 1] == kPhoneBreak) --end;
    SoundsLikeMatcher::GrowingStretch stretch(matcher);
    size_t begin = end;
    for (size_t first = last + 1; first-- > 0;) {
      const size_t start = sounds.wordStarts[first];
      if (start > begin || end - start > longest) break;
      bool crossed = false;
      while (begin > start && !crossed) {
        crossed = all[--begin] == kPhoneBreak;
        if (!crossed) stretch.prepend(all[begin]);
      }
      if (crossed || stretch.outOfReach()) break;
      const int distance = stretch.distance();
      // The strict comparison keeps the shorter run when distances tie, as runs are tried from the
      // shortest up. The matcher's own verdict is asked last, only for a run that would become the
      // best.
      if (distance <= matcher.allowed() && (!found || distance < best.distance) &&
          matcher.soundsLike(all.substr(start, end - start))) {
        best = SoundWindow{first, last, distance};
        found = true;
      }
    }
    if (found) windows.push_back(best);
  }
  // Where runs overlap, the closest stays.
  std::stable_sort(windows.begin(), windows.end(), [](const SoundWindow& a, const SoundWindow& b) {
    return a.distance < b.distance;
  });
  std::vector<SoundWindow> kept;
  for (const SoundWindow& w : windows) {
    bool overlaps = false;
    for (const SoundWindow& k : kept) {
      // Both ends are inclusive, so runs 3 to 5 and 5 to 6 overlap in word 5.
      overlaps = overlaps || !(w.last < k.first || k.last < w.first);
    }
    if (!overlaps) kept.push_back(w);
  }
  // Back to layout order, which goes chain by chain and so may differ from document order.
  std::sort(kept.begin(), kept.end(),
            [](const SoundWindow& a, const SoundWindow& b) { return a.first < b.first; });
  for (const SoundWindow& w : kept) {
    const size_t first_place = placeOfWord(sounds, w.first);
    const size_t last_place = placeOfWord(sounds, w.last);
    const size_t segment = sounds.segments[first_place];
    const size_t last_segment = sounds.segments[last_place];
    if (segment >= text.size() || last_segment >= text.size()) continue;
    // A hit's text joins two segments at most, so a run reaching further along the chain is
    // dropped.
    if (last_segment != segment && text.next(segment) != last_segment) continue;
    const std::vector<ByteRange> first_words = words.words(textOf(text, segment));
    const std::vector<ByteRange> last_words_of =
        last_segment == segment ? first_words : words.words(textOf(text, last_segment));
    const size_t first_index = w.first - sounds.firstWords[first_place];
    const size_t last_index = w.last - sounds.firstWords[last_place];
    // Guards the indexing below in case breaking the text now yields fewer words than the layout
    // counted.
    if (first_index >= first_words.size() || last_index >= last_words_of.size()) continue;
    TranscriptHit hit = hitAt(text, segment);
    size_t end = last_words_of[last_index].end;
    if (last_segment != segment) {
      // Shifts the end past the first segment and the joining space, and must precede the change
      // of `hit.text`. With a first text of 10 bytes, a word ending at 4 in the second ends at 15.
      end += hit.text.size() + 1;
      hit.text = joinedText(text, segment, true);
      hit.lastSegment = last_segment;
    }
    hit.matches = {ByteRange{first_words[first_index].begin, end}};
    hit.soundsLike = true;
    // Comes after the text, lastSegment and matches are settled, since the context is measured
    // from them.
    addContext(text, words, context_words, hit);
    hits.push_back(std::move(hit));
  }
  return hits;
}

std::string joinedText(const TranscriptText& text, size_t first, bool with_next) {
  std::string joined(textOf(text, first));
  if (with_next && text.next(first) != kNoSegment) {
    joined += ' ';
    joined += textOf(text, text.next(first));
  }
  return joined;
}

TranscriptHit hitAt(const TranscriptText& text, size_t segment) {
  const SegmentLine line = text.segment(segment);
  TranscriptHit hit;
  hit.segment = hit.lastSegment = segment;
  hit.clock = std::string(line.clock);
  hit.seconds = line.seconds;
  if (line.speaker) hit.speaker = std::string(*line.speaker);
  hit.text = std::string(line.text);
  return hit;
}

void addContext(const TranscriptText& text, WordBreaker& words, size_t context_words,
                TranscriptHit& hit) {
  if (hit.matches.empty()) return;
  // Takes the first and last matches as the outer edges, so `matches` must be in ascending order.
  contextBefore(text, words, context_words, hit, hit.matches.front().begin);
  contextAfter(text, words, context_words, hit, hit.matches.back().end);
}

std::vector<TranscriptHit> literalHits(const TranscriptText& text, TextMatcher& matcher,
                                       WordBreaker& words, size_t context_words,
                                       const std::vector<size_t>* segments) {
  std::vector<TranscriptHit> hits;
  auto look = [&](size_t s) {
    const size_t own = textOf(text, s).size();
    TranscriptHit hit = hitAt(text, s);
    hit.matches = matcher.find(hit.text);
    // A match that begins here may run on into the continuing segment.
    if (text.next(s) != kNoSegment) {
      std::string joined = joinedText(text, s, true);
      std::vector<ByteRange> across = matcher.find(joined);
      std::vector<ByteRange> starting_here;
      for (const ByteRange& range : across) {
        // Matches beginning in the next segment are left out; they belong to the look at that
        // segment.
        if (range.begin < own) starting_here.push_back(range);
      }
      // The joined text is used only when the last match really crosses over. For "good" followed
      // by "morning", a match of 0 to 12 passes the 4 bytes of "good"; one ending at 4 keeps the
      // single segment.
      if (!starting_here.empty() && starting_here.back().end > own) {
        hit.text = std::move(joined);
        hit.matches = std::move(starting_here);
        hit.lastSegment = text.next(s);
      }
    }
    if (hit.matches.empty()) return;
    addContext(text, words, context_words, hit);
    hits.push_back(std::move(hit));
  };
  if (segments != nullptr) {
    hits.reserve(segments->size());
    // Hits follow the order of the list given, and a segment listed twice would be reported twice.
    for (size_t s : *segments) look(s);
  } else {
    for (size_t s = 0; s < text.size(); ++s) look(s);
  }
  return hits;
}

}  // namespace colloquo
