// Parsing a large deployment: 10,000 routes over ten sites and 1,000 firewall rules of
// three hosts each (expanded to 3,000 and sorted), with the real certificate checks.
#include "deployment/deploy.h"
#include "deployment/deployment.h"
#include "support/deploy_request.h"

#include <benchmark/benchmark.h>
#include <string>

namespace {

// Builds the request as one cJSON tree that the caller owns and must release with cJSON_Delete.
// The sample request supplies its first site as the template for nine clones, so the clones share
// its remaining fields.
cJSON* large_params()
{
    cJSON* params = make_deploy_params();
    cJSON* sites = cJSON_GetObjectItem(params, "sites");
    cJSON* first = cJSON_GetArrayItem(sites, 0);
    for (int i = 1; i < 10; ++i) {
        cJSON* copy = cJSON_Duplicate(first, true);
        // The clone carries the first site's id, so each gets its own: i = 1 gives "site2" and i =
        // 9 gives "site10".
        cJSON_ReplaceItemInObject(copy, "id", cJSON_CreateString(("site" + std::to_string(i + 1)).c_str()));
        cJSON_AddItemToArray(sites, copy);
    }
    int route = 0;
    cJSON* site;
    cJSON_ArrayForEach(site, sites)
    {
        cJSON* routes = cJSON_CreateArray();
        for (int i = 0; i < 1000; ++i, ++route) {
            std::string text =
                "10." + std::to_string(route / 256) + "." + std::to_string(route % 256) + ".0/24";
            cJSON_AddItemToArray(routes, cJSON_CreateString(text.c_str()));
        }
        cJSON_ReplaceItemInObject(site, "routes", routes);
    }
    cJSON* rules = cJSON_AddArrayToObject(params, "ringfence-rules");
    for (int i = 0; i < 1000; ++i) {
        cJSON* rule = cJSON_CreateObject();
        // Each third rule, starting with rule 0, blocks; the others allow.
        cJSON_AddStringToObject(rule, "action", i % 3 ? "allow" : "block");
        cJSON_AddStringToObject(rule, "protocol", "tcp");
        cJSON_AddStringToObject(rule, "direction", "out");
        cJSON* hosts = cJSON_AddArrayToObject(rule, "hosts");
        std::string net = "172." + std::to_string(16 + i / 256) + "." + std::to_string(i % 256);
        for (const char* h : {".0/24", ".7", ".128/25"})
            cJSON_AddItemToArray(hosts, cJSON_CreateString((net + h).c_str()));
        cJSON* ports = cJSON_AddArrayToObject(rule, "ports");
        cJSON_AddItemToArray(ports, cJSON_CreateString("443"));
        cJSON_AddItemToArray(ports, cJSON_CreateString("8000-8080"));
        cJSON_AddItemToArray(rules, rule);
    }
    return params;
}

void BM_DeployParse10kRoutes1kRules(benchmark::State& state)
{
    cJSON* params = large_params();
    // The tree is built once outside the timed loop, while freeing the deployment is inside it and
    // counts towards the result.
    for (auto _ : state) {
        deploy_error error;
        deployment* dep = deploy_parse(params, error);
        if (!dep) {
            // Leaving by break instead of return still reaches the cJSON_Delete below.
            state.SkipWithError(error.message.c_str());
            break;
        }
        benchmark::DoNotOptimize(dep);
        deployment_free(dep);
    }
    cJSON_Delete(params);
}
BENCHMARK(BM_DeployParse10kRoutes1kRules)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
