// What the learning commands share: the rule steps' view of a message, learned as spam
// or ham, and the learning database of a data folder.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "learn/learner.h"
#include "imap/in_place_filter.h"
#include "store/settings.h"

namespace korvant {

// Data folder + LEARNING.DB.
std::string LearningDatabasePath(const std::string& programFolder);

// Runs the rule steps offline (no safety copy, no verdict) and returns what the learning
// step would see. Our own X-KORVANT- header lines (but the fetcher's X-KORVANT-Received)
// are left out first, so a stored message teaches what the original did.
MessageEvidence RuleEvidence(const std::string& messageText, const Settings& settings);

// The message text without our own X-KORVANT- header lines, but X-KORVANT-Received.
std::string WithoutOwnHeaders(const std::string& messageText);

// The learner's interface for whole messages, as the user sorted them (korvant learn, a
// release, a move in the mail client): learn the raw message text as spam or ham, or forget
// it. A message counts once however often it comes; learning it as the other class moves it.
// `digest`: the MessageDigest of the whole message when `messageText` is only its beginning
// (a large message read as a stream); empty: the text is the whole message.
// A single correction refits the learned weighting at once; a run over many messages
// (korvant learn) asks for Refit::Later and refits once at its end.
enum class Refit { Now, Later };
LearnResult LearnMessage(Learner& learner, const std::string& messageText, MessageClass cls, const Settings& settings,
                         const std::string& digest = {}, Refit refit = Refit::Now);
// False when the message was never learned.
bool ForgetMessage(Learner& learner, const std::string& messageText, const Settings& settings,
                   const std::string& digest = {});

// "learned as spam", "already known as ham", ... for a log line.
std::string LearnResultText(LearnResult result, MessageClass cls);

// Learns a message the user moved, through the shared database; says how it went (also
// when the database cannot be used) and never throws.
std::string LearnFromMove(LearnerHandle& learning, const std::string& messageText, MessageClass cls,
                          const Settings& settings);

// Counts the recipients of sent messages (whole messages or their header blocks) as known
// correspondents through the shared database; never throws: what went wrong, or empty.
std::string NoteSentMail(LearnerHandle& learning, const std::vector<std::string>& messages);
// Learns a message from a folder the user sorted (Junk: spam; INBOX, archives: ham) unless the
// printed rules, run offline, put it at the other end: level 3 for ham, level 0 for spam. The
// learned weighting is refitted later, once (RefitLearner). Never throws.
SortedLesson LearnSortedMessage(LearnerHandle& learning, const std::string& messageText, MessageClass cls,
                                const Settings& settings);
void RefitLearner(LearnerHandle& learning);

// The level the printed rules give the message, offline (no DNS, no learning filter).
SpamLevel PrintedRulesLevel(const std::string& messageText, const Settings& settings);

// What an IMAP account filtered in place needs of the settings.
InPlaceSettings InPlaceSettingsOf(const Settings& settings);

}  // namespace korvant
