/*
 * Resolves the --deliver-to option of account add and edit into the address a fetching account
 * hands its filtered mail to, and words those links afterwards. ApplyDeliverOption turns a typed
 * ID into the target's address, so a later move of IDs cannot redirect mail. SourcesOf and
 * FollowedNote report on the accounts naming a target, and RowOf maps a stored address back to its
 * current ID for DeliverDescription. PutDeliverArguments and DeliverArgumentsOf carry the option
 * through a settings request.
 */
#include "app/cmd_account_deliver.h"

#include <algorithm>

namespace korvant {

namespace {

// Compared caselessly, so "None" clears the target too.
constexpr const char* kNone = "none";
// Written only when the option was given, which is how DeliverArgumentsOf keeps "not given" apart
// from "none".
constexpr const char* kRequestField = "deliverTo";

// 0 when none is.
size_t RowOf(const std::vector<Account>& accounts, const std::string& address) {
  // The ID is the 1-based row: a target second in the list gives 2. Only accounts that still take
  // deliveries match, so an address left by a changed target yields 0.
  for (size_t row = 0; row < accounts.size(); ++row) {
    if (accounts[row].TakesDeliveries() && EqualsCaseless(accounts[row].Address(), address)) return row + 1;
  }
  return 0;
}

bool Fetches(const Account& account) { return !account.FiltersInPlace() && !account.IsDeliveryTarget(); }

}  // namespace

void AddDeliverOption(CLI::App& command, DeliverArguments& args) {
  command.add_option_function<std::string>(
      "--deliver-to", [&args](const std::string& id) { args.deliverTo = id; },
      "Append this account's filtered mail to the IMAP account with this ID (filtered in place, or added "
      "with --imap-mode deliver) instead of keeping it for the local mail client; \"none\" to keep it here again");
}

std::optional<std::string> ApplyDeliverOption(const DeliverArguments& args, const std::vector<Account>& accounts,
                                              const Account* before, Account& account) {
  // Starts from the stored target, or none for an added account, so each branch below changes only
  // what it must.
  account.deliverTo = before ? before->deliverTo : std::string();
  if (!args.deliverTo) {
    if (!Fetches(account)) account.deliverTo.clear();  // its mail is not fetched any more
    return std::nullopt;
  }
  if (EqualsCaseless(*args.deliverTo, kNone)) {
    account.deliverTo.clear();
    return std::nullopt;
  }
  if (!Fetches(account))
    return std::string("--deliver-to is for accounts whose mail is fetched (POP3, or IMAP with --imap-mode fetch)");
  // Digits only, so "+2", "-1" or " 2" are refused before parsing.
  const std::optional<int32_t> id =
      args.deliverTo->find_first_not_of("0123456789") == std::string::npos ? ParseInt32(*args.deliverTo) : std::nullopt;
  // With three accounts, "0" or "4" is refused with the range 1 to 3.
  if (!id || *id < 1 || static_cast<size_t>(*id) > accounts.size())
    return "--deliver-to takes the ID of an account (1 to " + std::to_string(accounts.size()) + ") or none";
  const Account& target = accounts[static_cast<size_t>(*id - 1)];
  if (!target.TakesDeliveries())
    return "--deliver-to: account #" + *args.deliverTo +
           " is no IMAP account filtered in place or delivery target (add one with --imap)";
  // Compares identity, so this holds when `before` is the element of `accounts` being edited.
  if (before && &target == before) return std::string("--deliver-to: an account cannot deliver to itself");
  account.deliverTo = target.Address();
  return std::nullopt;
}

size_t SourcesOf(const std::vector<Account>& accounts, const Account& target) {
  if (!target.TakesDeliveries()) return 0;
  return static_cast<size_t>(std::count_if(accounts.begin(), accounts.end(), [&](const Account& a) {
    return EqualsCaseless(a.deliverTo, target.Address());
  }));
}

std::string FollowedNote(size_t sources, const Account& previous, const Account* now) {
  if (sources == 0) return {};
  const bool stillTarget = now != nullptr && now->TakesDeliveries();
  // Still a target at the same address: its sources deliver as before, so no note.
  if (stillTarget && EqualsCaseless(now->Address(), previous.Address())) return {};
  if (stillTarget) return std::to_string(sources) + " account(s) now deliver to " + now->Address();
  return std::to_string(sources) + " account(s) that delivered to " + previous.Address() +
         " keep their mail here for the local mail client again";
}

void PutDeliverArguments(const DeliverArguments& args, SettingsRequest& request) {
  if (args.deliverTo) request[kRequestField] = *args.deliverTo;
}

DeliverArguments DeliverArgumentsOf(const SettingsRequest& request) {
  DeliverArguments args;
  if (const auto found = request.find(kRequestField); found != request.end()) args.deliverTo = found->second;
  return args;
}

std::string DeliverDescription(const Account& account, const std::vector<Account>& accounts) {
  if (account.deliverTo.empty()) return {};
  const size_t row = RowOf(accounts, account.deliverTo);
  return "delivers to " + account.deliverTo + (row ? " (#" + std::to_string(row) + ")" : " (no such target now: kept here)");
}

}  // namespace korvant
