/*
 * Loads deploy examples from the source tree and edits the parsed cJSON tree in place for local
 * use. The usual path is load_example, then fill_example, then has_placeholder to find marked
 * strings that the filling did not reach.
 */
#include "support/example_deploy.h"

#include "support/temp_dir.h"
#include "support/test_pki.h"

#include <openssl/rand.h>

namespace {

const char PLACEHOLDER[] = "REPLACE-WITH-";

bool is_placeholder(const cJSON* item)
{
    // The type test comes first because valuestring is unset for non-strings and a missing item is
    // null. Searching back from position 0 matches at the start of the text alone.
    return cJSON_IsString(item) && std::string(item->valuestring).rfind(PLACEHOLDER, 0) == 0;
}

std::string random_hex_key()
{
    unsigned char key[32];
    RAND_bytes(key, sizeof key);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : key) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// Returns 1 or 0 so that callers can add up the replacements; a missing key or a real value is
// left alone.
int replace_placeholder(cJSON* object, const char* key, const std::string& value)
{
    cJSON* item = cJSON_GetObjectItemCaseSensitive(object, key);
    if (!is_placeholder(item))
        return 0;
    // This frees the old item, so the item pointer must not be used afterwards.
    cJSON_ReplaceItemInObjectCaseSensitive(object, key, cJSON_CreateString(value.c_str()));
    return 1;
}

} // namespace

std::string examples_dir()
{
    // This file lives in tests/support/ of the source tree.
    std::string here = __FILE__;
    // Cuts at the last match: /src/app/tests/support/example_deploy.cpp gives /src/app/examples.
    return here.substr(0, here.rfind("/tests/support/")) + "/examples";
}

cJSON* load_example(const std::string& name)
{
    std::string text = read_file(examples_dir() + "/" + name);
    return text.empty() ? nullptr : cJSON_Parse(text.c_str());
}

int fill_example(cJSON* params, int port)
{
    const test_pki& pki = test_pki::shared();
    int replaced = replace_placeholder(params, "cacert", pki.cacert_base64());
    replaced += replace_placeholder(params, "clientp12", pki.clientp12_base64());
    const std::string local = "127.0.0.1:" + std::to_string(port);
    if (cJSON* controllers = cJSON_GetObjectItemCaseSensitive(params, "controllers")) {
        cJSON* item;
        cJSON_ArrayForEach(item, controllers)
        {
            cJSON_SetValuestring(item, ("https://" + local + "/").c_str());
        }
    }
    cJSON* site;
    // The loop macro accepts a null array, so params without sites, or a site without gateways,
    // are passed over.
    cJSON_ArrayForEach(site, cJSON_GetObjectItemCaseSensitive(params, "sites"))
    {
        cJSON* gw;
        cJSON_ArrayForEach(gw, cJSON_GetObjectItemCaseSensitive(site, "gateways"))
        {
            if (cJSON* address = cJSON_GetObjectItemCaseSensitive(gw, "address"); cJSON_IsString(address))
                cJSON_SetValuestring(address, local.c_str());
        }
        if (cJSON* spa = cJSON_GetObjectItemCaseSensitive(site, "spa"))
            replaced += replace_placeholder(spa, "key", random_hex_key());
    }
    return replaced;
}

bool has_placeholder(const cJSON* json)
{
    if (is_placeholder(json))
        return true;
    // Arrays and objects both keep their members in the child list, so one recursion covers nested
    // values of either kind.
    for (const cJSON* child = json ? json->child : nullptr; child; child = child->next)
        if (has_placeholder(child))
            return true;
    return false;
}
