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

// A full capture's answer is written packet by packet into the line: a tree of 100,000
// packets would cost the root helper many times the line's own 10 MB.
std::string ResponseLine(const Response& r) {
  json::Object head;
  head.Add("id", r.ID).Add("ok", r.OK);
  head.AddOmitEmpty("err", r.Err);
  json::Object tail;
  tail.AddOmitEmpty("complete", r.Complete);
  if (r.Restore) tail.Add("restore", RestoreValue(*r.Restore));
  std::string line = json::Encode(head).value_or("{}");
  line.pop_back();  // the head's "}"
  if (!r.Packets.empty()) {
    line.reserve(line.size() + r.Packets.size() * 96);
    line += ",\"packets\":[";
    for (std::size_t i = 0; i < r.Packets.size(); ++i) {
      if (i != 0) line += ',';
      line += json::Encode(leakcheck::OutPacketValue(r.Packets[i])).value_or("{}");
    }
    line += ']';
  }
  const std::string rest = json::Encode(tail).value_or("{}");
  if (rest.size() > 2) line += ',';
  line.append(rest, 1);  // the tail's fields and its "}"
  line += '\n';
  return line;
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
