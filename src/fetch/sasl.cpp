/*
 * Builds the decoded SASL client responses for PLAIN, OAUTHBEARER and XOAUTH2, picks the OAuth
 * mechanism from the names a server offers, and turns an error challenge into printable report
 * text. The POP3 client Base64-encodes OAuthResponse itself, while OAuthErrorAcknowledgement comes
 * back already encoded.
 */
#include "fetch/sasl.h"

#include <algorithm>
#include <exception>

#include "base/printable.h"
#include "store/base64.h"

namespace korvant {

namespace {

// RFC 5801 saslname: "," and "=" are written =2C and =3D.
std::string SaslName(const std::string& user) {
  std::string out;
  for (char c : user) {
    if (c == ',')
      out += "=2C";
    else if (c == '=')
      out += "=3D";
    else
      out += c;
  }
  return out;
}

}  // namespace

std::string ChooseOAuthMechanism(const std::vector<std::string>& offered) {
  // Only an exact upper-case match counts; an empty list gives XOAUTH2.
  return std::find(offered.begin(), offered.end(), "OAUTHBEARER") != offered.end() ? "OAUTHBEARER" : "XOAUTH2";
}

std::string OAuthResponse(const std::string& mechanism, const std::string& user, const std::string& host, int port,
                          const std::string& token) {
  if (mechanism == "OAUTHBEARER") {
    // The GS2 header "n,a=user," comes first, then ^A-separated pairs ending in two ^A. For
    // example, user "a,b" gives "n,a=a=2Cb,".
    return "n,a=" + SaslName(user) + ",\x01host=" + host + "\x01port=" + std::to_string(port) +
           "\x01"
           "auth=Bearer " +
           token + "\x01\x01";
  }
  // XOAUTH2 sends the user unescaped, with no host or port.
  return "user=" + user +
         "\x01"
         "auth=Bearer " +
         token + "\x01\x01";
}

std::string OAuthErrorAcknowledgement(const std::string& mechanism) {
  return mechanism == "OAUTHBEARER" ? EncodeBase64("\x01") : "";
}

std::string PlainResponse(const std::string& user, const std::string& password) {
  return std::string(1, '\0') + user + std::string(1, '\0') + password;
}

std::string DecodedChallenge(const std::string& challenge) {
  // Skips the leading "+ "; a bare "+" gives "".
  const size_t start = challenge.find_first_not_of("+ ");
  if (start == std::string::npos) return {};
  try {
    return WithoutControlCharacters(DecodeBase64(challenge.substr(start)));
  } catch (const std::exception&) {
    // When decoding throws, the raw text is shown instead, still filtered.
    return WithoutControlCharacters(challenge.substr(start));
  }
}

}  // namespace korvant
