/*
 * Finds, loads and checks the media module on first use, then forwards media calls to the
 * framework it makes. A call goes through framework(), which stores the result of load() under a
 * mutex; load() gets its candidate paths from programPath() and mediaModulePaths(). A failure to
 * load therefore surfaces from whichever media operation asked first.
 */
#include "app/media_module.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <utility>

#include "colloquo_version.h"  // COLLOQUO_VERSION, made at build time
#include "library/errors.h"
#include "library/loaded_library.h"
#include "library/paths.h"
#include "media/media_module.h"

namespace colloquo {
namespace {

// Made by the build from the install layout: the library folder as seen from
// the folder the program is installed in ("../lib/colloquo-cli").
constexpr char kModuleFolderFromProgramFolder[] = COLLOQUO_MEDIA_MODULE_FROM_BINDIR;

class LazyMediaFramework final : public MediaFramework {
 public:

  MediaAsset open(const std::string& path) override { return framework().open(path); }

  void exportM4A(const AudioComposition& composition, const std::string& output_path,
                 const ProgressCallback& progress) override {
    framework().exportM4A(composition, output_path, progress);
  }

  std::unique_ptr<FrameGenerator> frameGenerator(const MediaTrack& video_track,
                                                 int max_size) override {
    return framework().frameGenerator(video_track, max_size);
  }

  void decodeSpeechPCM(const std::string& path, const PCMSink& sink) override {
    framework().decodeSpeechPCM(path, sink);
  }

  void decodeSpeechRange(const MediaTrack& track, const TimeRange& range,
                         const PCMSink& sink) override {
    framework().decodeSpeechRange(track, range, sink);
  }

 private:
  // Frame workers ask from threads of their own.
  MediaFramework& framework() {
    // The lock covers loading, so threads asking at the same moment wait for one load. It is
    // released on return, so the forwarded operation runs outside it; the reference stays good
    // because framework_ is not replaced once set. If load() throws, framework_ stays null.
    std::lock_guard<std::mutex> lock(mutex_);
    if (!framework_) framework_ = load();
    return *framework_;
  }

  static std::unique_ptr<MediaFramework> load() {
    const std::vector<std::string> paths = mediaModulePaths(programPath());
    const std::string* found = nullptr;
    for (const std::string& path : paths) {
      // Only existence is tested: a file that is there but cannot be loaded ends in an error, and
      // the second place is not tried.
      if (::access(path.c_str(), F_OK) == 0) {
        found = &path;
        break;
      }
    }
    if (found == nullptr) {
      std::string names;
      for (size_t i = 0; i < paths.size(); ++i) {
        names += (i == 0 ? "" : i + 1 == paths.size() ? " and " : ", ") + paths[i];
      }
      throw BackendError("The media module is missing: " + names +
                         " do not exist. Build or install colloquo-cli again.");
    }
    const MediaModuleEntry* entry = nullptr;
    try {
      const LoadedLibrary module = LoadedLibrary::open(*found);
      entry = static_cast<const MediaModuleEntry*>(module.symbol(kMediaModuleEntrySymbol));
    } catch (const PlatformError& error) {
      throw BackendError(std::string("The media module cannot be loaded: ") + error.what());
    }
    // Compared before make() is called, because the framework it returns is a C++ object whose
    // class layout both sides must agree on.
    if (std::string(entry->version) != COLLOQUO_VERSION) {
      throw BackendError("The media module " + *found +
                         " belongs to another build of colloquo-cli. Build or install "
                         "colloquo-cli again.");
    }
    return entry->make();
  }

  std::mutex mutex_;
  std::unique_ptr<MediaFramework> framework_;
};

}  // namespace

// With the program at /opt/bin/colloquo-cli and the relative folder ../lib/colloquo-cli, the
// second place is in /opt/lib/colloquo-cli. An absolute install folder is used without joining.
std::vector<std::string> mediaModulePaths(const std::string& program) {
  const std::string folder = deletingLastPathComponent(program);
  const std::string installed(kModuleFolderFromProgramFolder);
  // The program's own path has no symbolic links left, so ".." is lexical.
  return {appendPath(folder, kMediaModuleFileName),
          appendPath(standardizePath(installed[0] == '/' ? installed
                                                         : appendPath(folder, installed)),
                     kMediaModuleFileName)};
}

std::string programPath() {
  std::string path(4096, '\0');
  const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
  if (length < 0) throw errnoError("/proc/self/exe", errno);
  // readlink cuts a long path without an error, so a result that fills all 4096 bytes may be
  // incomplete and is refused.
  if (static_cast<size_t>(length) == path.size()) {
    throw PlatformError("/proc/self/exe", "the program's path is too long");
  }
  path.resize(static_cast<size_t>(length));
  return path;
}

std::unique_ptr<MediaFramework> newLazyMediaFramework() {
  return std::make_unique<LazyMediaFramework>();
}

}  // namespace colloquo
