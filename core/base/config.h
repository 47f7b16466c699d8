// Settings of the running server, read once from the environment at start-up.
// After loadConfig() returns, config() may be read from any thread.
#pragma once

#include <string>

namespace tarn {

struct Config {
  std::string dbUser = "guest";            // TARN_DB_USER
  std::string dbPassword;                  // TARN_DB_PASSWORD, no built-in value
  std::string replicaUser = "remote_guest";  // TARN_REPLICA_USER
  std::string replicaPassword;             // TARN_REPLICA_PASSWORD, no built-in value
  // Base addresses (scheme and host) of the bang targets, TARN_BANG_G ... TARN_BANG_BM.
  std::string bangG = "https://www.google.com";
  std::string bangB = "https://www.bing.com";
  std::string bangGI = "https://www.google.com";
  std::string bangBI = "https://www.bing.com";
  std::string bangGV = "https://www.google.com";
  std::string bangBV = "https://www.bing.com";
  std::string bangGM = "https://www.google.com";
  std::string bangBM = "https://www.bing.com";
};

// Reads the TARN_* environment variables over the defaults. Call once, before serving.
void loadConfig();

// The settings loaded by loadConfig() (the defaults before it runs).
[[nodiscard]] const Config& config();

}  // namespace tarn
