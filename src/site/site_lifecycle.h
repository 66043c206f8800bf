// Site state machine: periodic work of a deployment's sites.
#pragma once

struct deployment;

// Connects and reconnects the deployment's sites; runs once a second.
void deployment_tick(deployment* dep);
