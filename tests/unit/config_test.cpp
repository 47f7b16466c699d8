/*
 * Checks how settings given as text become a Config. Listen addresses are parsed directly, with
 * accepted ones formatted back and refused ones leaving a one-line error. The settings tests hand
 * readConfig a lookup over a map, so the real environment plays no part. An empty result means
 * success; otherwise the text begins with the name of the setting at fault.
 */
#include "base/config.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>

namespace tarn {
namespace {

// The host must be a numeric address, in brackets if and only if it is IPv6, and the port plain
// digits from 1 to 65535. Names, signs, spaces and a missing part are refused.
TEST(ListenAddress, NumericHostAndPortOrBracketedIPv6) {
  struct Case {
    std::string_view in;
    bool ok;
    std::string_view host;
    unsigned short port;
  } cases[] = {
      {"0.0.0.0:8080", true, "0.0.0.0", 8080},
      {"127.0.0.2:1", true, "127.0.0.2", 1},
      {"127.0.0.1:65535", true, "127.0.0.1", 65535},
      {"[::1]:9090", true, "::1", 9090},
      {"[::]:80", true, "::", 80},
      {"[fe80::1:2]:443", true, "fe80::1:2", 443},
      {"127.0.0.1:0", false, "", 0},
      {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:99999999999", false, "", 0},
      {"127.0.0.1:", false, "", 0},
      {"127.0.0.1:+80", false, "", 0},
      {"127.0.0.1:8o", false, "", 0},
      {"127.0.0.1", false, "", 0},
      {":8080", false, "", 0},
      {"localhost:8080", false, "", 0},
      {"::1:8080", false, "", 0},
      {"[::1]8080", false, "", 0},
      {"[::1]:", false, "", 0},
      {"[::1", false, "", 0},
      {"[127.0.0.1]:80", false, "", 0},
      {"127.0.0.256:80", false, "", 0},
      {" 127.0.0.1:80", false, "", 0},
      {"", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.in));
    // Starts from values that no row expects, so a failed parse that touched the host would show.
    ListenAddress a{"unchanged", 7};
    std::string error;
    EXPECT_EQ(parseListenAddress(c.in, a, error), c.ok);
    if (c.ok) {
      EXPECT_EQ(a.host, c.host);
      EXPECT_EQ(a.port, c.port);
      EXPECT_EQ(error, "");
      // Formatting must give back the exact input, so a row added as valid has to be written in
      // the form formatListenAddress produces.
      EXPECT_EQ(formatListenAddress(a), std::string(c.in));
    } else {
      EXPECT_EQ(a.host, "unchanged");
      EXPECT_NE(error, "");
      EXPECT_EQ(error.find('\n'), std::string::npos);
    }
  }
}

// readConfig over a fixed table of settings instead of the environment.
std::string readFrom(const std::map<std::string, std::string>& env, Config& c) {
  // Returns readConfig's error text, empty on success.
  return readConfig(
      [&](const char* name) -> const char* {
        auto it = env.find(name);
        // A null pointer means "not set", as with getenv, and differs from a setting that is
        // present but empty. The pointer leads into env, which outlives the call.
        return it == env.end() ? nullptr : it->second.c_str();
      },
      c);
}

TEST(ReadConfig, DefaultsAreTheFixedAddresses) {
  Config c;
  // The empty map leaves every setting unset, so what follows are the defaults.
  EXPECT_EQ(readFrom({}, c), "");
  EXPECT_EQ(formatListenAddress(c.listen), "0.0.0.0:8080");
  EXPECT_EQ(c.dbHost, "127.0.0.1");
  EXPECT_EQ(c.dbPort, 3306u);
  EXPECT_EQ(c.dbSocket, "");
  EXPECT_EQ(c.dbName, "tarn");
  EXPECT_EQ(c.stopTimeoutSeconds, 10);
  EXPECT_EQ(c.accessLog, "");
  EXPECT_TRUE(c.accessLogQuery);
  EXPECT_FALSE(c.metrics);
}

TEST(ReadConfig, OperatingSettingsAreRead) {
  Config c;
  EXPECT_EQ(readFrom({{"TARN_LISTEN", "[::1]:8081"},
                      {"TARN_DB_HOST", "db.internal"},
                      {"TARN_DB_PORT", "3307"},
                      {"TARN_DB_SOCKET", "/run/mysqld/mysqld.sock"},
                      {"TARN_DB_NAME", "pages"},
                      {"TARN_STOP_TIMEOUT", "2.5"},
                      {"TARN_ACCESS_LOG", "/var/log/tarn/access.log"},
                      {"TARN_ACCESS_LOG_QUERY", "0"},
                      {"TARN_METRICS_LISTEN", "127.0.0.1:9100"},
                      {"TARN_PLAN", "tiered-newest"}},
                     c),
            "");
  EXPECT_EQ(c.plan, SearchPlan::TieredNewest);
  EXPECT_EQ(c.listen.host, "::1");
  EXPECT_EQ(c.listen.port, 8081);
  EXPECT_EQ(c.dbHost, "db.internal");
  EXPECT_EQ(c.dbPort, 3307u);
  EXPECT_EQ(c.dbSocket, "/run/mysqld/mysqld.sock");
  EXPECT_EQ(c.dbName, "pages");
  // 2.5 has an exact binary form, so comparing doubles for equality works here.
  EXPECT_EQ(c.stopTimeoutSeconds, 2.5);
  EXPECT_EQ(c.accessLog, "/var/log/tarn/access.log");
  // The default is true, so this proves that "0" was read.
  EXPECT_FALSE(c.accessLogQuery);
  // No setting in the map switches metrics on by itself; giving TARN_METRICS_LISTEN does it.
  EXPECT_TRUE(c.metrics);
  EXPECT_EQ(formatListenAddress(c.metricsListen), "127.0.0.1:9100");
}

TEST(ReadConfig, AnInvalidOperatingSettingIsOneLineNamingIt) {
  // Empty values are errors here, not a way to ask for the default. The port with a line break at
  // its end shows that the whole value must be digits.
  struct Case {
    std::string name, value;
  } cases[] = {
      {"TARN_LISTEN", "8080"},
      {"TARN_LISTEN", "0.0.0.0:http"},
      {"TARN_DB_HOST", ""},
      {"TARN_DB_PORT", "0"},
      {"TARN_DB_PORT", "3306\n"},
      {"TARN_DB_PORT", "-1"},
      {"TARN_DB_SOCKET", ""},
      {"TARN_DB_SOCKET", std::string(200, 's')},
      {"TARN_DB_NAME", ""},
      {"TARN_DB_NAME", std::string(65, 'n')},
      {"TARN_STOP_TIMEOUT", "-1"},
      {"TARN_STOP_TIMEOUT", "1e3"},
      {"TARN_STOP_TIMEOUT", "ten"},
      {"TARN_ACCESS_LOG", ""},
      {"TARN_ACCESS_LOG_QUERY", "no"},
      {"TARN_ACCESS_LOG_QUERY", ""},
      {"TARN_METRICS_LISTEN", "9100"},
      // The metrics never share the public port.
      {"TARN_METRICS_LISTEN", "127.0.0.1:8080"},
      {"TARN_METRICS_LISTEN", "0.0.0.0:8080"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + "=" + c.value);
    Config config;
    std::string error = readFrom({{c.name, c.value}}, config);
    // rfind with position 0 can match only at the start, so this tests that the error begins with
    // the setting's name.
    EXPECT_EQ(error.rfind(c.name + ": ", 0), 0u) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos);
  }
}

TEST(ReadConfig, MetricsBesideAPublicAddressOfOneHostArePossible) {
  Config c;
  // The port is the same, but two different single hosts can both be bound to it, so the clash
  // refused above does not arise.
  EXPECT_EQ(readFrom({{"TARN_LISTEN", "127.0.0.1:8080"}, {"TARN_METRICS_LISTEN", "127.0.0.2:8080"}}, c), "");
  EXPECT_TRUE(c.metrics);
}

}  // namespace
}  // namespace tarn
