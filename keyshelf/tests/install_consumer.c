/* Built against an installed libkeyshelf as plain C: the header, the pkg-config flags and the
 * exported symbols must be enough. */
#include <keyshelf.h>

#include <stdio.h>
#include <string.h>

int main(void)
{
    GHashTable* attributes = credential_storage_create_certificate_attributes("42", "client");
    const char* id = g_hash_table_lookup(attributes, "id");
    const char* type = g_hash_table_lookup(attributes, "type");
    int ok = id != NULL && strcmp(id, "42") == 0 && type != NULL && strcmp(type, "client") == 0 &&
             g_hash_table_size(attributes) == 2 && passwordSchema == NULL;
    g_hash_table_unref(attributes);
    puts(ok ? "consumer: ok" : "consumer: unexpected attribute table");
    return ok ? 0 : 1;
}
