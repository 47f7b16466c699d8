#include "base/config.h"

#include <cstdlib>
#include <string>

#include "base/log.h"

namespace tarn {
namespace {

Config& mutableConfig() {
  static Config c;
  return c;
}

void readSetting(const char* name, std::string& value) {
  if (const char* v = std::getenv(name)) value = v;
}

}  // namespace

void loadConfig() {
  Config& c = mutableConfig();
  readSetting("TARN_DB_USER", c.dbUser);
  readSetting("TARN_DB_PASSWORD", c.dbPassword);
  readSetting("TARN_REPLICA_USER", c.replicaUser);
  readSetting("TARN_REPLICA_PASSWORD", c.replicaPassword);
  readSetting("TARN_BANG_G", c.bangG);
  readSetting("TARN_BANG_B", c.bangB);
  readSetting("TARN_BANG_GI", c.bangGI);
  readSetting("TARN_BANG_BI", c.bangBI);
  readSetting("TARN_BANG_GV", c.bangGV);
  readSetting("TARN_BANG_BV", c.bangBV);
  readSetting("TARN_BANG_GM", c.bangGM);
  readSetting("TARN_BANG_BM", c.bangBM);
  std::string plan;
  readSetting("TARN_PLAN", plan);
  if (plan == "plain") {
    c.plan = SearchPlan::Plain;
  } else if (plan.empty() || plan == "tiered") {
    c.plan = SearchPlan::Tiered;
  } else {
    // The answers are the same either way, so a mistyped value only costs speed.
    logLine("TARN_PLAN: unknown value \"" + plan + "\", using \"tiered\"");
  }
}

const Config& config() { return mutableConfig(); }

}  // namespace tarn
