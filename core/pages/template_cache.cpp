#include "pages/template_cache.h"

#include <utility>

#include "base/metrics.h"

namespace tarn {
namespace {

// A template whose file name ends in ".json" writes a JSON answer, so its values are
// escaped for JSON rather than for HTML.
[[nodiscard]] TemplateMode modeFor(const std::string& path) {
  return path.ends_with(".json") ? TemplateMode::Json : TemplateMode::Html;
}

[[nodiscard]] int64_t wallClockNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::shared_ptr<const ParsedTemplate> TemplateCache::get(const std::string& path, std::string& error) {
  FileVersion seen;
  if (!statBoundedFile(path, maxBytes_, seen, error)) {
    forget(path);
    return nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(path);
    if (it != entries_.end() && it->second.version == seen) {
      metrics().templateCacheHits.fetch_add(1, std::memory_order_relaxed);
      return it->second.parsed;
    }
  }
  // Taken before the read: a change stamped after it cannot be settled.
  const int64_t now = wallClockNs();
  std::string source;
  FileVersion read;
  if (!readBoundedFile(path, maxBytes_, source, error, &read)) {
    forget(path);
    return nullptr;
  }
  loads_.fetch_add(1, std::memory_order_relaxed);
  metrics().templateCacheLoads.fetch_add(1, std::memory_order_relaxed);
  std::shared_ptr<const ParsedTemplate> parsed = parseTemplate(source, error, modeFor(path));
  if (!parsed) {
    forget(path);
    return nullptr;
  }
  // Kept only when the text read is the version the path showed (not swapped or written
  // between the stat and the read) and its last change is old enough to be told apart
  // from the next one.
  const bool keep = read == seen && now - read.changedNs > settle_.count();
  std::lock_guard<std::mutex> lock(mutex_);
  if (keep) {
    entries_[path] = Entry{read, parsed};
  } else {
    entries_.erase(path);
  }
  return parsed;
}

void TemplateCache::forget(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.erase(path);
}

}  // namespace tarn
