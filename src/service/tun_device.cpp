#include "service/tun_device.h"

#include "service/tun_loop.h"

#include <unistd.h>

void device_release(tun_loop* loop)
{
    if (!loop->device_open)
        return;
    loop->device_open = false;
    loop->reading = false;
    if (loop->fd >= 0)
        close(loop->fd);
    loop->fd = -1;
    loop->device_name[0] = '\0';
}
