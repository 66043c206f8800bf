/* Credential storage over libsecret. Every operation fetches the shared secret-service proxy
 * and drops it again after a successful call, so a restarted secret service is picked up by
 * the next call instead of failing on a stale connection. */
#define G_LOG_DOMAIN "keyshelf"

#include "keyshelf.h"

#include <syslog.h>

#define KEYSHELF_API __attribute__((visibility("default")))

/* Heap strings replaced through replace_text. Assigning applicationName directly would bypass the
   step that keeps the syslog identity valid. */
KEYSHELF_API char* applicationName = NULL;
KEYSHELF_API char* keyringIdentifier = NULL;
/* Both schemas are NULL until credential_storage_init has run; before that, the item functions
   fail their schema check and return FALSE or NULL. */
KEYSHELF_API SecretSchema* passwordSchema = NULL;
KEYSHELF_API SecretSchema* certificateSchema = NULL;
/* Serialises store, lookup and removal, and is held across both attempts of one operation. The
   functions ending in _internal do not take it, and since a GMutex is not recursive, code that
   holds it must call those and not the locking wrappers. */
KEYSHELF_API GMutex mutex;

/* Lets a repeated init clear the old mutex before setting it up again. */
static gboolean mutex_initialised = FALSE;
/* Whether the system log currently holds applicationName as its identity: openlog keeps the
 * pointer, not a copy. */
static gint log_opened = 0;

/* Logs a failed attempt, with the verb completing the sentence: "store" and a first failure give
   "Failed to store secret item: '...'. Trying again." The error must not be NULL, because its
   message is read unconditionally. */
static void warn_with_error(const char* verb, gboolean again, const GError* error)
{
    gchar* text =
        again ? g_strdup_printf("Failed to %s secret item again: '%s'", verb, error->message)
              : g_strdup_printf("Failed to %s secret item: '%s'. Trying again.", verb, error->message);
    credential_storage_log_warning(text);
    g_free(text);
}

/* Swaps in a private copy of the value. The copy is made before the old string is freed, so
   passing the slot's current string as the new value also works. */
static void replace_text(char** slot, const char* value)
{
    char* old = *slot;
    *slot = g_strdup(value);
    /* Needed only once something has been logged; until then the system log holds no pointer to
       this string. */
    if (slot == &applicationName && g_atomic_int_get(&log_opened)) {
        /* The system log still points at the old name; hand it the new one before the old
         * one is freed, or any later syslog call in the process reads freed memory. */
        openlog(applicationName, LOG_PID, LOG_LOCAL1);
    }
    g_free(old);
}

/* Sets the names, schemas and mutex and tries to unlock the default keyring. FALSE means the
   secret service or the unlocking failed, yet names, schemas and mutex are in place even then, so
   later calls can still try. It may be called again, but no other thread may be inside a store,
   lookup or removal meanwhile, since the schemas and the mutex are replaced without locking. */
KEYSHELF_API int credential_storage_init(const char* appname, const char* keyringName)
{
    g_return_val_if_fail(appname != NULL, FALSE);
    g_return_val_if_fail(keyringName != NULL, FALSE);

    replace_text(&applicationName, appname);
    replace_text(&keyringIdentifier, keyringName);

    if (passwordSchema != NULL)
        secret_schema_unref(passwordSchema);
    /* With SECRET_SCHEMA_NONE the schema name takes part in matching, so a password and a
       certificate with the same id stay separate items. Changing a name would make items stored
       under the old one unfindable. */
    passwordSchema = secret_schema_new("com.halvorn.corvanekyt.password.schema", SECRET_SCHEMA_NONE, "id",
                                       SECRET_SCHEMA_ATTRIBUTE_STRING, NULL);
    if (certificateSchema != NULL)
        secret_schema_unref(certificateSchema);
    certificateSchema =
        secret_schema_new("org.halvorn.corvanekyt.certificate.schema", SECRET_SCHEMA_NONE, "id",
                          SECRET_SCHEMA_ATTRIBUTE_STRING, "type", SECRET_SCHEMA_ATTRIBUTE_STRING, NULL);

    GError* error = NULL;
    SecretCollection* collection = NULL;
    /* If the service cannot be reached, the error is set and collection stays NULL, which skips
       the unlocking and leads straight to the failure report below. */
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, NULL, &error);
    if (service != NULL)
        collection =
            secret_collection_for_alias_sync(service, "default", SECRET_COLLECTION_NONE, NULL, &error);
    /* No default collection is not an error: the first store creates it. */
    if (collection != NULL && secret_collection_get_locked(collection)) {
        /* The list only borrows the collection, whose reference is dropped near the end of the
           function. That is why this list is freed without its elements, while the unlocked list,
           which owns its references, is freed together with them. */
        GList* objects = g_list_append(NULL, collection);
        GList* unlocked = NULL;
        secret_service_unlock_sync(service, objects, NULL, &unlocked, &error);
        g_list_free(objects);
        /* A dismissed or impossible prompt is no error to libsecret, but the keyring is still
         * locked and every store would fail: report it like any other unlock failure. */
        if (error == NULL && unlocked == NULL)
            g_set_error_literal(
                &error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED,
                "the keyring stays locked: its unlock prompt was dismissed or could not be shown");
        g_list_free_full(unlocked, g_object_unref);
    }

    /* One report covers all the steps above, so the text speaks of unlocking even when connecting
       or finding the collection failed. */
    int result = TRUE;
    if (error != NULL) {
        gchar* text = g_strdup_printf("failed during unlocking of default keyring: '%s'", error->message);
        credential_storage_log_warning(text);
        g_free(text);
        g_error_free(error);
        result = FALSE;
    }

    if (collection != NULL)
        g_object_unref(collection);
    if (service != NULL)
        g_object_unref(service);

    if (mutex_initialised)
        g_mutex_clear(&mutex);
    g_mutex_init(&mutex);
    mutex_initialised = TRUE;
    return result;
}

/* The id serves both as the lookup attribute and as the name shown in the item's label. */
KEYSHELF_API int credential_storage_store_password(const char* id, const char* password)
{
    g_return_val_if_fail(id != NULL, FALSE);
    g_return_val_if_fail(password != NULL, FALSE);

    GHashTable* attributes = credential_storage_create_password_attributes(id);
    int result = credential_storage_store_item_kyt(attributes, passwordSchema, id, password);
    g_hash_table_unref(attributes);
    return result;
}

/* Returns a new string that the caller releases with g_free. NULL stands both for no such password
   and for a failed lookup; only the failure is logged. */
KEYSHELF_API char* credential_storage_get_password(const char* id)
{
    g_return_val_if_fail(id != NULL, NULL);

    GHashTable* attributes = credential_storage_create_password_attributes(id);
    char* result = credential_storage_get_item_kyt(attributes, passwordSchema);
    g_hash_table_unref(attributes);
    return result;
}

/* FALSE is returned both when no such password exists and when removal failed; only the failure is
   logged. */
KEYSHELF_API int credential_storage_remove_password(const char* id)
{
    g_return_val_if_fail(id != NULL, FALSE);

    GHashTable* attributes = credential_storage_create_password_attributes(id);
    int result = credential_storage_remove_item_kyt(attributes, passwordSchema);
    g_hash_table_unref(attributes);
    return result;
}

/* The alias only goes into the visible label, while id and type identify the item. Storing again
   with the same id and type therefore updates the existing item, even under another alias. */
KEYSHELF_API int credential_storage_store_certificate(const char* alias, const char* id, const char* type,
                                                      const char* certificate)
{
    g_return_val_if_fail(alias != NULL, FALSE);
    g_return_val_if_fail(id != NULL, FALSE);
    g_return_val_if_fail(type != NULL, FALSE);
    g_return_val_if_fail(certificate != NULL, FALSE);

    GHashTable* attributes = credential_storage_create_certificate_attributes(id, type);
    int result = credential_storage_store_item_kyt(attributes, certificateSchema, alias, certificate);
    g_hash_table_unref(attributes);
    return result;
}

/* Both id and type must equal those used when storing, because the two together form the search
   key. The result follows the same rules as for a password. */
KEYSHELF_API char* credential_storage_get_certificate(const char* id, const char* type)
{
    g_return_val_if_fail(id != NULL, NULL);
    g_return_val_if_fail(type != NULL, NULL);

    GHashTable* attributes = credential_storage_create_certificate_attributes(id, type);
    char* result = credential_storage_get_item_kyt(attributes, certificateSchema);
    g_hash_table_unref(attributes);
    return result;
}

/* Removes only the entry of the given type; certificates stored with the same id under other types
   remain. */
KEYSHELF_API int credential_storage_remove_certificate(const char* id, const char* type)
{
    g_return_val_if_fail(id != NULL, FALSE);
    g_return_val_if_fail(type != NULL, FALSE);

    GHashTable* attributes = credential_storage_create_certificate_attributes(id, type);
    int result = credential_storage_remove_item_kyt(attributes, certificateSchema);
    g_hash_table_unref(attributes);
    return result;
}

/* The table owns copies of its keys and values, so the caller's id may be freed at once and a
   single unref releases everything. The key must match the attribute name declared in
   passwordSchema. */
KEYSHELF_API GHashTable* credential_storage_create_password_attributes(const char* id)
{
    g_return_val_if_fail(id != NULL, NULL);

    GHashTable* attributes = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    g_hash_table_insert(attributes, g_strdup("id"), g_strdup(id));
    return attributes;
}

/* Keys must match the two attributes declared in certificateSchema, otherwise libsecret rejects
   the table. */
KEYSHELF_API GHashTable* credential_storage_create_certificate_attributes(const char* id, const char* type)
{
    g_return_val_if_fail(id != NULL, NULL);
    g_return_val_if_fail(type != NULL, NULL);

    GHashTable* attributes = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    g_hash_table_insert(attributes, g_strdup("id"), g_strdup(id));
    g_hash_table_insert(attributes, g_strdup("type"), g_strdup(type));
    return attributes;
}

/* Tries at most twice under the mutex and returns TRUE once an attempt has stored the item. The
   attributes still belong to the caller. */
KEYSHELF_API int credential_storage_store_item_kyt(GHashTable* attributes, const SecretSchema* schema,
                                                   const char* itemName, const char* itemValue)
{
    g_return_val_if_fail(attributes != NULL, FALSE);
    g_return_val_if_fail(schema != NULL, FALSE);
    g_return_val_if_fail(itemName != NULL, FALSE);
    g_return_val_if_fail(itemValue != NULL, FALSE);

    g_mutex_lock(&mutex);
    GError* error = NULL;
    int result = credential_storage_store_item_kyt_internal(attributes, schema, itemName, itemValue, &error);
    if (error != NULL) {
        warn_with_error("store", FALSE, error);
        /* Besides freeing the first error, this resets the pointer to NULL, which GLib requires
           before it is passed to another call that may fail. */
        g_clear_error(&error);
        result = credential_storage_store_item_kyt_internal(attributes, schema, itemName, itemValue, &error);
        if (error != NULL) {
            warn_with_error("store", TRUE, error);
            g_clear_error(&error);
            result = FALSE;
        }
    }
    g_mutex_unlock(&mutex);
    return result;
}

/* Retries once, but only after an error. An item that is simply absent comes back as NULL without
   error, so it costs neither a second lookup nor a warning. */
KEYSHELF_API char* credential_storage_get_item_kyt(GHashTable* attributes, const SecretSchema* schema)
{
    g_return_val_if_fail(attributes != NULL, NULL);
    g_return_val_if_fail(schema != NULL, NULL);

    g_mutex_lock(&mutex);
    GError* error = NULL;
    char* result = credential_storage_get_item_kyt_internal(attributes, schema, &error);
    if (error != NULL) {
        warn_with_error("retrieve", FALSE, error);
        g_clear_error(&error);
        g_free(result);
        result = credential_storage_get_item_kyt_internal(attributes, schema, &error);
        if (error != NULL) {
            warn_with_error("retrieve", TRUE, error);
            g_clear_error(&error);
            g_free(result);
            result = NULL;
        }
    }
    g_mutex_unlock(&mutex);
    return result;
}

/* The retry depends on the error and not on the result: FALSE without an error means nothing
   matched and is returned as it is. */
KEYSHELF_API int credential_storage_remove_item_kyt(GHashTable* attributes, const SecretSchema* schema)
{
    g_return_val_if_fail(attributes != NULL, FALSE);
    g_return_val_if_fail(schema != NULL, FALSE);

    g_mutex_lock(&mutex);
    GError* error = NULL;
    int result = credential_storage_remove_item_kyt_internal(attributes, schema, &error);
    if (error != NULL) {
        warn_with_error("remove", FALSE, error);
        g_clear_error(&error);
        result = credential_storage_remove_item_kyt_internal(attributes, schema, &error);
        if (error != NULL) {
            warn_with_error("remove", TRUE, error);
            g_clear_error(&error);
            result = FALSE;
        }
    }
    g_mutex_unlock(&mutex);
    return result;
}

/* A single attempt without locking or logging; failures are left in error for the wrapper to
   judge. */
KEYSHELF_API int credential_storage_store_item_kyt_internal(GHashTable* attributes,
                                                            const SecretSchema* schema, const char* itemName,
                                                            const char* itemValue, GError** error)
{
    g_return_val_if_fail(attributes != NULL, FALSE);
    g_return_val_if_fail(schema != NULL, FALSE);
    g_return_val_if_fail(itemName != NULL, FALSE);
    g_return_val_if_fail(itemValue != NULL, FALSE);

    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, NULL, error);
    if (service == NULL)
        return FALSE;
    /* A length of -1 makes libsecret measure the string up to its terminating NUL. The text/plain
       type matters to the lookup, which reads the value back as text. */
    SecretValue* value = secret_value_new(itemValue, -1, "text/plain");
    gchar* label = g_strdup_printf("Corvane (%s)", itemName);
    /* The NULL after attributes selects the default collection. */
    gboolean stored = secret_service_store_sync(service, schema, attributes, NULL, label, value, NULL, error);
    if (stored)
        secret_service_disconnect();
    g_free(label);
    secret_value_unref(value);
    g_object_unref(service);
    return stored;
}

/* A single attempt without locking; NULL with no error set means that no item matched. */
KEYSHELF_API char* credential_storage_get_item_kyt_internal(GHashTable* attributes,
                                                            const SecretSchema* schema, GError** error)
{
    g_return_val_if_fail(attributes != NULL, NULL);
    g_return_val_if_fail(schema != NULL, NULL);

    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, NULL, error);
    if (service == NULL)
        return NULL;
    /* A lookup that finds nothing is a success without a value, so success is judged by the
     * error, which the caller may not have asked for. */
    GError* lookup_error = NULL;
    SecretValue* value = secret_service_lookup_sync(service, schema, attributes, NULL, &lookup_error);
    char* result = NULL;
    if (value != NULL) {
        /* Copied because the text belongs to the value, which is released on the next line. A
           value that is not text gives NULL here, and g_strdup passes that NULL on. */
        result = g_strdup(secret_value_get_text(value));
        secret_value_unref(value);
    }
    if (lookup_error == NULL)
        secret_service_disconnect();
    else
        g_propagate_error(error, lookup_error);
    /* This drops only the local reference; it is separate from the shared one that
       secret_service_disconnect lets go of. */
    g_object_unref(service);
    return result;
}

/* A single attempt without locking, which returns TRUE only if something was actually removed. */
KEYSHELF_API int credential_storage_remove_item_kyt_internal(GHashTable* attributes,
                                                             const SecretSchema* schema, GError** error)
{
    g_return_val_if_fail(attributes != NULL, FALSE);
    g_return_val_if_fail(schema != NULL, FALSE);

    SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, NULL, error);
    if (service == NULL)
        return FALSE;
    /* Nothing to remove is a success that returns false; only an error counts as failure. */
    GError* clear_error = NULL;
    gboolean removed = secret_service_clear_sync(service, schema, attributes, NULL, &clear_error);
    if (clear_error == NULL)
        secret_service_disconnect();
    else
        g_propagate_error(error, clear_error);
    g_object_unref(service);
    return removed;
}

/* Writes prefix and message as one line, such as "<warning> Failed to ...", to the system log
   under applicationName. */
KEYSHELF_API void credential_storage_log(const char* message, const char* logPrefix, int priority)
{
    g_return_if_fail(message != NULL);
    g_return_if_fail(logPrefix != NULL);

    gchar* text = g_strdup_printf("%s %s", logPrefix, message);
    openlog(applicationName, LOG_PID, LOG_LOCAL1);
    /* Set after openlog, so that from now on replace_text redirects the system log before freeing
       a name. */
    g_atomic_int_set(&log_opened, 1);
    /* The text is passed as an argument and not as the format, since error messages and ids may
       contain percent signs. */
    syslog(priority, "%s", text);
    g_free(text);
}

/* Sends the message to the system log and also, without prefix or added newline, to standard
   output through g_print. */
KEYSHELF_API void credential_storage_log_warning(const char* message)
{
    g_return_if_fail(message != NULL);

    credential_storage_log(message, "<warning>", LOG_WARNING);
    g_print("%s", message);
}
