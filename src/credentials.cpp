/*
 * Reads, writes and deletes the API key in the Secret Service through libsecret's blocking calls,
 * with GROQ_API_KEY as a fallback for reads only. Each public call builds the Entry, then runs one
 * exchange through within_limit, which hands a Deadline's cancellable to read_password,
 * write_password or delete_password. Each of these opens its own service connection and finds the
 * item with find_item before acting on it. GLib objects are held by unique_ptr deleters, so early
 * returns release them, and failures travel as the store's own message text.
 */
#include "credentials.hpp"

#include <cstdlib>
#include <memory>

#include <fmt/format.h>
#include <libsecret/secret.h>

#include "deadline.hpp"
#include "unicode.hpp"

namespace credentials {
namespace {

constexpr const char* APPLICATION = "murmora";

// Longer than any answer of a working store, short enough that a store that never answers
// ends the call with a text rather than leaving it waiting.
constexpr std::chrono::seconds STORE_LIMIT{20};

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
using ServicePtr = std::unique_ptr<SecretService, GObjectUnref>;
using CollectionPtr = std::unique_ptr<SecretCollection, GObjectUnref>;
using ItemPtr = std::unique_ptr<SecretItem, GObjectUnref>;

struct HashTableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableUnref>;

struct ValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

// Owns the list a search returns and one reference per item; the destructor drops both, so an item
// kept past it needs its own reference.
struct ItemList {
    GList* items = nullptr;
    ~ItemList() { g_list_free_full(items, g_object_unref); }
};

// The store's own message, passed on as it is.
std::string take_message(GError* error) {
    // A null error, or one without a message, gives an empty text; g_clear_error frees the error
    // and clears only this local copy.
    std::string text = error && error->message ? error->message : "";
    g_clear_error(&error);
    return text;
}

// Service and username are always set. Target is left out of the default-collection search so that
// items written without it still match, and application is added only when storing, so searches
// never require it. The table frees its copied keys and values.
Attributes attributes(const Entry& entry, bool with_target, bool with_application) {
    Attributes table{g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free)};
    auto add = [&](const char* name, const std::string& value) {
        g_hash_table_insert(table.get(), g_strdup(name), g_strdup(value.c_str()));
    };
    add("service", entry.service);
    add("username", entry.account);
    if (with_target) add("target", entry.target);
    if (with_application) add("application", APPLICATION);
    return table;
}

// A fresh connection to the Secret Service for each operation, with a session for
// transferring secrets.
std::expected<ServicePtr, std::string> open_service(GCancellable* cancellable) {
    GError* error = nullptr;
    ServicePtr service{secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr,
                                                SECRET_SERVICE_OPEN_SESSION, cancellable, &error)};
    if (!service) return std::unexpected(take_message(error));
    return service;
}

// The one item of a search, none, or an error when several match.
std::expected<ItemPtr, std::string> single(ItemList& found, const Entry& entry) {
    // For example, two matches give "2 secret-store items match service "murmora" and account
    // "groq_api_key"" rather than a guess between them.
    guint count = g_list_length(found.items);
    if (count == 0) return ItemPtr{};
    if (count > 1)
        return std::unexpected(fmt::format(
            "{} secret-store items match service \"{}\" and account \"{}\"", count,
            entry.service, entry.account));
    // The extra reference keeps the item alive after ItemList frees the search result.
    return ItemPtr{SECRET_ITEM(g_object_ref(found.items->data))};
}

// The entry's item: first among every item of the store that carries the three
// attributes, then among the default collection's items that carry service and account
// alone (written by tools that set no target). Null when neither finds one.
std::expected<ItemPtr, std::string> find_item(SecretService* service, const Entry& entry,
                                              GCancellable* cancellable) {
    // ALL returns every match instead of the first, which single needs to detect duplicates;
    // UNLOCK asks the store to unlock locked items while searching.
    auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK);
    GError* error = nullptr;
    ItemList everywhere{secret_service_search_sync(service, nullptr,
                                                   attributes(entry, true, false).get(), flags,
                                                   cancellable, &error)};
    if (error) return std::unexpected(take_message(error));
    auto item = single(everywhere, entry);
    // Stops on an error or a found item; only an empty first search goes on to the default
    // collection.
    if (!item || *item) return item;

    CollectionPtr collection{secret_collection_for_alias_sync(
        service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable, &error)};
    if (error) return std::unexpected(take_message(error));
    // A store with no default collection counts as holding nothing.
    if (!collection) return ItemPtr{};
    ItemList in_default{secret_collection_search_sync(collection.get(), nullptr,
                                                      attributes(entry, false, false).get(),
                                                      flags, cancellable, &error)};
    if (error) return std::unexpected(take_message(error));
    return single(in_default, entry);
}

// The stored password; none when nothing is stored, the store's text on its errors.
std::expected<std::optional<std::string>, std::string> read_password(const Entry& entry,
                                                                     GCancellable* cancellable) {
    auto service = open_service(cancellable);
    if (!service) return std::unexpected(service.error());
    auto item = find_item(service->get(), entry, cancellable);
    if (!item) return std::unexpected(item.error());
    if (!*item) return std::nullopt;
    GError* error = nullptr;
    // The search flags do not include loading secrets, so the secret is fetched here before it can
    // be read.
    if (!secret_item_load_secret_sync(item->get(), cancellable, &error)) return std::unexpected(take_message(error));
    ValuePtr value{secret_item_get_secret(item->get())};
    if (!value) return std::nullopt;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    // Built from the reported length rather than a terminator.
    std::string text(bytes ? bytes : "", length);
    // A stored value that is not UTF-8 is an error, not a missing key, so the environment fallback
    // does not hide it.
    if (!unicode::is_valid_utf8(text))
        return std::unexpected(std::string("la clé du trousseau du système n'est pas du texte UTF-8"));
    return text;
}

std::expected<void, std::string> write_password(const Entry& entry, std::string_view password,
                                                GCancellable* cancellable) {
    auto service = open_service(cancellable);
    if (!service) return std::unexpected(service.error());
    auto item = find_item(service->get(), entry, cancellable);
    if (!item) return std::unexpected(item.error());

    ValuePtr value{secret_value_new(password.data(), static_cast<gssize>(password.size()),
                                    "text/plain")};
    GError* error = nullptr;
    // An existing item gets its secret replaced in place and keeps its attributes and label;
    // otherwise a new item with all four attributes goes into the default collection.
    if (*item) {
        if (!secret_item_set_secret_sync(item->get(), value.get(), cancellable, &error))
            return std::unexpected(take_message(error));
        return {};
    }
    // For the built-in entry this reads "groq_api_key@murmora:default", followed by the
    // application name and MURMORA_VERSION in parentheses.
    std::string label = fmt::format("{}@{}:{} ({} {})", entry.account, entry.service,
                                    entry.target, APPLICATION, MURMORA_VERSION);
    if (!secret_service_store_sync(service->get(), nullptr, attributes(entry, true, true).get(),
                                   SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(), cancellable,
                                   &error))
        return std::unexpected(take_message(error));
    return {};
}

std::expected<void, std::string> delete_password(const Entry& entry, GCancellable* cancellable) {
    auto service = open_service(cancellable);
    if (!service) return std::unexpected(service.error());
    auto item = find_item(service->get(), entry, cancellable);
    if (!item) return std::unexpected(item.error());
    if (!*item) return {};  // nothing stored: already the wanted state
    GError* error = nullptr;
    if (!secret_item_delete_sync(item->get(), cancellable, &error))
        return std::unexpected(take_message(error));
    return {};
}

// One exchange with the store, bounded by STORE_LIMIT; running out of time has a text of its own.
template <class Exchange>
auto within_limit(Exchange exchange) -> decltype(exchange(nullptr)) {
    // The deadline lives only for this exchange; its destructor stops and joins the timer before
    // returning.
    Deadline deadline(STORE_LIMIT);
    auto done = exchange(deadline.cancellable());
    // Only a failure after the time ran out gets the timeout text, "délai de 20 s dépassé" with
    // the 20 s limit; a success is kept even if the limit was reached meanwhile.
    if (!done && deadline.expired())
        return std::unexpected(fmt::format("le trousseau du système ne répond pas (délai de {} s dépassé)",
                                           STORE_LIMIT.count()));
    return done;
}

// None for empty or blank text, else the trimmed copy.
std::optional<std::string> non_blank(std::string_view text) {
    auto trimmed = unicode::trim(text);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
}

}  // namespace

// Never fails as written, yet every caller still branches on its error.
std::expected<Entry, std::string> entry() {
    return Entry{"murmora", "groq_api_key", "default"};
}

std::expected<std::optional<std::string>, std::string> get_groq_key() {
    std::string store_error;
    // A stored key that trims to nothing falls through to the environment, as if none were stored.
    if (auto opened = entry()) {
        auto stored = within_limit([&](GCancellable* cancellable) { return read_password(*opened, cancellable); });
        if (!stored) store_error = stored.error();
        else if (*stored)
            if (auto key = non_blank(**stored)) return key;
    } else {
        store_error = opened.error();
    }
    const char* from_env = std::getenv("GROQ_API_KEY");
    // A variable that is not valid UTF-8 is ignored, like a blank one.
    auto env_key = from_env && unicode::is_valid_utf8(from_env) ? non_blank(from_env) : std::nullopt;
    // A store that fails is not one that holds no key: without the environment's, say why.
    if (!env_key && !store_error.empty()) return std::unexpected(store_error);
    // Either the environment's key, or none when the store answered without a key.
    return env_key;
}

std::expected<void, std::string> set_groq_key(std::string_view key) {
    auto trimmed = unicode::trim(key);
    // A blank key is rejected before the store is contacted; only the trimmed text is written.
    if (trimmed.empty()) return std::unexpected(std::string("La clé est vide."));
    auto opened = entry();
    if (!opened) return std::unexpected(opened.error());
    return within_limit([&](GCancellable* cancellable) { return write_password(*opened, trimmed, cancellable); });
}

std::expected<void, std::string> clear_groq_key() {
    auto opened = entry();
    if (!opened) return std::unexpected(opened.error());
    return within_limit([&](GCancellable* cancellable) { return delete_password(*opened, cancellable); });
}

}  // namespace credentials
