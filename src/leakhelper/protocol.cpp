#include "leakhelper/protocol.h"

#include "base/json_reader.h"
#include "base/json_writer.h"

namespace trelm::leakhelper {
namespace json = base::json;

namespace {

std::string Line(const json::Value& value) {
  // These records hold no floats, the only values that cannot be encoded.
  return json::Encode(value, {.trailing_newline = true}).value_or("\n");
}

json::Object RestoreValue(const RestoreReport& report) {
  json::Object out;
  out.Add("ok", report.OK).AddOmitEmpty("commands", json::ArrayOf(report.Commands));
  return out;
}

// One pass over a packet's members: a full capture holds 100,000 of them, and looking each
// field up by name doubled the time an answer took to read.
base::Result<leakcheck::OutPacket> ReadPacket(const nlohmann::json& item) {
  if (item.is_null()) return leakcheck::OutPacket{};
  if (!item.is_object()) return base::Fail(base::Error("json: cannot unmarshal " + json::detail::KindName(item) +
                                                       " into Go struct field Response.packets of type leakcheck.OutPacket"));
  leakcheck::OutPacket p;
  for (const auto& [key, value] : item.items()) {
    std::optional<json::detail::Mismatch> mismatch;
    if (key == "at") mismatch = json::detail::Decode(value, p.At);
    else if (key == "dst") mismatch = json::detail::Decode(value, p.Dst);
    else if (key == "src_port") mismatch = json::detail::Decode(value, p.SrcPort);
    else if (key == "proto") mismatch = json::detail::Decode(value, p.Proto);
    else if (key == "bytes") mismatch = json::detail::Decode(value, p.Bytes);
    else if (key == "qname") mismatch = json::detail::Decode(value, p.QName);
    if (mismatch) return base::Fail(json::detail::FieldError(*mismatch, "OutPacket." + key));
  }
  return p;
}

base::Status ReadPackets(const json::Fields& f, std::vector<leakcheck::OutPacket>& out) {
  if (!f.Has("packets")) return base::Ok();
  const nlohmann::json& items = f.json().at("packets");
  if (!items.is_array()) {
    return base::Fail(base::Error("json: cannot unmarshal " + json::detail::KindName(items) +
                                  " into Go struct field Response.packets of type []leakcheck.OutPacket"));
  }
  out.reserve(items.size());
  for (const auto& item : items) {
    auto packet = ReadPacket(item);
    if (!packet) return base::Fail(packet.error());
    out.push_back(std::move(*packet));
  }
  return base::Ok();
}

base::Result<RestoreReport> ReadRestore(const json::Fields& f) {
  RestoreReport r;
  return json::Finished(json::FirstFailure({f.Read("ok", r.OK), f.Read("commands", r.Commands)}),
                        std::move(r));
}

}  // namespace

std::string RequestLine(const Request& r) {
  json::Object out;
  out.Add("id", r.ID).Add("op", r.Op);
  out.AddOmitEmpty("iface", r.Iface)
      .AddOmitEmpty("ip", r.IP)
      .AddOmitEmpty("seconds", r.Seconds)
      .AddOmitEmpty("device", r.Device);
  return Line(out);
}

std::string ResponseLine(const Response& r) {
  json::Object out;
  out.Add("id", r.ID).Add("ok", r.OK);
  out.AddOmitEmpty("err", r.Err);
  out.AddOmitEmpty("packets", json::ArrayOf(r.Packets, leakcheck::OutPacketValue));
  out.AddOmitEmpty("complete", r.Complete);
  if (r.Restore) out.Add("restore", RestoreValue(*r.Restore));
  return Line(out);
}

base::Result<Request> ParseRequest(std::string_view line) {
  nlohmann::json tree;
  auto f = json::ParseFields(line, "Request", tree);
  if (!f) return base::Fail(f.error());
  Request r;
  return json::Finished(json::FirstFailure({f->Read("id", r.ID), f->Read("op", r.Op), f->Read("iface", r.Iface),
                                            f->Read("ip", r.IP), f->Read("seconds", r.Seconds),
                                            f->Read("device", r.Device)}),
                        std::move(r));
}

base::Result<Response> ParseResponse(std::string_view line) {
  auto tree = json::Parse(line, {.max_bytes = kMaxResponseLine});
  if (!tree) return base::Fail(tree.error());
  auto f = json::Fields::Of(*tree, "Response");
  if (!f) return base::Fail(f.error());
  Response r;
  auto reads = json::FirstFailure({f->Read("id", r.ID), f->Read("ok", r.OK), f->Read("err", r.Err),
                                   ReadPackets(*f, r.Packets),
                                   f->Read("complete", r.Complete),
                                   json::ReadOptionalRecord(*f, "restore", "RestoreReport", ReadRestore, r.Restore)});
  return json::Finished(reads, std::move(r));
}

}  // namespace trelm::leakhelper
