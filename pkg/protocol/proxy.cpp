/*
 * Decides how a connection reaches the server: it splits server and proxy addresses into host and
 * port, and picks an HTTP proxy from settings that are usually read from the environment. ProxyFor
 * first rules out cases that connect directly: no proxy configured, a loopback or localhost
 * target, or a match in the comma-separated NO_PROXY list. Only then does it parse the proxy URL.
 * NO_PROXY matching compares addresses as 16-byte arrays, with IPv4 held in IPv4-mapped form so
 * that one prefix test serves both families. A proxy URL with user and password yields a Basic
 * Authorization value.
 */
#include "pkg/protocol/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "pkg/base/format.h"

namespace tessavox::protocol {
namespace {

using IP = std::array<std::uint8_t, 16>;  // IPv4 as ::ffff:a.b.c.d

std::optional<IP> parseIP(const std::string& text) {
  IP ip{};
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    ip[10] = ip[11] = 0xFF;
    std::memcpy(ip.data() + 12, &v4, 4);
    return ip;
  }
  if (inet_pton(AF_INET6, text.c_str(), ip.data()) == 1) return ip;
  return std::nullopt;
}

// True for any address in mapped form, which covers every address that parseIP read from IPv4
// text.
bool isV4(const IP& ip) {
  static constexpr std::uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  return std::equal(ip.begin(), ip.begin() + 12, kPrefix);
}

bool isLoopback(const IP& ip) {
  if (isV4(ip)) return ip[12] == 127;
  IP one{};
  one[15] = 1;
  return ip == one;
}

// Compares whole bytes while at least 8 bits remain, then a partial mask. For bits = 20, bytes 0
// and 1 are compared in full, byte 2 under mask 0xF0, and the loop stops.
bool inPrefix(const IP& ip, const IP& net, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    // The shift happens on int, and the cast keeps the low 8 bits, for example 0xFF << 4 becomes
    // 0xF0.
    const std::uint8_t mask = bits >= 8 ? 0xFF : static_cast<std::uint8_t>(0xFF << (8 - bits));
    if ((ip[i] & mask) != (net[i] & mask)) return false;
  }
  return true;
}

// Folds ASCII letters only, and other bytes pass unchanged.
std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Strips only spaces and tabs, not other whitespace.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Accepts one to five ASCII digits with a value up to 65535. Leading zeros and "0" pass.
bool validPort(std::string_view port) {
  if (port.empty() || port.size() > 5) return false;
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  // Five digits at most keeps atoi's result small, and the comparison rejects 65536 to 99999.
  return std::atoi(std::string(port).c_str()) <= 65535;
}

// host[:port] or [v6][:port]; port stays empty when absent.
std::optional<HostPort> splitHostPort(std::string_view s) {
  HostPort hp;
  std::string_view port;
  bool hasPort = false;
  // In bracket form the host is the text between the brackets. Anything after "]" must be ":port".
  if (!s.empty() && s.front() == '[') {
    const auto close = s.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    hp.Host = std::string(s.substr(1, close - 1));
    const auto rest = s.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      hasPort = true;
      port = rest.substr(1);
    }
  } else if (const auto colon = s.rfind(':'); colon != std::string_view::npos) {
    // An unbracketed IPv6 literal has more than one colon.
    if (s.find(':') != colon) return std::nullopt;
    hp.Host = std::string(s.substr(0, colon));
    hasPort = true;
    port = s.substr(colon + 1);
  } else {
    hp.Host = std::string(s);
  }
  // A trailing colon with nothing after it, as in "host:", fails because an empty port is not
  // valid.
  if (hasPort && !validPort(port)) return std::nullopt;
  hp.Port = std::string(port);
  return hp;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each %XX becomes the byte hi*16+lo, so "%2F" becomes 0x2F. A "%" without two hex digits after it
// fails the whole string.
std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (s.size() - i < 3) return std::nullopt;
    const int hi = hexValue(s[i + 1]);
    const int lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// Standard padded base64. For example "ab" becomes "YWI=", and one leftover byte gives two "="
// signs.
std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    const std::uint32_t n = (static_cast<std::uint8_t>(in[i]) << 16) |
                            (static_cast<std::uint8_t>(in[i + 1]) << 8) |
                            static_cast<std::uint8_t>(in[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += kAlphabet[(n >> 6) & 63];
    out += kAlphabet[n & 63];
  }
  if (const std::size_t rest = in.size() - i; rest > 0) {
    std::uint32_t n = static_cast<std::uint8_t>(in[i]) << 16;
    if (rest == 2) n |= static_cast<std::uint8_t>(in[i + 1]) << 8;
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// Without "://" the scheme is taken as http. Any other scheme fails, compared after lower-casing.
base::Result<Proxy> parseProxyURL(std::string_view value) {
  const auto invalid = [&](std::string_view why) {
    return base::Fail(fmt::format("invalid proxy address {}: {}", base::Quote(value), why));
  };
  std::string_view rest = value;
  std::string scheme = "http";
  if (const auto sep = rest.find("://"); sep != std::string_view::npos) {
    scheme = toLower(rest.substr(0, sep));
    rest.remove_prefix(sep + 3);
  }
  if (scheme != "http") {
    return base::Fail(
        fmt::format("proxyconnect: unsupported proxy scheme {}", base::Quote(scheme)));
  }
  // Path, query and fragment are dropped, leaving userinfo and host[:port].
  rest = rest.substr(0, rest.find_first_of("/?#"));
  Proxy proxy;
  // The split is at the last "@", so an unescaped "@" in the password stays in the userinfo.
  // Userinfo without a colon sets no Authorization.
  if (const auto at = rest.rfind('@'); at != std::string_view::npos) {
    const std::string_view userinfo = rest.substr(0, at);
    rest.remove_prefix(at + 1);
    if (const auto colon = userinfo.find(':'); colon != std::string_view::npos) {
      const auto user = percentDecode(userinfo.substr(0, colon));
      const auto password = percentDecode(userinfo.substr(colon + 1));
      if (!user || !password) return invalid("bad escape in user information");
      proxy.Authorization = "Basic " + base64(*user + ":" + *password);
    }
  }
  auto hp = splitHostPort(rest);
  if (!hp || hp->Host.empty()) return invalid("bad host or port");
  // A proxy given without a port uses 80.
  if (hp->Port.empty()) hp->Port = "80";
  proxy.Addr = std::move(*hp);
  return proxy;
}

// One NO_PROXY entry against the target; host is lower-case.
bool exempts(std::string_view entry, const std::string& host, const std::string& port,
             const std::optional<IP>& ip) {
  // CIDR entry. The prefix length must be one to five digits, at most 32 for IPv4 or 128 for IPv6.
  if (const auto slash = entry.find('/'); slash != std::string_view::npos) {
    const auto net = parseIP(std::string(entry.substr(0, slash)));
    const std::string bitsText(entry.substr(slash + 1));
    if (!net || bitsText.empty() || !validPort(bitsText)) return false;
    int bits = std::atoi(bitsText.c_str());
    const bool v4 = entry.find(':') == std::string_view::npos;
    if (bits > (v4 ? 32 : 128)) return false;
    if (v4) bits += 96;
    return ip && inPrefix(*ip, *net, bits);
  }
  // When splitHostPort rejects the entry, as with a bare "::1", the whole entry is tried as a host
  // with no port.
  const std::optional<HostPort> hp = splitHostPort(entry);
  std::string_view entryHost = hp ? std::string_view(hp->Host) : entry;
  const std::string_view entryPort = hp ? std::string_view(hp->Port) : std::string_view();
  if (entryHost.empty()) return false;
  // An entry port must equal the target port as text, and an entry without a port matches any
  // port.
  if (!entryPort.empty() && entryPort != port) return false;
  if (const auto entryIP = parseIP(std::string(entryHost))) return ip && *ip == *entryIP;
  // "foo.com" covers foo.com and its subdomains, ".foo.com" and "*.foo.com"
  // only the subdomains.
  if (entryHost.starts_with("*.")) entryHost.remove_prefix(1);
  if (entryHost.starts_with('.')) return host.ends_with(entryHost);
  if (!host.ends_with(entryHost)) return false;
  // For entry "foo.com", host "a.foo.com" leaves rest 2 with host[1] == '.', so it matches.
  // "barfoo.com" leaves rest 3 with 'r', so it does not.
  const size_t rest = host.size() - entryHost.size();
  return rest == 0 || host[rest - 1] == '.';
}

// The upper-case name wins. An empty value counts as unset and falls through to the lower-case
// name.
std::string env(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return v;
  }
  return {};
}

}  // namespace

// Spaces, control bytes, DEL and URL delimiters are rejected before splitting, so a URL or
// userinfo cannot pass as an address.
base::Result<HostPort> SplitServerAddr(std::string_view addr) {
  const bool badChar = std::any_of(addr.begin(), addr.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u <= 0x20 || u == 0x7F || c == '/' || c == '?' || c == '#' || c == '@' || c == '\\';
  });
  auto hp = badChar ? std::nullopt : splitHostPort(addr);
  if (!hp || hp->Host.empty()) {
    return base::Fail(fmt::format("invalid server address {}", base::Quote(addr)));
  }
  if (hp->Port.empty()) hp->Port = "80";
  return *hp;
}

ProxySettings ProxySettingsFromEnvironment() {
  return ProxySettings{.HTTPProxy = env("HTTP_PROXY", "http_proxy"),
                       .NoProxy = env("NO_PROXY", "no_proxy")};
}

// The direct cases return before the proxy URL is parsed, so a malformed HTTP_PROXY is only an
// error when a proxy would be used.
base::Result<std::optional<Proxy>> ProxyFor(const HostPort& target, const ProxySettings& settings) {
  if (settings.HTTPProxy.empty()) return std::nullopt;
  const std::string host = toLower(trim(target.Host));
  if (host == "localhost") return std::nullopt;
  const auto ip = parseIP(host);
  if (ip && isLoopback(*ip)) return std::nullopt;
  std::string_view list = settings.NoProxy;
  while (!list.empty()) {
    const auto comma = list.find(',');
    // Entries are trimmed and lower-cased like the host, and empty entries such as those from ",,"
    // are skipped.
    const std::string entry = toLower(trim(list.substr(0, comma)));
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    if (entry.empty()) continue;
    // A "*" anywhere in the list exempts every target.
    if (entry == "*") return std::nullopt;
    if (exempts(entry, host, target.Port, ip)) return std::nullopt;
  }
  auto proxy = parseProxyURL(settings.HTTPProxy);
  if (!proxy) return std::unexpected(proxy.error());
  return std::optional<Proxy>(std::move(*proxy));
}

}  // namespace tessavox::protocol
