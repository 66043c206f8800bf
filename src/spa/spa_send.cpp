#include "spa/spa_send.h"

// The senders are not built yet: starting "succeeds" without sending anything and the
// ClientHello carries no extension 67, so connections behave as without SPA apart from
// the connect delay of hybrid mode.

bool spa_udp_start(spa_ctx*, const char*, bool)
{
    return true;
}

void spa_udp_stop(spa_ctx*)
{
}

int spa_ext_add_cb(SSL*, unsigned int, const unsigned char**, size_t*, int*, void*)
{
    return 0;
}
