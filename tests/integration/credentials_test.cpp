// The API-key store against a real gnome-keyring on a private session bus, and against the
// same bus with no Secret Service at all.
#include <signal.h>

#include <map>
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "credentials.hpp"
#include "support/bus_environment.hpp"
#include "support/session.hpp"

namespace {

using support::run_capture;

// Registers the environment that runs the private session bus for the whole test binary; the
// pointer exists only so the registration runs during static initialization, before any test, and
// gtest takes ownership of the object.
[[maybe_unused]] const auto* const bus_environment =
    testing::AddGlobalTestEnvironment(new support::BusEnvironment);

// The bus belongs to the global environment, so it is usable only once gtest has set that
// environment up, which happens before any suite's SetUpTestSuite.
support::PrivateBus& bus() { return support::BusEnvironment::bus(); }

// Name and value pairs in secret-tool's argument order; the account is named by these two alone,
// without "target", so the tool's lookups and clears match items with or without that attribute.
const std::vector<std::string> ACCOUNT = {"service", "murmora", "username", "groq_api_key"};

// head is taken by value, so the tail is appended to a copy; for example with({"secret-tool",
// "lookup"}, ACCOUNT) gives six arguments.
std::vector<std::string> with(std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// Another program's item, written with secret-tool into the default collection.
void tool_store(std::string_view secret, const std::vector<std::string>& attributes = ACCOUNT) {
    // The secret reaches secret-tool on its standard input, and the fixed label lets a test tell
    // this item apart from one the credentials code created.
    auto result = run_capture(with({"secret-tool", "store", "--label=written by another tool"}, attributes),
                              {}, secret);
    ASSERT_EQ(result.exit_code, 0) << result.err;
}

std::optional<std::string> tool_lookup() {
    auto result = run_capture(with({"secret-tool", "lookup"}, ACCOUNT));
    // secret-tool exits nonzero when no item matches, which becomes nullopt; otherwise its output
    // is returned exactly as printed and compared as is with the expected key.
    if (result.exit_code != 0) return std::nullopt;
    return result.out;
}

// Holds only std values, so assertions compare them after every GLib object has been released.
struct StoredItem {
    std::map<std::string, std::string> attributes;
    std::string label;
    std::string collection;  // D-Bus path of the collection that holds it
    std::string content_type;
};

// Deleter that drops the GObject reference, so an opened service or collection is released on
// every path, throws included.
template <typename T>
struct Unref {
    void operator()(T* object) const { g_object_unref(object); }
};

// Every item of the account, seen through libsecret itself.
std::vector<StoredItem> items_of_account() {
    // error stays null until a call fails, and each failure is turned into an exception before the
    // next call could reuse it.
    GError* error = nullptr;
    std::unique_ptr<SecretService, Unref<SecretService>> service{secret_service_open_sync(
        SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &error)};
    if (!service) throw std::runtime_error(error->message);
    // Keys and values are string literals and the table has no free functions, so the unref below
    // frees only the table; const_cast merely fits the gpointer parameters.
    GHashTable* query = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(query, const_cast<char*>("service"), const_cast<char*>("murmora"));
    g_hash_table_insert(query, const_cast<char*>("username"), const_cast<char*>("groq_api_key"));
    // ALL returns every match rather than the first; LOAD_SECRETS is what lets
    // secret_item_get_secret below return a value, so the content type can be read.
    auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                                SECRET_SEARCH_LOAD_SECRETS);
    GList* found = secret_service_search_sync(service.get(), nullptr, query, flags, nullptr, &error);
    g_hash_table_unref(query);
    // The search returns an empty list both for no match and for failure, so only error tells them
    // apart.
    if (error) throw std::runtime_error(error->message);

    std::vector<StoredItem> items;
    for (GList* node = found; node; node = node->next) {
        auto* item = SECRET_ITEM(node->data);
        StoredItem stored;
        GHashTable* attributes = secret_item_get_attributes(item);
        GHashTableIter iter;
        gpointer key, value;
        g_hash_table_iter_init(&iter, attributes);
        // gnome-keyring may add its own "xdg:schema" once it has saved the item; lookups
        // never use it.
        while (g_hash_table_iter_next(&iter, &key, &value))
            if (std::string_view(static_cast<char*>(key)) != "xdg:schema")
                stored.attributes[static_cast<char*>(key)] = static_cast<char*>(value);
        g_hash_table_unref(attributes);
        gchar* label = secret_item_get_label(item);
        stored.label = label;
        g_free(label);
        // An item's object path is its collection's path plus one segment, so cutting at the last
        // slash gives a path comparable with default_collection().
        std::string path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
        stored.collection = path.substr(0, path.rfind('/'));
        // With no loaded secret the content type stays empty, and the test's comparison then
        // fails.
        if (SecretValue* secret = secret_item_get_secret(item)) {
            stored.content_type = secret_value_get_content_type(secret);
            secret_value_unref(secret);
        }
        items.push_back(std::move(stored));
    }
    // Frees the list together with the one reference the search handed out for each item.
    g_list_free_full(found, g_object_unref);
    return items;
}

std::string default_collection() {
    GError* error = nullptr;
    std::unique_ptr<SecretService, Unref<SecretService>> service{secret_service_open_sync(
        SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &error)};
    if (!service) throw std::runtime_error(error->message);
    std::unique_ptr<SecretCollection, Unref<SecretCollection>> collection{
        secret_collection_for_alias_sync(service.get(), SECRET_COLLECTION_DEFAULT,
                                         SECRET_COLLECTION_NONE, nullptr, &error)};
    // A missing alias is not a libsecret error, so error may be unset here; a fixed message is
    // thrown instead of its text.
    if (!collection) throw std::runtime_error("no default collection");
    return g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection.get()));
}

// What a read of the key gives from a store that answers.
std::optional<std::string> read_key() {
    // get_groq_key fails when the store cannot be read and gives nullopt when there is no key; the
    // error is recorded as a test failure and then read as nullopt, so a broken store still fails
    // the test.
    auto key = credentials::get_groq_key();
    EXPECT_TRUE(key) << key.error();
    return key.value_or(std::nullopt);
}

// The text a read of the key fails with, or what it read.
std::string read_failure() {
    auto key = credentials::get_groq_key();
    // Both outcomes become one string, so a test can compare exact failure text, and an unexpected
    // success shows up as "read ..." in the mismatch.
    return key ? "read " + key->value_or("no key") : key.error();
}

class CredentialsKeyring : public testing::Test {
protected:
    // One keyring serves every test of this fixture and of the parameterized suites derived from
    // it.
    static void SetUpTestSuite() { keyring = new support::Keyring(bus()); }
    static void TearDownTestSuite() {
        delete keyring;
        keyring = nullptr;
    }
    // Each test starts with no item of the account, in any collection, as counted through
    // libsecret.
    void SetUp() override {
        // secret-tool reports a failure when there was nothing to clear: count instead.
        run_capture(with({"secret-tool", "clear"}, ACCOUNT));
        ASSERT_EQ(items_of_account().size(), 0u);
    }

    static support::Keyring* keyring;
    // GROQ_API_KEY is unset for each test, so the environment supplies no key unless a test
    // declares its own ScopedEnv after this one.
    support::ScopedEnv env{"GROQ_API_KEY", std::nullopt};
};

support::Keyring* CredentialsKeyring::keyring = nullptr;

TEST(CredentialsEntry, NamesTheAccountWithoutTouchingTheStore) {
    // entry() only names the account, so this test runs without the keyring fixture.
    auto entry = credentials::entry();
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->service, "murmora");
    EXPECT_EQ(entry->account, "groq_api_key");
    EXPECT_EQ(entry->target, "default");
}

struct TrimCase {
    std::string given;
    std::string stored;
    // Only the given string is printed, so a failing case is identified by its input.
    friend void PrintTo(const TrimCase& c, std::ostream* out) { *out << '"' << c.given << '"'; }
};

// Deriving from the fixture gives each table case the emptied store and the unset environment.
class CredentialsTrim : public CredentialsKeyring, public testing::WithParamInterface<TrimCase> {};

TEST_P(CredentialsTrim, StoresAndReadsTheKeyWithoutBlanks) {
    ASSERT_TRUE(credentials::set_groq_key(GetParam().given));
    // The trimmed key is checked in the store through secret-tool, then through the code's own
    // read.
    EXPECT_EQ(tool_lookup(), GetParam().stored);
    EXPECT_EQ(read_key(), GetParam().stored);
}

// Leading and trailing ASCII and Unicode blanks are removed while an inner blank stays.
INSTANTIATE_TEST_SUITE_P(
    Table, CredentialsTrim,
    testing::Values(TrimCase{"gsk_plain", "gsk_plain"},
                    TrimCase{"  gsk_blanks \t\n", "gsk_blanks"},
                    TrimCase{"\v\f\rgsk_ascii\r\n", "gsk_ascii"},
                    TrimCase{"\u00a0\u1680\u2000\u200agsk_unicode\u2028\u2029\u202f\u205f\u3000\u0085",
                             "gsk_unicode"},
                    TrimCase{" gsk inner blank ", "gsk inner blank"},
                    // Not White_Space: the zero-width space and the byte-order mark stay.
                    TrimCase{"\u200bgsk\ufeff", "\u200bgsk\ufeff"}));

// The written item carries "target" and "application" beside the two attributes that lookups use.
TEST_F(CredentialsKeyring, CreatedItemLivesInTheDefaultCollectionWithItsAttributes) {
    ASSERT_TRUE(credentials::set_groq_key("gsk_attributes"));
    auto items = items_of_account();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].attributes, (std::map<std::string, std::string>{
                                       {"service", "murmora"},
                                       {"username", "groq_api_key"},
                                       {"target", "default"},
                                       {"application", "murmora"}}));
    EXPECT_EQ(items[0].label, "groq_api_key@murmora:default (murmora 0.1.5)");
    EXPECT_EQ(items[0].collection, default_collection());
    EXPECT_EQ(items[0].content_type, "text/plain");
}

TEST_F(CredentialsKeyring, BlankKeyIsRefusedAndTheStoredOneStays) {
    ASSERT_TRUE(credentials::set_groq_key("gsk_kept"));
    // Blanks that are all Unicode count as empty too; each refusal gives the same text and leaves
    // the stored key in place.
    for (const char* blank : {"", "   ", "\t\n", "\u3000\u00a0"}) {
        auto stored = credentials::set_groq_key(blank);
        ASSERT_FALSE(stored);
        EXPECT_EQ(stored.error(), "La clé est vide.");
    }
    EXPECT_EQ(read_key(), "gsk_kept");
}

TEST_F(CredentialsKeyring, StoredKeyWinsOverTheEnvironment) {
    support::ScopedEnv env_key("GROQ_API_KEY", "gsk_from_env");
    ASSERT_TRUE(credentials::set_groq_key("gsk_stored"));
    // With both present, the store is read first.
    EXPECT_EQ(read_key(), "gsk_stored");
}

struct EnvCase {
    std::string value;
    std::optional<std::string> key;
    friend void PrintTo(const EnvCase& c, std::ostream* out) { *out << '"' << c.value << '"'; }
};

class CredentialsEnv : public CredentialsKeyring, public testing::WithParamInterface<EnvCase> {};

TEST_P(CredentialsEnv, NothingStoredReadsTheEnvironment) {
    support::ScopedEnv env_key("GROQ_API_KEY", GetParam().value);
    // With nothing stored, the environment's value is trimmed like a stored key; an empty,
    // all-blank or non-UTF-8 value gives no key rather than a failure.
    EXPECT_EQ(read_key(), GetParam().key);
}

INSTANTIATE_TEST_SUITE_P(Table, CredentialsEnv,
                         testing::Values(EnvCase{"gsk_env", "gsk_env"},
                                         EnvCase{"  gsk_env\u3000", "gsk_env"},
                                         EnvCase{"", std::nullopt},
                                         EnvCase{" \t \u00a0", std::nullopt},
                                         EnvCase{"gsk_\xff", std::nullopt}));

TEST_F(CredentialsKeyring, NoKeyAnywhereIsNone) { EXPECT_EQ(read_key(), std::nullopt); }

TEST_F(CredentialsKeyring, BlankSecretOfAnotherToolFallsBackToTheEnvironment) {
    tool_store("   \t");
    // A stored secret that is only blanks reads as no key, not as a failure, which is what lets
    // the environment supply one.
    EXPECT_EQ(read_key(), std::nullopt);
    support::ScopedEnv env_key("GROQ_API_KEY", "gsk_env");
    EXPECT_EQ(read_key(), "gsk_env");
}

TEST_F(CredentialsKeyring, SecretThatIsNotUtf8FallsBackToTheEnvironment) {
    // Here a store that holds undecodable bytes is a read failure, yet the environment's key still
    // serves.
    tool_store("gsk_\xff\xfe", with(ACCOUNT, {"target", "default"}));
    EXPECT_EQ(read_failure(), "la clé du trousseau du système n'est pas du texte UTF-8");
    support::ScopedEnv env_key("GROQ_API_KEY", "gsk_env");
    EXPECT_EQ(read_key(), "gsk_env");
}

TEST_F(CredentialsKeyring, ItemWithoutTargetIsFoundOverwrittenAndDeleted) {
    // The tool's item has no "target", and it is still found by service and username.
    tool_store("gsk_tool");
    EXPECT_EQ(read_key(), "gsk_tool");

    ASSERT_TRUE(credentials::set_groq_key("gsk_new"));
    auto items = items_of_account();  // the tool's item took the new secret; none was added
    ASSERT_EQ(items.size(), 1u);
    EXPECT_FALSE(items[0].attributes.contains("target"));
    EXPECT_EQ(items[0].label, "written by another tool");
    EXPECT_EQ(tool_lookup(), "gsk_new");
    EXPECT_EQ(read_key(), "gsk_new");

    // Clearing removes that same item, leaving nothing that the account's attributes match.
    ASSERT_TRUE(credentials::clear_groq_key());
    EXPECT_EQ(items_of_account().size(), 0u);
    EXPECT_EQ(read_key(), std::nullopt);
}

TEST_F(CredentialsKeyring, OverwritingKeepsOneItem) {
    ASSERT_TRUE(credentials::set_groq_key("gsk_first"));
    ASSERT_TRUE(credentials::set_groq_key("gsk_second"));
    EXPECT_EQ(items_of_account().size(), 1u);
    EXPECT_EQ(read_key(), "gsk_second");
}

// Clearing when nothing is stored succeeds, before and after a key has existed.
TEST_F(CredentialsKeyring, DeletingNothingSucceedsTwice) {
    EXPECT_TRUE(credentials::clear_groq_key());
    EXPECT_TRUE(credentials::clear_groq_key());
    ASSERT_TRUE(credentials::set_groq_key("gsk_once"));
    EXPECT_TRUE(credentials::clear_groq_key());
    EXPECT_EQ(tool_lookup(), std::nullopt);
    EXPECT_TRUE(credentials::clear_groq_key());
}

TEST_F(CredentialsKeyring, AfterDeletionTheEnvironmentStillSuppliesAKey) {
    support::ScopedEnv env_key("GROQ_API_KEY", "gsk_env");
    ASSERT_TRUE(credentials::set_groq_key("gsk_stored"));
    ASSERT_TRUE(credentials::clear_groq_key());
    EXPECT_EQ(read_key(), "gsk_env");
}

TEST_F(CredentialsKeyring, ChangesByOtherToolsCountAtTheNextUse) {
    ASSERT_TRUE(credentials::set_groq_key("gsk_ours"));
    EXPECT_EQ(read_key(), "gsk_ours");
    // Changes made behind the code's back are seen at the next read, so no earlier read is kept.
    run_capture(with({"secret-tool", "clear"}, ACCOUNT));
    ASSERT_EQ(items_of_account().size(), 0u);
    EXPECT_EQ(read_key(), std::nullopt);
    tool_store("gsk_theirs");
    EXPECT_EQ(read_key(), "gsk_theirs");
}

TEST_F(CredentialsKeyring, SeveralMatchingItemsFailReadsAndWrites) {
    // The two items differ only by "copy", so both match the account's attributes.
    tool_store("gsk_one", with(ACCOUNT, {"target", "default", "copy", "1"}));
    tool_store("gsk_two", with(ACCOUNT, {"target", "default", "copy", "2"}));
    EXPECT_EQ(read_failure(), "2 secret-store items match service \"murmora\" and account \"groq_api_key\"");
    support::ScopedEnv env_key("GROQ_API_KEY", "gsk_env");
    EXPECT_EQ(read_key(), "gsk_env");
    // Writes and clears refuse rather than pick one of the two items.
    auto stored = credentials::set_groq_key("gsk_new");
    ASSERT_FALSE(stored);
    EXPECT_FALSE(stored.error().empty());
    auto cleared = credentials::clear_groq_key();
    ASSERT_FALSE(cleared);
    EXPECT_FALSE(cleared.error().empty());
    EXPECT_EQ(items_of_account().size(), 2u);  // neither was changed
}

// A keyring that holds a key but does not answer (stopped): the read ends in the store's
// limit with the text a write gives, not as a store without a key; the environment's key
// still serves.
TEST_F(CredentialsKeyring, AKeyringThatDoesNotAnswerIsNotAnEmptyOne) {
    ASSERT_TRUE(credentials::set_groq_key("gsk_stored"));
    // SIGSTOP leaves the daemon holding its bus name while it answers no call, so the read waits
    // for its limit instead of finding no service.
    kill(keyring->pid(), SIGSTOP);
    const std::string no_answer = read_failure();
    {
        support::ScopedEnv env_key("GROQ_API_KEY", "gsk_env");
        EXPECT_EQ(read_key(), "gsk_env");
    }
    // Resumed before the checks, so a failed expectation cannot leave the keyring stopped for the
    // tests after it.
    kill(keyring->pid(), SIGCONT);
    EXPECT_EQ(no_answer, "le trousseau du système ne répond pas (délai de 20 s dépassé)");
    EXPECT_EQ(read_key(), "gsk_stored");
}

// The same bus without a keyring: nothing answers for the Secret Service.
class CredentialsNoService : public testing::Test {
protected:
    void SetUp() override {
        // Confirms that no keyring from an earlier suite still owns the Secret Service name.
        ASSERT_FALSE(bus().has_owner("org.freedesktop.secrets"));
        GError* error = nullptr;
        // Opening the service directly captures libsecret's own failure text for comparison with
        // what the credentials code returns.
        SecretService* service = secret_service_open_sync(
            SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
        ASSERT_EQ(service, nullptr);
        ASSERT_NE(error, nullptr);
        library_text = error->message;
        g_error_free(error);
    }

    std::string library_text;  // what libsecret itself says in this situation
    support::ScopedEnv env{"GROQ_API_KEY", std::nullopt};
};

TEST_F(CredentialsNoService, ReadingFailsWithTheLibrarysTextUnlessTheEnvironmentHasAKey) {
    ASSERT_FALSE(library_text.empty());
    // The library's message is passed through unchanged.
    EXPECT_EQ(read_failure(), library_text);
    support::ScopedEnv env_key("GROQ_API_KEY", " gsk_env ");
    EXPECT_EQ(read_key(), "gsk_env");
}

TEST_F(CredentialsNoService, StoringAndDeletingFailWithTheLibrarysText) {
    ASSERT_FALSE(library_text.empty());
    auto stored = credentials::set_groq_key("gsk_key");
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error(), library_text);
    auto cleared = credentials::clear_groq_key();
    ASSERT_FALSE(cleared);
    EXPECT_EQ(cleared.error(), library_text);
}

TEST_F(CredentialsNoService, BlankKeyIsRefusedBeforeTheStoreIsAsked) {
    // The blank check comes before any call to the missing service, so the blank-key text is given
    // here too.
    auto stored = credentials::set_groq_key(" \t ");
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error(), "La clé est vide.");
}

}  // namespace
