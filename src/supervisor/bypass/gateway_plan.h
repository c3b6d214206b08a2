// The router-mode records the bypass set and the router routing state keep and compare: the
// server endpoints LAN clients may reach directly, and the route and firewall plans of the
// gateway that follow the bypass set.
#pragma once

#include "gateway/firewall_plan.h"
#include "gateway/route_plan.h"

namespace trelm::supervisor {

using gateway::FirewallPlan;
using gateway::GuardPlan;
using gateway::RoutePlan;
using gateway::ServerEndpoint;

}  // namespace trelm::supervisor
