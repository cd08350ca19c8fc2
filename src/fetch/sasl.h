// SASL responses of the log-ins both remote-mailbox clients offer: PLAIN (RFC 4616) and the
// OAuth 2.0 mechanisms OAUTHBEARER (RFC 7628) and XOAUTH2 (the older one most large
// providers speak). The POP3 and IMAP clients send them in their own framing.
#pragma once

#include <string>
#include <vector>

namespace korvant {

// OAUTHBEARER when the server offers it (upper-case names), else XOAUTH2.
std::string ChooseOAuthMechanism(const std::vector<std::string>& offered);

// The decoded response of `mechanism` ("OAUTHBEARER" or "XOAUTH2") for this token.
std::string OAuthResponse(const std::string& mechanism, const std::string& user, const std::string& host, int port,
                          const std::string& token);

// The response a client gives to an error challenge before the server's final refusal
// (OAUTHBEARER: a single ^A, XOAUTH2: nothing), Base64-encoded.
std::string OAuthErrorAcknowledgement(const std::string& mechanism);

// Authorization identity empty, then user and password, NUL-separated.
std::string PlainResponse(const std::string& user, const std::string& password);

// The error document of a challenge (Base64 after the protocol's "+ "), printable
// characters only, for the report line.
std::string DecodedChallenge(const std::string& challenge);

}  // namespace korvant
