/*
 * Builds the JSON object for one captured packet, leaving qname out when the packet has none.
 */
#include "leakcheck/out_packet.h"

namespace trelm::leakcheck {

base::json::Value OutPacketValue(const OutPacket& p) {
  base::json::Object out;
  out.Add("at", p.At).Add("dst", p.Dst).Add("src_port", p.SrcPort).Add("proto", p.Proto).Add("bytes", p.Bytes);
  out.AddOmitEmpty("qname", p.QName);
  return out;
}

}  // namespace trelm::leakcheck
