// What parsing a template once saves: the results page rendered with twelve rows, read
// and parsed on every render (as before the cache), and through the template cache (one
// stat, then the kept parse tree). Prints ns per render for each and their ratio.
//
//   template_cache TEMPLATE [RENDERS]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/files.h"
#include "pages/template_cache.h"
#include "render/templates.h"
#include "render/views.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kMaxBytes = 8u << 20;

tarn::TemplateRecord sampleRecord() {
  tarn::PageData p;
  p.Query = "python tutorial";
  p.Page = "2";
  p.FindMore = true;
  for (int i = 0; i < 12; ++i)
  {
    tarn::MySQLResults row;
    row.Id = std::to_string(1000 + i);
    row.Url = "https://docs.example/page" + std::to_string(i) + ".html";
    row.Title = "Tutorial page " + std::to_string(i);
    row.Description = "A page about <python> & more";
    row.Body = std::string(300, 'x') + " python tutorial " + std::string(100, 'y');
    p.DBResults.push_back(std::move(row));
  }
  return tarn::toRecord(p);
}

template <class Render>
double nsPerRender(int renders, Render&& render) {
  auto t0 = Clock::now();
  for (int i = 0; i < renders; ++i) render();
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / renders;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: template_cache TEMPLATE [RENDERS]\n");
    return 2;
  }
  const std::string path = argv[1];
  const int renders = argc > 2 ? std::atoi(argv[2]) : 20000;
  const tarn::TemplateRecord record = sampleRecord();
  size_t bytes = 0;
  auto uncached = [&] {
    std::string source, error, out;
    if (!tarn::readBoundedFile(path, kMaxBytes, source, error)) std::exit(1);
    auto t = tarn::parseTemplate(source, error);
    if (!t) std::exit(1);
    (void)tarn::renderParsed(*t, record, out);
    bytes = out.size();
  };
  // No settling time, so that a template copied just now is kept from the first use.
  tarn::TemplateCache cache(kMaxBytes, std::chrono::nanoseconds(0));
  auto cached = [&] {
    std::string error, out;
    auto t = cache.get(path, error);
    if (!t) std::exit(1);
    (void)tarn::renderParsed(*t, record, out);
    bytes = out.size();
  };
  uncached();
  cached();
  double a = nsPerRender(renders, uncached), b = nsPerRender(renders, cached);
  std::printf("RESULT template=%s bytes_out=%zu renders=%d uncached_ns=%.0f cached_ns=%.0f ratio=%.2f loads=%llu\n",
              path.c_str(), bytes, renders, a, b, a / b, static_cast<unsigned long long>(cache.loads()));
  return 0;
}
