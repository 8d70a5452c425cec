#include "pkg/protocol/proxy.h"

#include <gtest/gtest.h>

namespace tessavox::protocol {
namespace {

TEST(SplitServerAddr, Forms) {
  struct Case {
    std::string addr;
    bool valid;
    std::string host;
    std::string port;
  };
  const Case cases[] = {
      {"speaker.local:8927", true, "speaker.local", "8927"},
      {"10.0.0.5", true, "10.0.0.5", "80"},
      {"[::1]:8927", true, "::1", "8927"},
      {"[fe80::1]", true, "fe80::1", "80"},
      {"::1", false, "", ""},
      {"host:", false, "", ""},
      {"host:http", false, "", ""},
      {"host:65536", false, "", ""},
      {":8927", false, "", ""},
      {"", false, "", ""},
      {"a b:1", false, "", ""},
      {"a/b:1", false, "", ""},
      {"user@host:1", false, "", ""},
      {"host:1\r\nX: y", false, "", ""},
      {"[::1:80", false, "", ""},
  };
  for (const auto& c : cases) {
    const auto hp = SplitServerAddr(c.addr);
    ASSERT_EQ(hp.has_value(), c.valid) << c.addr;
    if (!hp) {
      EXPECT_TRUE(hp.error().Message().starts_with("invalid server address ")) << c.addr;
      continue;
    }
    EXPECT_EQ(hp->Host, c.host) << c.addr;
    EXPECT_EQ(hp->Port, c.port) << c.addr;
  }
}

TEST(ProxyFor, EnvironmentRules) {
  struct Case {
    std::string proxy;
    std::string noProxy;
    HostPort target;
    std::string want;  // "host:port" of the proxy, "direct", or "error"
    std::string authorization = "";
  };
  const Case cases[] = {
      {"", "", {"example.com", "80"}, "direct"},
      {"proxy.lan:3128", "", {"example.com", "80"}, "proxy.lan:3128"},
      {"http://proxy.lan", "", {"example.com", "80"}, "proxy.lan:80"},
      {"HTTP://proxy.lan:8080/path?x", "", {"example.com", "80"}, "proxy.lan:8080"},
      {"http://[2001:db8::9]:3128", "", {"example.com", "80"}, "2001:db8::9:3128"},
      {"http://user:p%40ss@proxy.lan:3128",
       "",
       {"a.test", "1"},
       "proxy.lan:3128",
       "Basic dXNlcjpwQHNz"},
      {"http://user@proxy.lan:3128", "", {"a.test", "1"}, "proxy.lan:3128"},
      // Loopback is never proxied.
      {"proxy.lan:3128", "", {"localhost", "8927"}, "direct"},
      {"proxy.lan:3128", "", {"LocalHost", "8927"}, "direct"},
      {"proxy.lan:3128", "", {"127.0.0.1", "8927"}, "direct"},
      {"proxy.lan:3128", "", {"127.9.9.9", "8927"}, "direct"},
      {"proxy.lan:3128", "", {"::1", "8927"}, "direct"},
      {"proxy.lan:3128", "", {"::ffff:127.0.0.1", "8927"}, "direct"},
      // NO_PROXY
      {"proxy.lan:3128", "*", {"example.com", "80"}, "direct"},
      {"proxy.lan:3128", "example.com", {"example.com", "80"}, "direct"},
      {"proxy.lan:3128", "example.com", {"sub.example.com", "80"}, "direct"},
      {"proxy.lan:3128", "example.com", {"badexample.com", "80"}, "proxy.lan:3128"},
      {"proxy.lan:3128", ".example.com", {"example.com", "80"}, "proxy.lan:3128"},
      {"proxy.lan:3128", ".example.com", {"a.example.com", "80"}, "direct"},
      {"proxy.lan:3128", "*.example.com", {"a.example.com", "80"}, "direct"},
      {"proxy.lan:3128", "example.com:8927", {"example.com", "8927"}, "direct"},
      {"proxy.lan:3128", "example.com:8927", {"example.com", "80"}, "proxy.lan:3128"},
      {"proxy.lan:3128", " other.test , Example.COM ", {"example.com", "80"}, "direct"},
      {"proxy.lan:3128", "10.0.0.0/8", {"10.1.2.3", "80"}, "direct"},
      {"proxy.lan:3128", "10.0.0.0/8", {"11.1.2.3", "80"}, "proxy.lan:3128"},
      {"proxy.lan:3128", "192.168.1.5", {"192.168.1.5", "80"}, "direct"},
      {"proxy.lan:3128", "192.168.1.5:81", {"192.168.1.5", "80"}, "proxy.lan:3128"},
      {"proxy.lan:3128", "2001:db8::/32", {"2001:db8::7", "80"}, "direct"},
      {"proxy.lan:3128", "[2001:db8::7]:80", {"2001:db8::7", "80"}, "direct"},
      {"proxy.lan:3128", "10.0.0.0/8", {"example.com", "80"}, "proxy.lan:3128"},
      // Proxies that cannot serve a ws address.
      {"socks5://proxy.lan:1080", "", {"example.com", "80"}, "error"},
      {"http://proxy.lan:99999", "", {"example.com", "80"}, "error"},
      {"http://", "", {"example.com", "80"}, "error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy + " | " + c.noProxy + " | " + c.target.Host + ":" + c.target.Port);
    const auto got = ProxyFor(c.target, {.HTTPProxy = c.proxy, .NoProxy = c.noProxy});
    if (c.want == "error") {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    if (c.want == "direct") {
      EXPECT_FALSE(got->has_value());
      continue;
    }
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->Addr.Host + ":" + (*got)->Addr.Port, c.want);
    EXPECT_EQ((*got)->Authorization, c.authorization);
  }
}

}  // namespace
}  // namespace tessavox::protocol
