/*
 * Builds a complete parameter tree in cJSON from fixed values and the shared test certificates,
 * and wraps such a tree into JSON-RPC request text. A test can alter the tree in between, because
 * the text is made from whatever it holds at the time of the call.
 */
#include "support/deploy_request.h"

#include "support/test_pki.h"

cJSON* make_deploy_params()
{
    const test_pki& pki = test_pki::shared();
    cJSON* params = cJSON_CreateObject();
    cJSON_AddStringToObject(params, "id", "dep1");
    cJSON_AddStringToObject(params, "cacert", pki.cacert_base64().c_str());
    cJSON_AddStringToObject(params, "clientp12", pki.clientp12_base64().c_str());
    cJSON* sites = cJSON_AddArrayToObject(params, "sites");
    cJSON* site = cJSON_CreateObject();
    cJSON_AddStringToObject(site, "id", "site1");
    cJSON_AddStringToObject(site, "ip4", "100.64.0.2");
    cJSON* gateways = cJSON_AddArrayToObject(site, "gateways");
    cJSON* gw = cJSON_CreateObject();
    cJSON_AddStringToObject(gw, "id", "gw1");
    cJSON_AddStringToObject(gw, "address", "127.0.0.1");
    cJSON_AddStringToObject(gw, "protocol", "tls");
    cJSON_AddNumberToObject(gw, "weight", 1);
    cJSON_AddItemToArray(gateways, gw);
    cJSON* routes = cJSON_AddArrayToObject(site, "routes");
    cJSON_AddItemToArray(routes, cJSON_CreateString("10.1.0.0/16"));
    // The array takes ownership of the site, so deleting params later frees the nested items too.
    cJSON_AddItemToArray(sites, site);
    return params;
}

std::string deploy_request_text(const cJSON* params, int id)
{
    char* text = cJSON_PrintUnformatted(params);
    // The printed params are already JSON, so they go in unquoted: id 7 gives
    // "id":7,"params":{...}.
    std::string out = std::string(R"({"jsonrpc":"2.0","method":"deploy","id":)") + std::to_string(id) +
                      R"(,"params":)" + text + "}";
    cJSON_free(text);
    return out;
}
