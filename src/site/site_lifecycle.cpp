#include "site/site_lifecycle.h"

void deployment_tick(deployment*)
{
}
