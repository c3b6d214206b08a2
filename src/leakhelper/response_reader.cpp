// The helper's answers read in one pass of the parser. A full capture's answer is 10 MB of
// packets: they are decoded into their records as the parser meets them, never held as a
// tree of 100,000 objects first. The rest of an answer is small and is read from a tree as
// every other record is. What is refused, and how, is what reading the whole tree refused.
#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json_reader.h"
#include "leakhelper/capture.h"
#include "leakhelper/protocol.h"

namespace trelm::leakhelper {
namespace json = base::json;

namespace {

using Json = nlohmann::json;

constexpr std::string_view kPacketsKey = "packets";
// The shortest packet the helper writes, with the comma after it: room for the packets of an
// answer is taken once, from its length, and never moved while they are read.
constexpr std::size_t kLeastPacketBytes =
    std::string_view(R"({"at":0,"dst":"","src_port":0,"proto":"","bytes":0},)").size();

// A packet's fields in the order an object of a tree lists its keys, by name: the order in
// which their mismatches are reported.
constexpr std::array<std::string_view, 6> kPacketFields = {"at",    "bytes", "dst",
                                                           "proto", "qname", "src_port"};
constexpr std::size_t kNoField = kPacketFields.size();

std::size_t packetField(std::string_view key) {
  for (std::size_t i = 0; i < kPacketFields.size(); ++i) {
    if (kPacketFields[i] == key) return i;
  }
  return kNoField;
}

template <typename T>
std::optional<json::detail::Mismatch> decodeFresh(const Json& value, T& out) {
  // A repeated key leaves only its last value, as in a tree: nothing of an earlier one stays.
  out = T{};
  return json::detail::Decode(value, out);
}

std::optional<json::detail::Mismatch> decodeField(std::size_t field, const Json& value,
                                                  leakcheck::OutPacket& p) {
  switch (field) {
    case 0: return decodeFresh(value, p.At);
    case 1: return decodeFresh(value, p.Bytes);
    case 2: return decodeFresh(value, p.Dst);
    case 3: return decodeFresh(value, p.Proto);
    case 4: return decodeFresh(value, p.QName);
    default: return decodeFresh(value, p.SrcPort);
  }
}

base::Error elementError(const Json& value) {
  return base::Error("json: cannot unmarshal " + json::detail::KindName(value) +
                     " into Go struct field Response.packets of type leakcheck.OutPacket");
}

// The parser's events built into a tree, as the parser itself would build it.
class treeBuilder {
 public:
  void add(Json value) { place(std::move(value)); }
  void open(Json container) { open_.push_back(place(std::move(container))); }
  void close() { open_.pop_back(); }
  void key(std::string key) { key_ = std::move(key); }
  std::size_t depth() const { return open_.size(); }
  const Json& root() const { return root_; }

 private:
  // Pointers to the open containers stay valid: only the innermost one grows.
  Json* place(Json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Json& parent = *open_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    Json& slot = parent[key_];
    slot = std::move(value);
    return &slot;
  }

  Json root_;
  std::vector<Json*> open_;
  std::string key_;
};

class answerReader final : public json::EventReader {
 public:
  explicit answerReader(std::size_t text_bytes)
      : packet_room_(std::min(kMaxCapturePackets, text_bytes / kLeastPacketBytes)) {}

  bool null() override { return scalar(Json()); }
  bool boolean(bool value) override { return scalar(value); }
  bool number_integer(Json::number_integer_t value) override { return scalar(value); }
  bool number_unsigned(Json::number_unsigned_t value) override { return scalar(value); }
  bool number_float(Json::number_float_t value, const std::string&) override {
    return scalar(value);
  }
  bool string(std::string& value) override { return scalar(std::move(value)); }
  // JSON text carries no binary values.
  bool binary(Json::binary_t&) override { return true; }
  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(std::string& key) override;

  const Json& tree() const { return tree_.root(); }
  base::Status packets(std::vector<leakcheck::OutPacket>& out) {
    if (failure_) return base::Fail(*failure_);
    out = std::move(packets_);
    return base::Ok();
  }

 private:
  enum class where { kTree, kPacketsValue, kPackets, kPacket, kSkip };

  bool scalar(Json value);
  bool open(Json container);
  bool close();

  void fail(base::Error error) {
    if (!failure_) failure_ = std::move(error);
  }
  // Passes over one nested value, then carries on where it was.
  void skip(where after) {
    after_skip_ = after;
    skip_depth_ = 1;
    at_ = where::kSkip;
  }
  void finishPacket();

  std::size_t packet_room_;
  where at_ = where::kTree;
  treeBuilder tree_;
  std::vector<leakcheck::OutPacket> packets_;
  std::optional<base::Error> failure_;
  leakcheck::OutPacket packet_;
  std::array<std::optional<json::detail::Mismatch>, kPacketFields.size()> mismatches_;
  std::size_t field_ = kNoField;
  where after_skip_ = where::kTree;
  std::size_t skip_depth_ = 0;
};

bool answerReader::key(std::string& key) {
  if (at_ == where::kPacket) {
    field_ = packetField(key);
  } else if (at_ == where::kTree && tree_.depth() == 1 && key == kPacketsKey) {
    // The last "packets" of an answer is the one that counts, as in a tree.
    packets_.clear();
    failure_.reset();
    at_ = where::kPacketsValue;
  } else if (at_ == where::kTree) {
    tree_.key(std::move(key));
  }
  return true;
}

bool answerReader::scalar(Json value) {
  switch (at_) {
    case where::kTree:
      tree_.add(std::move(value));
      break;
    case where::kPacketsValue:
      // Null reads as no packets at all.
      if (!value.is_null()) {
        fail(base::Error("json: cannot unmarshal " + json::detail::KindName(value) +
                         " into Go struct field Response.packets of type []leakcheck.OutPacket"));
      }
      at_ = where::kTree;
      break;
    case where::kPackets:
      if (value.is_null()) {
        packets_.emplace_back();
      } else {
        fail(elementError(value));
      }
      break;
    case where::kPacket:
      if (field_ != kNoField) mismatches_[field_] = decodeField(field_, value, packet_);
      field_ = kNoField;
      break;
    case where::kSkip:
      break;
  }
  return true;
}

bool answerReader::open(Json container) {
  switch (at_) {
    case where::kTree:
      tree_.open(std::move(container));
      break;
    case where::kPacketsValue:
      if (container.is_array()) {
        packets_.reserve(packet_room_);
        at_ = where::kPackets;
      } else {
        fail(base::Error("json: cannot unmarshal object into Go struct field Response.packets "
                         "of type []leakcheck.OutPacket"));
        skip(where::kTree);
      }
      break;
    case where::kPackets:
      if (container.is_object()) {
        packet_ = {};
        mismatches_ = {};
        field_ = kNoField;
        at_ = where::kPacket;
      } else {
        fail(elementError(container));
        skip(where::kPackets);
      }
      break;
    case where::kPacket:
      // A field's value that is an array or an object is the wrong kind for every field.
      if (field_ != kNoField) mismatches_[field_] = decodeField(field_, container, packet_);
      field_ = kNoField;
      skip(where::kPacket);
      break;
    case where::kSkip:
      ++skip_depth_;
      break;
  }
  return true;
}

bool answerReader::close() {
  switch (at_) {
    case where::kTree:
      tree_.close();
      break;
    case where::kPackets:
      at_ = where::kTree;
      break;
    case where::kPacket:
      finishPacket();
      at_ = where::kPackets;
      break;
    case where::kSkip:
      if (--skip_depth_ == 0) at_ = after_skip_;
      break;
    case where::kPacketsValue:
      break;
  }
  return true;
}

void answerReader::finishPacket() {
  for (std::size_t i = 0; i < kPacketFields.size(); ++i) {
    if (mismatches_[i]) {
      fail(json::detail::FieldError(*mismatches_[i], "OutPacket." + std::string(kPacketFields[i])));
      return;
    }
  }
  packets_.push_back(std::move(packet_));
}

base::Result<RestoreReport> ReadRestore(const json::Fields& f) {
  RestoreReport r;
  return json::Finished(json::FirstFailure({f.Read("ok", r.OK), f.Read("commands", r.Commands)}),
                        std::move(r));
}

}  // namespace

base::Result<Response> ParseResponse(std::string_view line) {
  answerReader reader(line.size());
  if (auto parsed = json::ParseEvents(line, reader, kMaxResponseLine); !parsed) {
    return base::Fail(parsed.error());
  }
  auto f = json::Fields::Of(reader.tree(), "Response");
  if (!f) return base::Fail(f.error());
  Response r;
  auto reads = json::FirstFailure(
      {f->Read("id", r.ID), f->Read("ok", r.OK), f->Read("err", r.Err), reader.packets(r.Packets),
       f->Read("complete", r.Complete),
       json::ReadOptionalRecord(*f, "restore", "RestoreReport", ReadRestore, r.Restore)});
  return json::Finished(reads, std::move(r));
}

}  // namespace trelm::leakhelper
