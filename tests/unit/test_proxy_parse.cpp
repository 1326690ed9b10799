// The pasted proxy line format: which lines are accepted and how each piece is read.
#include <gtest/gtest.h>

#include <string>

#include "zrstudio/api/proxy_routes.h"

using zrstudio::api::parse_proxy;

namespace {

struct Accepted {
  const char* line;
  const char* label;
  const char* host;
  int64_t port;
  const char* user;
  const char* password;
};

const Accepted kAccepted[] = {
    {"1.2.3.4:8080", "", "1.2.3.4", 8080, "", ""},
    {"  1.2.3.4:8080\t", "", "1.2.3.4", 8080, "", ""},
    {"http://1.2.3.4:8080", "", "1.2.3.4", 8080, "", ""},
    // Any scheme name is dropped; the proxy is always spoken to as HTTP.
    {"socks5://px.example:1080", "", "px.example", 1080, "", ""},
    {"h:80:user", "", "h", 80, "user", ""},
    {"h:80:user:pass", "", "h", 80, "user", "pass"},
    // Host first: everything after the third ":" is the password.
    {"h:80:user:pa:ss:w", "", "h", 80, "user", "pa:ss:w"},
    // Credentials first: the host follows the last "@", so "@" may sit in the password.
    {"user:p@ss@h:3128", "", "h", 3128, "user", "p@ss"},
    {"user:pa:ss@h:1", "", "h", 1, "user", "pa:ss"},
    {"user@h:3128", "", "h", 3128, "user", ""},
    {"https://u:p/#?@h:80", "", "h", 80, "u", "p/#?"},
    {"My proxy | h:80:u:p", "My proxy", "h", 80, "u", "p"},
    {"  Tên riêng |  http://u:p@h:80  ", "Tên riêng", "h", 80, "u", "p"},
    // Only the first "|" separates the label.
    {"a|b|c:1", "a", "b|c", 1, "", ""},
    // A host-first line whose password holds "@" + text + ":" + digits at the end reads as
    // credentials first.
    {"h:80:u:p@x:99", "", "x", 99, "h", "80:u:p"},
    // ... but not when what follows the "@" is no host and port.
    {"h:80:u:p@x:9a", "", "h", 80, "u", "p@x:9a"},
    {"h:0080", "", "h", 80, "", ""},
    // No range check on the port.
    {"h:0", "", "h", 0, "", ""},
    {"h:99999", "", "h", 99999, "", ""},
};

TEST(ProxyParse, AcceptedLines) {
  for (const auto& c : kAccepted) {
    SCOPED_TRACE(c.line);
    auto p = parse_proxy(c.line);
    ASSERT_TRUE(p.has_value());
    EXPECT_EQ(p->label, c.label);
    EXPECT_EQ(p->host, c.host);
    EXPECT_EQ(p->port, c.port);
    EXPECT_EQ(p->user, c.user);
    EXPECT_EQ(p->password, c.password);
  }
}

TEST(ProxyParse, RefusedLines) {
  const char* refused[] = {
      "",
      "   \t ",
      "# a comment h:80",
      "   #h:80",
      "label |",
      "label |   ",
      "hostonly",
      "h:",
      "h:8o",
      "h:-1",
      "h: 80",
      "h:+80",
      "u:p@h:",
      // The scheme is removed once only.
      "http://http://h:80",
      // A port too large for a stored integer cannot be kept.
      "h:99999999999999999999999",
  };
  for (const char* line : refused) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(parse_proxy(line).has_value());
  }
}

}  // namespace
