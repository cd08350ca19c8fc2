#include "store/options_file.h"

#include <array>
#include <exception>
#include <optional>

#include "base/files.h"
#include "base/text.h"

namespace korvant {

namespace {

const std::array<OptionField, 13> kOptionFields{{
    {"HomePage", &Settings::HomePage},
    {"VersionUrl", &Settings::VersionUrl},
    {"NewsSearchHost", &Settings::NewsSearchHost},
    {"DnsServers", &Settings::DnsServers},
    {"DnsBudgetSeconds", &Settings::DnsBudgetSeconds},
    {"BlacklistSpamCop", &Settings::BlacklistSpamCop},
    {"BlacklistSpamhaus", &Settings::BlacklistSpamhaus},
    {"BlacklistOrdb", &Settings::BlacklistOrdb},
    {"BlacklistDnsrbl", &Settings::BlacklistDnsrbl},
    {"BlacklistHabeas", &Settings::BlacklistHabeas},
    {"QuarantinePassword", &Settings::QuarantinePassword},
    {"ExtraCaFiles", &Settings::ExtraCaFiles},
    {"AutoLearn", &Settings::AutoLearn},
}};

const OptionField* FindOption(std::string_view name) {
  for (const OptionField& field : kOptionFields) {
    if (field.name == name) return &field;
  }
  return nullptr;
}

bool IsCommentOrBlank(std::string_view line) {
  const std::string trimmed = Trim(line);
  return trimmed.empty() || trimmed[0] == '#' || trimmed[0] == ';';
}

}  // namespace

std::span<const OptionField> OptionFields() { return kOptionFields; }

void LoadOptions(const std::string& path, SettingsModel& model, const LogFn& log) {
  const std::optional<std::string> bytes = ReadFileBytes(path);
  if (!bytes) return;
  model.UpdateQuietly([&](Settings& s) {
    for (const std::string& line : SplitLines(*bytes)) {
      if (IsCommentOrBlank(line)) continue;
      const size_t equals = line.find('=');
      const std::string name = Trim(std::string_view(line).substr(0, equals));
      const OptionField* field = equals == std::string::npos ? nullptr : FindOption(name);
      if (field == nullptr) {
        log("Unknown line in KORVANT.INI ignored: " + name);
        continue;
      }
      s.*(field->member) = line.substr(equals + 1);
    }
  });
}

bool SaveOptions(const std::string& path, const Settings& settings) {
  static const Settings kDefaults;
  std::string text = "# KORVANT options; only values that differ from the default are listed\r\n";
  for (const OptionField& field : kOptionFields) {
    const std::string& value = settings.*(field.member);
    if (value != kDefaults.*(field.member)) text += std::string(field.name) + "=" + value + "\r\n";
  }
  try {
    WriteFileAtomic(path, text);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace korvant
