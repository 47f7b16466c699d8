/*
 * Closes descriptors, writes whole texts and reads files under a size limit. The stat and the
 * reader share acceptable() for their rules and versionOf() for the result, so a version from one
 * can be compared with a version from the other. Failures of both come back as false with a
 * reason.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace tarn {

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its dead number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    // An interrupted write has taken no bytes, so the same text is offered again.
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 counts as failure too; retrying it could loop for ever.
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string errnoText(int err) { return std::error_code(err, std::generic_category()).message(); }

namespace {

[[nodiscard]] std::string tooLargeText(size_t maxBytes) {
  return "larger than " + std::to_string(maxBytes) + " bytes";
}

// The regular-file and size rules, one home for the stat and the reader.
[[nodiscard]] bool acceptable(const struct stat& st, size_t maxBytes, std::string& reason) {
  if (!S_ISREG(st.st_mode)) {
    reason = "not a regular file";
    return false;
  }
  if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > maxBytes) {
    reason = tooLargeText(maxBytes);
    return false;
  }
  return true;
}

[[nodiscard]] FileVersion versionOf(const struct stat& st) {
  auto ns = [](const timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; };
  return {static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino), static_cast<int64_t>(st.st_size),
          ns(st.st_mtim), ns(st.st_ctim)};
}

}  // namespace

bool statBoundedFile(const std::string& path, size_t maxBytes, FileVersion& version, std::string& reason) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    reason = errnoText(errno);
    return false;
  }
  if (!acceptable(st, maxBytes, reason)) return false;
  version = versionOf(st);
  return true;
}

bool readBoundedFile(const std::string& path, size_t maxBytes, std::string& out, std::string& reason,
                     FileVersion* version) {
  // O_NONBLOCK keeps a FIFO from blocking the open; fstat then refuses it and every
  // other irregular file.
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (file.get() < 0) {
    reason = errnoText(errno);
    return false;
  }
  struct stat st {};
  // Asks the open descriptor, not the path, so the file checked is the file read even if the path
  // is replaced meanwhile.
  if (::fstat(file.get(), &st) != 0) {
    reason = errnoText(errno);
    return false;
  }
  if (!acceptable(st, maxBytes, reason)) return false;
  // One byte more than the size is asked for, to notice a file that grew since fstat.
  out.resize(static_cast<size_t>(st.st_size) + 1);
  size_t got = 0;
  // A file of 100 bytes gets a buffer of 101: the first read can fill 100, and the next returns 0
  // at the end. If the file grew, the buffer doubles up to maxBytes + 1, and that one extra byte
  // is what reveals a file over the limit.
  while (got <= maxBytes) {
    if (got == out.size()) out.resize(std::min(out.size() * 2, maxBytes + 1));
    ssize_t n = ::read(file.get(), out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      reason = errnoText(errno);
      return false;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > maxBytes) {
    reason = tooLargeText(maxBytes);
    return false;
  }
  out.resize(got);
  if (version) {
    if (::fstat(file.get(), &st) != 0) {
      reason = errnoText(errno);
      return false;
    }
    *version = versionOf(st);
  }
  return true;
}

}  // namespace tarn
