// Every one-byte change of a sealed file a bad disk or a careless editor might make: each
// byte turned into the next Base64 character (a change a digest over the Base64 text must
// see) and each byte with its low bit flipped.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvant::testing {

// Calls see(change, position, damaged) for every position of `good` and both changes.
template <typename See>
void ForEachOneByteDamage(const std::string& good, See see) {
  static constexpr std::string_view kBase64 = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const struct {
    const char* name;
    char (*change)(char);
  } changes[] = {
      {"next Base64 character",
       [](char c) {
         const size_t at = kBase64.find(c);
         return at == std::string_view::npos ? 'A' : kBase64[(at + 1) % kBase64.size()];
       }},
      {"low bit flipped", [](char c) { return static_cast<char>(c ^ 1); }},
  };
  for (const auto& change : changes) {
    for (size_t position = 0; position < good.size(); ++position) {
      std::string damaged = good;
      damaged[position] = change.change(damaged[position]);
      see(std::string_view(change.name), position, damaged);
    }
  }
}

}  // namespace korvant::testing
