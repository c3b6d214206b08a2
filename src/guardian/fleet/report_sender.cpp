/*
 * Turns a member's draft into a sealed report blob and finds a place to store it.
 * fleetReportAction bounds the time and maps errors to replies, while send checks the draft, loads
 * the membership, gathers the optional doctor report and explanation, and has buildDiagnostic
 * shrink and seal the result. deliver then tries the server in use, next a relay while the tunnel
 * is down, and last the outbox on disk. The blob id made from the member key names the blob in
 * each of these places, and flushFleetOutbox later uses that key's prefix to tell this
 * membership's files from others. Within one sender only the fallback claims are shared state
 * behind a mutex.
 */
#include "guardian/fleet/report_sender.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>

#include "base/encoding.h"
#include "base/file.h"
#include "base/json_reader.h"
#include "base/json_writer.h"
#include "base/log.h"
#include "base/quote.h"
#include "base/utf8.h"
#include "coreapi/blob_via.h"
#include "coreapi/client.h"
#include "coreapi/explain_json.h"
#include "fleet/cap.h"
#include "fleet/keys.h"
#include "fleet/seal.h"
#include "fleetfile/fleetfile.h"
#include "fleetfile/write_json.h"
#include "guardian/fleet/blob_transport.h"
#include "guardian/fleet/member_record.h"
#include "report/redact.h"
#include "setup/links.h"

namespace trelm::guardian {
namespace {

using namespace std::chrono_literals;

// The limit fleetReportAction puts on one whole send. The step contexts in send are derived from
// it, so a relay attempt begun after 100 s has 20 s left rather than its own 45.
constexpr auto fleetReportTimeout = 120s;
constexpr auto fleetReportDoctorBudget = 10s;
constexpr auto fleetReportExplainBudget = 5s;
constexpr auto kRelayBudget = 45s;
// Granted anew for each queued report, so flushing a full outbox of 20 slow but successful puts
// can take up to 10 minutes unless the caller's context ends first.
constexpr auto kFlushBudget = 30s;
// Valid JSON, so it can stand where the doctor report was. It is also the mark by which
// buildDiagnostic knows that its last shrinking step is already taken.
constexpr std::string_view kDoctorOmitted = R"({"omitted":"too_large"})";
constexpr const char* kCoreSocket = "/var/run/trelm/core.sock";

// Covers the C0 range, DEL and the C1 range up to U+009F. It needs decoded code points: the
// continuation bytes of ordinary UTF-8 letters also lie in 0x80 to 0x9F and would be refused if
// bytes were tested.
bool IsControl(char32_t rune) { return rune <= 0x1F || (rune >= 0x7F && rune <= 0x9F); }

// Unicode white space as the draft check knows it.
bool IsUnicodeSpace(char32_t rune) {
  switch (rune) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ': case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return rune >= 0x2000 && rune <= 0x200A;
  }
}

// Code points of a text, each byte of a malformed sequence counting as one (U+FFFD).
std::vector<char32_t> Runes(std::string_view text) {
  std::vector<char32_t> runes;
  for (std::size_t at = 0; at < text.size();) {
    // The loop condition keeps the remaining text non-empty here. A malformed byte moves the
    // position by one, so decoding picks up again at the very next byte: "a", 0xFF, "b" gives
    // three entries with U+FFFD in the middle.
    auto rune = base::DecodeRune(text.substr(at));
    runes.push_back(rune ? rune->rune : U'\uFFFD');
    at += rune ? rune->width : 1;
  }
  return runes;
}

// The sentinel goes in as an error value and not as plain text, so base::Is still finds it and
// fleetReportAction can answer with the invalid reply. Its text also becomes the "invalid report:
// " prefix.
base::Error Invalid(std::string_view detail) {
  return base::Errorf("{}: {}", base::Error(errFleetReportInvalid), detail);
}

// Copies field by field between two separately declared types. A field added to the draft's row
// does not reach the sealed report until it is added here as well.
fleet::RecordRow FromDraftRow(const guardianapi::FleetRecordRow& row) {
  return {.app = row.App, .path = row.Path, .dests = row.Dests, .dests_more = row.DestsMore,
          .bytes_up = row.BytesUp, .bytes_down = row.BytesDown, .rules = row.Rules};
}

bool IsBlobID(std::string_view id) { return coreapi::ValidBlobID(id); }

// The sealed blob of an outbox file: one JSON string of standard base64.
std::optional<std::string> OutboxBlob(std::string_view bytes) {
  // Anything but a single JSON string of valid base64 with at least one decoded byte gives
  // nullopt, which makes flushFleetOutbox delete the file.
  auto parsed = base::json::Parse(bytes);
  if (!parsed || !parsed->is_string()) return std::nullopt;
  auto blob = base::kBase64Std.Decode(parsed->get<std::string>());
  if (!blob || blob->empty()) return std::nullopt;
  return std::move(*blob);
}

}  // namespace

// Checks run in a fixed order and the first failure is the one reported. Each failure goes through
// Invalid, on which the reply in fleetReportAction depends.
base::Status validateFleetReportDraft(const guardianapi::FleetReportDraft& draft) {
  const std::vector<char32_t> note = Runes(draft.Note);
  if (note.size() > fleet::MaxNoteRunes) {
    return base::Fail(Invalid(fmt::format("the note is {} characters; at most {}", note.size(), fleet::MaxNoteRunes)));
  }
  // Line feed and tab are the only control characters a note may hold, so a note with CR LF line
  // ends is refused.
  if (std::ranges::any_of(note, [](char32_t r) { return IsControl(r) && r != U'\n' && r != U'\t'; })) {
    return base::Fail(Invalid("the note has a control character"));
  }
  // This limit counts bytes, unlike the note's, which counts code points: 128 two-byte letters
  // make 256 and are refused.
  if (draft.Site.size() > FleetReportSiteMax) {
    return base::Fail(Invalid(fmt::format("the site is longer than {} characters", FleetReportSiteMax)));
  }
  // An empty site passes, and send then leaves out the explanation.
  if (std::ranges::any_of(Runes(draft.Site), [](char32_t r) { return IsUnicodeSpace(r) || IsControl(r); })) {
    return base::Fail(Invalid("the site must be one domain or address, with no spaces"));
  }
  if (draft.Truncated < 0) return base::Fail(Invalid("a negative count of rows left out"));
  if (draft.RecordSeconds < 0 || draft.RecordSeconds > fleet::MaxRecordSeconds) {
    return base::Fail(Invalid(fmt::format("a recording is at most {} seconds", fleet::MaxRecordSeconds)));
  }
  // An empty gap passes; otherwise only these two words are accepted, compared exactly.
  if (!draft.RecordGap.empty() && draft.RecordGap != "record_interrupted" && draft.RecordGap != "core_unreachable") {
    return base::Fail(Invalid("unknown recording gap"));
  }
  return base::Ok();
}

// Carries the checks through report::Redact in a bundle that holds nothing else, then puts the
// redacted texts back into a copy of the report.
base::Result<std::string> redactedDoctorJSON(const doctor::Report& report) {
  report::Bundle bundle;
  for (const doctor::Check& check : report.Checks) {
    bundle.Doctor.push_back({.Name = check.Name, .Status = check.Status, .Detail = check.Detail, .Hint = check.Hint});
  }
  const report::Bundle redacted = report::Redact(bundle);
  // The copy keeps the report's other fields; only its checks are emptied and rebuilt from the
  // redacted bundle.
  doctor::Report out = report;
  out.Checks.clear();
  for (const report::Check& check : redacted.Doctor) {
    // The phrases were not part of the bundle and so did not pass through Redact. They are set to
    // nullopt so that their wording does not travel beside the redacted text.
    out.Checks.push_back({.Name = check.Name, .Status = check.Status, .Detail = check.Detail, .Hint = check.Hint,
                          .DetailPhrase = std::nullopt, .HintPhrase = std::nullopt});
  }
  return base::json::Encode(doctor::ToJson(out));
}

// Seals, measures and drops one thing at a time until the blob fits, because the limit applies to
// the sealed size. Each pass removes a row, the explanation or the doctor report, so with n rows
// left after capping there are at most n + 3 seals. The report is taken by value, so the trimming
// does not touch the caller's copy.
base::Result<std::string> buildDiagnostic(const std::string& id, const fleet::MemberKey& key, fleet::Diagnostic report) {
  fleet::CapDiagnostic(report);
  while (true) {
    auto sealed = fleet::SealReport(id, report, key);
    if (!sealed) return base::Fail(sealed.error());
    if (sealed->size() <= fleet::MaxReportBlob) return sealed;
    if (!report.record.empty()) {
      // Rows go from the end, and each one is added to the count the draft came with: a draft that
      // already left out 5 rows and loses 2 here says 7.
      report.record.pop_back();
      ++report.truncated;
    } else if (!report.explain.empty()) {
      report.explain.clear();
    } else if (report.doctor != kDoctorOmitted) {
      // An empty doctor field is replaced too. That costs one more pass, after which the
      // comparison above ends the loop with the error.
      report.doctor = std::string(kDoctorOmitted);
    } else {
      return base::Fail(base::Errorf("the report does not fit in one blob"));
    }
  }
}

std::string fleetOutboxDir(const std::string& config_path) {
  return (std::filesystem::path(fleetfile::Dir(config_path)) / "outbox").string();
}

base::Status queueFleetReport(const std::string& config_path, const std::string& id, const std::string& blob) {
  // The id becomes a file name, so it must be checked before the path is built; otherwise
  // "../escape" would name a file outside the outbox.
  if (!IsBlobID(id)) return base::Fail(base::Errorf("not a blob id"));
  const std::string path = (std::filesystem::path(fleetOutboxDir(config_path)) / id).string();
  // The blob is binary and a JSON string must be text, hence the base64, which OutboxBlob undoes.
  if (auto written = fleetfile::WriteJSONAtomic(path, base::json::Value(base::kBase64Std.Encode(blob)), 0600);
      !written) {
    return written;
  }
  std::vector<std::string> entries = fleetOutboxEntries(config_path);
  // Trimming follows the write, so the new file counts: with 21 entries only index 0 satisfies i +
  // 20 < 21 and the oldest goes. The sum also avoids subtracting from an unsigned size, which
  // would wrap around with fewer than 20 entries.
  for (std::size_t i = 0; i + fleetOutboxMax < entries.size(); ++i) {
    std::error_code ignored;
    std::filesystem::remove(std::filesystem::path(fleetOutboxDir(config_path)) / entries[i], ignored);
    base::Log("guardian_fleet_report_outbox_dropped_oldest");
  }
  return base::Ok();
}

std::vector<std::string> fleetOutboxEntries(const std::string& config_path) {
  struct entry {
    std::filesystem::file_time_type at;
    std::string name;
  };
  std::vector<entry> found;
  std::error_code failed;
  // With the error code passed in, a missing outbox directory gives an empty range, so the result
  // is an empty list and not an exception.
  for (const auto& item : std::filesystem::directory_iterator(fleetOutboxDir(config_path), failed)) {
    const std::string name = item.path().filename().string();
    std::error_code unreadable;
    // Names starting with a dot, directories and entries whose status cannot be read are left out,
    // so they neither count toward the limit nor get flushed.
    if (name.starts_with(".") || item.is_directory(unreadable) || unreadable) continue;
    const auto at = item.last_write_time(unreadable);
    if (unreadable) continue;
    found.push_back({at, name});
  }
  // Equal modification times fall back to the name, which keeps the order the same from one call
  // to the next.
  std::ranges::sort(found, [](const entry& a, const entry& b) { return a.at != b.at ? a.at < b.at : a.name < b.name; });
  std::vector<std::string> names;
  for (entry& e : found) names.push_back(std::move(e.name));
  return names;
}

// Walks a list taken at the start, so a report queued during the flush waits for the next one.
void flushFleetOutbox(const base::Context& ctx, const std::string& config_path, const blobPutFunc& put,
                      const fleet::MemberKey& key) {
  const std::filesystem::path dir = fleetOutboxDir(config_path);
  const std::string prefix = fleet::DiagPrefix(key);
  for (const std::string& name : fleetOutboxEntries(config_path)) {
    const std::filesystem::path path = dir / name;
    std::error_code ignored;
    // Base64 makes four characters of three bytes, so twice the blob limit leaves room for the
    // encoding, the quotes and a line end.
    auto bytes = base::ReadFileLimited(path.string(), fleetBlobMaxBytes * 2);
    const std::optional<std::string> blob = bytes ? OutboxBlob(*bytes) : std::nullopt;
    // A file that cannot be read or decoded, has no valid id as its name or belongs to another key
    // is removed. If it stayed, it would keep taking up one of the outbox's places without ever
    // being sent.
    if (!blob || !IsBlobID(name) || !name.starts_with(prefix)) {
      std::filesystem::remove(path, ignored);
      continue;
    }
    auto [put_ctx, cancel] = base::WithTimeout(ctx, kFlushBudget);
    auto stored = put(put_ctx, name, *blob);
    cancel();
    // The failed report and the newer ones stay on disk for a later flush. Going on could cost
    // another 30 s for each of them while the store is unreachable.
    if (!stored) {
      base::Log("guardian_fleet_report_outbox_flush_failed err={}", stored.error().message());
      return;
    }
    // The file goes only after the store has succeeded. If the process stops in between, the next
    // flush puts the same blob under the same id again.
    std::filesystem::remove(path, ignored);
    base::Log("guardian_fleet_report_outbox_flushed");
  }
}

// Only a bad draft, a membership problem, a sealing failure or a failed write to the outbox makes
// this fail. A missing doctor report, explanation or server does not.
base::Result<sentReport> fleetReportSender::send(const base::Context& ctx, const guardianapi::FleetReportDraft& draft) {
  if (auto valid = validateFleetReportDraft(draft); !valid) return base::Fail(valid.error());
  auto updated = updateMemberState(configPath, ensureDeviceID);
  if (!updated || updated->state.device.empty()) {
    // The state is read again only to choose the error: a file marked revoked gives the removed
    // answer, and any other outcome gives not a member.
    auto loaded = loadMemberState(memberStatePath(configPath));
    if (loaded && loaded->exists && loaded->state.revoked) return base::Fail(errFleetMemberRevoked);
    return base::Fail(errFleetNotMember);
  }
  // A reference into updated, which therefore has to live until deliver returns.
  const memberState& state = updated->state;
  auto id = fleet::NewDiagBlobID(state.key);
  if (!id) return base::Fail(id.error());
  fleet::Diagnostic report{.id = *id, .device = state.device, .member = state.member, .device_name = "",
                           .version = version,
                           .at = std::chrono::duration_cast<std::chrono::seconds>(now->Now().time_since_epoch()).count(),
                           .note = draft.Note, .site = draft.Site};
  for (const guardianapi::FleetRecordRow& row : draft.Record) report.record.push_back(FromDraftRow(row));
  report.record_seconds = draft.RecordSeconds;
  report.record_gap = draft.RecordGap;
  report.truncated = draft.Truncated;
  // This hook and the next two may be unset, in which case the field stays empty and the report
  // still goes out.
  if (deviceName) report.device_name = deviceName();
  if (doctor) {
    auto [doctor_ctx, cancel] = base::WithTimeout(ctx, fleetReportDoctorBudget);
    report.doctor = redactedDoctorJSON(doctor(doctor_ctx)).value_or("");
    cancel();
  }
  if (!draft.Site.empty() && explain) {
    auto [explain_ctx, cancel] = base::WithTimeout(ctx, fleetReportExplainBudget);
    auto explained = explain(explain_ctx, draft.Site);
    cancel();
    if (explained) {
      report.explain = std::move(*explained);
    } else {
      base::Log("guardian_fleet_report_explain_failed err={}", explained.error().message());
    }
  }
  auto sealed = buildDiagnostic(*id, state.key, std::move(report));
  if (!sealed) return base::Fail(sealed.error());
  auto delivered = deliver(ctx, *id, *sealed, state);
  if (!delivered) return base::Fail(delivered.error());
  base::Log("guardian_fleet_report_sent delivered={}", *delivered);
  return sentReport{.id = *id, .delivered = *delivered};
}

// An unset del or isProtected counts as a reason to skip, while an unset tunnelDown counts as the
// tunnel being up. There is no relay or queue for a deletion as there is for a report.
base::Status fleetReportSender::eraseStatus(const base::Context& ctx, const std::string& id) {
  if (!del || !isProtected || !isProtected() || (tunnelDown && tunnelDown())) return base::Fail(errFleetEraseSkipped);
  return del(ctx, id);
}

base::Result<std::string> fleetReportSender::deliver(const base::Context& ctx, const std::string& id,
                                                     const std::string& blob, const memberState& state) {
  std::optional<guardianapi::TunnelDown> down = tunnelDown ? tunnelDown() : std::nullopt;
  // Without protection and with no outage reported, both this put and the relay are passed over
  // and the report goes straight to the outbox.
  if (!down && isProtected && isProtected() && put) {
    auto stored = put(ctx, id, blob);
    if (stored) return std::string("current");
    base::Log("guardian_fleet_report_put_failed err={}", stored.error().message());
    // Asked again because the failed put may be the first sign of an outage. If one is reported by
    // now, the relay can still be tried within this same send.
    down = tunnelDown ? tunnelDown() : std::nullopt;
  }
  if (down && putThroughAnotherServer(ctx, id, blob, *down, state)) return std::string("other");
  if (auto queued = queueFleetReport(configPath, id, blob); !queued) return base::Fail(queued.error());
  return std::string("queued");
}

bool fleetReportSender::putThroughAnotherServer(const base::Context& ctx, const std::string& id,
                                                const std::string& blob, const guardianapi::TunnelDown& down,
                                                const memberState& state) {
  // The gate depends on the age and cause of the outage.
  if (!blobVia || !fallbackDue(down, now->Now())) return false;
  std::size_t tried = 0;
  for (const config::Server& server : fleetFallbackServers(configPath, state)) {
    if (tried >= kFallbackServersPerPass || ctx.Done()) break;
    // The claim comes before the attempt, so a server that fails is held back as well. Servers
    // skipped here do not use up the pass's allowance.
    if (!claimFallback(down.Since, server.name, now->Now())) continue;
    auto [via_ctx, cancel] = base::WithTimeout(ctx, kRelayBudget);
    auto answer = blobVia(via_ctx, {.link = setup::DecodeLink(server.link), .udp = setup::DecodeLink(server.udp),
                                    .method = "PUT", .id = id, .body = blob});
    cancel();
    // This error concerns the Core and not the server, so trying the next server would bring the
    // same answer.
    if (!answer && base::Is(answer.error(), coreapi::ErrBlobViaUnsupported)) {
      base::Log("guardian_fleet_report_via_unsupported");
      return false;
    }
    ++tried;
    if (!answer) {
      base::Log("guardian_fleet_report_via_failed server={} err={}", base::Quote(server.name), answer.error().message());
    } else if (answer->status == 204) {
      return true;
    } else {
      base::Log("guardian_fleet_report_via_failed server={} status={}", base::Quote(server.name), answer->status);
    }
  }
  return false;
}

// The lock covers the claim alone and not the relay call that follows, so a slow server does not
// block other sends from claiming.
bool fleetReportSender::claimFallback(const std::string& episode, const std::string& server, base::Clock::TimePoint at) {
  std::lock_guard hold(mu_);
  return claims_.claim(episode, server, at);
}

// Fills the hooks with the live implementations. The clock keeps its default, and version stays
// empty until the caller sets it.
std::shared_ptr<fleetReportSender> newFleetReportSender(std::string config_path, std::function<bool()> is_protected,
                                                        tunnelDownFunc tunnel_down,
                                                        std::function<doctor::Report(const base::Context&)> doctor) {
  auto sender = std::make_shared<fleetReportSender>();
  sender->configPath = std::move(config_path);
  sender->isProtected = std::move(is_protected);
  sender->tunnelDown = std::move(tunnel_down);
  sender->doctor = std::move(doctor);
  sender->explain = [](const base::Context&, const std::string& site) -> base::Result<std::string> {
    auto explained = coreapi::FetchExplain(kCoreSocket, site);
    if (!explained) return base::Fail(explained.error());
    return base::json::Encode(coreapi::ToJson(*explained));
  };
  // Copied into the put and del closures, which outlive this function.
  const DialFunc dial(dialThroughTunnel);
  sender->put = [dial](const base::Context& ctx, const std::string& id, const std::string& blob) {
    return putBlob(ctx, dial, id, blob);
  };
  sender->del = [dial](const base::Context& ctx, const std::string& id) { return deleteBlob(ctx, dial, id); };
  sender->blobVia = [](const base::Context& ctx, const coreapi::BlobViaRequest& request) {
    return coreapi::BlobVia(ctx, kCoreSocket, request);
  };
  sender->deviceName = liveDeviceName;
  return sender;
}

fleetReply fleetReportAction(const base::Context& lifetime, const fleetReportSendFunc& send,
                             const guardianapi::FleetRequest& request) {
  // Only a draft equal to the default counts as absent. One with a single field set, even a bad
  // one, goes on to send and is judged there.
  if (request.Report == guardianapi::FleetReportDraft{}) return fleetInvalid("no report in the request");
  auto [ctx, cancel] = base::WithTimeout(lifetime, fleetReportTimeout);
  auto sent = send(ctx, request.Report);
  cancel();
  if (!sent) {
    // The refusals a caller can act on get their own replies; whatever remains is answered as a
    // failed report_send.
    if (base::Is(sent.error(), errFleetReportInvalid)) return fleetInvalid(sent.error().message());
    if (base::Is(sent.error(), errFleetNotMember)) return fleetCodeReply(409, "fleet_not_a_member");
    if (base::Is(sent.error(), errFleetMemberRevoked)) return fleetCodeReply(409, "fleet_member_revoked");
    return fleetFailed("report_send", sent.error());
  }
  return fleetOK({.ReportID = sent->id, .Delivered = sent->delivered});
}

}  // namespace trelm::guardian
