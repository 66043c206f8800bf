#include "deployment/deployment.h"

bool deployment_update(deployment*, deployment*)
{
    // No merge yet: a deployment sent again is always replaced.
    return false;
}
