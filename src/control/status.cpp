#include "control/status.h"

void send_status(deployment*)
{
}
