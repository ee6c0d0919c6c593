// The names this tool gives its temporaries, made and recognised here only.
// Each carries the tool's own prefix and a fresh UUID, so no other program's
// file (an editor's backup, a writer's mkstemp "name.tmp-XXXXXX") reads as
// one of ours.
#ifndef COLLOQUO_LIBRARY_TEMPORARY_NAMES_H_
#define COLLOQUO_LIBRARY_TEMPORARY_NAMES_H_

#include <string>

namespace colloquo {

// What a temporary file is for; it decides the name's extension.
enum class TemporaryUse {
  kSafeWrite,  // ".colloquo-<UUID>.tmp": a whole file written aside, then renamed
  kExport,     // ".colloquo-<UUID>.m4a": an audio export in its destination folder
  kPendingOutput,  // ".colloquo-<UUID>.out": the record of an export into another folder
};

// A fresh name for a temporary file of `use`. Such a name appears only once
// its file is locked by its owner (it is born under birthNameOf), so a
// temporary under it whose lock is free was left by a run that died.
std::string newTemporaryFileName(TemporaryUse use);
// Safe-write and export temporaries: what a sweep of their folder removes.
bool isTemporaryFileName(const std::string& name);
// The record of a pending export (pending_outputs.h), which only its own
// clean-up removes, once it has swept the folder it names.
bool isPendingOutputName(const std::string& name);

// ".colloquo-<UUID>.new": the name a temporary file is created under before
// its owner locks it and gives it its real name. A sweep leaves such a name
// alone until it is older than any creation can take.
std::string birthNameOf(const std::string& temporary_file_name);
bool isBirthName(const std::string& name);

// ".colloquo-<UUID>.old": where a file replaced by an exchange waits while its
// owner compares it. Never swept: it may hold the only copy of another
// program's change (a run killed between the swaps leaves it to the next
// run, which brings it back; shared_file.h).
std::string replacedNameOf(const std::string& temporary_file_name);
bool isReplacedName(const std::string& name);

// "colloquo-" + UUID: a transcription's work folder in $TMPDIR.
std::string newWorkFolderName();
bool isWorkFolderName(const std::string& name);

// The file a work folder holds from the moment its owner has locked it: what
// tells a sweep that the folder and everything in it are this tool's.
extern const char kWorkFolderMarker[];

}  // namespace colloquo

#endif  // COLLOQUO_LIBRARY_TEMPORARY_NAMES_H_
