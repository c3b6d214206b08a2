// Finding the name a TCP client asked for in the first bytes it sent: the server
// name of a TLS ClientHello, else the Host header of a plain HTTP/1 request.
//
// Every function is pure: it reads only the bytes given, never fails, and returns a
// lower-case name or "" when there is none. Any byte sequence, cut anywhere, is safe.
#pragma once

#include <string>
#include <string_view>

namespace trelm::sniff {

// SniffTLSClientHelloSNI first; when that finds nothing, SniffHTTPHost.
std::string SniffDomain(std::string_view bytes);

// The host_name of the server_name extension of a ClientHello that lies wholly in
// the first TLS record of `bytes`.
std::string SniffTLSClientHelloSNI(std::string_view bytes);

// The first host_name entry of a server_name extension's data, lower-cased.
std::string ParseServerNameExtension(std::string_view extension);

// The Host header of an HTTP/1 request (GET, PUT, HEAD, POST, PATCH, DELETE,
// CONNECT, OPTIONS in any letter case), without its port; "" for IP literals.
std::string SniffHTTPHost(std::string_view bytes);

// "[v6]:port" and "[v6]" give v6; "host:port" gives host; anything else (no colon,
// or a bare IPv6 address) is returned unchanged.
std::string_view HostWithoutPort(std::string_view host);

}  // namespace trelm::sniff
