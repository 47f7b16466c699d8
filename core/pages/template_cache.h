// Parsed page templates kept across requests: each use checks its file with one stat, and
// a file that changed since it was parsed is read and parsed again, so an edited template
// shows on the very next request. Safe from any thread; the parsed forms handed out are
// immutable and stay valid after the cache has moved on to a newer version.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/files.h"
#include "render/templates.h"

namespace tarn {

class TemplateCache {
 public:
  // File systems stamp changes with a coarse clock (a tick, or a second on some), so two
  // writes of the same size inside one tick leave the same version; a file changed less
  // than settle ago is therefore read anew on every use.
  static constexpr std::chrono::nanoseconds kSettle = std::chrono::seconds(2);

  explicit TemplateCache(size_t maxBytes, std::chrono::nanoseconds settle = kSettle)
      : maxBytes_(maxBytes), settle_(settle) {}
  TemplateCache(const TemplateCache&) = delete;
  TemplateCache& operator=(const TemplateCache&) = delete;

  // The parsed template of the file at path as it is now. A missing, irregular or
  // oversized file, a read failure or a parse error returns nullptr and says why in error.
  [[nodiscard]] std::shared_ptr<const ParsedTemplate> get(const std::string& path, std::string& error);

  // How many times a file was read and parsed (a use served from the cache adds nothing).
  [[nodiscard]] uint64_t loads() const { return loads_.load(std::memory_order_relaxed); }

 private:
  struct Entry {
    FileVersion version;
    std::shared_ptr<const ParsedTemplate> parsed;
  };

  void forget(const std::string& path);

  const size_t maxBytes_;
  const std::chrono::nanoseconds settle_;
  std::mutex mutex_;  // guards entries_ only; files are read and parsed outside it
  std::unordered_map<std::string, Entry> entries_;
  std::atomic<uint64_t> loads_{0};
};

}  // namespace tarn
