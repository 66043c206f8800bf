#include "routing/route_verify.h"

std::optional<std::string> deployment_verify(deployment*)
{
    return std::nullopt;
}
