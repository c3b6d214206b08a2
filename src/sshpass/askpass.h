// The askpass side: this executable started by ssh with the prompt as its argument.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace trelm::sshpass {

inline constexpr std::string_view kSocketVariable = "TRELM_ASKPASS_SOCKET";
inline constexpr std::string_view kNonceVariable = "TRELM_ASKPASS_NONCE";

// A login password prompt; a key's passphrase and a new password are not.
bool IsPasswordPrompt(std::string_view prompt);

// Both askpass variables are set and not empty: the program entry runs RunAskpass only.
bool IsAskpass();

// Prints the password for ssh and returns 0, or prints nothing and returns 1.
int RunAskpass(const std::vector<std::string>& args);

// One request to the server at `socket`; the password when the answer is "OK".
std::optional<std::string> askVia(const std::string& socket, std::string_view nonce, long pid,
                                  std::string_view prompt);

}  // namespace trelm::sshpass
