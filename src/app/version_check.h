// The new-version check: one GET of the version file per start (and when the box is
// ticked); a newer announcement becomes a mail in the user's mailbox.
#pragma once

#include <QObject>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>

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

// What CheckForNewVersion does with the body of the version file (nullopt: the request
// failed): compare, remember, mail. True when an update mail was stored.
bool ApplyVersionFile(SettingsModel& settings, const std::optional<std::string>& body,
                      const std::function<bool(const std::string& text, int level)>& store);

// Runs the request of the version check on a worker thread, so a slow version server never
// freezes the window; the body is handed to `apply` on the owner's (main) thread.
class VersionCheckWorker {
 public:
  using Get = std::function<std::optional<std::string>(const std::string& url, const std::atomic<bool>& cancel)>;
  using Apply = std::function<void(const std::optional<std::string>& body)>;

  // `owner` must outlive this worker and live on the thread that applies the answer.
  VersionCheckWorker(QObject& owner, Get get, Apply apply);
  // Cancels a running request and waits for its thread; an answer not yet applied is dropped.
  ~VersionCheckWorker();
  VersionCheckWorker(const VersionCheckWorker&) = delete;
  VersionCheckWorker& operator=(const VersionCheckWorker&) = delete;

  // False (and nothing starts) while an earlier check has not been applied yet.
  bool Start(const std::string& url);
  bool Running() const { return running_; }

 private:
  QObject& owner_;
  Get get_;
  Apply apply_;
  std::thread thread_;
  std::atomic<bool> cancel_{false};
  std::atomic<bool> running_{false};
};

}  // namespace korvant
