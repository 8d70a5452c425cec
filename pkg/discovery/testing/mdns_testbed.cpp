/*
 * Builds and tears down the mDNS test bed by driving mdns-netns.sh. Start runs `up`, then starts a
 * dbus child and an avahi child for each peer, each awaited by a line it prints, and last moves
 * the calling thread into the "-self" namespace. The destructor reverses this: it moves the thread
 * back through the descriptor Start kept, stops the daemons, then runs `down`. Browse, Publish and
 * Ip run further commands inside a namespace, and RunInNetns runs test code on a new thread inside
 * one.
 */
#include "pkg/discovery/testing/mdns_testbed.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "pkg/task/task.h"

namespace tessavox::discovery::testbed {
namespace {

using std::chrono::seconds;

// Generous: the daemons start on slow machines and under sanitizers.
constexpr auto kStartTimeout = seconds(60);
constexpr auto kBrowseTimeout = seconds(30);

std::string script() { return device::testbeds::ScriptDir() + "/mdns-netns.sh"; }

base::Error sysError(std::string_view what) {
  return base::Error(fmt::format("{}: {}", what, std::strerror(errno)));
}

// setns with CLONE_NEWNET moves only the calling thread.
base::Status enterNetns(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(sysError(fmt::format("open {}", path)));
  const int rc = setns(fd, CLONE_NEWNET);
  // The error is built before close so that it still carries the errno setns set; it is used only
  // when rc is nonzero.
  const base::Error err = sysError(fmt::format("setns {}", path));
  close(fd);
  if (rc != 0) return base::Fail(err);
  return {};
}

// Splits at every ';' and keeps empty fields: "=;eth0;" gives "=", "eth0", "". On the last field
// semi is npos, so substr takes the rest.
std::vector<std::string> splitFields(const std::string& line) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t semi = line.find(';', start);
    out.push_back(line.substr(start, semi - start));
    if (semi == std::string::npos) return out;
    start = semi + 1;
  }
}

}  // namespace

std::optional<std::string> MdnsTestbed::Unavailable() {
  if (geteuid() != 0) {
    return "needs root: it builds network namespaces and runs avahi-daemon in them";
  }
  // Root in a container may still be refused namespaces of its own.
  std::optional<std::string> refused;
  // The probe unshares on a thread of its own, which leaves the calling thread's namespace as it
  // was; only the error text comes back.
  task::Task probe("mdns-netns-probe", [&] {
    if (unshare(CLONE_NEWNET) != 0) {
      refused = sysError("network namespaces refused (unshare)").Message();
    }
  });
  probe.Join();
  return refused;
}

base::Result<std::unique_ptr<MdnsTestbed>> MdnsTestbed::Start() {
  // The calling thread's own namespace, kept open for the destructor to return to.
  const int original = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (original < 0) return base::Fail(sysError("open own network namespace"));
  // The pid in the name keeps the namespaces of test programs running at the same time apart.
  std::unique_ptr<MdnsTestbed> bed(new MdnsTestbed(fmt::format("tvxmdns-{}", getpid()), original));
  if (auto up = device::testbeds::RunProgram({"bash", script(), "up", bed->name_}, kStartTimeout);
      !up) {
    // `bed` is destroyed on each early return; with moved_ still false the destructor skips the
    // setns back but still runs `down`.
    return base::Fail(up.error());
  }
  const char* sides[] = {"p1", "p2"};
  for (int i = 0; i < 2; ++i) {
    PeerDaemons& p = bed->peers_[i];
    p.ns = bed->name_ + "-" + sides[i];
    p.hostName = fmt::format("tvx-peer{}", i + 1);
    auto dir = device::testbeds::TempDir::New();
    if (!dir) return base::Fail(dir.error());
    p.dir = std::move(*dir);
    auto bus = Child::Start({{"bash", script(), "dbus", p.ns, p.dir->path()}, {}, {}});
    if (!bus) return base::Fail(bus.error());
    p.bus = std::move(*bus);
    // Avahi for this peer is started only after its bus has printed its address.
    if (auto ok = p.bus->WaitForLine("unix:path=", kStartTimeout); !ok)
      return base::Fail(ok.error());
    if (auto ok = bed->startAvahi(p); !ok) return base::Fail(ok.error());
  }
  if (auto ok = enterNetns("/run/netns/" + bed->name_ + "-self"); !ok)
    return base::Fail(ok.error());
  // Set only once the thread has entered "-self", so the destructor moves it back only when it
  // left.
  bed->moved_ = true;
  return bed;
}

MdnsTestbed::~MdnsTestbed() {
  if (moved_ && setns(original_, CLONE_NEWNET) != 0) {
    ADD_FAILURE() << sysError("setns back").Message();
  }
  close(original_);
  for (PeerDaemons& p : peers_) {
    // Avahi stops before its bus, and both before `down` removes the namespaces.
    p.avahi.reset();
    p.bus.reset();
  }
  if (auto down = device::testbeds::RunProgram({"bash", script(), "down", name_}, kStartTimeout);
      !down) {
    ADD_FAILURE() << down.error().Message();
  }
}

base::Status MdnsTestbed::startAvahi(PeerDaemons& p) {
  auto avahi = Child::Start({{"bash", script(), "avahi", p.ns, p.dir->path(), p.hostName}, {}, {}});
  if (!avahi) return base::Fail(avahi.error());
  p.avahi = std::move(*avahi);
  return p.avahi->WaitForLine("Server startup complete", kStartTimeout);
}

base::Status MdnsTestbed::RestartAvahi(Peer which) {
  PeerDaemons& p = peers_[which == Peer::kFirst ? 0 : 1];
  p.avahi.reset();
  return startAvahi(p);
}

base::Result<std::vector<Browsed>> MdnsTestbed::Browse(Peer which, std::string_view type) const {
  const PeerDaemons& p = peer(which);
  auto out = device::testbeds::RunProgram(
      {"bash", script(), "client", p.ns, p.dir->path(), "avahi-browse", "-rpt", std::string(type)},
      kBrowseTimeout);
  if (!out) return base::Fail(out.error());
  std::vector<Browsed> found;
  std::size_t start = 0;
  while (start < out->size()) {
    std::size_t end = out->find('\n', start);
    if (end == std::string::npos) end = out->size();
    const std::string line = out->substr(start, end - start);
    start = end + 1;
    const auto f = splitFields(line);
    // Only lines whose first field is "=" and that have at least ten fields are kept. Field 5 is
    // not copied, and atoi turns a port that is not a number into 0.
    if (f.size() < 10 || f[0] != "=") continue;
    Browsed b{f[1], f[2], f[3], f[4], f[6], f[7], std::atoi(f[8].c_str()), f[9]};
    found.push_back(std::move(b));
  }
  return found;
}

base::Result<std::unique_ptr<Child>> MdnsTestbed::Publish(Peer which,
                                                          std::vector<std::string> args) const {
  const PeerDaemons& p = peer(which);
  std::vector<std::string> argv = {"bash", script(),      "client",
                                   p.ns,   p.dir->path(), "avahi-publish"};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = Child::Start({std::move(argv), {}, {}});
  if (!child) return base::Fail(child.error());
  // Returns only once avahi-publish reports the name it is established under; on a timeout the
  // child is destroyed with the failed Result.
  if (auto ok = (*child)->WaitForLine("Established under name", kStartTimeout); !ok) {
    return base::Fail(ok.error());
  }
  return child;
}

base::Status MdnsTestbed::Ip(std::string_view side, std::vector<std::string> args) const {
  std::vector<std::string> argv = {"ip", "-n", name_ + "-" + std::string(side)};
  argv.insert(argv.end(), args.begin(), args.end());
  auto out = device::testbeds::RunProgram(std::move(argv), kStartTimeout);
  if (!out) return base::Fail(out.error());
  return {};
}

std::string MdnsTestbed::NamespacePath(Peer which) const { return "/run/netns/" + peer(which).ns; }

std::string MdnsTestbed::NamespaceName(std::string_view side) const {
  return name_ + "-" + std::string(side);
}

std::string MdnsTestbed::NamespacePath(std::string_view side) const {
  return "/run/netns/" + NamespaceName(side);
}

void RunInNetns(const std::string& path, const std::function<void()>& fn) {
  task::Task inside("mdns-netns-test", [&] {
    if (path.empty()) {
      // An ASSERT here returns from the lambda only, so fn is not run and the failure is recorded
      // for the test.
      ASSERT_EQ(unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    } else {
      auto ok = enterNetns(path);
      ASSERT_TRUE(ok) << ok.error().Message();
    }
    fn();
  });
  inside.Join();
}

}  // namespace tessavox::discovery::testbed
