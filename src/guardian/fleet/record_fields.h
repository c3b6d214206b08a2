// Members that the administrator's and a member's fleet records read alike.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_reader.h"
#include "fleet/records.h"

namespace trelm::guardian {

// A standard-base64 text member, decoded into out.
base::Status ReadBase64Member(const base::json::Fields& f, std::string_view key, std::string& out);

// The "cred" object: a proxy credential's UUID and Hysteria 2 password.
base::Status ReadCredentialMember(const base::json::Fields& f, fleet::Credential& out);

}  // namespace trelm::guardian
