/* libkeyshelf: passwords, certificates and other single text values in the user's default
 * keyring of the desktop secret service.
 *
 * Call credential_storage_init once before anything else, and never concurrently with other
 * calls. After that, stores, lookups and removals may come from any thread: one mutex
 * serialises them, including their retry. The secret-service connection is not kept between
 * calls.
 *
 * Texts are NUL-terminated UTF-8. Booleans are int (0 false, non-zero true). Returned texts
 * belong to the caller and are freed with g_free; returned attribute tables are released with
 * g_hash_table_unref. A null text or table argument logs a GLib precondition warning and the
 * call returns 0, NULL or nothing. */
#ifndef KEYSHELF_H
#define KEYSHELF_H

#include <glib.h>
#include <libsecret/secret.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Syslog identity of the library's log lines; owned by the library, set by init. */
extern char* applicationName;
/* Kept as given to init; no operation reads it. Owned by the library. */
extern char* keyringIdentifier;
/* "com.halvorn.corvanekyt.password.schema": string attribute "id". */
extern SecretSchema* passwordSchema;
/* "org.halvorn.corvanekyt.certificate.schema": string attributes "id" and "type". */
extern SecretSchema* certificateSchema;
/* Serialises every store, lookup and removal; re-created by each init. */
extern GMutex mutex;

/* Sets the names, creates the schemas and unlocks the default collection when it is locked.
 * Returns 0 (after one warning) when the secret service or the unlock failed; the library is
 * usable for later calls either way. */
int credential_storage_init(const char* appname, const char* keyringName);

/* The item is labelled "Corvane (<id>)" and found again by id. */
int credential_storage_store_password(const char* id, const char* password);
char* credential_storage_get_password(const char* id);
/* Non-zero when an item was removed. */
int credential_storage_remove_password(const char* id);

/* The item is labelled "Corvane (<alias>)" and found again by id and type. */
int credential_storage_store_certificate(const char* alias, const char* id, const char* type,
                                         const char* certificate);
char* credential_storage_get_certificate(const char* id, const char* type);
int credential_storage_remove_certificate(const char* id, const char* type);

/* Lookup tables for the two schemas: owned string keys and values. */
GHashTable* credential_storage_create_password_attributes(const char* id);
GHashTable* credential_storage_create_certificate_attributes(const char* id, const char* type);

/* Generic items: a failed service call is logged and tried once more. A lookup that finds
 * nothing returns NULL, and a removal that finds nothing returns 0, both without a warning. */
int credential_storage_store_item_kyt(GHashTable* attributes, const SecretSchema* schema,
                                      const char* itemName, const char* itemValue);
char* credential_storage_get_item_kyt(GHashTable* attributes, const SecretSchema* schema);
int credential_storage_remove_item_kyt(GHashTable* attributes, const SecretSchema* schema);

/* One attempt each, without the lock, logging or retry; a failure of the secret service is
 * reported through `error` (may be NULL). */
int credential_storage_store_item_kyt_internal(GHashTable* attributes, const SecretSchema* schema,
                                               const char* itemName, const char* itemValue, GError** error);
char* credential_storage_get_item_kyt_internal(GHashTable* attributes, const SecretSchema* schema,
                                               GError** error);
int credential_storage_remove_item_kyt_internal(GHashTable* attributes, const SecretSchema* schema,
                                                GError** error);

/* Writes "<logPrefix> <message>" to syslog (identity applicationName, LOG_PID, LOG_LOCAL1)
 * with the given priority. */
void credential_storage_log(const char* message, const char* logPrefix, int priority);
/* Logs with the prefix "<warning>" at LOG_WARNING and prints the message, without a line
 * end, to standard output. */
void credential_storage_log_warning(const char* message);

#ifdef __cplusplus
}
#endif

#endif
