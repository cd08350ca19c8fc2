// `korvant account add/edit ... --deliver-to ID|none`: a fetching account (POP3, or IMAP in
// fetch mode) hands its filtered mail to an IMAP account (filtered in place, or in deliver mode) instead
// of MAIL/.
// The settings keep the target by its address ("user@host:port"), so the IDs moving when an
// account is removed never redirect mail; a target that is edited or removed takes its
// sources along.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "app/settings_commands.h"
#include "store/settings.h"

namespace korvant {

struct DeliverArguments {
  std::optional<std::string> deliverTo;  // an account ID or "none"; nothing: not given
};

void AddDeliverOption(CLI::App& command, DeliverArguments& args);

// The target from the option (resolved in `accounts`), else the account's as it was. An error
// text when the option does not fit.
std::optional<std::string> ApplyDeliverOption(const DeliverArguments& args, const std::vector<Account>& accounts,
                                              const Account* before, Account& account);

// How many accounts deliver to this one.
size_t SourcesOf(const std::vector<Account>& accounts, const Account& target);
// The note after target `previous` with `sources` became `now` (nothing: removed), as
// ChangeAccount made its sources follow; empty when nothing changed for them.
std::string FollowedNote(size_t sources, const Account& previous, const Account* now);

void PutDeliverArguments(const DeliverArguments& args, SettingsRequest& request);
DeliverArguments DeliverArgumentsOf(const SettingsRequest& request);

// "delivers to b@imap.example:993 (#2)"; empty when the account stores its mail here.
std::string DeliverDescription(const Account& account, const std::vector<Account>& accounts);

}  // namespace korvant
