#include "vpn/version_block.h"

void client_version(const char*)
{
}
