// Whether something accepts TCP connections on a local port.
#pragma once

namespace trelm::serverhost {

// A TCP connection to 127.0.0.1, then to [::1], on the port, each within 300 ms; the first
// that connects is closed at once and answers true.
bool isListening(int port);

}  // namespace trelm::serverhost
