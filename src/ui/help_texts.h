// The context help beside the pages: the lines shown for each page.
#pragma once

#include <span>
#include <string_view>

namespace korvant::ui {

enum class Page { Login, Settings, Accounts, Lists, Action, Spam };

// The component names of the pages, in tab order.
inline constexpr std::string_view kPageNames[] = {"LoginTab", "SettingsTab", "AccountTab",
                                                  "ListsTab", "ActionTab",   "SpamTab"};

// One entry per line; an empty entry is an empty line.
std::span<const std::string_view> HelpLines(Page page);

}  // namespace korvant::ui
