// DNS look-ups over c-ares: explicit servers, ports and receive time-outs, and the same
// time-outs for the system's name servers (c-ares reads the system's resolver configuration
// when DnsServers is empty). A filter's look-ups are remembered for its message and share
// one time budget.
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
#include <utility>
#include <vector>

#include "base/text.h"
#include "filter/spam_filter.h"
#include "learn/link_hosts.h"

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
  int status = ARES_ECANCELLED;
  std::optional<std::string> bytes;  // the raw DNS message when the query succeeded
  std::string address;               // the first IPv4 address of a host look-up
};

void StoreAnswer(void* arg, int status, int /*timeouts*/, unsigned char* abuf, int alen) {
  auto* answer = static_cast<PendingAnswer*>(arg);
  answer->done = true;
  answer->status = status;
  if (status == ARES_SUCCESS && abuf != nullptr && alen > 0)
    answer->bytes.emplace(reinterpret_cast<const char*>(abuf), static_cast<size_t>(alen));
}

void StoreAddress(void* arg, int status, int /*timeouts*/, hostent* entry) {
  auto* answer = static_cast<PendingAnswer*>(arg);
  answer->done = true;
  answer->status = status;
  if (status != ARES_SUCCESS || entry == nullptr || entry->h_addr_list == nullptr || entry->h_addr_list[0] == nullptr)
    return;
  char text[INET_ADDRSTRLEN] = {};
  if (inet_ntop(AF_INET, entry->h_addr_list[0], text, sizeof text) != nullptr) answer->address = text;
}

// c-ares reports NXDOMAIN as ENOTFOUND and an empty answer as ENODATA; everything else
// that is not success (time-out, SERVFAIL, REFUSED, no server reachable, cancelled by our
// deadline) is no answer at all.
DnsResult ResultOf(int status) {
  switch (status) {
    case ARES_SUCCESS: return DnsResult::Found;
    case ARES_ENODATA: return DnsResult::NoRecords;
    case ARES_ENOTFOUND:
    case ARES_EBADNAME: return DnsResult::NoDomain;  // no such name can exist, nobody was asked
    default: return DnsResult::Failed;
  }
}

struct RawReply {
  DnsResult result = DnsResult::Failed;
  std::string bytes;  // the DNS message when Found
};

std::string ServerText(const ares_addr_port_node& node) {
  char address[INET6_ADDRSTRLEN] = {};
  if (inet_ntop(node.family, &node.addr, address, sizeof address) == nullptr) return {};
  const int port = node.udp_port;
  if (port == 0 || port == kDefaultDnsPort) return address;
  const std::string host = node.family == AF_INET6 ? "[" + std::string(address) + "]" : std::string(address);
  return host + ":" + std::to_string(port);
}

// One c-ares channel: no search domains, one try per server with the fixed receive
// time-out, servers asked in their order.
class DnsChannel {
 public:
  // `servers`: "ip[:port][,...]"; empty takes the system's servers from `network.ResolvConf`.
  // `hostsFileFirst`: host look-ups read /etc/hosts before DNS, as the system resolver does.
  DnsChannel(const NetworkOptions& network, const std::string& servers, bool hostsFileFirst = false) {
    InitAresOnce();
    ares_options options{};
    options.timeout = kReceiveTimeoutMs;
    options.tries = 1;
    options.flags = ARES_FLAG_NOSEARCH;
    char dnsOnly[] = "b";
    char hostsThenDns[] = "fb";
    options.lookups = hostsFileFirst ? hostsThenDns : dnsOnly;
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

  // The raw answer to one query; Failed on any error, refusal or time-out, and when
  // `latest` comes first.
  RawReply Query(const std::string& name, int type, Clock::time_point latest) {
    if (!ready_) return {};
    PendingAnswer answer;
    ares_query(channel_, name.c_str(), ns_c_in, type, &StoreAnswer, &answer);
    WaitFor(answer, latest);
    RawReply reply{ResultOf(answer.status), answer.bytes.value_or("")};
    if (reply.result == DnsResult::Found && !answer.bytes) reply.result = DnsResult::Failed;
    return reply;
  }

  // The first IPv4 address of a host, from the hosts file or DNS as the channel looks up.
  DnsAnswer Address(const std::string& host, Clock::time_point latest) {
    if (!ready_) return {};
    PendingAnswer answer;
    ares_gethostbyname(channel_, host.c_str(), AF_INET, &StoreAddress, &answer);
    WaitFor(answer, latest);
    if (answer.status == ARES_SUCCESS && answer.address.empty()) return {DnsResult::NoRecords, ""};
    return {ResultOf(answer.status), answer.address};
  }

 private:
  void WaitFor(PendingAnswer& answer, Clock::time_point latest) {
    const auto deadline = std::min(
        latest,
        Clock::now() + std::chrono::milliseconds(kReceiveTimeoutMs * static_cast<int>(serverCount_) + kDeadlineMarginMs));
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

DnsAnswer AddressBySystem(const NetworkOptions& network, const std::string& host, Clock::time_point latest) {
  DnsChannel channel(network, "", /*hostsFileFirst=*/true);
  return channel.Address(host, latest);
}

DnsAnswer AddressByServers(const NetworkOptions& network, const std::string& host, Clock::time_point latest) {
  DnsChannel channel(network, JoinWith(ConfiguredServers(network.DnsServers), ","));
  const RawReply reply = channel.Query(host, ns_t_a, latest);
  if (reply.result != DnsResult::Found) return {reply.result, ""};
  hostent* entry = nullptr;
  const auto* bytes = reinterpret_cast<const unsigned char*>(reply.bytes.data());
  const int parsed = ares_parse_a_reply(bytes, static_cast<int>(reply.bytes.size()), &entry, nullptr, nullptr);
  if (parsed != ARES_SUCCESS) return {parsed == ARES_ENODATA ? DnsResult::NoRecords : DnsResult::Failed, ""};
  std::string text;
  if (entry != nullptr && entry->h_addr_list != nullptr && entry->h_addr_list[0] != nullptr) {
    char address[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, entry->h_addr_list[0], address, sizeof address) != nullptr) text = address;
  }
  ares_free_hostent(entry);
  if (text.empty()) return {DnsResult::NoRecords, ""};
  return {DnsResult::Found, text};
}

DnsAnswer AddressOf(const NetworkOptions& network, const std::string& host, Clock::time_point latest) {
  try {
    return network.DnsServers.empty() ? AddressBySystem(network, host, latest) : AddressByServers(network, host, latest);
  } catch (...) {
    return {};
  }
}

// The exchangers of one server's answer as "ppppp|host" keys. An answer that cannot be
// read is no answer.
DnsResult AddExchangerKeys(const std::string& answer, std::vector<std::string>& keys) {
  ares_mx_reply* records = nullptr;
  const auto* bytes = reinterpret_cast<const unsigned char*>(answer.data());
  const int parsed = ares_parse_mx_reply(bytes, static_cast<int>(answer.size()), &records);
  if (parsed != ARES_SUCCESS) return parsed == ARES_ENODATA ? DnsResult::NoRecords : DnsResult::Failed;
  for (const ares_mx_reply* record = records; record != nullptr; record = record->next) {
    char preference[8];
    std::snprintf(preference, sizeof preference, "%05u", static_cast<unsigned>(record->priority));
    keys.push_back(std::string(preference) + "|" + (record->host != nullptr ? record->host : ""));
  }
  ares_free_data(records);
  return DnsResult::Found;
}

bool LessCaseless(const std::string& a, const std::string& b) { return LowerCase(a) < LowerCase(b); }

// Every server is asked; one that answers is enough to know. Between a server that says
// the name does not exist and one that knows it without exchangers, the second is believed.
DnsAnswer ExchangersOf(const NetworkOptions& network, const std::string& domain, Clock::time_point latest) {
  std::vector<std::string> keys;
  DnsResult heard = DnsResult::Failed;
  for (const std::string& server : SplitLines(DiscoverNameServers(network))) {
    DnsChannel channel(network, server);
    const RawReply reply = channel.Query(domain, ns_t_mx, latest);
    const DnsResult result = reply.result == DnsResult::Found ? AddExchangerKeys(reply.bytes, keys) : reply.result;
    if (result == DnsResult::Failed) continue;
    if (heard == DnsResult::Failed || result != DnsResult::NoDomain) heard = result;
  }
  std::stable_sort(keys.begin(), keys.end(), LessCaseless);
  std::string hosts;
  for (const std::string& key : keys) hosts += key.substr(key.find('|') + 1) + "\r\n";
  if (!hosts.empty()) return {DnsResult::Found, hosts};
  return {heard == DnsResult::Found ? DnsResult::NoRecords : heard, ""};
}

constexpr Clock::time_point kNoBudget = Clock::time_point::max();

size_t LabelCount(std::string_view name) { return static_cast<size_t>(std::count(name.begin(), name.end(), '.')) + 1; }

// Labels of the registrable domain (the public suffix plus one label) of a name; two
// when the name has none (it is a public suffix itself, or no domain name at all).
size_t RegistrableLabels(const std::string& name) {
  const std::string registrable = RegistrableDomain(name);
  return registrable.empty() ? 2 : LabelCount(registrable);
}

}  // namespace

OnlineTimer::OnlineTimer(TSpamFilter& filter) : filter_(filter) { filter_.TrackOnline(true); }
OnlineTimer::~OnlineTimer() { filter_.TrackOnline(false); }

// ---- One message's look-ups --------------------------------------------------------

const DnsAnswer* MessageDns::Remembered(std::string_view kind, std::string_view name) const {
  const auto found = answers_.find(Key(kind, name));
  return found == answers_.end() ? nullptr : &found->second;
}

void MessageDns::Remember(std::string_view kind, std::string_view name, DnsAnswer answer) {
  answers_[Key(kind, name)] = std::move(answer);
}

std::string MessageDns::Key(std::string_view kind, std::string_view name) {
  return std::string(kind) + " " + LowerCase(name);
}

std::optional<std::chrono::steady_clock::time_point> MessageDns::Start(int budgetMs) {
  started_ = Clock::now();
  if (budgetMs <= 0) return kNoBudget;
  const auto left = std::chrono::milliseconds(budgetMs) - spent_;
  if (left.count() <= 0) return std::nullopt;
  return started_ + left;
}

void MessageDns::Stop() {
  spent_ += std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_);
}

bool MessageDns::TakeExhaustedNotice() { return !std::exchange(exhaustedNoticeGiven_, true); }

bool MessageDns::TakeFailureNotice() { return !std::exchange(failureNoticeGiven_, true); }

namespace {

void Notice(TSpamFilter& filter, const std::string& text) {
  try {
    filter.DebugOut(text);
  } catch (...) {
    // The notice is a courtesy; the look-up has failed either way.
  }
}

void NoticeBudgetUsedUp(TSpamFilter& filter) {
  if (!filter.Dns.TakeExhaustedNotice()) return;
  Notice(filter, "DNS time budget of " + std::to_string(filter.Network.DnsBudgetMs / 1000) +
                         " s used up for this message; its remaining look-ups count as failed and score nothing");
}

void NoticeFailure(TSpamFilter& filter, std::string_view kind, std::string_view name) {
  if (!filter.Dns.TakeFailureNotice()) return;
  Notice(filter, "DNS look-ups failed for this message (first: " + std::string(kind) + " " + std::string(name) +
                         ", no answer from the name servers); the rules that need them score nothing");
}

// The remembered answer, or the look-up run within what is left of the budget.
template <typename LookUp>
DnsAnswer Remembering(TSpamFilter& filter, std::string_view kind, std::string_view name, LookUp lookUp) {
  if (const DnsAnswer* known = filter.Dns.Remembered(kind, name)) return *known;
  const auto latest = filter.Dns.Start(filter.Network.DnsBudgetMs);
  if (!latest) {
    NoticeBudgetUsedUp(filter);
    return {};
  }
  DnsAnswer answer = lookUp(*latest);
  filter.Dns.Stop();
  if (Clock::now() >= *latest) NoticeBudgetUsedUp(filter);  // this look-up was cut short
  if (answer.result == DnsResult::Failed) NoticeFailure(filter, kind, name);
  filter.Dns.Remember(kind, name, answer);
  return answer;
}

}  // namespace

DnsAnswer ResolveHostAnswer(TSpamFilter& filter, std::string_view host) {
  OnlineTimer timed(filter);
  const NetworkOptions& network = filter.Network;
  if (network.Offline || host.empty()) return {};
  const std::string name(host);
  return Remembering(filter, "A", name, [&](Clock::time_point latest) { return AddressOf(network, name, latest); });
}

std::string ResolveHost(TSpamFilter& filter, std::string_view host) { return ResolveHostAnswer(filter, host).text; }

DnsAnswer LookupMXAnswer(TSpamFilter& filter, std::string_view domain) {
  const NetworkOptions& network = filter.Network;
  if (network.Offline || domain.empty()) return {};
  const std::string name(domain);
  return Remembering(filter, "MX", name, [&](Clock::time_point latest) { return ExchangersOf(network, name, latest); });
}

std::string LookupMX(TSpamFilter& filter, std::string_view domain) { return LookupMXAnswer(filter, domain).text; }

MailServer MailServerOf(TSpamFilter& filter, std::string_view domain) {
  const DnsAnswer exchangers = LookupMXAnswer(filter, domain);
  switch (exchangers.result) {
    case DnsResult::Found: return MailServer::Exists;
    case DnsResult::NoDomain: return MailServer::None;
    case DnsResult::Failed: return MailServer::Unknown;
    case DnsResult::NoRecords: break;
  }
  switch (ResolveHostAnswer(filter, domain).result) {
    case DnsResult::Found: return MailServer::Exists;
    case DnsResult::Failed: return MailServer::Unknown;
    default: return MailServer::None;
  }
}

std::string LookupMX(const NetworkOptions& network, std::string_view domain) {
  if (network.Offline || domain.empty()) return {};
  return ExchangersOf(network, std::string(domain), kNoBudget).text;
}

bool HasMX(const NetworkOptions& network, std::string_view domain) {
  return !SplitLines(LookupMX(network, domain)).empty();
}

std::vector<std::string> MailExchangerCandidates(std::string_view domain) {
  std::vector<std::string> names;
  const std::string lower = LowerCase(domain);
  const size_t deepest = RegistrableLabels(lower) + kLabelsAboveRegistrable;
  std::string_view current = domain;
  for (bool first = true; current.find('.') != std::string_view::npos; first = false) {
    if (first || LabelCount(current) <= deepest) names.emplace_back(current);
    current.remove_prefix(current.find('.') + 1);
  }
  return names;
}

bool UsableDnsServers(const std::string& setting) {
  const std::vector<std::string> servers = ConfiguredServers(setting);
  if (servers.empty()) return false;
  NetworkOptions network;
  for (const std::string& server : servers) {
    if (!DnsChannel(network, server).Ready()) return false;
  }
  return true;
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
