// The speech-to-text service's API key: kept in the desktop's Secret Service, with the
// environment variable GROQ_API_KEY as the fallback for reading. Nothing is cached; every
// call asks the store again, and waits for it at most 20 s. The key is never logged.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace credentials {

// The secret-store entry of the key: which item the lookups match. Plain names only, so
// opening it does not touch the store.
struct Entry {
    std::string service;
    std::string account;
    std::string target;
};

// Service "murmora", account "groq_api_key", target "default".
std::expected<Entry, std::string> entry();

// The stored key, else GROQ_API_KEY, trimmed; none when the store answers that it holds no
// key (or a blank one) and the variable holds none either. A store that fails or does not
// answer in time holds no key for this read, but it is not an empty one: without the
// variable's key, the read fails with the store's text (the same as a write would).
std::expected<std::optional<std::string>, std::string> get_groq_key();

// Stores the trimmed key; "La clé est vide." for a blank one, else the store's own text, or
// a text of its own when the store does not answer in time.
std::expected<void, std::string> set_groq_key(std::string_view key);

// Deletes the stored key; nothing stored is no failure.
std::expected<void, std::string> clear_groq_key();

}  // namespace credentials
