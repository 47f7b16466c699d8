// A statement as the database layer runs it: fixed SQL text and its ordered values.
// Every text that comes from a request travels in params, never in text.
#pragma once

#include <string>
#include <vector>

namespace tarn {

struct Statement {
  std::string text;
  std::vector<std::string> params;  // bound in order, each as a string
};

}  // namespace tarn
