// The "status" notification.
#pragma once

struct deployment;

// Sends the state of every site of `dep` to its control connection.
void send_status(deployment* dep);
