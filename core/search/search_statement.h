// The statement record of the search statements and what the fan-out hands to the
// statement choice. Plain values; any thread.
#pragma once

#include <cstdint>
#include <string>

#include "db/statement.h"

namespace tarn {

// A search statement and which of the ranked forms it is.
struct SearchStatement : Statement {
  enum class Form { ReplicaLong, ReplicaShort, IdList, LocalLong, LocalShort, Fixed, Relevance, RelevanceReplica, RelevanceIdList };
  Form form = Form::Fixed;
};

// What the replica fan-out hands to the statement choice.
struct FanoutOutcome {
  bool noservers = true;
  int64_t numServers = 0;
  int64_t serverCount = 0;
  bool repsearchfail = false;
  bool noresults = false;
  std::string idList;  // comma-separated decimal ids
  int64_t rangeOffset = 0;
};

// Results on one page: the limit of the local statement and the step of the paging.
inline constexpr int64_t kPageSize = 12;

}  // namespace tarn
