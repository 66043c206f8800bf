#include "deployment/deploy.h"

bool deploy_request(control_conn*, const cJSON*)
{
    return true;
}
