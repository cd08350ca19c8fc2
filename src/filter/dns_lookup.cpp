// DNS look-ups over c-ares (explicit servers, ports and receive time-outs) and the system
// resolver (getaddrinfo) for plain host look-ups when no servers are configured.
#include "filter/dns_lookup.h"

#include <arpa/inet.h>
#include <arpa/nameser.h>
#include <ares.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <sstream>
#include <vector>

#include "base/text.h"
#include "filter/spam_filter.h"

namespace korvant {

namespace {

using Clock = std::chrono::steady_clock;

// Each server gets one try with this receive time-out; a second try would double it.
constexpr int kReceiveTimeoutMs = 2500;
// c-ares keeps its own time; our own deadline is only the backstop behind it.
constexpr int kDeadlineMarginMs = 1000;
// How long one poll may sleep before the deadline is looked at again.
constexpr long kPollSliceMicroseconds = 250'000;
constexpr int kDefaultDnsPort = 53;

void InitAresOnce() {
  static std::once_flag once;
  std::call_once(once, [] { ares_library_init(ARES_LIB_INIT_ALL); });
}

struct PendingAnswer {
  bool done = false;
  std::optional<std::string> bytes;  // the raw DNS message when the query succeeded
};

void StoreAnswer(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
  auto* answer = static_cast<PendingAnswer*>(arg);
  answer->done = true;
  if (status == ARES_SUCCESS && abuf != nullptr && alen > 0)
    answer->bytes.emplace(reinterpret_cast<const char*>(abuf), static_cast<size_t>(alen));
}

std::string ServerText(const ares_addr_port_node& node) {
  char address[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(node.family, &node.addr, address, sizeof address) == nullptr) return {};
  const int port = node.udp_port;
  if (port == 0 || port == kDefaultDnsPort) return address;
  const std::string host = node.family == AF_INET6 ? "[" + std::string(address) + "]" : std::string(address);
  return host + ":" + std::to_string(port);
}

// One c-ares channel: DNS only, no search domains, one try per server with the fixed
// receive time-out, servers asked in their order.
class DnsChannel {
 public:
  // `servers`: "ip[:port][,...]"; empty takes the system's servers from `network.ResolvConf`.
  DnsChannel(const NetworkOptions& network, const std::string& servers) {
    InitAresOnce();
    ares_options options{};
    options.timeout = kReceiveTimeoutMs;
    options.tries = 1;
    options.flags = ARES_FLAG_NOSEARCH;
    char lookups[] = "b";
    options.lookups = lookups;
    std::string resolvConf = network.ResolvConf;
    options.resolvconf_path = resolvConf.data();
    const int mask = ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_FLAGS | ARES_OPT_LOOKUPS | ARES_OPT_NOROTATE |
                     ARES_OPT_RESOLVCONF;
    if (ares_init_options(&channel_, &options, mask) != ARES_SUCCESS) {
      channel_ = nullptr;
      return;
    }
    ready_ = servers.empty() || ares_set_servers_ports_csv(channel_, servers.c_str()) == ARES_SUCCESS;
    serverCount_ = std::max<size_t>(1, Servers().size());
  }
  ~DnsChannel() {
    if (channel_ != nullptr) ares_destroy(channel_);
  }
  DnsChannel(const DnsChannel&) = delete;
  DnsChannel& operator=(const DnsChannel&) = delete;

  bool Ready() const { return ready_; }

  std::vector<std::string> Servers() const {
    std::vector<std::string> servers;
    ares_addr_port_node* list = nullptr;
    if (channel_ == nullptr || ares_get_servers_ports(channel_, &list) != ARES_SUCCESS) return servers;
    for (const ares_addr_port_node* node = list; node != nullptr; node = node->next) {
      std::string text = ServerText(*node);
      if (!text.empty()) servers.push_back(std::move(text));
    }
    ares_free_data(list);
    return servers;
  }

  // The raw answer to one query; nullopt on any error, refusal or time-out.
  std::optional<std::string> Query(const std::string& name, int type) {
    if (!ready_) return std::nullopt;
    PendingAnswer answer;
    ares_query(channel_, name.c_str(), ns_c_in, type, &StoreAnswer, &answer);
    WaitFor(answer);
    return answer.bytes;
  }

 private:
  void WaitFor(PendingAnswer& answer) {
    const auto deadline =
        Clock::now() + std::chrono::milliseconds(kReceiveTimeoutMs * static_cast<int>(serverCount_) + kDeadlineMarginMs);
    while (!answer.done) {
      if (Clock::now() >= deadline) {
        ares_cancel(channel_);  // calls back at once, so `answer` is settled before it goes
        break;
      }
      PollOnce();
    }
  }

  void PollOnce() {
    ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
    const int bits = ares_getsock(channel_, sockets, ARES_GETSOCK_MAXNUM);
    std::vector<pollfd> fds;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      short events = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) events |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) events |= POLLOUT;
      if (events != 0) fds.push_back(pollfd{sockets[i], events, 0});
    }
    timeval longest{0, kPollSliceMicroseconds};
    timeval next{};
    const timeval* wait = ares_timeout(channel_, &longest, &next);
    const int waitMs = static_cast<int>(wait->tv_sec * 1000 + wait->tv_usec / 1000);
    // poll, not select: a busy process may hold descriptors beyond FD_SETSIZE.
    if (poll(fds.data(), fds.size(), waitMs) <= 0) {
      ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
      return;
    }
    for (const pollfd& fd : fds) {
      if (fd.revents == 0) continue;
      const bool readable = (fd.revents & (POLLIN | POLLERR | POLLHUP)) != 0;
      const bool writable = (fd.revents & POLLOUT) != 0;
      ares_process_fd(channel_, readable ? fd.fd : ARES_SOCKET_BAD, writable ? fd.fd : ARES_SOCKET_BAD);
    }
  }

  ares_channel channel_ = nullptr;
  bool ready_ = false;
  size_t serverCount_ = 1;
};

// The items of the DnsServers setting, blanks around them dropped.
std::vector<std::string> ConfiguredServers(const std::string& setting) {
  std::vector<std::string> servers;
  std::stringstream items(setting);
  for (std::string item; std::getline(items, item, ',');) {
    item = Trim(item);
    if (!item.empty()) servers.push_back(std::move(item));
  }
  return servers;
}

std::string JoinWith(const std::vector<std::string>& items, std::string_view separator) {
  std::string text;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += separator;
    text += items[i];
  }
  return text;
}

std::string AddressBySystem(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return {};
  char text[INET_ADDRSTRLEN] = {};
  const auto* address = reinterpret_cast<const sockaddr_in*>(found->ai_addr);
  const bool ok = inet_ntop(AF_INET, &address->sin_addr, text, sizeof text) != nullptr;
  freeaddrinfo(found);
  return ok ? text : "";
}

std::string AddressByServers(const NetworkOptions& network, const std::string& host) {
  DnsChannel channel(network, JoinWith(ConfiguredServers(network.DnsServers), ","));
  const std::optional<std::string> answer = channel.Query(host, ns_t_a);
  if (!answer) return {};
  hostent* entry = nullptr;
  const auto* bytes = reinterpret_cast<const unsigned char*>(answer->data());
  if (ares_parse_a_reply(bytes, static_cast<int>(answer->size()), &entry, nullptr, nullptr) != ARES_SUCCESS)
    return {};
  std::string text;
  if (entry != nullptr && entry->h_addr_list != nullptr && entry->h_addr_list[0] != nullptr) {
    char address[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, entry->h_addr_list[0], address, sizeof address) != nullptr) text = address;
  }
  ares_free_hostent(entry);
  return text;
}

// The exchangers of one server's answer as "ppppp|host" keys.
void AddExchangerKeys(const std::string& answer, std::vector<std::string>& keys) {
  ares_mx_reply* records = nullptr;
  const auto* bytes = reinterpret_cast<const unsigned char*>(answer.data());
  if (ares_parse_mx_reply(bytes, static_cast<int>(answer.size()), &records) != ARES_SUCCESS) return;
  for (const ares_mx_reply* record = records; record != nullptr; record = record->next) {
    char preference[8];
    std::snprintf(preference, sizeof preference, "%05u", static_cast<unsigned>(record->priority));
    keys.push_back(std::string(preference) + "|" + (record->host != nullptr ? record->host : ""));
  }
  ares_free_data(records);
}

bool LessCaseless(const std::string& a, const std::string& b) { return LowerCase(a) < LowerCase(b); }

}  // namespace

OnlineTimer::OnlineTimer(TSpamFilter& filter) : filter_(filter) { filter_.TrackOnline(true); }
OnlineTimer::~OnlineTimer() { filter_.TrackOnline(false); }

std::string ResolveHost(TSpamFilter& filter, std::string_view host) {
  OnlineTimer timed(filter);
  const NetworkOptions& network = filter.Network;
  if (network.Offline || host.empty()) return {};
  try {
    const std::string name(host);
    return network.DnsServers.empty() ? AddressBySystem(name) : AddressByServers(network, name);
  } catch (...) {
    return {};
  }
}

std::string LookupMX(const NetworkOptions& network, std::string_view domain) {
  if (network.Offline || domain.empty()) return {};
  std::vector<std::string> keys;
  const std::string name(domain);
  for (const std::string& server : SplitLines(DiscoverNameServers(network))) {
    DnsChannel channel(network, server);
    if (const std::optional<std::string> answer = channel.Query(name, ns_t_mx)) AddExchangerKeys(*answer, keys);
  }
  std::stable_sort(keys.begin(), keys.end(), LessCaseless);
  std::string hosts;
  for (const std::string& key : keys) hosts += key.substr(key.find('|') + 1) + "\r\n";
  return hosts;
}

bool HasMX(const NetworkOptions& network, std::string_view domain) {
  return !SplitLines(LookupMX(network, domain)).empty();
}

std::string DiscoverNameServers(const NetworkOptions& network) {
  try {
    if (!network.DnsServers.empty()) return JoinWith(ConfiguredServers(network.DnsServers), "\r\n");
    return JoinWith(DnsChannel(network, "").Servers(), "\r\n");
  } catch (...) {
    return {};
  }
}

}  // namespace korvant
