// A deploy request's params, as a client could send them: every check must hold for any
// JSON, and a refused request leaves nothing behind.
#include "deployment/deploy.h"
#include "deployment/deployment.h"
#include "log/log.h"

#include <cjson/cJSON.h>
#include <cstddef>
#include <cstdint>
#include <string>

namespace {

bool no_ipv6()
{
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool ready = [] {
        log_open(0, "", 0);
        deploy_set_ipv6_probe(no_ipv6);
        return true;
    }();
    (void)ready;
    std::string text(reinterpret_cast<const char*>(data), size);
    cJSON* params = cJSON_ParseWithLength(text.data(), text.size());
    if (!params)
        return 0;
    deploy_error error;
    deployment* dep = deploy_parse(params, error);
    if (dep)
        deployment_free(dep);
    cJSON_Delete(params);
    return 0;
}
