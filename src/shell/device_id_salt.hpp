// The salt of the microphone ids that the pages see.
//
// WebKit derives a page's device ids from a salt it keeps per origin, in a file named after
// the salt under <data>/deviceidhashsalts/1. It writes new salts as hexadecimal without
// leading zeros, yet at load drops every file whose name is not 48 characters long: about one
// fresh salt in six is forgotten at the next start, and the chosen microphone's id with it.
// Writing a full-length salt before WebKit first needs one keeps the ids from run to run.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace shell {

// Makes sure `data_dir` holds a salt that WebKit loads for pages of `origin` (its database
// identifier, e.g. "murmora_localhost_0"), as their own origin and their top origin. A salt
// already there is kept; files of that origin that WebKit would never load are removed.
std::expected<void, std::string> keep_device_id_salt(const std::filesystem::path& data_dir, std::string_view origin);

}  // namespace shell
