// Where the recorder's data and the tool's caches live, how typed paths become
// locations, and the guards every write of the tool passes.
#ifndef COLLOQUO_LIBRARY_STORAGE_H_
#define COLLOQUO_LIBRARY_STORAGE_H_

#include <string>

#include "library/context.h"

namespace colloquo {

// A "file://" URL (percent-escapes decoded) or a path with "~" or "~user"
// expanded; relative paths are taken against ctx.currentDirectory. The result
// is absolute and standardized ("." and ".." segments and repeated "/"
// removed) without touching symbolic links or needing the file to exist.
std::string fileURLFromArgument(const Context& ctx, const std::string& text);

// Removes "." and ".." segments and repeated separators of an absolute path.
std::string standardizePath(const std::string& absolute_path);

// The identity key of a location: standardized, then symbolic links resolved
// as far as the path exists (the missing tail is appended as it stands).
std::string canonicalPath(const std::string& path);

// Fails with CLIError("Refusing to write into protected system path: " + P)
// when the canonical path P is, or lies below, /System, /usr, /bin, /sbin or
// /Applications.
void refuseProtectedPath(const std::string& path);

// Refuses protected paths, then creates the directory and its missing parents,
// each new level with mode 0700. An existing directory keeps its mode.
void ensurePrivateDirectory(const std::string& directory);

// Refuses protected paths, ensures the parent directory, writes `bytes` to a
// temporary file beside `path`, fsyncs it, sets mode 0600 and renames it over
// `path` in one step. On any failure the old file is left as it was and no
// temporary file remains.
void writePrivateFile(const std::string& bytes, const std::string& path);

// The process's current directory, however long. PlatformError when it
// cannot be had (removed, or not searchable).
std::string processCurrentDirectory();

// $TMPDIR, else /tmp, made absolute and standardized: where work folders go.
std::string temporaryDirectory(const Context& ctx);

// "file-" + 64-bit FNV-1a of canonicalPath(path) in lower-case hex.
std::string pathRecordingId(const std::string& path);

// The id itself when it is 1-159 user-perceived characters of Unicode letters,
// marks, digits, "-" and "_" and short enough (at most 244 bytes) that every
// cache name made from it fits in 255 bytes; otherwise pathRecordingId of the
// id taken as a path (relative to ctx.currentDirectory).
std::string cacheStem(const Context& ctx, const std::string& id);

struct Recording;
// dataDirectory/exports/<stem>-mixed.m4a and dataDirectory/transcripts/<stem>.md.
std::string cachedAudioExportURL(const Context& ctx, const Recording& recording);
std::string cachedTranscriptURL(const Context& ctx, const Recording& recording);

// Small file-system helpers shared by the commands.
bool fileExists(const std::string& path);            // anything at path (stat)
bool isDirectory(const std::string& path);           // follows symlinks
// The whole file. PlatformError on failure, and for anything but a regular
// file ("Not a regular file"): a FIFO or device is refused, never waited on.
std::string readFileBytes(const std::string& path);
// PlatformError(path, "Not a regular file") when something exists at `path`
// that is neither a regular file nor a folder (a FIFO, socket or device):
// for readers that open by name and would wait on a FIFO.
void refuseSpecialFile(const std::string& path);
std::string lastPathComponent(const std::string& path);
std::string deletingLastPathComponent(const std::string& path);
std::string pathExtension(const std::string& path);  // without the dot; "" if none
std::string appendPath(const std::string& directory, const std::string& relative);
// Unicode lower case (root locale), as the platform's "lowercased" gives it.
// Invalid UTF-8 comes back with U+FFFD in place of the bad bytes.
std::string lowercased(const std::string& text);

}  // namespace colloquo

#endif  // COLLOQUO_LIBRARY_STORAGE_H_
