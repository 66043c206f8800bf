// libkeyshelf against a real secret service. The Keyring suites need the private session bus
// and keyring that `with-keyring` provides; the NoSecretService suite runs with a session bus
// address that leads nowhere; Preconditions and Logging need no bus at all. CTest runs each
// suite in the environment it needs (keyshelf/tests/CMakeLists.txt).
#include "keyshelf.h"
#include "syslog_recorder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <syslog.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Written out here instead of read from the exported schemas, so a changed name makes the tests
// fail. With SECRET_SCHEMA_NONE, libsecret stores the schema name with each item as "xdg:schema"
// and matches on it, so items stored under an old name would no longer be found. The two names
// start differently, "com." and "org.", and both spellings count.
const char* const PASSWORD_SCHEMA = "com.halvorn.corvanekyt.password.schema";
const char* const CERTIFICATE_SCHEMA = "org.halvorn.corvanekyt.certificate.schema";

using attribute_map = std::map<std::string, std::string>;

// Texts the library returns belong to the caller and are freed with g_free.
std::optional<std::string> take_text(char* text)
{
    // Null becomes nullopt and an empty text stays an engaged optional holding "". The tests need
    // that difference: an item with an empty password is stored, while a missing item has no text
    // at all.
    if (text == nullptr)
        return std::nullopt;
    // The copy has to be complete before g_free releases the buffer it reads from.
    std::string copy = text;
    g_free(text);
    return copy;
}

// Builds a lookup table that owns its contents; the caller releases it with g_hash_table_unref.
GHashTable* make_table(const attribute_map& attributes)
{
    // Both destroy functions are g_free, so every key and value put in must be a separate GLib
    // allocation. That is why the loop inserts g_strdup copies and not pointers into the map's
    // strings.
    GHashTable* table = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    for (const auto& [key, value] : attributes)
        g_hash_table_insert(table, g_strdup(key.c_str()), g_strdup(value.c_str()));
    return table;
}

// Copies the entries and leaves the table's ownership with the caller. A hash table has no fixed
// order, so comparing two sorted maps is what makes the EXPECT_EQ checks on attributes independent
// of it.
attribute_map to_map(GHashTable* table)
{
    attribute_map result;
    GHashTableIter iter;
    gpointer key = nullptr;
    gpointer value = nullptr;
    // The iterator is valid as long as the table is not modified, so the loop only copies.
    g_hash_table_iter_init(&iter, table);
    while (g_hash_table_iter_next(&iter, &key, &value))
        result[static_cast<const char*>(key)] = static_cast<const char*>(value);
    return result;
}

// Everything written to file descriptor 1 between construction and finish(). Assertions
// must wait until after finish(), or their messages end up in the capture.
class stdout_capture {
  public:
    stdout_capture()
    {
        // Text already buffered in stdout must go out before descriptor 1 is redirected, otherwise
        // it would be flushed into the capture later and counted as output of the code under test.
        fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        FILE* file = tmpfile();
        // The duplicate keeps the temporary file open after fclose has closed the stream's own
        // descriptor. The file is deleted by the system once the last descriptor is closed, so
        // nothing is left behind on disk.
        file_ = dup(fileno(file));
        fclose(file);
        // Redirecting the descriptor and not the stdio stream also catches output that bypasses
        // the stdout buffer, such as a direct write to descriptor 1.
        dup2(file_, STDOUT_FILENO);
    }
    // Restores standard output when a scope ends without an explicit finish(), as the blocks with
    // a variable named discard rely on. After an earlier finish() it does nothing more.
    ~stdout_capture() { finish(); }
    // Ends the capture and returns its text. The first call does the work; later calls find saved_
    // at -1 and return the same text again.
    std::string finish()
    {
        if (saved_ < 0)
            return text_;
        // The flush must come before the dup2 below. Text still in the stdio buffer would
        // otherwise be written to the real standard output and be absent from the capture.
        fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        saved_ = -1;
        // file_ and the redirected descriptor 1 came from the same open file and share one offset,
        // which stands at the end after the writes. Without the seek the first read would return 0
        // and the text would be empty.
        lseek(file_, 0, SEEK_SET);
        char buffer[4096];
        ssize_t n = 0;
        // A read may return less than the buffer holds, so n bytes are appended each time until 0
        // (end of file) or a negative value (error) ends the loop.
        while ((n = read(file_, buffer, sizeof buffer)) > 0)
            text_.append(buffer, static_cast<size_t>(n));
        close(file_);
        return text_;
    }

  private:
    // Doubles as the state of the capture: 0 or more while standard output is redirected, -1 once
    // it has been restored.
    int saved_ = -1;
    int file_ = -1;
    std::string text_;
};

// One logged message, copied out of the handler's arguments because those pointers are not
// guaranteed to outlive the handler call.
struct glib_message {
    std::string domain;
    GLogLevelFlags level;
    std::string text;
};

// Every GLib log message of the process while it exists: the library's own domain and, through
// the default handler, any other.
class glib_log_capture {
  public:
    glib_log_capture()
    {
        // GLib picks a handler only when its mask covers all bits of a message's level. The two
        // flag bits are therefore included, or fatal and recursive messages would pass this
        // handler by.
        auto all = static_cast<GLogLevelFlags>(G_LOG_LEVEL_MASK | G_LOG_FLAG_FATAL | G_LOG_FLAG_RECURSION);
        // GLib keeps the plain pointer this for both handlers, so the object must stay at its
        // address until the destructor has unregistered them.
        handler_ = g_log_set_handler("keyshelf", all, record, this);
        previous_ = g_log_set_default_handler(record, this);
    }
    ~glib_log_capture()
    {
        g_log_remove_handler("keyshelf", handler_);
        // The previous handler comes back with null as its data, because GLib returns the function
        // but not the data registered with it. That suits GLib's own default handler, which
        // ignores the argument.
        g_log_set_default_handler(previous_, nullptr);
    }
    // Hands over what has been collected and leaves the list empty, so each call reports just what
    // was logged since the one before.
    std::vector<glib_message> take()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<glib_message> taken;
        // Swapping under the lock moves the whole list at once; a message logged meanwhile by
        // another thread lands either in this result or in the next one.
        taken.swap(messages_);
        return taken;
    }
    // Everything from the library, and what other libraries log above info level (GDBus
    // reports its authentication at debug level, for one).
    std::vector<glib_message> take_warnings()
    {
        // The call to take() below empties the list for good, so the messages filtered out here
        // are dropped and do not turn up in a later call.
        std::vector<glib_message> warnings;
        for (auto& message : take())
            if (message.domain == "keyshelf" || (message.level & (G_LOG_LEVEL_DEBUG | G_LOG_LEVEL_INFO)) == 0)
                warnings.push_back(message);
        return warnings;
    }

  private:
    // Runs on whichever thread logs, including GDBus's worker thread, hence the lock. It is static
    // because GLib calls a plain function; the object arrives through self.
    static void record(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer self)
    {
        auto* capture = static_cast<glib_log_capture*>(self);
        std::lock_guard<std::mutex> lock(capture->mutex_);
        // Domain and text may be null in GLib, and a std::string must not be built from a null
        // pointer. An absent domain becomes "", which take_warnings treats as some other
        // library's.
        capture->messages_.push_back(
            {domain != nullptr ? domain : "", level, message != nullptr ? message : ""});
    }

    guint handler_ = 0;
    GLogFunc previous_ = nullptr;
    std::mutex mutex_;
    std::vector<glib_message> messages_;
};

// One item as any other secret-service client sees it.
struct stored_item {
    std::string path;
    std::string label;
    attribute_map attributes;
    std::string content_type;
    std::string secret;
};

// A client of its own (not the shared proxy the library uses and disconnects), so what it
// reports does not depend on the library's code paths.
class outside_view {
  public:
    outside_view()
    {
        // Opens a separate SecretService object. The session flag sets up the session needed to
        // transfer secret values, which find() reads. On failure the test is marked as failed and
        // service_ stays null, a state that find() and default_collection() check for.
        GError* error = nullptr;
        service_ = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION,
                                            nullptr, &error);
        if (service_ == nullptr) {
            ADD_FAILURE() << "cannot open the secret service: " << error->message;
            g_error_free(error);
        }
    }
    ~outside_view()
    {
        if (service_ != nullptr)
            g_object_unref(service_);
    }
    // service_ holds one reference that the destructor drops; a copied object would drop the same
    // reference a second time.
    outside_view(const outside_view&) = delete;
    outside_view& operator=(const outside_view&) = delete;

    // Searched without a schema: the library's schema must show up as the plain attribute
    // "xdg:schema" that other clients filter on.
    std::vector<stored_item> find(const attribute_map& attributes)
    {
        // An empty result stands for no match as well as for a failed search. The failed search
        // additionally records a test failure, so it cannot pass for a clean "not found".
        std::vector<stored_item> found;
        if (service_ == nullptr)
            return found;
        GHashTable* table = make_table(attributes);
        GError* error = nullptr;
        // SECRET_SEARCH_ALL returns every match and not just one, so a duplicate shows up in the
        // size checks. SECRET_SEARCH_UNLOCK can raise an unlock prompt when the keyring is locked.
        // SECRET_SEARCH_LOAD_SECRETS fetches the values that secret_item_get_secret returns below.
        auto flags = static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK |
                                                    SECRET_SEARCH_LOAD_SECRETS);
        GList* items = secret_service_search_sync(service_, nullptr, table, flags, nullptr, &error);
        // The search has completed at this point, so the table can go before the error check and
        // both ways out are covered.
        g_hash_table_unref(table);
        if (error != nullptr) {
            ADD_FAILURE() << "search failed: " << error->message;
            g_error_free(error);
            return found;
        }
        for (GList* node = items; node != nullptr; node = node->next) {
            auto* item = static_cast<SecretItem*>(node->data);
            stored_item entry;
            // The path belongs to the proxy and is copied into the entry, while the label below is
            // a new allocation that must be freed.
            entry.path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
            gchar* label = secret_item_get_label(item);
            entry.label = label;
            g_free(label);
            GHashTable* item_attributes = secret_item_get_attributes(item);
            entry.attributes = to_map(item_attributes);
            g_hash_table_unref(item_attributes);
            // Null when no secret was loaded for the item; content_type and secret then stay
            // empty.
            if (SecretValue* value = secret_item_get_secret(item)) {
                entry.content_type = secret_value_get_content_type(value);
                gsize length = 0;
                const gchar* data = secret_value_get(value, &length);
                // Copied by length and not up to the first NUL, so extra bytes in the stored value
                // would be noticed by the comparison.
                entry.secret.assign(data, length);
                secret_value_unref(value);
            }
            found.push_back(entry);
        }
        // The list holds a reference to each item. The entries in found are plain copies and stay
        // valid after the release.
        g_list_free_full(items, g_object_unref);
        return found;
    }

    // Returns "" when there is no default collection, which the caller has to check before using
    // the path as a prefix.
    std::string default_collection_path()
    {
        SecretCollection* collection = default_collection();
        if (collection == nullptr)
            return "";
        std::string path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection));
        g_object_unref(collection);
        return path;
    }

    // True when the service reports exactly one object locked. Errors and a count of 0 both give
    // false.
    bool lock_default_collection()
    {
        SecretCollection* collection = default_collection();
        if (collection == nullptr)
            return false;
        GList* objects = g_list_append(nullptr, collection);
        GError* error = nullptr;
        gint count = secret_service_lock_sync(service_, objects, nullptr, nullptr, &error);
        // Frees the list node alone; the collection is a separate reference and is released on the
        // next line.
        g_list_free(objects);
        g_object_unref(collection);
        if (error != nullptr) {
            ADD_FAILURE() << "lock failed: " << error->message;
            g_error_free(error);
            return false;
        }
        return count == 1;
    }

    bool default_collection_locked()
    {
        SecretCollection* collection = default_collection();
        if (collection == nullptr)
            return false;
        // A fresh proxy, so the property is read from the service and not from a cache.
        bool locked = secret_collection_get_locked(collection);
        g_object_unref(collection);
        return locked;
    }

    // Deletes the items carrying this schema name, whatever their other attributes are. The result
    // is ignored because finding nothing to delete is normal, for example on a fresh keyring.
    void clear_schema(const char* schema_name)
    {
        GHashTable* table = make_table({{"xdg:schema", schema_name}});
        secret_service_clear_sync(service_, nullptr, table, nullptr, nullptr);
        g_hash_table_unref(table);
    }

  private:
    // Looks up the collection behind the alias "default" with a new proxy on every call. The
    // caller owns the returned reference. Null can also come without an error when the alias
    // points to no collection, so callers test the pointer.
    SecretCollection* default_collection()
    {
        if (service_ == nullptr)
            return nullptr;
        GError* error = nullptr;
        SecretCollection* collection = secret_collection_for_alias_sync(
            service_, "default", SECRET_COLLECTION_LOAD_ITEMS, nullptr, &error);
        if (error != nullptr) {
            ADD_FAILURE() << "no default collection: " << error->message;
            g_error_free(error);
        }
        return collection;
    }

    SecretService* service_ = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Against the private keyring.

class Keyring : public ::testing::Test {
  protected:
    // Brings each test to the same start: both library schemas empty, the library initialised, no
    // syslog records pending. A skip or a failed ASSERT here keeps the test body from running, so
    // bodies may use outside without a null check.
    void SetUp() override
    {
        if (const char* why = getenv("KEYSHELF_TEST_BUS_UNAVAILABLE"))
            GTEST_SKIP() << "no D-Bus session bus can be started here (" << why << ")";
        if (getenv("KEYSHELF_TEST_BUS") == nullptr)
            GTEST_SKIP() << "needs the private keyring: run through ctest, or as "
                            "keyshelf/tests/with-keyring keyshelf_tests";
        // Opened only now: skipped runs must not reach whatever session bus the caller has.
        outside = std::make_unique<outside_view>();
        // Clearing comes before each test and not after it, so leftovers of a test that stopped
        // halfway do not reach the next one. The count checks in ConcurrentStoresAllLand depend on
        // this.
        outside->clear_schema(PASSWORD_SCHEMA);
        outside->clear_schema(CERTIFICATE_SCHEMA);
        ASSERT_TRUE(credential_storage_init("keyshelf-test", "login"));
        // Drops anything logged during setup, so later checks see the test's own lines. GLib
        // messages are kept: glib_log exists before SetUp runs, and expect_silent therefore covers
        // init too.
        syslog_records_take();
    }

    // Nothing reached GLib's log, standard output or syslog.
    void expect_silent(const std::string& printed)
    {
        EXPECT_EQ(printed, "");
        for (const auto& message : glib_log.take_warnings())
            ADD_FAILURE() << "unexpected GLib message: " << message.domain << ": " << message.text;
        for (const auto& record : syslog_records_take())
            ADD_FAILURE() << "unexpected syslog line: " << record.text;
    }

    // Null until SetUp has passed its skip checks.
    std::unique_ptr<outside_view> outside;
    glib_log_capture glib_log;
};

TEST_F(Keyring, InitPublishesNamesAndSchemas)
{
    EXPECT_STREQ(applicationName, "keyshelf-test");
    EXPECT_STREQ(keyringIdentifier, "login");

    // Clients may hand the exported schemas to their own libsecret calls.
    ASSERT_NE(passwordSchema, nullptr);
    EXPECT_STREQ(passwordSchema->name, PASSWORD_SCHEMA);
    EXPECT_EQ(passwordSchema->flags, SECRET_SCHEMA_NONE);
    EXPECT_STREQ(passwordSchema->attributes[0].name, "id");
    EXPECT_EQ(passwordSchema->attributes[0].type, SECRET_SCHEMA_ATTRIBUTE_STRING);
    // A null name ends the attribute list, so this check proves that "id" is the sole attribute.
    EXPECT_EQ(passwordSchema->attributes[1].name, nullptr);

    ASSERT_NE(certificateSchema, nullptr);
    EXPECT_STREQ(certificateSchema->name, CERTIFICATE_SCHEMA);
    EXPECT_EQ(certificateSchema->flags, SECRET_SCHEMA_NONE);
    EXPECT_STREQ(certificateSchema->attributes[0].name, "id");
    EXPECT_EQ(certificateSchema->attributes[0].type, SECRET_SCHEMA_ATTRIBUTE_STRING);
    EXPECT_STREQ(certificateSchema->attributes[1].name, "type");
    EXPECT_EQ(certificateSchema->attributes[1].type, SECRET_SCHEMA_ATTRIBUTE_STRING);
    EXPECT_EQ(certificateSchema->attributes[2].name, nullptr);

    // Initialising again replaces the names and keeps the library working.
    stdout_capture output;
    // The results are kept in variables and checked after finish(), so that a failing expectation
    // does not print into the capture.
    bool again = credential_storage_init("other-app", "other-keyring");
    bool stored = credential_storage_store_password("after-reinit", "value");
    std::string printed = output.finish();
    EXPECT_TRUE(again);
    EXPECT_TRUE(stored);
    EXPECT_STREQ(applicationName, "other-app");
    EXPECT_STREQ(keyringIdentifier, "other-keyring");
    EXPECT_EQ(take_text(credential_storage_get_password("after-reinit")), "value");
    expect_silent(printed);
}

TEST_F(Keyring, PasswordsRoundTrip)
{
    struct password_case {
        const char* id;
        const char* password;
        const char* replacement;
    };
    // The ids cover plain ASCII, non-ASCII UTF-8 with a space, and an empty password. The last one
    // must come back as "" and not as a missing item.
    const password_case cases[] = {
        {"example-id", "s3cret", "n3w-s3cret"},
        {"ümlaut id ✓", "pässwörd with 'quotes' and \"more\"", "x"},
        {"empty-password", "", "no longer empty"},
    };
    const std::string default_path = outside->default_collection_path();
    ASSERT_FALSE(default_path.empty());

    for (const auto& c : cases) {
        // Adds the id to every failure message in this iteration, because the same assertions run
        // for each case.
        SCOPED_TRACE(c.id);
        stdout_capture output;
        bool stored = credential_storage_store_password(c.id, c.password);
        auto fetched = take_text(credential_storage_get_password(c.id));
        std::string printed = output.finish();
        EXPECT_TRUE(stored);
        EXPECT_EQ(fetched, c.password);

        // Searching by id without the schema also reveals an item filed under an unexpected
        // schema; the attribute comparison below then names it.
        auto items = outside->find({{"id", c.id}});
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].label, std::string("Corvane (") + c.id + ")");
        EXPECT_EQ(items[0].attributes, (attribute_map{{"id", c.id}, {"xdg:schema", PASSWORD_SCHEMA}}));
        EXPECT_EQ(items[0].content_type, "text/plain");
        EXPECT_EQ(items[0].secret, c.password);
        // rfind with position 0 can match only at the start, so this is a prefix test. The added
        // "/" keeps a collection whose path merely begins with the same characters from matching:
        // ".../login" is not accepted for ".../login2/1".
        EXPECT_EQ(items[0].path.rfind(default_path + "/", 0), 0u) << items[0].path;

        // Storing under the same id replaces the item instead of adding a second one.
        EXPECT_TRUE(credential_storage_store_password(c.id, c.replacement));
        EXPECT_EQ(take_text(credential_storage_get_password(c.id)), c.replacement);
        items = outside->find({{"id", c.id}});
        ASSERT_EQ(items.size(), 1u);
        EXPECT_EQ(items[0].secret, c.replacement);

        EXPECT_TRUE(credential_storage_remove_password(c.id));
        EXPECT_TRUE(outside->find({{"id", c.id}}).empty());
        EXPECT_EQ(take_text(credential_storage_get_password(c.id)), std::nullopt);
        expect_silent(printed);
    }
}

TEST_F(Keyring, CertificatesRoundTripUnderIdAndType)
{
    const char* pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
    // The two certificates share the id "42" and differ in type, so each lookup and removal below
    // has to use both attributes to reach the right one.
    EXPECT_TRUE(credential_storage_store_certificate("my-cert", "42", "client", pem));
    EXPECT_TRUE(credential_storage_store_certificate("ca", "42", "ca", "ca text"));

    auto items = outside->find({{"id", "42"}, {"type", "client"}});
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].label, "Corvane (my-cert)");
    // The alias "my-cert" appears in the label but not among the attributes, so it plays no part
    // in finding the item.
    EXPECT_EQ(items[0].attributes,
              (attribute_map{{"id", "42"}, {"type", "client"}, {"xdg:schema", CERTIFICATE_SCHEMA}}));
    EXPECT_EQ(items[0].content_type, "text/plain");
    EXPECT_EQ(items[0].secret, pem);

    EXPECT_EQ(take_text(credential_storage_get_certificate("42", "client")), pem);
    EXPECT_EQ(take_text(credential_storage_get_certificate("42", "ca")), "ca text");
    EXPECT_EQ(take_text(credential_storage_get_certificate("42", "server")), std::nullopt);
    // Same id, other schema: a password lookup must not find a certificate.
    EXPECT_EQ(take_text(credential_storage_get_password("42")), std::nullopt);

    EXPECT_TRUE(credential_storage_remove_certificate("42", "client"));
    EXPECT_EQ(take_text(credential_storage_get_certificate("42", "client")), std::nullopt);
    EXPECT_EQ(take_text(credential_storage_get_certificate("42", "ca")), "ca text");
    // A second removal finds nothing and returns 0, and the expect_silent call below confirms that
    // this is not logged as a failure.
    EXPECT_FALSE(credential_storage_remove_certificate("42", "client"));
    expect_silent("");
}

TEST_F(Keyring, GenericItemsWorkWithAnySchema)
{
    GHashTable* password_attributes = credential_storage_create_password_attributes("p");
    // The table holds just the caller's attributes. "xdg:schema" is not part of it and shows up
    // first on the stored item, added during the store.
    EXPECT_EQ(to_map(password_attributes), (attribute_map{{"id", "p"}}));
    g_hash_table_unref(password_attributes);
    GHashTable* certificate_attributes = credential_storage_create_certificate_attributes("c", "client");
    EXPECT_EQ(to_map(certificate_attributes), (attribute_map{{"id", "c"}, {"type", "client"}}));
    g_hash_table_unref(certificate_attributes);

    SecretSchema* schema =
        secret_schema_new("org.example.keyshelf.test", SECRET_SCHEMA_NONE, "account",
                          SECRET_SCHEMA_ATTRIBUTE_STRING, "host", SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
    GHashTable* attributes = make_table({{"account", "alice"}, {"host", "gw.example"}});

    EXPECT_TRUE(credential_storage_store_item_kyt(attributes, schema, "token", "t0ken"));
    // One of the two attributes is enough here, because a search matches items that contain the
    // given attributes and ignores the rest.
    auto items = outside->find({{"account", "alice"}});
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0].label, "Corvane (token)");
    EXPECT_EQ(items[0].attributes, (attribute_map{{"account", "alice"},
                                                  {"host", "gw.example"},
                                                  {"xdg:schema", "org.example.keyshelf.test"}}));
    EXPECT_EQ(take_text(credential_storage_get_item_kyt(attributes, schema)), "t0ken");
    EXPECT_TRUE(credential_storage_remove_item_kyt(attributes, schema));
    EXPECT_FALSE(credential_storage_remove_item_kyt(attributes, schema));

    // The single attempts report success through an untouched error.
    GError* error = nullptr;
    EXPECT_TRUE(credential_storage_store_item_kyt_internal(attributes, schema, "token", "second", &error));
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(take_text(credential_storage_get_item_kyt_internal(attributes, schema, &error)), "second");
    EXPECT_EQ(error, nullptr);
    EXPECT_TRUE(credential_storage_remove_item_kyt_internal(attributes, schema, &error));
    EXPECT_EQ(error, nullptr);
    // Not found looks like this: result 0 with the error still null. A failed service call gives 0
    // with the error set, so a caller needs the error to tell the two apart.
    EXPECT_FALSE(credential_storage_remove_item_kyt_internal(attributes, schema, &error));
    EXPECT_EQ(error, nullptr);
    EXPECT_EQ(take_text(credential_storage_get_item_kyt_internal(attributes, schema, nullptr)), std::nullopt);
    EXPECT_TRUE(outside->find({{"account", "alice"}}).empty());

    g_hash_table_unref(attributes);
    secret_schema_unref(schema);
    expect_silent("");
}

TEST_F(Keyring, MissingItemsAreNullWithoutWarning)
{
    // passwordSchema, used with this table below, is non-null because SetUp has run init.
    GHashTable* attributes = credential_storage_create_password_attributes("never-stored");
    stdout_capture output;
    auto password = take_text(credential_storage_get_password("never-stored"));
    auto certificate = take_text(credential_storage_get_certificate("never-stored", "client"));
    auto item = take_text(credential_storage_get_item_kyt(attributes, passwordSchema));
    bool removed_password = credential_storage_remove_password("never-stored");
    bool removed_certificate = credential_storage_remove_certificate("never-stored", "client");
    std::string printed = output.finish();
    g_hash_table_unref(attributes);

    EXPECT_EQ(password, std::nullopt);
    EXPECT_EQ(certificate, std::nullopt);
    EXPECT_EQ(item, std::nullopt);
    EXPECT_FALSE(removed_password);
    EXPECT_FALSE(removed_certificate);
    expect_silent(printed);
}

// The private keyring's prompter dismisses the first unlock prompt and answers every later one
// with the password (keyshelf/tests/test_prompter.c).
TEST_F(Keyring, InitUnlocksALockedDefaultCollectionOrFails)
{
    // Nothing between this lock and the first init may raise an unlock prompt, as that would use
    // up the one dismissal. outside->find() is such a call, since it searches with
    // SECRET_SEARCH_UNLOCK; the locked check below merely reads a property.
    ASSERT_TRUE(outside->lock_default_collection());
    ASSERT_TRUE(outside->default_collection_locked());
    syslog_records_take();

    stdout_capture dismissed_output;
    bool dismissed = credential_storage_init("keyshelf-test", "login");
    std::string dismissed_printed = dismissed_output.finish();
    EXPECT_FALSE(dismissed);
    const std::string warning = "failed during unlocking of default keyring: 'the keyring stays locked: its "
                                "unlock prompt was dismissed or could not be shown'";
    EXPECT_EQ(dismissed_printed, warning);
    auto records = syslog_records_take();
    // One record means that a failed unlock is reported once and not repeated as the item
    // operations do.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].text, "<warning> " + warning);
    EXPECT_TRUE(outside->default_collection_locked());

    stdout_capture output;
    bool initialised = credential_storage_init("keyshelf-test", "login");
    // A store right after init shows that the unlocked collection accepts items, beyond what the
    // return value says.
    bool stored = credential_storage_store_password("after-unlock", "v");
    std::string printed = output.finish();

    EXPECT_TRUE(initialised);
    EXPECT_FALSE(outside->default_collection_locked());
    EXPECT_TRUE(stored);
    // The syslog records of the dismissed attempt were taken above and do not count here. GLib
    // messages have been collected since the fixture was built, so this also proves that the
    // dismissed attempt logged none.
    expect_silent(printed);
}

TEST_F(Keyring, ConcurrentStoresAllLand)
{
    constexpr int THREADS = 6;
    constexpr int STORES_PER_THREAD = 5;
    std::vector<std::thread> threads;
    // One slot per thread, sized before the threads start, so no two threads write the same
    // element and no lock is needed. The values are read after the joins.
    std::vector<int> failures(THREADS, 0);
    for (int t = 0; t < THREADS; ++t) {
        // t is copied because the loop changes it while the threads run; failures is shared by
        // reference and outlives them through the joins below.
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < STORES_PER_THREAD; ++i) {
                std::string id = "thread" + std::to_string(t) + "-" + std::to_string(i);
                std::string value = "value of " + id;
                // Even threads store passwords and odd ones certificates, so both paths compete
                // for the same mutex. Thread 2 in its fourth round stores the password "thread2-3"
                // with the value "value of thread2-3".
                bool stored = (t % 2 == 0) ? credential_storage_store_password(id.c_str(), value.c_str())
                                           : credential_storage_store_certificate(id.c_str(), id.c_str(),
                                                                                  "client", value.c_str());
                if (!stored)
                    ++failures[t];
            }
        });
    }
    for (auto& thread : threads)
        thread.join();

    for (int t = 0; t < THREADS; ++t) {
        EXPECT_EQ(failures[t], 0) << "thread " << t;
        const char* schema = (t % 2 == 0) ? PASSWORD_SCHEMA : CERTIFICATE_SCHEMA;
        for (int i = 0; i < STORES_PER_THREAD; ++i) {
            std::string id = "thread" + std::to_string(t) + "-" + std::to_string(i);
            // The schema name is part of the search, so an item filed under the wrong schema
            // counts as missing.
            auto items = outside->find({{"id", id}, {"xdg:schema", schema}});
            ASSERT_EQ(items.size(), 1u) << id;
            EXPECT_EQ(items[0].secret, "value of " + id);
        }
    }
    // Six threads, half of them on passwords, give 3 * 5 = 15 items here and 15 certificates
    // below. The totals would expose surplus items under ids that the loop above does not look
    // for.
    EXPECT_EQ(outside->find({{"xdg:schema", PASSWORD_SCHEMA}}).size(),
              size_t{THREADS / 2 * STORES_PER_THREAD});
    EXPECT_EQ(outside->find({{"xdg:schema", CERTIFICATE_SCHEMA}}).size(),
              size_t{(THREADS - THREADS / 2) * STORES_PER_THREAD});
    expect_silent("");
}

// ---------------------------------------------------------------------------------------------
// With a session bus address that leads nowhere: every service call fails.

class NoSecretService : public ::testing::Test {
  protected:
    // Without the marker variable the caller's real session bus might be reached, and the stores
    // would then write to a real keyring.
    void SetUp() override
    {
        if (getenv("KEYSHELF_TEST_NO_BUS") == nullptr)
            GTEST_SKIP() << "needs DBUS_SESSION_BUS_ADDRESS pointing nowhere: run through ctest";
        syslog_records_take();
    }

    glib_log_capture glib_log;
};

// What libsecret reports when it cannot reach the service, learnt from a single attempt, which
// hands the error over without logging it.
std::string unreachable_error()
{
    GHashTable* attributes = make_table({{"id", "x"}});
    SecretSchema* schema = secret_schema_new("org.example.keyshelf.offline", SECRET_SCHEMA_NONE, "id",
                                             SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
    GError* error = nullptr;
    // The lookup is expected to return null, which g_free accepts; a text would be released here.
    g_free(credential_storage_get_item_kyt_internal(attributes, schema, &error));
    // The message must be copied before g_clear_error frees it.
    std::string message = error != nullptr ? error->message : "(no error)";
    g_clear_error(&error);
    secret_schema_unref(schema);
    g_hash_table_unref(attributes);
    return message;
}

// Each warning goes to standard output as it is and to syslog behind "<warning> ".
void expect_warnings(const std::string& printed, const std::vector<syslog_record>& records,
                     const std::vector<std::string>& warnings)
{
    // The warnings are joined without a separator because they are printed without a line end, so
    // two of them appear as one run of text.
    std::string joined;
    for (const auto& warning : warnings)
        joined += warning;
    EXPECT_EQ(printed, joined);
    // Protects the indexing below. ASSERT_EQ leaves this helper but not the calling test, which
    // carries on.
    ASSERT_EQ(records.size(), warnings.size());
    for (size_t i = 0; i < records.size(); ++i) {
        // The name is fixed, so tests using this helper have to initialise the library as
        // "keyshelf-offline" first.
        EXPECT_EQ(records[i].ident, "keyshelf-offline");
        EXPECT_EQ(records[i].option, LOG_PID);
        EXPECT_EQ(records[i].facility, LOG_LOCAL1);
        EXPECT_EQ(records[i].priority, LOG_WARNING);
        EXPECT_EQ(records[i].text, "<warning> " + warnings[i]);
    }
}

TEST_F(NoSecretService, InitWarnsOnceAndLeavesTheLibraryUsable)
{
    stdout_capture output;
    bool initialised = credential_storage_init("keyshelf-offline", "login");
    std::string printed = output.finish();

    EXPECT_FALSE(initialised);
    // Comes before the syslog records are taken below, which works because the single attempt adds
    // no record of its own.
    const std::string error = unreachable_error();
    EXPECT_NE(error, "(no error)");
    expect_warnings(printed, syslog_records_take(),
                    {"failed during unlocking of default keyring: '" + error + "'"});
    EXPECT_STREQ(applicationName, "keyshelf-offline");
    EXPECT_STREQ(keyringIdentifier, "login");
    ASSERT_NE(passwordSchema, nullptr);
    ASSERT_NE(certificateSchema, nullptr);
    // The mutex is initialised: a store takes and releases it (and fails), twice.
    bool stored_first = true;
    // Declared outside the block so that the checks run after the capture's destructor has
    // restored standard output.
    bool stored_second = true;
    {
        stdout_capture discard;
        stored_first = credential_storage_store_password("id", "pw");
        // GMutex is not recursive: had the first store returned without unlocking, this call would
        // hang.
        stored_second = credential_storage_store_password("id", "pw");
    }
    EXPECT_FALSE(stored_first);
    EXPECT_FALSE(stored_second);
    // Discards the warnings of the two failed stores, which OperationsWarnRetryOnceAndFail checks
    // in detail.
    syslog_records_take();
    EXPECT_TRUE(glib_log.take_warnings().empty());
}

TEST_F(NoSecretService, OperationsWarnRetryOnceAndFail)
{
    // Brings calls with different result types to one form, so that a single loop can test them.
    // The verb is the part of the expected warning that varies.
    struct failing_case {
        const char* name;
        std::function<bool()> failed; // true when the call returned false or null
        const char* verb;
    };
    const failing_case cases[] = {
        {"store_password", [] { return !credential_storage_store_password("example-id", "pw"); }, "store"},
        {"store_certificate",
         [] { return !credential_storage_store_certificate("my-cert", "42", "client", "pem"); }, "store"},
        {"get_password", [] { return !take_text(credential_storage_get_password("example-id")); },
         "retrieve"},
        {"get_certificate", [] { return !take_text(credential_storage_get_certificate("42", "client")); },
         "retrieve"},
        {"remove_password", [] { return !credential_storage_remove_password("example-id"); }, "remove"},
        {"remove_certificate", [] { return !credential_storage_remove_certificate("42", "client"); },
         "remove"},
    };

    {
        // Init fails here and prints its warning. It is needed all the same, for the schemas, the
        // mutex and the syslog name.
        stdout_capture discard;
        credential_storage_init("keyshelf-offline", "login");
    }
    // Learnt from a lookup but expected word for word from stores and removals too, since all of
    // them fail on reaching the service.
    const std::string service_error = unreachable_error();
    EXPECT_NE(service_error, "(no error)");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the records of setup or of the previous case, so exactly two remain to be
        // compared.
        syslog_records_take();
        stdout_capture output;
        bool failed = c.failed();
        std::string printed = output.finish();

        EXPECT_TRUE(failed);
        std::string verb = c.verb;
        // Two warnings stand for two attempts. For verb "store" they read "Failed to store secret
        // item: '...'. Trying again." and then "Failed to store secret item again: '...'", with no
        // announcement of a third.
        expect_warnings(printed, syslog_records_take(),
                        {"Failed to " + verb + " secret item: '" + service_error + "'. Trying again.",
                         "Failed to " + verb + " secret item again: '" + service_error + "'"});
    }

    // The single attempts hand the service's error to the caller and log nothing.
    GHashTable* attributes = credential_storage_create_password_attributes("example-id");
    GError* error = nullptr;
    stdout_capture output;
    EXPECT_FALSE(credential_storage_store_item_kyt_internal(attributes, passwordSchema, "n", "v", &error));
    std::string printed = output.finish();
    ASSERT_NE(error, nullptr);
    EXPECT_NE(std::string(error->message), "");
    // Frees the error and sets the pointer back to null. GLib requires a null error on entry to
    // the next call, and a stale pointer would let the next ASSERT_NE pass without a new failure.
    g_clear_error(&error);
    EXPECT_EQ(credential_storage_get_item_kyt_internal(attributes, passwordSchema, &error), nullptr);
    ASSERT_NE(error, nullptr);
    g_clear_error(&error);
    EXPECT_FALSE(credential_storage_remove_item_kyt_internal(attributes, passwordSchema, &error));
    ASSERT_NE(error, nullptr);
    g_clear_error(&error);
    g_hash_table_unref(attributes);
    EXPECT_EQ(printed, "");
    EXPECT_TRUE(syslog_records_take().empty());
    EXPECT_TRUE(glib_log.take_warnings().empty());
}

// ---------------------------------------------------------------------------------------------
// No service is reached in these: the checks come first.

struct precondition_case {
    const char* call;
    std::function<bool()> failed; // true when the call returned false, null or nothing
    const char* message;
};

// Test listings and failures name a case by its call, not by the bytes of the record.
void PrintTo(const precondition_case& c, std::ostream* out)
{
    *out << c.call;
}

class Preconditions : public ::testing::TestWithParam<precondition_case> {};

// Runs once per entry of PRECONDITION_CASES. It needs no successful init, because the argument
// checks return before any schema, lock or service is used.
TEST_P(Preconditions, NullArgumentWarnsAndFails)
{
    const auto& c = GetParam();
    syslog_records_take();
    glib_log_capture glib_log;
    stdout_capture output;
    bool failed = c.failed();
    std::string printed = output.finish();

    EXPECT_TRUE(failed);
    auto messages = glib_log.take_warnings();
    // Exactly one message: the function stops at its first failed check. The cases with several
    // nulls therefore also pin the order of the checks.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].domain, "keyshelf");
    // A bit test and not a comparison, because the level can carry extra flag bits.
    EXPECT_TRUE(messages[0].level & G_LOG_LEVEL_CRITICAL);
    EXPECT_EQ(messages[0].text, c.message);
    EXPECT_EQ(printed, "");
    EXPECT_TRUE(syslog_records_take().empty());
}

// Built on the first call and shared by all cases until the process ends, so callers must not
// release it. schema() below works the same way.
GHashTable* table()
{
    static GHashTable* attributes = make_table({{"id", "x"}});
    return attributes;
}

const SecretSchema* schema()
{
    static SecretSchema* s = secret_schema_new("org.example.keyshelf.precondition", SECRET_SCHEMA_NONE, "id",
                                               SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
    return s;
}

// These macros wrap the call in a lambda, so it runs inside the test with the captures active, and
// not while the table of cases is being built at program start. Each one turns its kind of result
// into "true means failed as expected".
#define FAILS_FALSE(expr) [] { return !(expr); }
// Going through take_text frees a text that is returned against expectation.
#define FAILS_NULL(expr) [] { return take_text(expr) == std::nullopt; }
#define FAILS_NO_TABLE(expr) [] { return (expr) == nullptr; }
// For functions without a result. Getting past the call is all it can show, so these cases rest on
// the message check.
#define RETURNS(expr)                                                                                        \
    [] {                                                                                                     \
        expr;                                                                                                \
        return true;                                                                                         \
    }
// Rebuilds the text of GLib's g_return_if_fail family. ASSERTION(credential_storage_log, "message
// != NULL") gives "credential_storage_log: assertion 'message != NULL' failed". The condition must
// match the library's source character for character, so rewording a check there means editing it
// here.
#define ASSERTION(fn, cond) #fn ": assertion '" cond "' failed"

// A new public function with pointer arguments needs an entry per argument. The first field also
// becomes the test name, so it must remain unique after the character replacement below.
const precondition_case PRECONDITION_CASES[] = {
    {"init appname", FAILS_FALSE(credential_storage_init(nullptr, "k")),
     ASSERTION(credential_storage_init, "appname != NULL")},
    {"init keyringName", FAILS_FALSE(credential_storage_init("a", nullptr)),
     ASSERTION(credential_storage_init, "keyringName != NULL")},
    {"init both", FAILS_FALSE(credential_storage_init(nullptr, nullptr)),
     ASSERTION(credential_storage_init, "appname != NULL")},
    {"store_password id", FAILS_FALSE(credential_storage_store_password(nullptr, "p")),
     ASSERTION(credential_storage_store_password, "id != NULL")},
    {"store_password password", FAILS_FALSE(credential_storage_store_password("i", nullptr)),
     ASSERTION(credential_storage_store_password, "password != NULL")},
    {"store_password both", FAILS_FALSE(credential_storage_store_password(nullptr, nullptr)),
     ASSERTION(credential_storage_store_password, "id != NULL")},
    {"get_password", FAILS_NULL(credential_storage_get_password(nullptr)),
     ASSERTION(credential_storage_get_password, "id != NULL")},
    {"remove_password", FAILS_FALSE(credential_storage_remove_password(nullptr)),
     ASSERTION(credential_storage_remove_password, "id != NULL")},
    {"store_certificate alias", FAILS_FALSE(credential_storage_store_certificate(nullptr, "i", "t", "c")),
     ASSERTION(credential_storage_store_certificate, "alias != NULL")},
    {"store_certificate id", FAILS_FALSE(credential_storage_store_certificate("a", nullptr, "t", "c")),
     ASSERTION(credential_storage_store_certificate, "id != NULL")},
    {"store_certificate type", FAILS_FALSE(credential_storage_store_certificate("a", "i", nullptr, "c")),
     ASSERTION(credential_storage_store_certificate, "type != NULL")},
    {"store_certificate certificate",
     FAILS_FALSE(credential_storage_store_certificate("a", "i", "t", nullptr)),
     ASSERTION(credential_storage_store_certificate, "certificate != NULL")},
    {"store_certificate last three",
     FAILS_FALSE(credential_storage_store_certificate("a", nullptr, nullptr, nullptr)),
     ASSERTION(credential_storage_store_certificate, "id != NULL")},
    {"get_certificate id", FAILS_NULL(credential_storage_get_certificate(nullptr, "t")),
     ASSERTION(credential_storage_get_certificate, "id != NULL")},
    {"get_certificate type", FAILS_NULL(credential_storage_get_certificate("i", nullptr)),
     ASSERTION(credential_storage_get_certificate, "type != NULL")},
    {"remove_certificate id", FAILS_FALSE(credential_storage_remove_certificate(nullptr, "t")),
     ASSERTION(credential_storage_remove_certificate, "id != NULL")},
    {"remove_certificate type", FAILS_FALSE(credential_storage_remove_certificate("i", nullptr)),
     ASSERTION(credential_storage_remove_certificate, "type != NULL")},
    {"create_password_attributes", FAILS_NO_TABLE(credential_storage_create_password_attributes(nullptr)),
     ASSERTION(credential_storage_create_password_attributes, "id != NULL")},
    {"create_certificate_attributes id",
     FAILS_NO_TABLE(credential_storage_create_certificate_attributes(nullptr, "t")),
     ASSERTION(credential_storage_create_certificate_attributes, "id != NULL")},
    {"create_certificate_attributes type",
     FAILS_NO_TABLE(credential_storage_create_certificate_attributes("i", nullptr)),
     ASSERTION(credential_storage_create_certificate_attributes, "type != NULL")},
    {"store_item attributes", FAILS_FALSE(credential_storage_store_item_kyt(nullptr, schema(), "n", "v")),
     ASSERTION(credential_storage_store_item_kyt, "attributes != NULL")},
    {"store_item schema", FAILS_FALSE(credential_storage_store_item_kyt(table(), nullptr, "n", "v")),
     ASSERTION(credential_storage_store_item_kyt, "schema != NULL")},
    {"store_item itemName", FAILS_FALSE(credential_storage_store_item_kyt(table(), schema(), nullptr, "v")),
     ASSERTION(credential_storage_store_item_kyt, "itemName != NULL")},
    {"store_item itemValue", FAILS_FALSE(credential_storage_store_item_kyt(table(), schema(), "n", nullptr)),
     ASSERTION(credential_storage_store_item_kyt, "itemValue != NULL")},
    {"store_item all", FAILS_FALSE(credential_storage_store_item_kyt(nullptr, nullptr, nullptr, nullptr)),
     ASSERTION(credential_storage_store_item_kyt, "attributes != NULL")},
    {"get_item attributes", FAILS_NULL(credential_storage_get_item_kyt(nullptr, schema())),
     ASSERTION(credential_storage_get_item_kyt, "attributes != NULL")},
    {"get_item schema", FAILS_NULL(credential_storage_get_item_kyt(table(), nullptr)),
     ASSERTION(credential_storage_get_item_kyt, "schema != NULL")},
    {"remove_item attributes", FAILS_FALSE(credential_storage_remove_item_kyt(nullptr, schema())),
     ASSERTION(credential_storage_remove_item_kyt, "attributes != NULL")},
    {"remove_item schema", FAILS_FALSE(credential_storage_remove_item_kyt(table(), nullptr)),
     ASSERTION(credential_storage_remove_item_kyt, "schema != NULL")},
    {"store_internal attributes",
     FAILS_FALSE(credential_storage_store_item_kyt_internal(nullptr, schema(), "n", "v", nullptr)),
     ASSERTION(credential_storage_store_item_kyt_internal, "attributes != NULL")},
    {"store_internal schema",
     FAILS_FALSE(credential_storage_store_item_kyt_internal(table(), nullptr, "n", "v", nullptr)),
     ASSERTION(credential_storage_store_item_kyt_internal, "schema != NULL")},
    {"store_internal itemName",
     FAILS_FALSE(credential_storage_store_item_kyt_internal(table(), schema(), nullptr, "v", nullptr)),
     ASSERTION(credential_storage_store_item_kyt_internal, "itemName != NULL")},
    {"store_internal itemValue",
     FAILS_FALSE(credential_storage_store_item_kyt_internal(table(), schema(), "n", nullptr, nullptr)),
     ASSERTION(credential_storage_store_item_kyt_internal, "itemValue != NULL")},
    {"get_internal attributes",
     FAILS_NULL(credential_storage_get_item_kyt_internal(nullptr, schema(), nullptr)),
     ASSERTION(credential_storage_get_item_kyt_internal, "attributes != NULL")},
    {"get_internal schema", FAILS_NULL(credential_storage_get_item_kyt_internal(table(), nullptr, nullptr)),
     ASSERTION(credential_storage_get_item_kyt_internal, "schema != NULL")},
    {"remove_internal attributes",
     FAILS_FALSE(credential_storage_remove_item_kyt_internal(nullptr, schema(), nullptr)),
     ASSERTION(credential_storage_remove_item_kyt_internal, "attributes != NULL")},
    {"remove_internal schema",
     FAILS_FALSE(credential_storage_remove_item_kyt_internal(table(), nullptr, nullptr)),
     ASSERTION(credential_storage_remove_item_kyt_internal, "schema != NULL")},
    {"log message", RETURNS(credential_storage_log(nullptr, "<info>", LOG_INFO)),
     ASSERTION(credential_storage_log, "message != NULL")},
    {"log logPrefix", RETURNS(credential_storage_log("m", nullptr, LOG_INFO)),
     ASSERTION(credential_storage_log, "logPrefix != NULL")},
    {"log both", RETURNS(credential_storage_log(nullptr, nullptr, LOG_INFO)),
     ASSERTION(credential_storage_log, "message != NULL")},
    {"log_warning", RETURNS(credential_storage_log_warning(nullptr)),
     ASSERTION(credential_storage_log_warning, "message != NULL")},
};

INSTANTIATE_TEST_SUITE_P(AllFunctions, Preconditions, ::testing::ValuesIn(PRECONDITION_CASES),
                         [](const ::testing::TestParamInfo<precondition_case>& info) {
                             std::string name = info.param.call;
                             // GoogleTest accepts letters, digits and underscores in these names,
                             // so "init appname" becomes "init_appname". The cast in the loop is
                             // needed because isalnum is undefined for negative char values.
                             for (char& ch : name)
                                 if (!isalnum(static_cast<unsigned char>(ch)))
                                     ch = '_';
                             return name;
                         });

// ---------------------------------------------------------------------------------------------

TEST(Logging, LinesGoToSyslogAndWarningsAlsoToStandardOutput)
{
    {
        // Init can fail and print a warning when no service is reachable. That does not matter
        // here, since the syslog name is set either way; the output is swallowed and the records
        // are dropped below.
        stdout_capture discard;
        credential_storage_init("keyshelf-log", "login");
    }
    syslog_records_take();

    stdout_capture output;
    credential_storage_log("plain line", "<info>", LOG_INFO);
    credential_storage_log_warning("first warning");
    // The percent signs must come out unchanged on both channels, which proves that the message is
    // not used as a format string. Otherwise printf would look for arguments that do not exist.
    credential_storage_log_warning("second warning with %s and %d");
    std::string printed = output.finish();

    // Warnings print without a line end of their own.
    EXPECT_EQ(printed, "first warningsecond warning with %s and %d");
    auto records = syslog_records_take();
    // Must hold before the loop, which indexes expected by the number of records.
    ASSERT_EQ(records.size(), 3u);
    const std::pair<int, const char*> expected[] = {
        {LOG_INFO, "<info> plain line"},
        {LOG_WARNING, "<warning> first warning"},
        {LOG_WARNING, "<warning> second warning with %s and %d"},
    };
    for (size_t i = 0; i < records.size(); ++i) {
        EXPECT_EQ(records[i].ident, "keyshelf-log");
        EXPECT_EQ(records[i].option, LOG_PID);
        EXPECT_EQ(records[i].facility, LOG_LOCAL1);
        EXPECT_EQ(records[i].priority, expected[i].first);
        EXPECT_EQ(records[i].text, expected[i].second);
    }

    // The system log keeps the identity pointer it was given; a new init hands it the new name
    // at once, before the old text is freed.
    {
        stdout_capture discard;
        credential_storage_init("keyshelf-renamed", "login");
    }
    // Checked without logging a line in between, so the new name has to be in place as soon as
    // init returns.
    EXPECT_EQ(syslog_ident(), "keyshelf-renamed");
}

} // namespace
