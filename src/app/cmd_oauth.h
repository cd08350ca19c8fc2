// The OAuth side of `korvant account`: the options that choose a provider and the sign-in
// that gets an account's tokens (device code on the terminal, or the browser with --browser).
#pragma once

#include <CLI/CLI.hpp>

#include <optional>
#include <string>

#include "store/oauth_token_file.h"
#include "store/settings.h"

namespace korvant {

struct OAuthArguments {
  std::string provider;  // empty: --oauth not given
  OAuthClient given;     // what the options set; the preset fills the rest
  bool browser = false;  // the authorization-code grant through a browser on this machine
  int waitSeconds = 900;
};

void AddOAuthOptions(CLI::App& command, OAuthArguments& args);

// Signs the account in and stores its tokens in the data folder's token file; the provider
// and client come from `args`, else from the account's earlier sign-in. Tells the user what
// to do on standard output. An error text when no tokens were stored.
std::optional<std::string> SignInAccount(const Account& account, const OAuthArguments& args,
                                         const std::string& extraCaFiles);

// Keeps the data folder's token file in step with a change of the account list (see
// KeepGrantsInStep).
void KeepSignInInStep(int id, const Account& previous, const Account& account);

// For `account list`: "signed in (microsoft)", "not signed in", never a token.
std::string SignInState(const Account& account);

}  // namespace korvant
