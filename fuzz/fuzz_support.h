// Shared by the fuzz targets: a scratch folder for the inputs that the code
// under test reads from files, and the check that turns a broken promise into
// a crash the fuzzer keeps.
#ifndef COLLOQUO_FUZZ_FUZZ_SUPPORT_H_
#define COLLOQUO_FUZZ_FUZZ_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace colloquo::fuzz {

// A folder of this process below $TMPDIR (else /tmp), made on first use and
// removed with its contents when the process exits normally.
const std::string& scratchDirectory();

// Replaces scratchDirectory()/name with the `size` bytes at `data` and
// returns its path.
std::string writeScratchFile(const std::string& name, const uint8_t* data, size_t size);

// Aborts with `what` and the offending text when `condition` does not hold.
void require(bool condition, const char* what, const std::string& detail);

// For targets that read media through FFmpeg: its logs silenced, and no
// single allocation above 16 MiB. Demuxers size their tables by the counts a
// header declares: a few bytes can ask for hundreds of MiB, which is slow
// under ASan and tells nothing about our code; such a file reads as
// unreadable instead.
void prepareMediaReading();

}  // namespace colloquo::fuzz

#endif  // COLLOQUO_FUZZ_FUZZ_SUPPORT_H_
