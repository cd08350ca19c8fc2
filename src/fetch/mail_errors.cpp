/*
 * Turns mail-exchange exceptions into report text and log-in results. A mail error is named "E"
 * plus its protocol plus its kind, while any other exception is named by its demangled class name
 * with the namespaces cut off. LogInResultOf sorts errors by their base class.
 */
#include "fetch/mail_errors.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <string_view>
#include <typeinfo>

namespace korvant {

namespace {
const char* ProtocolName(MailProtocol protocol) { return protocol == MailProtocol::Imap ? "Imap" : "Pop3"; }

std::string ClassNameOf(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle returns memory from malloc, so std::free releases it; on failure status is
  // nonzero and the raw mangled name is used instead.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status),
                                                   std::free);
  std::string name = status == 0 && demangled ? demangled.get() : type.name();
  // For example, "std::out_of_range" becomes "out_of_range"; a name without "::" stays whole.
  const size_t scope = name.rfind("::");
  return scope == std::string::npos ? name : name.substr(scope + 2);
}
}  // namespace

std::string EMailError::ReportName() const { return std::string("E") + ProtocolName(protocol_) + Kind(); }

LogInResult LogInResultOf(const std::exception& error) {
  // EMailAuthRefused derives from EMailReplyError, so an OAuth refusal also counts as Refused.
  if (dynamic_cast<const EMailReplyError*>(&error) != nullptr) return LogInResult::Refused;
  if (dynamic_cast<const EMailSecurityError*>(&error) != nullptr) return LogInResult::Insecure;
  return LogInResult::Unreachable;
}

std::string FirstLineOf(const std::exception& error) {
  const std::string_view text = error.what();
  // With no line break, find_first_of gives npos and substr keeps the whole text.
  return std::string(text.substr(0, text.find_first_of("\r\n")));
}

std::string DescribeException(const std::exception& e) {
  if (const auto* mail = dynamic_cast<const EMailError*>(&e)) return mail->ReportName() + ": " + e.what();
  return ClassNameOf(typeid(e)) + ": " + e.what();
}

std::string DescribeException(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return DescribeException(e);
  } catch (...) {
    // A thrown value that is not a std::exception has no message to show.
    return "Exception: unknown error";
  }
}

}  // namespace korvant
