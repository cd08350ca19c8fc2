// The new-version check: one GET of the version file per start (and when the box is
// ticked); a newer announcement becomes a mail in the user's mailbox.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/text.h"
#include "store/settings.h"

namespace korvant {

struct VersionAnnouncement {
  std::string major, minor, address, note;  // as the file writes them
};

// "VERSION|major|minor|address|note"; nullopt when the body has another form or a field
// of the first three is empty.
std::optional<VersionAnnouncement> ParseVersionFile(const std::string& body);

StringList UpdateMailLines(const VersionAnnouncement& a, const std::string& homePage);

struct VersionCheckHooks {
  std::function<std::optional<std::string>(const std::string& url)> httpGet;  // nullopt: failed
  std::function<bool(const std::string& text, int level)> store;
};

// True when an update mail was stored.
bool CheckForNewVersion(SettingsModel& settings, const VersionCheckHooks& hooks);

}  // namespace korvant
