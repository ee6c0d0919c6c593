/*
 * Builds the names of temporary files and work folders from a prefix and a fresh UUID, and tells
 * by shape alone whether a name is one of them. The makers and the recognisers share one set of
 * constants, so a changed prefix or extension reaches both. Nothing here touches the disk or keeps
 * state.
 */
#include "library/temporary_names.h"

#include <cctype>

#include "library/uuid.h"

namespace colloquo {
namespace {

constexpr const char kFilePrefix[] = ".colloquo-";
constexpr const char kFolderPrefix[] = "colloquo-";
constexpr const char kSafeWriteExtension[] = ".tmp";
constexpr const char kExportExtension[] = ".m4a";
constexpr const char kPendingOutputExtension[] = ".out";
constexpr const char kBirthExtension[] = ".new";
constexpr const char kReplacedExtension[] = ".old";
constexpr size_t kUUIDLength = 36;
// sizeof counts the terminating NUL, hence the 1 taken off: 10 characters here, 9 for the folder
// prefix.
constexpr size_t kFilePrefixLength = sizeof(kFilePrefix) - 1;
constexpr size_t kFolderPrefixLength = sizeof(kFolderPrefix) - 1;

// Looks only at the 36 characters from `at`, and hex digits of either case pass. Whatever follows
// them is left to the callers, which compare the full size of the name first.
bool isUUID(const std::string& text, size_t at) {
  if (text.size() < at + kUUIDLength) return false;
  for (size_t i = 0; i < kUUIDLength; ++i) {
    const char c = text[at + i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // std::isxdigit is undefined for negative values, which a plain char may hold for bytes above
    // 0x7F.
    if (dash ? c != '-' : !std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// ".colloquo-" + UUID + `extension`, exactly.
bool isFileName(const std::string& name, const char* extension) {
  const std::string tail = extension;
  return name.size() == kFilePrefixLength + kUUIDLength + tail.size() &&
         name.compare(0, kFilePrefixLength, kFilePrefix) == 0 && isUUID(name, kFilePrefixLength) &&
         name.compare(kFilePrefixLength + kUUIDLength, tail.size(), tail) == 0;
}

// The same name with another extension.
std::string withExtension(const std::string& temporary_file_name, const char* extension) {
  // Keeps the first 46 characters, so the argument has to start with the file prefix and a UUID;
  // the shared UUID ties the two names together.
  return temporary_file_name.substr(0, kFilePrefixLength + kUUIDLength) + extension;
}

}  // namespace

const char kWorkFolderMarker[] = ".colloquo-work";

std::string newTemporaryFileName(TemporaryUse use) {
  const char* extension = kSafeWriteExtension;
  if (use == TemporaryUse::kExport) extension = kExportExtension;
  if (use == TemporaryUse::kPendingOutput) extension = kPendingOutputExtension;
  return kFilePrefix + newUUIDString() + extension;
}

bool isTemporaryFileName(const std::string& name) {
  return isFileName(name, kSafeWriteExtension) || isFileName(name, kExportExtension);
}

bool isPendingOutputName(const std::string& name) {
  return isFileName(name, kPendingOutputExtension);
}

std::string birthNameOf(const std::string& temporary_file_name) {
  return withExtension(temporary_file_name, kBirthExtension);
}

bool isBirthName(const std::string& name) { return isFileName(name, kBirthExtension); }

std::string replacedNameOf(const std::string& temporary_file_name) {
  return withExtension(temporary_file_name, kReplacedExtension);
}

bool isReplacedName(const std::string& name) { return isFileName(name, kReplacedExtension); }

std::string newWorkFolderName() { return kFolderPrefix + newUUIDString(); }

bool isWorkFolderName(const std::string& name) {
  // The size must be exactly 45, so a folder name with an extension added is refused.
  return name.size() == kFolderPrefixLength + kUUIDLength &&
         name.compare(0, kFolderPrefixLength, kFolderPrefix) == 0 &&
         isUUID(name, kFolderPrefixLength);
}

}  // namespace colloquo
