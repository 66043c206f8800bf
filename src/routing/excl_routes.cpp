#include "routing/excl_routes.h"

void excl_routes_destroy(deployment*)
{
}

void excl_routes_restore_saved(tun_loop*)
{
}
