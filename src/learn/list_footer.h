// The footer a mailing list appends to every message it carries: the list's name, its
// address and listinfo link, the list host's advertisement. The same lines stand under
// the spam a list lets through as under its ham, so learning them teaches "list = ham".
// Only the footer goes, never the writer's own text: the last sections of a text part,
// each opened by a separator line ("____", "-- "), whose first line names the list (its
// addresses, link hosts or id, or a list manager's words) or announces the list host's
// advertisement ("---- Groups Sponsor ----"); where the list puts no separator, the last
// lines, each naming the list. A section too long for a footer is the writer's.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "learn/readable_message.h"

namespace korvant {

// What the message's own List-* fields say about the list that carried it.
struct MailingList {
  bool announced = false;                 // the message has List-* fields at all
  std::vector<std::string> ownNames;      // lower-case: list addresses, link hosts, the list id
};

MailingList MailingListOf(const std::vector<HeaderField>& headers);

// The text up to where the list's footer begins; the whole text when it has none. Without
// List-* fields only the unmistakable form counts: a separator line followed by a list
// manager's "listinfo" link.
std::string_view WithoutListFooter(std::string_view text, const MailingList& list);

}  // namespace korvant
