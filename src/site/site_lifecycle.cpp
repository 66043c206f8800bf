#include "site/site_lifecycle.h"

#include "deployment/deployment.h"
#include "log/log.h"

void deployment_tick(deployment*)
{
}

// Bringing the TUN device up, gateway penalties and notifications come with the site
// state machine; until then the tunnel's reports are only recorded.
void site_tunnel_up(site* s)
{
    log_write(LOG_LEVEL_DEBUG, "[%s] site_tunnel_up", s->id.c_str());
}

void site_mark_down(site* s, const char* reason, bool mark_dead, bool notify)
{
    log_write(LOG_LEVEL_DEBUG, "[%s] site_mark_down: %s (%d/%d)", s->id.c_str(), reason, mark_dead, notify);
    s->site_state = SITE_DOWN;
    s->vpn = nullptr;
    s->site_error = reason;
}

void site_ready(site*)
{
}

void site_set_dynamic_routes(site*, const std::vector<std::string>&)
{
}
