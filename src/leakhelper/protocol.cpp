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

}  // namespace trelm::leakhelper
