// The requests of `korvant config` and `korvant account`, apart from where they run: on a
// data folder the tool has locked itself, or inside the korvant that owns the folder (sent
// over its administration socket), where the change goes through the running settings model.
#pragma once

#include <map>
#include <ostream>
#include <string>

#include "store/settings.h"

namespace korvant {

// "verb" ("config list", "config get", "config set", "account list", "account add",
// "account edit", "account remove") and the arguments by name. Values read from standard
// input ("-") are already filled in.
using SettingsRequest = std::map<std::string, std::string>;

enum class Stored { SettingsFile, OptionsFile };

// Where a request's settings come from and where its change goes.
class SettingsSession {
 public:
  virtual ~SettingsSession() = default;
  // A working copy the request reads and changes.
  virtual Settings& Values() = 0;
  virtual bool LoadedCompletely() const = 0;
  // Makes the change of Values() take effect; false, after saying why on `err`, when it cannot.
  virtual bool Save(Stored where, std::ostream& err, const std::string& command) = 0;
  // How the change was kept, for the confirmation line ("saved /data/KORVANT.CFG").
  virtual std::string SavedTo() const = 0;
};

// Runs one request; returns the exit status the tool ends with.
int ExecuteSettingsRequest(const SettingsRequest& request, SettingsSession& session, std::ostream& out,
                           std::ostream& err);

}  // namespace korvant
