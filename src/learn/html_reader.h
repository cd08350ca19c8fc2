// What a reader of an HTML part sees, for the learner: the text with markup removed and
// character references resolved, and the names of the elements used. Style sheets,
// scripts and comments show nothing. Inline elements join the text around them, so
// "fr<b></b>ee" stays one word; other elements separate words.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace korvant {

// `tag` receives each element name, lower-cased, opening tags only.
std::string HtmlVisibleText(std::string_view html, const std::function<void(std::string_view tag)>& tag = {});

}  // namespace korvant
