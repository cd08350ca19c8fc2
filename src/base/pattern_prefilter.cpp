#include "base/pattern_prefilter.h"

#include "base/files.h"
#include "base/pattern.h"

#include <atomic>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

#ifdef KORVANT_HAVE_HYPERSCAN
#include <hs/hs.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#endif

namespace korvant {

namespace {

bool HasByteAbove127(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) > 127) return true;
  return false;
}

// Escapes whose meaning differs between the dialect and Hyperscan, or that Hyperscan reads
// by other rules: "\S" (vertical tab), "\x" and octal (bytes above 127 fold by code page
// 1252), digits (back references), "\Q" (ends the escape scan below), "\v", "\h", "\R" ...
bool HasUnsafeEscape(std::string_view e) {
  constexpr std::string_view kUnsafe = "SxXcoQEvVhHRKNgkpPG0123456789";
  for (size_t i = 0; i + 1 < e.size(); ++i) {
    if (e[i] != '\\') continue;
    if (kUnsafe.find(e[i + 1]) != std::string_view::npos) return true;
    ++i;
  }
  return false;
}

// Inline options and atomic groups ("(?i", "(?m", "(?>" ...); plain and look-around groups pass.
bool HasInlineOption(std::string_view e) {
  for (size_t at = e.find("(?"); at != std::string_view::npos; at = e.find("(?", at + 2)) {
    const std::string_view rest = e.substr(at + 2);
    if (rest.starts_with(':') || rest.starts_with('=') || rest.starts_with('!') || rest.starts_with("<=") ||
        rest.starts_with("<!"))
      continue;
    return true;
  }
  return false;
}

bool HasPossessiveRepeat(std::string_view e) {
  return e.find("*+") != std::string_view::npos || e.find("++") != std::string_view::npos ||
         e.find("?+") != std::string_view::npos || e.find("}+") != std::string_view::npos;
}

}  // namespace

bool PatternPrefilter::Judges(std::string_view expression, bool caseless) {
  if (expression.empty() || HasUnsafeEscape(expression) || HasInlineOption(expression) ||
      HasPossessiveRepeat(expression))
    return false;
  if (expression.find(":space:") != std::string_view::npos) return false;
  // A negated class may hold "\s", whose complement differs by the vertical tab.
  if (expression.find("[^") != std::string_view::npos && expression.find("\\s") != std::string_view::npos)
    return false;
  return !(caseless && HasByteAbove127(expression));
}

bool PatternPrefilter::MayMatch(std::string_view expression, bool caseless, std::string_view text) {
  if (!Available()) return true;
  using Key = std::pair<std::string, bool>;
  // Never destroyed: worker threads may still filter while the process exits.
  static auto* const prefilters = new std::map<Key, std::unique_ptr<PatternPrefilter>, std::less<>>;
  static std::mutex mutex;
  const PatternPrefilter* prefilter = nullptr;
  {
    std::lock_guard lock(mutex);
    std::unique_ptr<PatternPrefilter>& entry = (*prefilters)[Key(expression, caseless)];
    if (!entry) entry = std::make_unique<PatternPrefilter>(std::vector<std::string_view>{expression}, caseless);
    prefilter = entry.get();
  }
  return prefilter->Candidates(text)[0];
}

std::vector<bool> PatternPrefilter::MayMatchEach(std::span<const std::string_view> expressions, bool caseless,
                                                 std::string_view text) {
  if (!Available()) return std::vector<bool>(expressions.size(), true);
  // Never destroyed: worker threads may still filter while the process exits.
  static auto* const prefilters = new std::map<std::string, std::unique_ptr<PatternPrefilter>, std::less<>>;
  static std::mutex mutex;
  std::string key(caseless ? "i" : "-");
  for (std::string_view expression : expressions) key.append(expression).push_back('\0');
  const PatternPrefilter* prefilter = nullptr;
  {
    std::lock_guard lock(mutex);
    std::unique_ptr<PatternPrefilter>& entry = (*prefilters)[key];
    if (!entry)
      entry = std::make_unique<PatternPrefilter>(std::vector<std::string_view>(expressions.begin(), expressions.end()),
                                                 caseless);
    prefilter = entry.get();
  }
  return prefilter->CandidatesUntilAll(text);
}

#ifdef KORVANT_HAVE_HYPERSCAN

namespace {

struct HyperscanExpressions {
  std::vector<std::string> texts;
  std::vector<unsigned> flags;
  std::vector<unsigned> ids;  // index in the caller's list
};

// An expression that can match the empty text gives no hint; one Hyperscan cannot read
// would fail the whole set.
bool NeedsText(const std::string& translated, unsigned flags) {
  hs_expr_info_t* info = nullptr;
  hs_compile_error_t* error = nullptr;
  if (hs_expression_info(translated.c_str(), flags, &info, &error) != HS_SUCCESS) {
    hs_free_compile_error(error);
    return false;
  }
  const bool needsText = info->min_width > 0;
  std::free(info);
  return needsText;
}

// Pattern searches such an expression by a skip scan that reads a fraction of the text's
// bytes and never calls PCRE2, so the prefilter cannot save it anything; in a set it makes
// Hyperscan follow the run at every byte (the consonant rows cost a tenth of a body scan).
bool SearchedAsClassRun(std::string_view expression, bool caseless) {
  PatternModifiers modifiers;
  modifiers.i = caseless;
  try {
    return Pattern(expression, modifiers).OneClassRun() != nullptr;
  } catch (const EPatternError&) {
    return false;
  }
}

HyperscanExpressions SelectExpressions(const std::vector<std::string_view>& expressions, bool caseless) {
  HyperscanExpressions selected;
  const unsigned flags = HS_FLAG_PREFILTER | HS_FLAG_DOTALL | HS_FLAG_SINGLEMATCH | (caseless ? HS_FLAG_CASELESS : 0u);
  for (size_t i = 0; i < expressions.size(); ++i) {
    if (!PatternPrefilter::Judges(expressions[i], caseless) || SearchedAsClassRun(expressions[i], caseless)) continue;
    std::string translated = TranslateForPrefilter(expressions[i], caseless);
    if (!NeedsText(translated, flags)) continue;
    selected.texts.push_back(std::move(translated));
    selected.flags.push_back(flags);
    selected.ids.push_back(static_cast<unsigned>(i));
  }
  return selected;
}

void DropExpression(HyperscanExpressions& set, size_t position) {
  set.texts.erase(set.texts.begin() + static_cast<std::ptrdiff_t>(position));
  set.flags.erase(set.flags.begin() + static_cast<std::ptrdiff_t>(position));
  set.ids.erase(set.ids.begin() + static_cast<std::ptrdiff_t>(position));
}

// Compiles the set; an expression Hyperscan refuses leaves it and stays always a candidate.
hs_database_t* CompileSet(HyperscanExpressions& set) {
  while (!set.texts.empty()) {
    std::vector<const char*> texts;
    for (const std::string& text : set.texts) texts.push_back(text.c_str());
    hs_database_t* database = nullptr;
    hs_compile_error_t* error = nullptr;
    if (hs_compile_multi(texts.data(), set.flags.data(), set.ids.data(), static_cast<unsigned>(texts.size()),
                         HS_MODE_BLOCK, nullptr, &database, &error) == HS_SUCCESS)
      return database;
    const int failed = error ? error->expression : -1;
    hs_free_compile_error(error);
    if (failed < 0) return nullptr;  // not one expression's fault: no prefilter for the set
    DropExpression(set, static_cast<size_t>(failed));
  }
  return nullptr;
}

// ---- Compiled sets kept on disk -----------------------------------------------------------

// Compiling a rule family takes a second or more; a process loads the result of an earlier one.
std::filesystem::path CacheFolder() {
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache && *cache)
    return std::filesystem::path(cache) / "korvant";
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home) / ".cache/korvant";
  return {};
}

// Everything the compiled set depends on, the processor features it was built for included;
// stored in the file and compared when loading. Made of the caller's expressions, not the
// selected ones: choosing them asks Hyperscan about each, which costs more than loading.
// Changed with TranslateForPrefilter or SelectExpressions: a set an older build stored holds
// other expressions.
constexpr std::string_view kTranslationEdition = " translation 3";

std::string CacheKey(const std::vector<std::string_view>& expressions, bool caseless) {
  hs_platform_info_t platform{};
  hs_populate_platform(&platform);
  std::string key = std::string(hs_version()) + " tune " + std::to_string(platform.tune) + " features " +
                    std::to_string(platform.cpu_features) + (caseless ? " caseless" : " caseful");
  key.append(kTranslationEdition);
  for (std::string_view expression : expressions) key.append("\n").append(expression);
  return key;
}

std::filesystem::path CacheFile(const std::string& key) {
  const std::filesystem::path folder = CacheFolder();
  if (folder.empty()) return {};
  return folder / ("prefilter-" + std::to_string(std::hash<std::string>()(key)) + ".hsdb");
}

// The file holds the key, the ids of the expressions in the set and the serialized set,
// each of the first two ended by a NUL.
struct CachedSet {
  hs_database_t* database = nullptr;
  std::vector<unsigned> ids;
};

std::string IdsText(const std::vector<unsigned>& ids) {
  std::string text;
  for (unsigned id : ids) text += std::to_string(id) + ' ';
  return text;
}

std::optional<std::vector<unsigned>> IdsOfText(std::string_view text, size_t count) {
  std::vector<unsigned> ids;
  while (!text.empty()) {
    unsigned id = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (error != std::errc() || end == text.data() + text.size() || *end != ' ' || id >= count) return std::nullopt;
    ids.push_back(id);
    text.remove_prefix(static_cast<size_t>(end - text.data()) + 1);
  }
  return ids;
}

std::optional<CachedSet> LoadCached(const std::string& key, size_t count) {
  const std::filesystem::path file = CacheFile(key);
  if (file.empty()) return std::nullopt;
  // Read whole, not through a stream iterator: the body's set is most of a megabyte, and a
  // byte at a time that was nearly a percent of a batch run.
  const std::optional<std::string> read = ReadFileBytes(file.string());
  if (!read) return std::nullopt;
  const std::string& content = *read;
  if (content.size() <= key.size() + 1 || content.compare(0, key.size(), key) != 0 || content[key.size()] != '\0')
    return std::nullopt;
  const std::string_view rest = std::string_view(content).substr(key.size() + 1);
  const size_t idsEnd = rest.find('\0');
  if (idsEnd == std::string_view::npos) return std::nullopt;
  auto ids = IdsOfText(rest.substr(0, idsEnd), count);
  if (!ids) return std::nullopt;
  CachedSet set{nullptr, std::move(*ids)};
  const std::string_view bytes = rest.substr(idsEnd + 1);
  if (hs_deserialize_database(bytes.data(), bytes.size(), &set.database) != HS_SUCCESS) return std::nullopt;
  return set;
}

// Written beside and renamed, so a reader never sees half a file.
void StoreCached(const std::string& key, const std::vector<unsigned>& ids, const hs_database_t* database) {
  const std::filesystem::path file = CacheFile(key);
  if (file.empty()) return;
  char* bytes = nullptr;
  size_t length = 0;
  if (hs_serialize_database(database, &bytes, &length) != HS_SUCCESS) return;
  std::error_code ignored;
  std::filesystem::create_directories(file.parent_path(), ignored);
  const std::string idsText = IdsText(ids);
  try {
    // A fresh unguessable temporary name, never written through a link.
    WriteFileAtomic(file.string(), {key, std::string_view("\0", 1), idsText, std::string_view("\0", 1),
                                    std::string_view(bytes, length)});
  } catch (const std::exception&) {
    // Only a cache: the set is compiled again next time.
  }
  std::free(bytes);
}

// ---- Scanning -----------------------------------------------------------------------------

// One scratch per database and thread: hs_alloc_scratch re-checks (and often regrows) a
// scratch shared between databases on every call, which cost a tenth of a message's time.
// Keyed by a serial that is never reused, so a freed database cannot hand its entry on.
class ThreadScratch {
 public:
  ~ThreadScratch() {
    for (auto& [serial, scratch] : scratches_) hs_free_scratch(scratch);
  }
  hs_scratch_t* For(uint64_t serial, const hs_database_t* database) {
    hs_scratch_t*& scratch = scratches_[serial];
    if (!scratch && hs_alloc_scratch(database, &scratch) != HS_SUCCESS) throw std::bad_alloc();
    return scratch;
  }

 private:
  std::unordered_map<uint64_t, hs_scratch_t*> scratches_;
};

uint64_t NextDatabaseSerial() {
  static std::atomic<uint64_t> next{0};
  return ++next;
}

int MarkCandidate(unsigned id, unsigned long long, unsigned long long, unsigned, void* context) {
  (*static_cast<std::vector<bool>*>(context))[id] = true;
  return 0;
}

struct CandidatesLeft {
  std::vector<bool> flags;
  size_t unmarked = 0;
};

// A non-zero answer ends the scan: every flag is set, so the rest of the text changes nothing.
int MarkUntilAll(unsigned id, unsigned long long, unsigned long long, unsigned, void* context) {
  auto& left = *static_cast<CandidatesLeft*>(context);
  if (!left.flags[id]) {
    left.flags[id] = true;
    --left.unmarked;
  }
  return left.unmarked == 0 ? 1 : 0;
}

}  // namespace

struct PatternPrefilter::Database {
  hs_database_t* compiled = nullptr;
  const uint64_t serial = NextDatabaseSerial();
  std::vector<bool> unjudged;  // candidates whatever the text

  ~Database() { hs_free_database(compiled); }
};

PatternPrefilter::PatternPrefilter(const std::vector<std::string_view>& expressions, bool caseless)
    : database_(std::make_unique<Database>()), count_(expressions.size()) {
  const std::string key = CacheKey(expressions, caseless);
  std::optional<CachedSet> set = LoadCached(key, count_);
  if (!set) {
    HyperscanExpressions selected = SelectExpressions(expressions, caseless);
    set = CachedSet{CompileSet(selected), selected.ids};
    if (set->database) StoreCached(key, set->ids, set->database);
  }
  database_->compiled = set->database;
  database_->unjudged.assign(count_, true);
  if (!database_->compiled) return;
  for (unsigned id : set->ids) database_->unjudged[id] = false;
}

PatternPrefilter::~PatternPrefilter() = default;

std::vector<bool> PatternPrefilter::Candidates(std::string_view text) const {
  std::vector<bool> candidates = database_->unjudged;
  if (!database_->compiled) return candidates;
  thread_local ThreadScratch scratch;
  const hs_error_t rc = hs_scan(database_->compiled, text.data() ? text.data() : "", static_cast<unsigned>(text.size()), 0,
                                scratch.For(database_->serial, database_->compiled), MarkCandidate, &candidates);
  if (rc != HS_SUCCESS) candidates.assign(count_, true);
  return candidates;
}

std::vector<bool> PatternPrefilter::CandidatesUntilAll(std::string_view text) const {
  CandidatesLeft left{database_->unjudged, 0};
  for (bool flag : left.flags) left.unmarked += flag ? 0 : 1;
  if (!database_->compiled || left.unmarked == 0) return std::move(left.flags);
  thread_local ThreadScratch scratch;
  const hs_error_t rc = hs_scan(database_->compiled, text.data() ? text.data() : "", static_cast<unsigned>(text.size()), 0,
                                scratch.For(database_->serial, database_->compiled), MarkUntilAll, &left);
  if (rc != HS_SUCCESS && rc != HS_SCAN_TERMINATED) left.flags.assign(count_, true);
  return std::move(left.flags);
}

bool PatternPrefilter::Available() { return true; }

#else  // without Hyperscan every expression is always a candidate

struct PatternPrefilter::Database {};

PatternPrefilter::PatternPrefilter(const std::vector<std::string_view>& expressions, bool)
    : count_(expressions.size()) {}

PatternPrefilter::~PatternPrefilter() = default;

std::vector<bool> PatternPrefilter::Candidates(std::string_view) const { return std::vector<bool>(count_, true); }

std::vector<bool> PatternPrefilter::CandidatesUntilAll(std::string_view) const { return std::vector<bool>(count_, true); }

bool PatternPrefilter::Available() { return false; }

#endif

}  // namespace korvant
