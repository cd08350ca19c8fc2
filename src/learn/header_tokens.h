// Tokens of the header: each tagged by its field ("from:", "subject:", "reply-to-domain:"),
// only from fields that describe the sender and the message, and the networks of the
// relays that carried the message to the user's provider.
#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include "learn/readable_message.h"
#include "learn/token_sink.h"
#include "learn/unicode_words.h"

namespace korvant {

// True for the fields that mailing lists, mail stores, scanners and the user's own
// providers add (List-*, Return-Path, X-Status, X-Spam-*, ...): they describe the path and
// the mailbox, not the sender, and a list that carries spam would teach that spam is fine.
bool IsIgnoredHeader(std::string_view lowerCaseName);

// Whether any token is made of the field's value (the fields above, the relays and the list
// fields); the others count by their name only.
bool HeaderValueRead(std::string_view lowerCaseName);

void AddHeaderTokens(TokenSink& sink, const std::vector<HeaderField>& headers, const WordLimits& words);

// Received lines, newest first. The lines the user's own side added are no evidence about
// the sender: hops from loopback and private networks, the fetch from the mailbox (a line
// "with POP3" or "with IMAP"), and hops between hosts of the provider, which is the
// registrable domain of the server KORVANT fetched from (its own X-KORVANT-Received line)
// and of every mailbox a fetch line names. The first hop from outside is the relay that
// handed the message over; it and up to three hops before it count by network (/16).
void AddRelayTokens(TokenSink& sink, const std::vector<HeaderField>& headers);

// The four numbers at the start of `text` exactly as sscanf's "%3u.%3u.%3u.%3u" reads them
// (blanks before a number skipped, a sign allowed within its three characters, a NUL ends
// the text), kept only when each is at most 255; nothing otherwise.
std::optional<std::array<unsigned, 4>> DottedQuadAt(std::string_view text);

}  // namespace korvant
