/*
 * Turns a share link into the text of a sing-box configuration. Each public maker hands its parser
 * to parsedDocument, which parses the link and passes the record to the singboxConfig overload for
 * its type. That overload builds the outbound and calls document, which adds the log settings and
 * the inbounds and encodes the whole. Errors of the parser and of the addresses go back to the
 * caller unchanged.
 */
#include <string>
#include <string_view>
#include <utility>

#include "base/json_value.h"
#include "base/json_writer.h"
#include "singboxout/config.h"
#include "tunnel/link.h"

namespace trelm::singboxout {
namespace json = base::json;
namespace links = tunnel::detail;

namespace detail {
namespace {

// Puts a finished outbound into the document that all kinds share. The inbounds come first because
// a bad address makes them fail, and then nothing else needs to be built.
base::Result<std::string> document(json::Object outbound, std::string_view socks_addr,
                                   std::string_view http_addr,
                                   const std::optional<socks5::Credentials>& socks_users) {
  auto inbounds = socksInbounds(socks_addr, http_addr, socks_users);
  if (!inbounds) return base::Fail(inbounds.error());
  json::Object log = json::Map();
  log.Add("level", "warn").Add("timestamp", false);
  json::Object doc = json::Map();
  doc.Add("log", std::move(log))
      .Add("inbounds", std::move(*inbounds))
      .Add("outbounds", json::Array{std::move(outbound)});
  return json::Encode(doc, {.indent = "  ", .escape_html = true, .sort_keys = true});
}

}  // namespace

// Only this kind goes through the public Outbound, which takes the inner vless record; the others
// pass their whole link to an outbound overload.
base::Result<std::string> singboxConfig(const links::vlessLink& link, std::string_view socks_addr,
                                        std::string_view http_addr,
                                        const std::optional<socks5::Credentials>& socks_users) {
  return document(Outbound(link.vless), socks_addr, http_addr, socks_users);
}

// The type of link picks the outbound overload here and in the functions below, so a new kind
// needs both an outbound and a singboxConfig of its own.
base::Result<std::string> singboxConfig(const links::hysteria2Link& link,
                                        std::string_view socks_addr, std::string_view http_addr,
                                        const std::optional<socks5::Credentials>& socks_users) {
  return document(outbound(link), socks_addr, http_addr, socks_users);
}

base::Result<std::string> singboxConfig(const links::trojanLink& link,
                                        std::string_view socks_addr, std::string_view http_addr,
                                        const std::optional<socks5::Credentials>& socks_users) {
  return document(outbound(link), socks_addr, http_addr, socks_users);
}

base::Result<std::string> singboxConfig(const links::ssLink& link, std::string_view socks_addr,
                                        std::string_view http_addr,
                                        const std::optional<socks5::Credentials>& socks_users) {
  return document(outbound(link), socks_addr, http_addr, socks_users);
}

base::Result<std::string> singboxConfig(const links::vmessLink& link, std::string_view socks_addr,
                                        std::string_view http_addr,
                                        const std::optional<socks5::Credentials>& socks_users) {
  return document(outbound(link), socks_addr, http_addr, socks_users);
}

}  // namespace detail

namespace {

// Record is deduced from the parser's result type and in turn selects the singboxConfig overload,
// so parser and outbound cannot be mixed up by a caller. The addresses are looked at only after
// the link has parsed: when both are bad, the caller sees the link's error.
template <typename Record>
base::Result<std::string> parsedDocument(base::Result<Record> (*parse)(std::string_view),
                                         std::string_view link, std::string_view socks_addr,
                                         std::string_view http_addr,
                                         const std::optional<socks5::Credentials>& socks_users) {
  auto record = parse(link);
  if (!record) return base::Fail(record.error());
  return detail::singboxConfig(*record, socks_addr, http_addr, socks_users);
}

}  // namespace

// This wrapper and the four below fix the parser and leave the plain DocumentMaker signature, so a
// caller can choose the kind through a function pointer.
base::Result<std::string> RealityDocument(std::string_view link, std::string_view socks_addr,
                                          std::string_view http_addr,
                                          const std::optional<socks5::Credentials>& socks_users) {
  return parsedDocument(&links::parseVlessLink, link, socks_addr, http_addr, socks_users);
}

base::Result<std::string> Hysteria2Document(std::string_view link, std::string_view socks_addr,
                                            std::string_view http_addr,
                                            const std::optional<socks5::Credentials>& socks_users) {
  return parsedDocument(&links::parseHysteria2Link, link, socks_addr, http_addr, socks_users);
}

base::Result<std::string> TrojanDocument(std::string_view link, std::string_view socks_addr,
                                         std::string_view http_addr,
                                         const std::optional<socks5::Credentials>& socks_users) {
  return parsedDocument(&links::parseTrojanLink, link, socks_addr, http_addr, socks_users);
}

base::Result<std::string> ShadowsocksDocument(std::string_view link,
                                              std::string_view socks_addr,
                                              std::string_view http_addr,
                                              const std::optional<socks5::Credentials>& socks_users) {
  return parsedDocument(&links::parseSSLink, link, socks_addr, http_addr, socks_users);
}

base::Result<std::string> VmessDocument(std::string_view link, std::string_view socks_addr,
                                        std::string_view http_addr,
                                        const std::optional<socks5::Credentials>& socks_users) {
  return parsedDocument(&links::parseVmessLink, link, socks_addr, http_addr, socks_users);
}

}  // namespace trelm::singboxout
