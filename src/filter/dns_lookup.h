// The filter's DNS questions: a host's IPv4 address, a domain's mail exchangers, and the
// name servers to ask. Every call blocks only the calling filter thread and keeps no state
// between calls (no cache, servers found anew each time).
#pragma once

#include <string>
#include <string_view>

#include "filter/network_options.h"

namespace korvant {

class TSpamFilter;

// Brackets one timed network look-up with TrackOnline, also when it fails.
class OnlineTimer {
 public:
  explicit OnlineTimer(TSpamFilter& filter);
  ~OnlineTimer();
  OnlineTimer(const OnlineTimer&) = delete;
  OnlineTimer& operator=(const OnlineTimer&) = delete;

 private:
  TSpamFilter& filter_;
};

// Dotted-decimal IPv4 address of `host`, "" on any error. Timed by TrackOnline. Asks the
// system resolver, or the servers of DnsServers when that is set.
std::string ResolveHost(TSpamFilter& filter, std::string_view host);

// The domain's exchanger host names, one per line ended by CR LF, lowest preference first.
// Every name server is asked (2500 ms each at most) and every answer kept, so a host that
// two servers give comes twice. "" when there is none or no server answered.
std::string LookupMX(const NetworkOptions& network, std::string_view domain);

// A failing or silent name server counts as no mail exchanger.
bool HasMX(const NetworkOptions& network, std::string_view domain);

// The servers LookupMX asks, one per line ("ip" or "ip:port"), lines separated by CR LF:
// the items of DnsServers when set, else the system's. Never fails; "" when none is known.
std::string DiscoverNameServers(const NetworkOptions& network);

}  // namespace korvant
