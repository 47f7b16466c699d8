// Files: a descriptor that closes itself, and the bounded reader that every file the
// server reads at request time goes through (templates, the replica list). Safe from
// any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tarn {

// Owns one file descriptor and closes it on every way out.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  [[nodiscard]] int get() const { return fd_; }
  // Gives up ownership and returns the descriptor.
  [[nodiscard]] int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Writes all of text to fd, again after a partial write or an interruption; false when
// the descriptor refuses it.
[[nodiscard]] bool writeAll(int fd, std::string_view text);

// The text of an errno value, as the server logs it.
[[nodiscard]] std::string errnoText(int err);

// What tells one version of a file from another without reading it: a file replaced
// (new inode), resized or written (modification and change times to the nanosecond).
struct FileVersion {
  uint64_t device = 0;
  uint64_t inode = 0;
  int64_t size = 0;
  int64_t modifiedNs = 0;
  int64_t changedNs = 0;
  bool operator==(const FileVersion&) const = default;
};

// One stat of path: its version when it is a regular file of at most maxBytes;
// otherwise false, with the same reasons as readBoundedFile.
[[nodiscard]] bool statBoundedFile(const std::string& path, size_t maxBytes, FileVersion& version,
                                   std::string& reason);

// Reads the regular file at path into out, at most maxBytes. A missing file, a FIFO or
// device (refused without blocking), a file larger than maxBytes (also one that grew
// past it while being read) or a read error returns false and says why in reason.
// When version is given, it receives the version of the file read, as its descriptor
// saw it after the last byte (so a write during the read shows as another version).
[[nodiscard]] bool readBoundedFile(const std::string& path, size_t maxBytes, std::string& out,
                                   std::string& reason, FileVersion* version = nullptr);

}  // namespace tarn
