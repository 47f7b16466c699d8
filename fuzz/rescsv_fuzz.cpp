// The pure pieces of the replica fan-out over any res.csv text and any replica answers:
// the line split, the four-field parse, the replica paging, the answer check, the join
// and its judgement. A shard name only ever enters a statement as one quoted
// identifier, and no answer from a peer enters the id-list statement unless it is ids.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/ascii.h"
#include "fuzz_check.h"
#include "search/fanout.h"
#include "search/query.h"
#include "search/statements.h"
#include "search/words.h"

namespace {

// "", "e", or one or more "," + digits.
bool expectedWellFormed(std::string_view a) {
  if (a.empty() || a == "e") return true;
  size_t i = 0;
  while (i < a.size()) {
    if (a[i] != ',') return false;
    size_t start = ++i;
    while (i < a.size() && tarn::isAsciiDigit(a[i])) ++i;
    if (i == start) return false;
  }
  return true;
}

bool isSqlByte(char c) {
  if (tarn::isAsciiAlnum(c)) return true;
  return std::string_view(" _,()?'=>-").find(c) != std::string_view::npos;
}

// The table name of a replica statement: after "FROM ", one backtick-quoted identifier
// with inner backticks doubled, then " WHERE". Returns false when it is not so.
bool readTable(std::string_view text, std::string& name, size_t& end) {
  size_t at = text.find("FROM `");
  if (at == std::string_view::npos) return false;
  name.clear();
  for (size_t i = at + 6; i < text.size(); ++i) {
    if (text[i] != '`') {
      name.push_back(text[i]);
      continue;
    }
    if (i + 1 < text.size() && text[i + 1] == '`') {
      name.push_back('`');
      ++i;
      continue;
    }
    end = i + 1;
    return text.substr(end).starts_with(" WHERE ");
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const int64_t offsetInt = in.ConsumeBool() ? in.ConsumeIntegral<int64_t>() : in.ConsumeIntegralInRange<int64_t>(-24, 240);
  std::vector<std::string> answers(in.ConsumeIntegralInRange<size_t>(0, 6));
  for (auto& a : answers) a = in.ConsumeRandomLengthString(32);
  const std::string list = in.ConsumeRemainingBytesAsString();

  // Lines: one trailing line feed dropped, then every line feed splits.
  const std::vector<std::string_view> servers = tarn::splitServers(list);
  std::string rejoined;
  for (size_t i = 0; i < servers.size(); ++i) {
    CHECK(servers[i].find('\n') == std::string_view::npos, list);
    if (i > 0) rejoined += '\n';
    rejoined += servers[i];
  }
  const bool trailing = !list.empty() && list.back() == '\n';
  CHECK(rejoined + (trailing ? "\n" : "") == list, list);
  CHECK(!servers.empty(), list);

  const auto numServers = static_cast<int64_t>(servers.size());
  const tarn::ReplicaPaging paging = tarn::replicaPaging(numServers, 12, offsetInt);
  const std::string detail = list + " offset " + std::to_string(offsetInt);
  CHECK(paging.repLim == (numServers < 12 ? 12 / numServers : 1), detail);
  CHECK(paging.repOffset * numServers + paging.rangeOffset == offsetInt, detail);
  CHECK(paging.rangeOffset > -numServers && paging.rangeOffset < numServers, detail);
  CHECK(paging.rangeOffset == 0 || (paging.rangeOffset < 0) == (offsetInt < 0), detail);

  bool filterHTTPS = false;
  tarn::SearchQuery sq = tarn::readDirectives("old boats", true, filterHTTPS);
  tarn::analyseWords(sq);
  const std::string repLimStr = std::to_string(paging.repLim);
  const std::string repOffsetStr = std::to_string(paging.repOffset);
  for (std::string_view server : servers) {
    const auto line = tarn::parseReplicaLine(server);
    CHECK(line.has_value() == (tarn::fuzz::countOf(server, ',') == 3), std::string(server));
    if (!line) continue;
    const std::string back = std::string(line->serverIP) + "," + std::string(line->shard) + "," +
                             std::string(line->startID) + "," + std::string(line->endID);
    CHECK(back == server, std::string(server));
    // The plain shape names the table once, right after FROM.
    const tarn::SearchStatement st =
        tarn::replicaIdStatement(line->shard, repLimStr, repOffsetStr, sq, tarn::SearchPlan::Plain);
    std::string table;
    size_t end = 0;
    CHECK(readTable(st.text, table, end), st.text);
    CHECK(table == line->shard, st.text);
    // Outside the quoted name the text is fixed SQL only.
    const std::string rest = st.text.substr(0, st.text.find("FROM `")) + st.text.substr(end);
    for (char c : rest) CHECK(isSqlByte(c), st.text);
  }

  // Answers: a malformed one joins as the failure marker, so only ids reach idList.
  std::string expectedJoin;
  for (const std::string& a : answers) {
    CHECK(tarn::isWellFormedAnswer(a) == expectedWellFormed(a), a);
    expectedJoin += expectedWellFormed(a) ? a : "e";
  }
  const std::string joined = tarn::joinAnswers(answers);
  CHECK(joined == expectedJoin, joined);
  tarn::FanoutOutcome fan;
  fan.noservers = false;
  fan.numServers = fan.serverCount = static_cast<int64_t>(answers.size());
  tarn::judgeJoined(joined, fan);
  CHECK(fan.noresults == joined.empty(), joined);
  CHECK(fan.repsearchfail == (joined.find('e') != std::string::npos), joined);
  if (!fan.noresults && !fan.repsearchfail) {
    CHECK(joined.front() == ',' && fan.idList == joined.substr(1), joined);
    const tarn::SearchStatement st = tarn::localStatement(sq, fan, "12", "0");
    CHECK(st.form == tarn::SearchStatement::Form::IdList, joined);
    CHECK(st.text.find("id IN (" + fan.idList + ")") != std::string::npos, st.text);
    for (char c : st.text) CHECK(isSqlByte(c), st.text);
  } else {
    CHECK(fan.idList.empty(), joined);
  }
  return 0;
}
