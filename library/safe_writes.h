// The guarded ways this tool creates its own folders and files: protected
// locations refused, folders 0700, whole files written aside, made durable
// and renamed into place with mode 0600.
#ifndef COLLOQUO_LIBRARY_SAFE_WRITES_H_
#define COLLOQUO_LIBRARY_SAFE_WRITES_H_

#include <functional>
#include <string>

#include "library/temporary_files.h"

namespace colloquo {

// Refuses protected paths, then creates the directory and its missing parents,
// each new level with mode 0700. An existing directory keeps its mode.
void ensurePrivateDirectory(const std::string& directory);

// Refuses protected paths, ensures the parent directory, writes `bytes` to a
// temporary file beside `path`, fsyncs it, sets mode 0600 and renames it over
// `path` in one step. On any failure the old file is left as it was and no
// temporary file remains.
void writePrivateFile(const std::string& bytes, const std::string& path);

// As writePrivateFile for a file the user named: `check` runs on what is at
// `path` at the moment of replacing (TemporaryFile::commitChecked) and
// throws to refuse; the disk is then left as it was.
void writeCheckedFile(const std::string& bytes, const std::string& path,
                      const std::function<void()>& check);

// A transcription's work folder: `temporary_directory` + "/colloquo-<UUID>".
// Refuses a protected location with the path of the folder about to be made,
// and creates `temporary_directory` (mode 0700) when it is missing.
TemporaryFolder newWorkFolder(const std::string& temporary_directory);

}  // namespace colloquo

#endif  // COLLOQUO_LIBRARY_SAFE_WRITES_H_
