// The "deploy" method acting on a parsed request: the new deployment is added, or the
// connection's deployment with the same id is updated in place or replaced, and its sites
// are started.
#include "control/control_conn.h"
#include "control/jsonrpc.h"
#include "control/status.h"
#include "deployment/deploy.h"
#include "deployment/deployment.h"
#include "log/log.h"
#include "site/site_lifecycle.h"
#include "tun/tun_device.h"
#include "tun/tun_loop.h"

namespace {

// deploy_parse for `conn`: on failure logs and sends the error reply and returns null.
deployment* deployment_parse(control_conn* conn, const cJSON* params)
{
    deploy_error error;
    deployment* dep = deploy_parse(params, error);
    if (!dep) {
        reply_error(conn, error.code, error.message, nullptr);
        return nullptr;
    }
    dep->conn = conn;
    dep->loop = conn->loop;
    return dep;
}

} // namespace

bool deploy_request(control_conn* conn, const cJSON* params)
{
    deployment* dep = deployment_parse(conn, params);
    if (!dep)
        return false;
    tun_loop* loop = conn->loop;
    if (deployment* existing = find_deployment(conn, dep->id.c_str())) {
        if (deployment_update(existing, dep)) {
            log_write(LOG_LEVEL_INFO, "Deployment update successful");
            deployment_free(dep);
            send_status(existing);
            deployment_tick(existing);
            return true;
        }
        log_write(LOG_LEVEL_INFO, "Deployment update, replacing old");
        deployment_close(existing);
        device_release(loop);
    }
    loop->deployments.push_back(dep);
    send_status(dep);
    deployment_tick(dep);
    return true;
}
