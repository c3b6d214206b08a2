// The YAML readers of the configuration records, found by argument-dependent lookup.
#pragma once

#include "config/config.h"

namespace trelm::yaml {
class Decoder;
struct Node;
}  // namespace trelm::yaml

namespace trelm::config {

// These overloads must stay in the namespace of the records, since argument-dependent lookup
// searches there.
void DecodeYaml(yaml::Decoder& d, const yaml::Node& node, Server& server);
void DecodeYaml(yaml::Decoder& d, const yaml::Node& node, Rule& rule);
void DecodeYaml(yaml::Decoder& d, const yaml::Node& node, SplitRule& split);
void DecodeYaml(yaml::Decoder& d, const yaml::Node& node, DNS& dns);
void DecodeYaml(yaml::Decoder& d, const yaml::Node& node, Lists& lists);
void DecodeYaml(yaml::Decoder& d, const yaml::Node& node, UDP& udp);
void DecodeYaml(yaml::Decoder& d, const yaml::Node& node, Egress& egress);
void DecodeYaml(yaml::Decoder& d, const yaml::Node& node, Router& router);
// Parse starts with this outermost record and validates it once decoding has succeeded.
void DecodeYaml(yaml::Decoder& d, const yaml::Node& node, Config& config);

}  // namespace trelm::config
