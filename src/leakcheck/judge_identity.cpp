// What ties the user to the machine across exits (local addresses, clock, language,
// canvas) and what any site can read without asking.
#include <map>

#include "base/ip_addr.h"
#include "base/strings.h"
#include "leakcheck/judge.h"
#include "leakcheck/texts.h"

namespace trelm::leakcheck::detail {

namespace {

using CountryTable = std::map<std::string, std::vector<std::string>>;

// Turns groups into one entry per country, each with its own copy of the values in their given
// order. The first time-area group, for example, gives both US and CL the list America, Pacific. A
// country named in two groups would keep the values of the later one, because the assignment
// overwrites.
CountryTable Grouped(const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>>& groups) {
  CountryTable table;
  for (const auto& [values, countries] : groups) {
    for (const auto& country : countries) table[country] = values;
  }
  return table;
}

// The time-zone regions (the part of a zone name before "/") a clock in each
// country can show; the order is the order shown in evidence.
const CountryTable& CountryTimeAreas() {
  // Built once on the first call and never changed, so iterators from one call can be compared
  // with end() from another, as JudgeTimezone does.
  static const CountryTable table = Grouped({
      {{"America", "Pacific"}, {"US", "CL"}},
      {{"America"}, {"CA", "MX", "BR", "AR", "CO", "PE", "PA", "CR"}},
      {{"Europe"}, {"GB", "IE", "DE", "BE", "LU", "CH", "AT", "IT", "SE", "FI", "PL", "CZ", "SK",
                    "HU", "RO", "BG", "GR", "RS", "HR", "SI", "UA", "MD", "LV", "LT", "EE", "TR"}},
      {{"Europe", "Indian", "America", "Pacific"}, {"FR"}},
      {{"Europe", "America"}, {"NL"}},
      {{"Europe", "Atlantic", "Africa"}, {"ES"}},
      {{"Europe", "Atlantic"}, {"PT"}},
      {{"Europe", "Arctic", "Atlantic"}, {"NO"}},
      {{"Europe", "America", "Atlantic"}, {"DK"}},
      {{"Atlantic"}, {"IS"}},
      {{"Europe", "Asia"}, {"RU"}},
      {{"Asia"}, {"CN", "HK", "MO", "TW", "JP", "KR", "SG", "MY", "TH", "VN",
                  "ID", "PH", "IN", "PK", "BD", "KZ", "AE", "SA", "QA", "IL"}},
      {{"Australia", "Indian", "Antarctica"}, {"AU"}},
      {{"Pacific"}, {"NZ"}},
      {{"Africa"}, {"ZA", "EG", "NG", "KE", "MA"}},
  });
  return table;
}

// The primary language subtags usual in each country.
const CountryTable& CountryLanguages() {
  // Subtags must be lower case, as PrimaryLanguage returns them. Their order has no effect, since
  // the list is only searched. Fewer countries are listed than in CountryTimeAreas: IS has a time
  // area but no languages, so an exit there gets a time-zone verdict and no language verdict.
  static const CountryTable table{
      {"US", {"en", "es"}},
      {"CA", {"en", "fr"}},
      {"GB", {"en"}},
      {"IE", {"en"}},
      {"AU", {"en"}},
      {"NZ", {"en"}},
      {"SG", {"en", "zh", "ms", "ta"}},
      {"HK", {"zh", "en"}},
      {"TW", {"zh", "en"}},
      {"CN", {"zh", "en"}},
      {"JP", {"ja", "en"}},
      {"KR", {"ko", "en"}},
      {"DE", {"de", "en"}},
      {"AT", {"de", "en"}},
      {"CH", {"de", "fr", "it", "en"}},
      {"FR", {"fr", "en"}},
      {"NL", {"nl", "en"}},
      {"BE", {"nl", "fr", "de", "en"}},
      {"ES", {"es", "ca", "en"}},
      {"IT", {"it", "en"}},
      {"PT", {"pt", "en"}},
      {"SE", {"sv", "en"}},
      {"NO", {"no", "nb", "nn", "en"}},
      {"DK", {"da", "en"}},
      {"FI", {"fi", "sv", "en"}},
      {"PL", {"pl", "en"}},
      {"CZ", {"cs", "en"}},
      {"RU", {"ru", "en"}},
      {"UA", {"uk", "ru", "en"}},
      {"TR", {"tr", "en"}},
      {"BR", {"pt", "en"}},
      {"MX", {"es", "en"}},
      {"AR", {"es", "en"}},
      {"IN", {"en", "hi"}},
      {"ID", {"id", "en"}},
      {"MY", {"ms", "en", "zh"}},
      {"TH", {"th", "en"}},
      {"VN", {"vi", "en"}},
      {"PH", {"en", "tl"}},
      {"IL", {"he", "en"}},
      {"AE", {"ar", "en"}},
      {"ZA", {"en", "af"}},
  };
  return table;
}

// Brings the reported country to the form of the table keys: " us " becomes "US". Blank text
// becomes empty, which the callers take as not observed. Other text passes through and simply
// finds no entry.
std::string ExitCountry(const BrowserReport& b) {
  std::string country(base::TrimSpace(b.ExitCountry));
  for (char& c : country) {
    // Only ASCII letters are changed, independent of the locale; other bytes stay as they are.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return country;
}

// The result is placed in the middle of a sentence, after "Not checked:" and before a comma, so
// the fixed wording has no capital and no full stop.
std::string NoCountryReason(const BrowserReport& b) {
  return b.TraceErr.empty() ? "the exit country was not observed" : b.TraceErr;
}

// The match is exact, including case, so what is searched for must already be in the table's
// spelling.
bool Contains(const std::vector<std::string>& items, const std::string& item) {
  return std::find(items.begin(), items.end(), item) != items.end();
}

}  // namespace

// Returns the lower-case primary subtag of the first tag that is not blank, or an empty string if
// there is none. Later tags are ignored: de-DE followed by en gives de, and pt_BR gives pt.
std::string PrimaryLanguage(const std::vector<std::string>& tags) {
  for (const auto& tag : tags) {
    const std::string_view trimmed = base::TrimSpace(tag);
    if (trimmed.empty()) continue;
    const size_t cut = trimmed.find_first_of("-_");
    // A separator at position 0 would leave an empty subtag, which callers would read as no
    // language at all. The whole tag is kept instead, so "-Zh" becomes "-zh".
    return base::ToLower(cut == std::string_view::npos || cut == 0 ? trimmed : trimmed.substr(0, cut));
  }
  return "";
}

// Each early return leaves the verdict that Template set, which is NotChecked. Only a report with
// candidates and no gathering error gets as far as OK or Bad.
Finding JudgeLocalAddresses(const BrowserReport& b) {
  Finding f = Template("local_addresses");
  if (b.Silent()) return BrowserNeverArrived(std::move(f));
  // An error outranks any candidates that came with it, since a failed gathering may have left the
  // list incomplete.
  if (!b.STUNErr.empty()) {
    Say(f, "Not checked: the browser's ICE gathering failed (%s), so it never reported any local addresses.",
        {b.STUNErr});
    f.Evidence.push_back("ice error: " + b.STUNErr);
    return f;
  }
  // An empty list is no proof that the browser hides its addresses, so it must not fall through to
  // the OK branch, which it would otherwise reach with nothing exposed.
  if (b.HostCandidates.empty()) {
    Say(f,
        "Not checked: the browser reported no local addresses at all, so nothing can be said about whether it hides "
        "them.");
    return f;
  }
  // These are views into the strings of b.HostCandidates, valid because the report outlives this
  // call.
  std::vector<std::string_view> exposed;
  for (const auto& candidate : b.HostCandidates) {
    const std::string_view trimmed = base::TrimSpace(candidate);
    // Anything that parses as an address literal counts as exposed, whatever its range; text that
    // does not parse is taken as a name.
    if (!trimmed.empty() && base::ParseAddr(trimmed)) exposed.push_back(trimmed);
  }
  // The evidence shows the candidates as reported, with any spaces around them, while the summary
  // uses the trimmed ones.
  f.Evidence.push_back("local candidates: " + JoinComma(b.HostCandidates) + "  via " + Endpoints().STUN);
  if (!exposed.empty()) {
    f.Verdict = Verdict::Bad;
    std::vector<std::string> args;
    args.push_back(JoinComma(exposed));
    Say(f,
        "Any website you open can read this machine's address on your local network: %s. That address stays the same "
        "across sites and across sessions, so it can be used to recognise you.",
        std::move(args));
  } else {
    f.Verdict = Verdict::OK;
    Say(f,
        "Your browser replaced this machine's local addresses with random .local names, so websites cannot read them.");
  }
  return f;
}

// Compares only the region of the time zone with those listed for the exit country. The browser's
// zone is preferred and the system's is the fallback; zone_from records which one was used, for
// the evidence.
Finding JudgeTimezone(const BrowserReport& b, const LocalFacts& l) {
  Finding f = Template("timezone_vs_exit");
  if (b.Silent()) return BrowserNeverArrived(std::move(f));
  const std::string country = ExitCountry(b);
  std::string zone(base::TrimSpace(b.Timezone));
  std::string zone_from = "browser";
  if (zone.empty()) {
    zone = base::TrimSpace(l.SystemTimezone);
    zone_from = "system";
  }
  // The country is tested before the zone, so when both are missing the summary gives the reason
  // for the missing country.
  if (country.empty()) {
    Say(f, "Not checked: %s, so there is nothing to compare the clock against.", {NoCountryReason(b)});
    f.Evidence.push_back("trace: " + Endpoints().Trace);
    return f;
  }
  if (zone.empty()) {
    Say(f, "Not checked: neither the browser nor this machine reported a time zone.");
    return f;
  }
  // A country outside the table has no expected regions, so it must end as not checked and not as
  // a mismatch.
  auto regions = CountryTimeAreas().find(country);
  if (regions == CountryTimeAreas().end()) {
    Say(f,
        "Not checked: this exit looks like it is in %s, and trelm does not carry a time-zone region for that country, "
        "so the two cannot be compared.",
        {country});
    f.Evidence = {"exit country: " + country, zone_from + " time zone: " + zone};
    return f;
  }
  // America/Argentina/Buenos_Aires gives America. Without a slash find returns npos and the whole
  // name is kept, so UTC is its own region; no country lists it, and the verdict is Bad.
  const std::string region = zone.substr(0, zone.find('/'));
  f.Evidence = {zone_from + " time zone: " + zone, "exit country: " + country + "  via " + Endpoints().Trace,
                "time-zone regions valid for " + country + ": " + JoinComma(regions->second)};
  if (Contains(regions->second, region)) {
    f.Verdict = Verdict::OK;
    Say(f,
        "This browser's clock (%s) is in a time-zone region that fits an exit in %s. Only the region was compared, so "
        "a closer mismatch inside it would not show up here.",
        {zone, country});
  } else {
    f.Verdict = Verdict::Bad;
    Say(f,
        "Your traffic leaves in %s, but this browser's clock is set to %s. Any site can read both, and the combination "
        "is unusual enough to single you out even though nothing leaked.",
        {country, zone});
  }
  return f;
}

// Follows the same steps as JudgeTimezone, with the primary language in place of the region.
Finding JudgeLanguage(const BrowserReport& b, const LocalFacts& l) {
  Finding f = Template("language_vs_exit");
  if (b.Silent()) return BrowserNeverArrived(std::move(f));
  const std::string country = ExitCountry(b);
  std::string primary = PrimaryLanguage(b.Languages);
  std::string lang_from = "browser";
  // Reached when the browser's list is empty or holds only blank tags.
  if (primary.empty()) {
    primary = PrimaryLanguage(l.SystemLanguages);
    lang_from = "system";
  }
  if (country.empty()) {
    Say(f, "Not checked: %s, so there is nothing to compare the language against.", {NoCountryReason(b)});
    return f;
  }
  if (primary.empty()) {
    Say(f, "Not checked: neither the browser nor this machine reported a language.");
    return f;
  }
  // Set before the table lookup, so an exit in an unlisted country still shows what was observed.
  f.Evidence = {"exit country: " + country, lang_from + " language: " + primary};
  auto languages = CountryLanguages().find(country);
  if (languages == CountryLanguages().end()) {
    Say(f,
        "Not checked: this exit looks like it is in %s, and trelm does not carry a language list for that country, so "
        "the two cannot be compared.",
        {country});
    return f;
  }
  // Every list in CountryLanguages contains en, so this branch changes the wording and not the
  // verdict. It stands after the lookup, so English from an unlisted country stays not checked.
  if (primary == "en") {
    f.Verdict = Verdict::OK;
    Say(f, "Your browser asks for English, which is unremarkable from any exit.");
  } else if (Contains(languages->second, primary)) {
    f.Verdict = Verdict::OK;
    Say(f, "Your browser asks for %s, which fits an exit in %s.", {primary, country});
  } else {
    f.Verdict = Verdict::Bad;
    Say(f,
        "Your browser asks for %s while your traffic leaves from %s. Nothing leaked, but that combination is uncommon, "
        "and it separates you from the other people using this exit. Adding the local language to your browser's "
        "language list makes it blend in.",
        {primary, country});
  }
  return f;
}

// Two readings of the same canvas are compared for equality only: a browser that adds noise gives
// different ones, and equal ones mean the drawing is stable enough to serve as an id.
Finding JudgeFingerprint(const BrowserReport& b) {
  Finding f = Template("fingerprint_defence");
  if (b.Silent()) return BrowserNeverArrived(std::move(f));
  // Both readings are needed. Two empty ones would compare equal and be judged Bad, and a single
  // one would differ from the empty other and be judged OK.
  if (b.CanvasA.empty() || b.CanvasB.empty()) {
    Say(f, "Not checked: the browser did not return two canvas readings to compare.");
    return f;
  }
  if (b.CanvasA == b.CanvasB) {
    f.Verdict = Verdict::Bad;
    Say(f,
        "This browser drew the same canvas twice and got the same result both times, so it is not defending against "
        "fingerprinting. Sites can build a stable id for this machine and recognise it across visits — no IP address "
        "needed.");
    f.Evidence.push_back("canvas read twice: identical");
  } else {
    f.Verdict = Verdict::OK;
    Say(f,
        "This browser returned a different canvas each time it was asked, which is what anti-fingerprinting defences "
        "do.");
    f.Evidence.push_back("canvas read twice: different");
  }
  return f;
}

// Lists what was readable and passes no judgement: the verdict is Info, or stays not checked if
// nothing was reported.
Finding JudgeSurface(const BrowserReport& b) {
  Finding f = Template("browser_surface");
  if (b.Silent()) return BrowserNeverArrived(std::move(f));
  // The order here is the order of the evidence lines. The values are held as strings because
  // JoinComma builds a new one for the languages.
  const std::pair<std::string_view, std::string> readable[] = {
      {"user agent", b.UserAgent},
      {"screen", b.Screen},
      {"languages", JoinComma(b.Languages)},
      {"time zone", b.Timezone},
      {"cpu cores", b.HardwareConcurrency},
      {"device memory (GB)", b.DeviceMemory},
      {"gpu", b.WebGLRenderer},
  };
  for (const auto& [label, value] : readable) {
    // Trimming serves only to drop blank values; a kept value is shown as reported.
    if (!base::TrimSpace(value).empty()) f.Evidence.push_back(std::string(label) + ": " + value);
  }
  // A report can have arrived and still hold none of these, for example when it carries only an
  // exit error.
  if (f.Evidence.empty()) {
    Say(f, "Not checked: the browser reported none of these.");
    return f;
  }
  f.Verdict = Verdict::Info;
  Say(f,
      "Every site you open can read these without asking. None of them is good or bad on its own; together they "
      "narrow down which machine you are.");
  return f;
}

}  // namespace trelm::leakcheck::detail
