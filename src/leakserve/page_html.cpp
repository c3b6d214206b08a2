// The leak-check page: one self-contained document with its style and script inline. It
// gathers what the browser reveals only after the user presses "Run the check", posts it
// once, and draws exactly what the server answers; it judges nothing itself.
#include "leakserve/page_template.h"

namespace trelm::leakserve {

// In the page, run() draws a waiting row for each check, reads the browser's traits, then starts
// both echoes, the trace and the STUN gathering together. Echoes and STUN give up after
// probeLimitMs, 9 seconds. A failed probe becomes an error text in its own field, so the report is
// posted all the same. apply() accepts the answer only if it has as many findings as there are
// checks and each check is matched by id and section, with a text summary and one of the four
// verdicts; otherwise the rows are cleared and an error is shown.
std::string_view PageHTML() {
  // The zh table is keyed by the exact English text, including that of data-t elements, so both
  // must change together; text without a key stays English. A language set by the server wins;
  // otherwise foldLang decides from the browser's tag: zh-CN gives zh-Hans, while zh-TW and
  // zh-Hant give en. skeleton() opens a new numbered card whenever the section changes, so checks
  // must arrive grouped by section. The page itself must not contain the raw string's closing
  // sequence, a parenthesis followed by PAGE and a quote.
  static constexpr std::string_view kPage = R"PAGE(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="referrer" content="no-referrer">
<title data-t>trelm leak check</title>
<style>
:root{color-scheme:light dark;--ok:#1a7f37;--bad:#cf222e;--warn:#9a6700;--muted:#6e7781;--card:#f6f8fa;--line:#d0d7de}
@media (prefers-color-scheme:dark){:root{--ok:#3fb950;--bad:#f85149;--warn:#d29922;--muted:#8b949e;--card:#161b22;--line:#30363d}}
body{font:15px/1.5 -apple-system,system-ui,sans-serif;max-width:860px;margin:2em auto;padding:0 1em}
.card{background:var(--card);border:1px solid var(--line);border-radius:8px;padding:1em;margin:1em 0}
.row{display:grid;grid-template-columns:2em 1fr;gap:.3em;border-top:1px solid var(--line);padding:.6em 0}
.badge{font-weight:bold;text-align:center}.ok .badge,.tone-ok{color:var(--ok)}.bad .badge,.tone-bad{color:var(--bad)}
.tone-warning{color:var(--warn)}.tone-neutral,.note,.state{color:var(--muted)}.ind{font-size:.8em;margin-left:.4em}
.ind.landed{color:var(--ok)}.ind.missed{color:var(--bad)}.counts span{margin-right:1.2em}pre{white-space:pre-wrap}
.sr{position:absolute;left:-9999px}button{font-size:1em;padding:.4em 1em}
@media print{#disclosure,#run,#print,#deep-offer,#deep-progress,#deep-buttons,.closing,.ind{display:none}}
</style>
</head>
<body>
<h1 data-t>trelm leak check</h1>
<p data-t>Two halves of the evidence: what your browser reveals, and what trelm sees on this machine. Neither half alone can tell you whether traffic is leaking.</p>
<details id="disclosure" class="card" open>
<summary id="disclosure-summary" data-t>Before you run</summary>
<p data-t>Before this page sends anything: it will contact the following third parties from your browser. They will see your real exit address.</p>
<ul>
<li><span data-t>IPv4 echo</span>: <code>{{.Endpoints.EchoV4}}</code></li>
<li><span data-t>IPv6 echo</span>: <code>{{.Endpoints.EchoV6}}</code></li>
<li><span data-t>STUN (WebRTC)</span>: <code>{{.Endpoints.STUN}}</code></li>
<li><span data-t>Exit country</span>: <code>{{.Endpoints.Trace}}</code></li>
</ul>
<p data-t>This page is only half of the check, and the other half has already run. Unless you passed --no-reach, trelm probed the AI service endpoints from this machine over your current network path before opening this page, and listed those addresses in the terminal.</p>
<p data-t>Nothing is stored. trelm keeps no history of this check.</p>
</details>
<p><button id="run" data-t>Run the check</button> <span id="status" role="status" tabindex="-1"></span></p>
<div id="head"></div>
<div id="counts" class="counts"></div>
<div id="rows"></div>
<div id="tail"></div>
<div id="deep"></div>
<p><button id="print" data-t hidden>Print or save as PDF</button></p>
<script>
"use strict";
const token = {{.Token}};
const endpoints = {echoV4: {{.Endpoints.EchoV4}}, echoV6: {{.Endpoints.EchoV6}}, stun: {{.Endpoints.STUN}}, trace: {{.Endpoints.Trace}}};
const checks = {{.ChecksJSON}};
const titles = {{.TitlesJSON}};
const serverLang = {{.Lang}};
const probeLimitMs = 9000;
const pollMs = 2000;
const homePage = "https://trelm.dev";
const zh = {
"Deep test":"深度检测",
"Deep test (about 2 minutes)":"深度检测(约 2 分钟)",
"Looks at real network packets. Your connection drops twice, about 30 seconds each. Needs your administrator password. Nothing is stored.":"会查看真实的网络数据包。网络会断两次,每次约 30 秒。需要输入管理员密码。不保存任何内容。",
"Close any apps you don't want seen first. Closing them doesn't change the result. If your VPN doesn't hold, they go out directly during this time.":"先关掉你不想被看到的应用。关掉它们不影响结果。如果你的 VPN 没守住,这段时间里它们的流量会直接出去。",
"Leak check report":"泄漏检测报告",
"Print or save as PDF":"打印或存为 PDF",
"No leaks found":"未发现泄漏",
"1 leak found":"发现 1 处泄漏",
"{0} leaks found":"发现 {0} 处泄漏",
"No conclusion: {0} not checked":"无法下结论:{0} 项没查成",
"All {0} traffic checks passed. Details and evidence for each item are below.":"{0} 项流量检查全部通过。每一项的细节和证据见下方。",
"See “Where your traffic goes” below for what leaked and the evidence.":"漏了什么、证据是什么,见下方「你的流量去哪儿」。",
"Nothing leaked in what was checked, but the items marked “not checked” could not be answered, so this is not a clean result.":"查了的部分没有泄漏,但标着「未检查」的项没能回答,所以这不算干净的结果。",
"Checked at":"检测时间",
"Check type":"检测类型",
"Quick check":"快速检测",
"Exit address":"出口地址",
"Waiting for your password…":"等你输入密码…",
"Not authorized — the deep test did not run.":"没授权,深度检测没做。",
"Stop":"停止",
"Run again":"再测一次",
"What was seen":"看到了什么",
"Plain DNS queries seen (shown only here, not stored)":"看到的明文 DNS 查询(只在这里显示,不保存)",
"Other traffic seen — may be your VPN reconnecting":"看到的其他流量,可能是你的 VPN 在重连",
"Your network may not be fully restored. Run these in Terminal:":"你的网络可能没有完全恢复。请在终端里运行:",
"Close this tab when you are done; trelm stops then.":"测完关掉这个标签页,trelm 随之退出。",
"trelm leak check":"trelm 泄漏检测",
"Two halves of the evidence: what your browser reveals, and what trelm sees on this machine. Neither half alone can tell you whether traffic is leaking.":"证据分两半:你的浏览器暴露了什么,以及 trelm 在这台机器上看到了什么。只凭其中一半,说不清流量有没有泄漏。",
"Before this page sends anything: it will contact the following third parties from your browser. They will see your real exit address.":"这个页面发出任何请求之前先说明:它会从你的浏览器联系下面这些第三方,它们会看到你真实的出口地址。",
"IPv4 echo":"IPv4 回显",
"IPv6 echo":"IPv6 回显",
"STUN (WebRTC)":"STUN(WebRTC)",
"Exit country":"出口国家",
"This page is only half of the check, and the other half has already run. Unless you passed --no-reach, trelm probed the AI service endpoints from this machine over your current network path before opening this page, and listed those addresses in the terminal.":"这个页面只是检测的一半,另一半已经做完了。除非你用了 --no-reach,trelm 在打开这个页面之前,已经从这台机器经你当前的网络路径探测过各 AI 服务的地址,并在终端里列出了这些地址。",
"Nothing is stored. trelm keeps no history of this check.":"不保存任何内容。trelm 不留这次检测的记录。",
"Run the check":"开始检测",
"Before you run":"开始之前",
"Connection details":"连接详情",
"Where your traffic goes":"你的流量去哪儿",
"What trelm, or whichever tunnel is carrying this machine, is answerable for.":"trelm,或者正在承载这台机器流量的隧道,要对这些负责。",
"Can you be singled out":"你会不会被单独认出来",
"Mostly not trelm's to fix — browser and system traits that can identify you even when nothing leaks.":"大多不归 trelm 修:这些是浏览器和系统的特征,即使什么都没漏,也可能认出你。",
"What sites can read":"网站能读到什么",
"Neither good nor bad, and nothing here is a verdict. Listed so you can see what every site gets without asking.":"不好也不坏,这里没有结论。列出来是让你看到每个网站不用问就能拿到什么。",
"Can this path reach the AI services":"这条路径连不连得上 AI 服务",
"trelm contacted each of these from this machine to see whether this path gets through. “Could not reach” is not a leak.":"trelm 从这台机器逐个联系了这些服务,看这条路径通不通。「连不上」不是泄漏。",
"checking":"检测中",
"probed by trelm":"由 trelm 探测",
"this machine":"本机",
"Waiting for the browser half.":"等浏览器那一半的结果。",
"Probed by trelm from this machine.":"由 trelm 从这台机器探测。",
"Judged from this machine alone.":"只凭这台机器判断。",
"Evidence":"证据",
"Everything trelm observed":"trelm 观察到的全部内容",
"You can close this tab. trelm has already shut the local server down.":"可以关掉这个标签页了。trelm 已经关掉了本地服务。",
"leak":"处泄漏",
"leaks":"处泄漏",
"identifying trait":"项可识别特征",
"identifying traits":"项可识别特征",
"ok":"正常",
"bad":"有问题",
"info":"信息",
"not checked":"未检查",
"Checking…":"正在检测…",
"Check complete":"检测完成",
"This check has expired.":"这次检测已过期。",
"Could not complete the check.":"检测没能完成。",
"The check returned an incomplete result.":"检测返回的结果不完整。",
"Run trelm leakcheck again to start a new check.":"再运行一次 trelm leakcheck,开始新的检测。",
"Run trelm leakcheck again to start a new one.":"再运行一次 trelm leakcheck,重新开一次。",
"The local trelm service that opened this page has already closed — it is one-shot and stops after the first result or after two minutes. Nothing was reported, and nothing was stored.":"打开这个页面的本地 trelm 服务已经关了:它只用一次,出了第一个结果或过了两分钟就会停。什么都没报告,也什么都没保存。",
"AI reachable":"AI 可连",
"AI refused":"AI 拒绝",
"AI unreachable":"AI 连不上",
"AI challenged":"AI 人机验证",
"AI undetermined":"AI 未判定"
};
const sections = {path: ["Where your traffic goes", "What trelm, or whichever tunnel is carrying this machine, is answerable for."],
  identity: ["Can you be singled out", "Mostly not trelm's to fix — browser and system traits that can identify you even when nothing leaks."],
  surface: ["What sites can read", "Neither good nor bad, and nothing here is a verdict. Listed so you can see what every site gets without asking."],
  reach: ["Can this path reach the AI services", "trelm contacted each of these from this machine to see whether this path gets through. “Could not reach” is not a leak."]};
const verdicts = ["ok", "bad", "info", "not checked"];

function foldLang(tag) {
  const t = String(tag || "").toLowerCase();
  if (t !== "zh" && !t.startsWith("zh-")) return "en";
  if (t.includes("hant") || /-(tw|hk|mo)$/.test(t)) return "en";
  return "zh-Hans";
}
const lang = serverLang || foldLang(navigator.language);
function T(s) { return lang === "zh-Hans" && Object.prototype.hasOwnProperty.call(zh, s) ? zh[s] : s; }
function F(s, n) { return T(s).replace("{0}", String(n)); }
function q(path) { return path + "?t=" + encodeURIComponent(token) + "&lang=" + encodeURIComponent(lang); }
function el(tag, cls, text) { const e = document.createElement(tag); if (cls) e.className = cls; if (text !== undefined) e.textContent = text; return e; }
function $(id) { return document.getElementById(id); }

if (lang === "zh-Hans") {
  document.documentElement.lang = "zh-Hans";
  document.querySelectorAll("[data-t]").forEach(e => { e.textContent = T(e.textContent); });
}

let offer = null;
fetch(q("/deep/offer")).then(r => r.ok ? r.json() : null).then(o => { offer = o; }).catch(() => { offer = null; });

function skeleton() {
  const rows = $("rows");
  let section = null, card = null, n = 0;
  for (const c of checks) {
    const s = sections[c.section] ? c.section : "path";
    if (s !== section) {
      section = s; n++;
      card = el("section", "card");
      card.append(el("h2", "", n + ". " + T(sections[s][0])), el("p", "note", T(sections[s][1])));
      rows.append(card);
    }
    const row = el("div", "row"); row.id = "row-" + c.id; row.dataset.section = c.section;
    const body = el("div");
    const title = el("strong", "", lang === "zh-Hans" && titles[c.title] ? titles[c.title] : c.title);
    body.append(title, el("span", "state", " · " + T(c.section === "reach" ? "probed by trelm" : "checking")));
    for (const input of (c.inputs || [])) { const i = el("span", "ind", "○ " + input); i.dataset.input = input; body.append(i); }
    const wait = c.section === "reach" ? "Probed by trelm from this machine." : (c.inputs && c.inputs.length ? "Waiting for the browser half." : "Judged from this machine alone.");
    body.append(el("div", "summary", T(wait)));
    row.append(el("span", "badge", "…"), body);
    card.append(row);
  }
}

function landed(input, ok) {
  document.querySelectorAll('.ind[data-input="' + input + '"]').forEach(e => { e.className = "ind " + (ok ? "landed" : "missed"); e.textContent = (ok ? "● " : "✕ ") + input; });
}

async function fetchEcho(url) {
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), probeLimitMs);
  try {
    const r = await fetch(url, {cache: "no-store", signal: ctl.signal});
    if (!r.ok) return {err: "HTTP " + r.status};
    const body = (await r.text()).trim();
    return body ? {value: body} : {err: "the echo returned an empty body"};
  } catch (e) {
    return {err: ctl.signal.aborted ? "no answer within " + Math.round(probeLimitMs / 1000) + "s" : String(e && e.message || e)};
  } finally { clearTimeout(timer); }
}

async function fetchTrace() {
  try {
    const r = await fetch(endpoints.trace, {cache: "no-store", credentials: "omit", referrerPolicy: "no-referrer"});
    const out = {};
    for (const line of (await r.text()).split("\n")) {
      const at = line.indexOf("=");
      if (at < 0) continue;
      const k = line.slice(0, at).trim(), v = line.slice(at + 1).trim();
      if (k === "ip" || k === "loc") out[k] = v;
    }
    if (out.ip === undefined && out.loc === undefined) return {err: "the trace endpoint returned nothing usable"};
    return out;
  } catch (e) { return {err: String(e && e.message || e)}; }
}

function gatherSrflx() {
  return new Promise(resolve => {
    const srflx = [], host = [];
    let pc;
    const done = (err) => { try { pc && pc.close(); } catch (e) {} resolve({srflx, host, err: err || ""}); };
    try {
      pc = new RTCPeerConnection({iceServers: [{urls: endpoints.stun}]});
      pc.createDataChannel("trelm");
      const timer = setTimeout(() => done(), probeLimitMs);
      pc.onicecandidate = ev => {
        if (!ev.candidate) { clearTimeout(timer); done(); return; }
        const w = ev.candidate.candidate.split(/\s+/);
        if (w.length <= 7 || w[6] !== "typ" || !w[4]) return;
        const list = w[7] === "srflx" ? srflx : w[7] === "host" ? host : null;
        if (list && !list.includes(w[4])) list.push(w[4]);
      };
      pc.createOffer().then(o => pc.setLocalDescription(o)).catch(e => { clearTimeout(timer); done(String(e && e.message || e)); });
    } catch (e) { done(String(e && e.message || e)); }
  });
}

function canvasReading() {
  try {
    const c = document.createElement("canvas"); c.width = 200; c.height = 40;
    const x = c.getContext("2d");
    x.textBaseline = "top"; x.font = "14px Arial"; x.fillStyle = "#f60"; x.fillRect(0, 0, 100, 20);
    x.fillStyle = "#069"; x.fillText("trelm leak check \u2691", 2, 15);
    return c.toDataURL();
  } catch (e) { return ""; }
}

function gatherSurface() {
  let renderer = "";
  try {
    const gl = document.createElement("canvas").getContext("webgl");
    const ext = gl && gl.getExtension("WEBGL_debug_renderer_info");
    if (ext) renderer = String(gl.getParameter(ext.UNMASKED_RENDERER_WEBGL) || "");
  } catch (e) {}
  let tz = "";
  try { tz = Intl.DateTimeFormat().resolvedOptions().timeZone || ""; } catch (e) {}
  return {canvas_a: canvasReading(), canvas_b: canvasReading(), screen: screen.width + "x" + screen.height,
    languages: (navigator.languages || [navigator.language]).slice(0, 6),
    hardware_concurrency: navigator.hardwareConcurrency ? String(navigator.hardwareConcurrency) : "",
    device_memory: navigator.deviceMemory ? String(navigator.deviceMemory) : "", webgl_renderer: renderer, timezone: tz};
}

function clearResults() { for (const id of ["rows", "counts", "head"]) $(id).replaceChildren(); }

function fail(title, lines) {
  clearResults();
  $("status").textContent = T(title);
  const tail = $("tail"); tail.replaceChildren();
  for (const line of lines) tail.append(el("p", "", line));
}

function expired() {
  fail("This check has expired.", [T("The local trelm service that opened this page has already closed — it is one-shot and stops after the first result or after two minutes. Nothing was reported, and nothing was stored."), T("Run trelm leakcheck again to start a new one.")]);
}

function badge(v) { return v === "ok" ? "✓" : v === "bad" ? "✕" : v === "info" ? "i" : "–"; }

function complete(report) {
  if (!report || !Array.isArray(report.findings) || report.findings.length !== checks.length) return false;
  return checks.every(c => report.findings.some(f => f.id === c.id && f.section === c.section && typeof f.summary === "string" && verdicts.includes(f.verdict)));
}

function evidenceBlock(summary, lines) {
  const d = el("details"); d.append(el("summary", "", T(summary)), el("pre", "", lines.join("\n"))); return d;
}

function apply(report, exit, country) {
  if (!complete(report)) throw new Error(T("The check returned an incomplete result."));
  for (const f of report.findings) {
    const row = $("row-" + f.id);
    row.className = "row " + (f.verdict === "not checked" ? "notchecked" : f.verdict);
    row.querySelector(".badge").textContent = badge(f.verdict);
    row.querySelector(".state").textContent = " · " + T(f.verdict);
    row.querySelector(".summary").textContent = f.summary;
    if (f.evidence && f.evidence.length) row.lastChild.append(evidenceBlock("Evidence", f.evidence));
  }
  renderReportHead(report, exit, country);
  summarize(report);
  const tail = $("tail"); tail.replaceChildren();
  if (report.evidence && report.evidence.length) tail.append(evidenceBlock("Everything trelm observed", report.evidence));
  const bye = el("p", "closing", T("You can close this tab. trelm has already shut the local server down.")); bye.id = "bye";
  tail.append(bye);
}

function renderReportHead(report, exit, country) {
  const path = report.findings.filter(f => f.section === "path");
  const unchecked = path.filter(f => f.verdict === "not checked").length;
  const leaks = report.anomaly_count || 0;
  let tone, title, note;
  if (leaks > 0) { tone = "bad"; title = leaks === 1 ? T("1 leak found") : F("{0} leaks found", leaks); note = T("See “Where your traffic goes” below for what leaked and the evidence."); }
  else if (unchecked > 0) { tone = "neutral"; title = F("No conclusion: {0} not checked", unchecked); note = T("Nothing leaked in what was checked, but the items marked “not checked” could not be answered, so this is not a clean result."); }
  else { tone = "ok"; title = T("No leaks found"); note = F("All {0} traffic checks passed. Details and evidence for each item are below.", path.length); }
  let when = report.generated_at;
  try { when = new Date(report.generated_at).toLocaleString(lang === "zh-Hans" ? "zh-CN" : "en-US", {year: "numeric", month: "2-digit", day: "2-digit", hour: "2-digit", minute: "2-digit", second: "2-digit", hour12: false}); } catch (e) {}
  let place = "";
  try { place = country ? new Intl.DisplayNames([lang === "zh-Hans" ? "zh-CN" : "en-US"], {type: "region"}).of(country.toUpperCase()) : ""; } catch (e) { place = country; }
  const head = $("head"); head.replaceChildren();
  const card = el("div", "card");
  card.append(el("p", "note", T("Leak check report")), el("h2", "tone-" + tone, title), el("p", "", note));
  const facts = el("ul");
  facts.append(el("li", "", T("Checked at") + ": " + when), el("li", "", T("Check type") + ": " + T("Quick check")),
    el("li", "", T("Exit address") + ": " + ([exit, place].filter(Boolean).join(" · ") || "—")));
  card.append(facts); head.append(card);
}

function summarize(report) {
  const counts = $("counts"); counts.replaceChildren();
  const nonReach = report.findings.filter(f => f.section !== "reach");
  const unchecked = nonReach.filter(f => f.verdict === "not checked").length;
  const add = (line, n, one, many, up, zero) => { const s = el("span", "tone-" + (n > 0 ? up : zero), n + " " + T(n === 1 ? one : many)); line.append(s); };
  const first = el("p");
  add(first, report.anomaly_count || 0, "leak", "leaks", "bad", unchecked > 0 ? "neutral" : "ok");
  add(first, report.identity_count || 0, "identifying trait", "identifying traits", "warning", "neutral");
  add(first, unchecked, "not checked", "not checked", "neutral", "neutral");
  counts.append(first);
  if (report.reach) {
    const r = report.reach, line = el("p");
    add(line, r.reachable, "AI reachable", "AI reachable", "ok", "neutral");
    add(line, r.refused, "AI refused", "AI refused", "warning", "neutral");
    add(line, r.unreachable, "AI unreachable", "AI unreachable", "warning", "neutral");
    add(line, r.challenged, "AI challenged", "AI challenged", "neutral", "neutral");
    add(line, r.undetermined, "AI undetermined", "AI undetermined", "neutral", "neutral");
    counts.append(line);
  }
}

function finishCheck() {
  $("status").textContent = T("Check complete");
  const d = $("disclosure"); d.open = false; $("disclosure-summary").textContent = T("Connection details");
  document.body.append(d);
  $("print").hidden = false;
  $("status").focus(); $("status").className = "sr";
}

async function run() {
  $("run").disabled = true;
  $("status").textContent = T("Checking…");
  skeleton();
  const surface = gatherSurface();
  landed("surface", true);
  const [v4, v6, trace, rtc] = await Promise.all([
    fetchEcho(endpoints.echoV4).then(r => (landed("exit_v4", !!r.value), r)),
    fetchEcho(endpoints.echoV6).then(r => (landed("exit_v6", !!r.value), r)),
    fetchTrace().then(r => (landed("trace", !r.err), r)),
    gatherSrflx().then(r => (landed("srflx", r.srflx.length > 0), r))]);
  const report = Object.assign({user_agent: navigator.userAgent, exit_v4: v4.value || "", exit_v4_err: v4.err || "",
    exit_v6: v6.value || "", exit_v6_err: v6.err || "", srflx: rtc.srflx, host_candidates: rtc.host, stun_err: rtc.err,
    exit_country: trace.loc || "", trace_exit_v4: trace.ip || "", trace_err: trace.err || ""}, surface);
  const exit = trace.ip || v4.value || v6.value || "";
  let answer;
  try {
    const r = await fetch(q("/report"), {method: "POST", headers: {"Content-Type": "application/json"}, body: JSON.stringify(report)});
    if (!r.ok) { expired(); return; }
    answer = await r.json();
  } catch (e) { expired(); return; }
  try { apply(answer, exit, trace.loc || ""); }
  catch (e) { fail("Could not complete the check.", [String(e && e.message || e), T("Run trelm leakcheck again to start a new check.")]); return; }
  finishCheck();
  if (offer) deepInit();
}

let polling = null;
function deepInit() {
  const panel = $("deep"); panel.replaceChildren();
  const card = el("section", "card"); card.append(el("h2", "", T("Deep test")));
  panel.append(card);
  if (!offer.available) { if (offer.why) card.append(el("p", "", offer.why)); return; }
  $("bye").textContent = T("Close this tab when you are done; trelm stops then.");
  const intro = el("div"); intro.id = "deep-offer";
  const start = el("button", "", T("Deep test (about 2 minutes)"));
  intro.append(start, el("p", "note", T("Looks at real network packets. Your connection drops twice, about 30 seconds each. Needs your administrator password. Nothing is stored.")),
    el("p", "note", T("Close any apps you don't want seen first. Closing them doesn't change the result. If your VPN doesn't hold, they go out directly during this time.")));
  const buttons = el("p"); buttons.id = "deep-buttons";
  const again = el("button", "", T("Run again")), stop = el("button", "", T("Stop"));
  again.hidden = true; stop.hidden = true; buttons.append(again, stop);
  const progress = el("div"); progress.id = "deep-progress";
  const bar = el("progress"); bar.max = 1; const step = el("span", "note");
  progress.append(bar, step); progress.hidden = true;
  const out = el("div");
  card.append(intro, buttons, progress, out);
  const begin = () => { start.disabled = again.disabled = true; fetch(q("/deep/start"), {method: "POST"}).finally(poll); };
  start.onclick = begin; again.onclick = begin;
  stop.onclick = () => { fetch(q("/deep/stop"), {method: "POST"}).finally(poll); };
  const draw = s => {
    const busy = s.phase === "authorizing" || s.phase === "running";
    intro.hidden = busy || s.phase === "done";
    again.hidden = s.phase !== "done"; stop.hidden = !busy;
    start.disabled = again.disabled = busy;
    progress.hidden = s.phase !== "running"; bar.value = s.progress || 0; step.textContent = " " + (s.step || "");
    out.replaceChildren();
    if (s.phase === "authorizing") out.append(el("p", "note", T("Waiting for your password…")));
    if (s.phase === "not_authorized") out.append(el("p", "", T("Not authorized — the deep test did not run.")));
    if (s.restore && s.restore.commands && s.restore.commands.length) {
      out.append(el("p", "tone-bad", T("Your network may not be fully restored. Run these in Terminal:")));
      for (const command of s.restore.commands) out.append(el("pre", "restore", command));
    }
    for (const f of (s.findings || [])) out.append(deepRow(f));
    if (s.closing) {
      const c = el("div", "card"); c.append(el("p", "", s.closing.summary));
      if (s.closing.recommend) {
        const p = el("p", "", s.closing.recommend + " ");
        if (s.closing.link === homePage) { const a = el("a", "", homePage.replace(/^https?:\/\//, "")); a.href = homePage; a.target = "_blank"; a.rel = "noopener noreferrer"; p.append(a); }
        c.append(p);
      }
      out.append(c);
    }
  };
  const poll = () => {
    clearTimeout(polling);
    fetch(q("/deep/state")).then(r => { if (r.ok) return r.json().then(draw); })
      .then(() => { polling = setTimeout(poll, pollMs); }, () => { polling = null; });
  };
  poll();
}

function deepRow(f) {
  const row = el("div", "row " + (f.verdict === "not checked" ? "notchecked" : f.verdict));
  row.id = "deep-" + f.id;
  const body = el("div"); body.append(el("div", "summary", f.happened));
  const ok = f.verdict === "ok";
  if (ok && f.meaning) body.append(el("p", "note", f.meaning));
  const names = f.dns_names || [], other = f.other_traffic || [];
  if ((!ok && (f.meaning || f.fix)) || names.length || other.length) {
    const d = el("details"); d.open = !ok; d.append(el("summary", "", ok ? T("What was seen") : T(f.verdict)));
    if (!ok && f.meaning) d.append(el("p", "", f.meaning));
    if (!ok && f.fix) d.append(el("p", "", f.fix));
    if (names.length) d.append(el("p", "note", T("Plain DNS queries seen (shown only here, not stored)")), el("pre", "", names.join("\n")));
    if (other.length) d.append(el("p", "note", T("Other traffic seen — may be your VPN reconnecting")), el("pre", "", other.join("\n")));
    body.append(d);
  }
  row.append(el("span", "badge", badge(f.verdict)), body);
  return row;
}

$("run").onclick = run;
$("print").onclick = () => window.print();
</script>
</body>
</html>
)PAGE";
  // The view points to static storage, so it stays valid for the whole run. The {{...}}
  // placeholders are still in the text, and the script does not parse until they are filled in.
  // Its deep-test part depends on order: deepInit() runs after apply(), because it rewrites the
  // closing line that apply() creates, and only if the offer has been fetched by then. Its poll
  // repeats 2 seconds after each answer and stops when a request fails; pressing start or stop
  // begins it again.
  return kPage;
}

}  // namespace trelm::leakserve
