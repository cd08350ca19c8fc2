/*
 * Runs an account's OAuth sign-in from the command line and reports whether it is signed in.
 * SignInAccount reads the stored grants and takes the client secret from standard input when
 * asked. ClientFor lays the options over the account's earlier grant. The sign-in then runs by
 * device code or through a browser. Last, the token file is reread under TokenFileMutex, the new
 * grant is put in and the file is written back. Qt's network code needs a QCoreApplication;
 * EnsureApplication creates one only when none exists, and it lives until the sign-in ends.
 */
#include "app/cmd_oauth.h"

#include <QCoreApplication>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <memory>
#include <thread>
#include <variant>

#include "base/platform.h"
#include "base/text.h"
#include "fetch/oauth_client.h"
#include "fetch/oauth_loopback.h"
#include "fetch/mail_connection.h"

namespace korvant {

namespace {

std::string TokenFile() { return ProgramFolder::Path(kTokenFileName); }


// Qt's network access needs an application object; the tools have none of their own.
std::unique_ptr<QCoreApplication> EnsureApplication() {
  // Returns null when an application already exists, so the caller owns only one it created.
  if (QCoreApplication::instance() != nullptr) return nullptr;
  // Static because QCoreApplication keeps references to argc and argv for its whole life.
  static int argc = 1;
  static char name[] = "korvant";
  static char* argv[] = {name, nullptr};
  return std::make_unique<QCoreApplication>(argc, argv);
}

OAuthHttp HttpOf(const std::string& extraCaFiles) {
  OAuthHttp http;
  const CaCertificates extra = LoadCaCertificates(ExtraCaFileList(extraCaFiles));
  // CA files that cannot be loaded are only noted; the certificates that did load are still used.
  for (const std::string& problem : extra.problems) std::cerr << "note: " << problem << "\n";
  http.extraCa = extra.certificates;
  return http;
}

std::vector<OAuthGrant> ReadGrantsOrSetAside() {
  std::string note;
  // A damaged file is set aside with a note, and the sign-in goes on with the grants that are
  // returned.
  std::vector<OAuthGrant> grants = ReadTokenFileSettingDamagedAside(TokenFile(), note);
  if (!note.empty()) std::cerr << "note: " << note << "\n";
  return grants;
}

// The earlier sign-in's provider and client, with what the options say laid over them.
std::variant<OAuthClient, std::string> ClientFor(const Account& account, const OAuthArguments& args,
                                                 const OAuthGrant* earlier) {
  // A copy, so filling gaps from the earlier grant leaves the caller's arguments untouched.
  OAuthClient given = args.given;
  std::string provider = args.provider;
  if (earlier != nullptr) {
    const OAuthClient& old = earlier->client;
    // Without --oauth, the earlier sign-in's provider is kept.
    if (provider.empty()) provider = old.provider;
    // Earlier client values are reused only for the same provider, so one provider's id or
    // endpoints never go to another.
    if (provider == old.provider) {
      for (auto [mine, theirs] : {std::pair{&given.clientId, &old.clientId},
                                  {&given.clientSecret, &old.clientSecret},
                                  {&given.authorizeUrl, &old.authorizeUrl},
                                  {&given.deviceUrl, &old.deviceUrl},
                                  {&given.tokenUrl, &old.tokenUrl},
                                  {&given.scope, &old.scope}}) {
        // A value given on the command line wins; only empty fields take the earlier one.
        if (mine->empty()) *mine = *theirs;
      }
    }
  }
  // Neither --oauth nor an earlier grant names a provider.
  if (provider.empty()) return "account " + account.user + " has no earlier sign-in; name the provider with --oauth";
  return MakeOAuthClient(provider, given, !args.browser, args.browser);
}

std::variant<OAuthGrant, std::string> DeviceSignIn(const Account& account, const OAuthClient& client,
                                                   const OAuthHttp& http) {
  auto started = StartDeviceAuthorization(client, http);
  if (auto* error = std::get_if<std::string>(&started)) return *error;
  const DeviceAuthorization& device = std::get<DeviceAuthorization>(started);
  std::cout << "To sign in " << account.user << " at " << account.host << ", open\n  " << device.verificationUri
            << "\nand enter the code " << device.userCode << "\n";
  if (!device.verificationUriComplete.empty()) std::cout << "(or open " << device.verificationUriComplete << ")\n";
  // expiresIn is in seconds, rounded up to minutes: 900 shows 15, 901 shows 16.
  std::cout << "Waiting for the sign-in (the code is valid for " << (device.expiresIn + 59) / 60 << " minutes)..."
            << std::endl;
  const TokenResult tokens =
      WaitForDeviceToken(client, device, http, [](std::chrono::seconds wait) { std::this_thread::sleep_for(wait); });
  if (tokens.outcome != TokenOutcome::Granted) return "no tokens: " + tokens.message;
  // The grant is keyed to this account and stamped with the current time.
  return GrantOf(SignInKeyOf(account), client, tokens, UnixNow());
}

std::variant<OAuthGrant, std::string> BrowserSignIn(const Account& account, const OAuthClient& client,
                                                    const OAuthHttp& http, int waitSeconds) {
  const SignInResult result = SignInWithBrowser(
      SignInKeyOf(account), client, http,
      [&account](const std::string& url) {
        std::cout << "To sign in " << account.user << " at " << account.host
                  << ", open this address in a browser on this machine:\n  " << url << "\nWaiting for the sign-in..."
                  << std::endl;
      },
      waitSeconds * 1000);
  if (!result.ok) return result.message;
  return result.grant;
}

}  // namespace

void AddOAuthOptions(CLI::App& command, OAuthArguments& args) {
  command.add_option("--oauth", args.provider,
                     "Log in with OAuth 2.0 instead of a password: " + OAuthPresetNames() +
                         " (then no PASSWORD is given; INTERVAL may follow USER)");
  command.add_option("--client-id", args.given.clientId, "The OAuth client id you registered with the provider");
  command.add_option("--client-secret", args.given.clientSecret,
                     "The client secret, for providers that give installed programs one (Google); \"-\" reads "
                     "it from standard input");
  command.add_option("--scope", args.given.scope, "OAuth scope (default: the provider's for POP3)");
  command.add_option("--device-url", args.given.deviceUrl, "Device authorization endpoint (generic provider)");
  command.add_option("--token-url", args.given.tokenUrl, "Token endpoint (generic provider)");
  command.add_option("--authorize-url", args.given.authorizeUrl,
                     "Authorization endpoint (generic provider, --browser)");
  command.add_flag("--browser", args.browser,
                   "Sign in through a browser on this machine (authorization code with PKCE) instead of a code");
  // Outside 10 to 3600 seconds, CLI11 rejects the option.
  command.add_option("--wait", args.waitSeconds, "Seconds to wait for the browser sign-in (default 900)")
      ->check(CLI::Range(10, 3600));
}

std::optional<std::string> SignInAccount(const Account& account, const OAuthArguments& args,
                                         const std::string& extraCaFiles) {
  // Kept until return so Qt networking works during both kinds of sign-in.
  const auto application = EnsureApplication();
  std::vector<OAuthGrant> grants = ReadGrantsOrSetAside();
  OAuthArguments options = args;
  if (options.given.clientSecret == "-") {  // kept out of the process list
    // One line only; a trailing carriage return from a CRLF line is cut off.
    std::getline(std::cin, options.given.clientSecret);
    if (!options.given.clientSecret.empty() && options.given.clientSecret.back() == '\r')
      options.given.clientSecret.pop_back();
  }
  // The pointer into `grants` is used only inside ClientFor, before `grants` is read again below.
  auto client = ClientFor(account, options, FindGrant(grants, SignInKeyOf(account)));
  if (auto* error = std::get_if<std::string>(&client)) return *error;
  const OAuthHttp http = HttpOf(extraCaFiles);
  const OAuthClient& chosen = std::get<OAuthClient>(client);
  auto signedIn =
      args.browser ? BrowserSignIn(account, chosen, http, args.waitSeconds) : DeviceSignIn(account, chosen, http);
  if (auto* error = std::get_if<std::string>(&signedIn)) return *error;
  // The file is reread under the lock so that a grant written since the first read is kept and not
  // overwritten.
  std::lock_guard lock(TokenFileMutex());
  grants = ReadGrantsOrSetAside();
  PutGrant(grants, std::get<OAuthGrant>(signedIn));
  try {
    // A write failure becomes the error text, and the tokens just obtained are not stored.
    WriteTokenFile(TokenFile(), grants);
  } catch (const std::exception& e) {
    return std::string("the tokens could not be stored: ") + e.what();
  }
  std::cout << "Signed in; the tokens are stored encrypted in " << TokenFile() << "\n";
  // nullopt reports success to the caller.
  return std::nullopt;
}

void KeepSignInInStep(int id, const Account& previous, const Account& account) {
  KeepGrantsInStep(TokenFile(), id, previous, account);
}

std::string SignInState(const Account& account) {
  try {
    // Unlike ReadGrantsOrSetAside, a damaged file throws here and is not moved, so listing
    // accounts leaves it in place.
    std::vector<OAuthGrant> grants = ReadTokenFile(TokenFile());
    const OAuthGrant* grant = FindGrant(grants, SignInKeyOf(account));
    // A grant that holds neither token counts as not signed in.
    if (grant == nullptr || (grant->refreshToken.empty() && grant->accessToken.empty())) return "not signed in";
    return "signed in (" + grant->client.provider + ")";
  } catch (const ETokenFileDamaged&) {
    return "token file damaged";
  }
}

}  // namespace korvant
