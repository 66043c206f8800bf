#include "deployment/deployment.h"

void deployment_free(deployment* dep)
{
    if (!dep)
        return;
    for (site* s : dep->sites)
        delete s;
    delete dep;
}
